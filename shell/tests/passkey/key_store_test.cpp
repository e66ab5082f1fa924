/*
 * Drives KeyStore against real files in temporary directories and checks both what it answers and
 * which bytes it leaves on disk. A store takes its PIN with the first passkey (ChooseNew), and
 * later changes must verify that PIN (VerifyExisting), so the tests add their passkeys in that
 * order. Contents are looked at without a PIN through inspect(), while update() verifies the PIN
 * and hands the opened credentials to a callback. Tests about restarts, kills and concurrent
 * writers use a second KeyStore or a forked process on the same path, so that the file is the
 * state they share.
 */
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_store.hpp"
#include "test_support.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tavro::passkey {
namespace {

using testing::cheapCost;
using testing::TemporaryDirectory;

using testing::addCredential;
using testing::badPin;
using testing::fileBytes;
using testing::goodPin;
using testing::record;
using testing::tryPin;
using testing::view;
using testing::writeBytes;

// Neither the file nor its parent directory "app" exists here. That counts as a normal first start
// and not as damage, and a PIN tried against it is reported as not set rather than as wrong.
TEST(KeyStore, MissingFileIsAnEmptyStoreWithoutPin)
{
    TemporaryDirectory directory;
    KeyStore store(directory.path() / "app" / "passkeys.store", cheapCost());
    StoreView empty = view(store);
    EXPECT_EQ(empty.pin, PinState::NotSet);
    EXPECT_FALSE(empty.erased);
    EXPECT_TRUE(empty.credentials.empty());
    auto verify = tryPin(store, goodPin);
    EXPECT_EQ(std::get<StoreFailure>(verify).kind, StoreFailureKind::PinNotSet);
}

TEST(KeyStore, FirstPasskeySetsThePinAndIsPrivateToTheUser)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "example.tavro.finance" / "passkeys.store";
    KeyStore store(path, cheapCost());
    addCredential(store, 1, PinUse::ChooseNew);

    StoreView after = view(store);
    EXPECT_EQ(after.pin, PinState::Set);
    ASSERT_EQ(after.credentials.size(), 1u);
    EXPECT_EQ(after.credentials[0], record(1));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone. The directory additionally needs the owner's execute bit to be entered, hence 0700
    // below.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second choice of PIN is refused: the PIN is chosen once.
    auto again = store.update(goodPin, PinUse::ChooseNew, [](std::vector<Credential>&) {});
    // The PIN offered the second time is the very one already set, so it is the mode that is
    // refused and not a mismatch.
    EXPECT_EQ(std::get<StoreFailure>(again).kind, StoreFailureKind::PinAlreadySet);
    addCredential(store, 2, PinUse::VerifyExisting);
    EXPECT_EQ(view(store).credentials.size(), 2u);
}

TEST(KeyStore, FileHoldsNoPrivateKeyOrPinInTheClear)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    // The standard work factors, as the shell uses them.
    KeyStore store(path, KdfCost::standard());
    SecretBytes first = addCredential(store, 1, PinUse::ChooseNew);
    SecretBytes second = addCredential(store, 2, PinUse::VerifyExisting);

    Bytes content = fileBytes(path);
    for (const auto* der : { &first, &second }) {
        auto key = EcKey::fromPkcs8(*der);
        ASSERT_TRUE(key);
        // The bare scalar is searched for as well as the whole DER form, since a file could hold
        // the secret number in another encoding and still not contain the DER bytes.
        SecretBytes scalar = key->privateScalar();
        EXPECT_FALSE(testing::contains(content, scalar.data(), scalar.size()));
        // Any 8-byte window of the scalar would already be a leak.
        for (std::size_t offset = 0; offset + 8 <= scalar.size(); offset += 8)
            EXPECT_FALSE(testing::contains(content, scalar.data() + offset, 8));
        EXPECT_FALSE(testing::contains(content, der->data(), der->size()));
    }
    EXPECT_FALSE(testing::contains(content, goodPin.data(), goodPin.size()));

    // The keys come back unchanged with the PIN.
    std::vector<Bytes> opened;
    // The callback changes nothing and only copies the keys out. It is handed the credentials with
    // their private keys opened, which inspect() does not give without a PIN.
    auto outcome = store.update(goodPin, PinUse::VerifyExisting, [&](std::vector<Credential>& credentials) {
        for (const auto& credential : credentials)
            opened.push_back(credential.privateKey.copy());
    });
    ASSERT_TRUE(std::holds_alternative<std::monostate>(outcome));
    // Comparing the whole vectors also checks that the passkeys keep the order in which they were
    // added.
    EXPECT_EQ(opened, (std::vector<Bytes> { first.copy(), second.copy() }));
}

TEST(KeyStore, WrongPinsCountAcrossRestartsAndARightPinResetsTheCount)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    {
        KeyStore store(path, cheapCost());
        addCredential(store, 1, PinUse::ChooseNew);
        for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
            auto failure = std::get<StoreFailure>(tryPin(store, badPin));
            EXPECT_EQ(failure.kind, StoreFailureKind::WrongPin);
            // The count runs down from 8, so the three attempts report 7, 6 and 5 left. The
            // restarted store below goes on with 4, which it can only know from the file.
            EXPECT_EQ(failure.attemptsLeft, 8 - attempt);
            EXPECT_EQ(failure.message, wrongPinMessage(8 - attempt));
        }
    }
    // A new store object over the same file is what a restart sees.
    KeyStore restarted(path, cheapCost());
    // The count can be read without a PIN, so it can be shown before the user types anything.
    EXPECT_EQ(view(restarted).failedPins, 3u);
    auto fourth = std::get<StoreFailure>(tryPin(restarted, badPin));
    EXPECT_EQ(fourth.attemptsLeft, 4u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tryPin(restarted, goodPin)));
    EXPECT_EQ(view(restarted).failedPins, 0u);
    EXPECT_EQ(view(restarted).credentials.size(), 1u);
}

TEST(KeyStore, EightWrongPinsInARowEraseTheKeysAndSaySo)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost());
    SecretBytes der = addCredential(store, 1, PinUse::ChooseNew);
    // Seven wrong PINs are still ordinary failures; the erasure belongs to the eighth alone.
    // ASSERT stops the test if it comes early, since the later steps would then mean nothing.
    for (int attempt = 1; attempt <= 7; ++attempt)
        ASSERT_EQ(std::get<StoreFailure>(tryPin(store, badPin)).kind, StoreFailureKind::WrongPin) << attempt;
    Bytes beforeErase = fileBytes(path);
    auto eighth = std::get<StoreFailure>(tryPin(store, badPin));
    // The attempt that erases the keys gets its own kind and message. Later attempts find the
    // store already erased and are answered with Erased, as checked below.
    EXPECT_EQ(eighth.kind, StoreFailureKind::ErasedNow);
    EXPECT_EQ(eighth.message, erasedNowMessage());

    StoreView erased = view(store);
    EXPECT_TRUE(erased.erased);
    EXPECT_EQ(erased.pin, PinState::NotSet);
    EXPECT_TRUE(erased.credentials.empty());
    // Nothing of the sealed keys is left in the file.
    Bytes content = fileBytes(path);
    EXPECT_LT(content.size(), 100u);
    EXPECT_LT(content.size(), beforeErase.size());
    // Even the right PIN no longer helps.
    EXPECT_EQ(std::get<StoreFailure>(tryPin(store, goodPin)).kind, StoreFailureKind::Erased);
    // Asking a second time gives the same answer, so reporting the erasure does not clear it. Only
    // a new enrolment does.
    EXPECT_EQ(std::get<StoreFailure>(tryPin(store, goodPin)).message, erasedMessage());
    // A new enrolment chooses a new PIN and starts over.
    addCredential(store, 3, PinUse::ChooseNew, badPin);
    // The new enrolment used badPin, the PIN that had caused the erasure, so the choice of a new
    // PIN is not tied to the old store.
    StoreView fresh = view(store);
    EXPECT_FALSE(fresh.erased);
    ASSERT_EQ(fresh.credentials.size(), 1u);
    EXPECT_EQ(fresh.credentials[0].id, Bytes(32, 3));
}

// Flips one bit at each position of the file in turn, so no byte may be outside the integrity
// check. The message must also name the path, because the user has to know which file is meant.
TEST(KeyStore, AnyChangedByteIsRefusedWithAClearMessage)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost());
    addCredential(store, 1, PinUse::ChooseNew);
    const Bytes original = fileBytes(path);
    for (std::size_t position = 0; position < original.size(); ++position) {
        // Every round starts again from the original, so exactly one byte differs. XOR with a
        // non-zero value always changes the byte, whatever it was.
        Bytes tampered = original;
        tampered[position] ^= 0x20;
        writeBytes(path, tampered);
        // inspect() is given no PIN, so damage has to be found without one, before the user is
        // asked for anything.
        auto inspected = store.inspect();
        ASSERT_TRUE(std::holds_alternative<StoreFailure>(inspected)) << "byte " << position;
        const auto& failure = std::get<StoreFailure>(inspected);
        EXPECT_EQ(failure.kind, StoreFailureKind::Damaged);
        EXPECT_NE(failure.message.find("is damaged"), std::string::npos);
        EXPECT_NE(failure.message.find(path.string()), std::string::npos);
    }
    // The refused file was left as it was found, and the original still works.
    writeBytes(path, original);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tryPin(store, goodPin)));
}

TEST(KeyStore, DamagedFilesAreRefusedWithoutTouchingThem)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost());
    addCredential(store, 1, PinUse::ChooseNew);
    const Bytes valid = fileBytes(path);
    const std::pair<const char*, Bytes> rows[] = {
        { "empty", {} },
        { "not a store", bytesOf("{\"passkeys\": []}") },
        { "cut in half", Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2)) },
        { "cut by one byte", Bytes(valid.begin(), valid.end() - 1) },
        { "one byte more", [&] { Bytes more = valid; more.push_back(0); return more; }() },
        { "newer format", [&] { Bytes newer = valid; newer[7] = 3; return newer; }() },
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        writeBytes(path, bytes);
        auto inspected = store.inspect();
        ASSERT_TRUE(std::holds_alternative<StoreFailure>(inspected));
        EXPECT_EQ(std::get<StoreFailure>(inspected).kind, StoreFailureKind::Damaged);
        // ChooseNew is the mode that would start a fresh store on a missing file. A damaged file
        // must not be taken for a missing one, or this call would replace passkeys that might
        // still be recovered from it.
        auto update = store.update(goodPin, PinUse::ChooseNew, [](std::vector<Credential>&) {});
        EXPECT_EQ(std::get<StoreFailure>(update).kind, StoreFailureKind::Damaged);
        EXPECT_EQ(fileBytes(path), bytes);
    }
}

// Rewrites the header of a store (an attacker who also fixes the checksum):
// the sealed keys no longer belong to it and the store says so, rather than
// counting a wrong PIN or handing out keys under a forged list.
TEST(KeyStore, SealedKeysAreBoundToTheirHeader)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost());
    addCredential(store, 1, PinUse::ChooseNew);
    StoreFile file = std::get<StoreFile>(parseStoreFile(fileBytes(path)));
    file.credentials[0].rpId = "evil.example";
    // StoreFile keeps the encoded header beside the parsed fields, so a changed field has to be
    // encoded again before the file is written.
    file.header = encodeStoreHeader(file);
    writeBytes(path, encodeStoreFile(file));

    // Inspection accepts the file, since without the PIN it cannot tell that the sealed keys
    // belong to another header. The mismatch appears when the right PIN is used to open them.
    ASSERT_TRUE(std::holds_alternative<StoreView>(store.inspect()));
    auto failure = std::get<StoreFailure>(tryPin(store, goodPin));
    EXPECT_EQ(failure.kind, StoreFailureKind::Damaged);
    // The failure must not use up a try. If it did, eight attempts with the right PIN would erase
    // the keys.
    EXPECT_EQ(view(store).failedPins, 0u);
}

TEST(KeyStore, AKillDuringAWriteLeavesTheOldStoreIntact)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    {
        KeyStore store(path, cheapCost());
        addCredential(store, 1, PinUse::ChooseNew);
        addCredential(store, 2, PinUse::VerifyExisting);
    }
    const Bytes before = fileBytes(path);

    // The child uses this pipe to say that it stands in the middle of its write, so the kill does
    // not depend on timing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child either waits inside the write callback or leaves through _exit, so it never
    // returns into the test runner.
    if (child == 0) {
        ::close(ready[0]);
        bool told = false;
        // The store calls this with the bytes written so far and the total. With a total of 100,
        // the first call from 50 up to 99 qualifies; at 100 the content would be complete and the
        // kill would prove less.
        KeyStore store(path, cheapCost(), [&](std::size_t written, std::size_t total) {
            // Half-way through the new file, tell the parent and wait to be killed.
            if (!told && written * 2 >= total && written < total) {
                told = true;
                char byte = 1;
                [[maybe_unused]] auto sent = ::write(ready[1], &byte, 1);
                for (;;)
                    ::pause();
            }
        });
        // Enough passkeys that the new file takes several chunks.
        store.update(goodPin, PinUse::VerifyExisting, [](std::vector<Credential>& credentials) {
            // Tags 10 to 59 add fifty passkeys with fresh keys to the two already stored.
            for (std::uint8_t tag = 10; tag < 60; ++tag)
                credentials.push_back({ record(tag), EcKey::generate().pkcs8() });
        });
        ::_exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child ends without writing its byte, read
    // returns 0 and the test fails here instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never reached the middle of its write";
    ::close(ready[0]);

    // A partly written temporary file is there while the writer stands still.
    std::size_t temporaries = 0;
    // rfind with position 0 matches only at the start of the name, and each match adds 1 to the
    // count.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        temporaries += entry.path().filename().string().rfind("passkeys.store.tmp-", 0) == 0;
    EXPECT_EQ(temporaries, 1u);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal shows that the write was cut off. A child that had completed its update
    // would have exited with status 3.
    ASSERT_TRUE(WIFSIGNALED(status));

    // The old file is unchanged byte for byte, because the new content was still in the temporary
    // file when the writer died.
    EXPECT_EQ(fileBytes(path), before);
    KeyStore store(path, cheapCost());
    EXPECT_EQ(view(store).credentials.size(), 2u);
    // The next transaction works and clears what the killed writer left.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tryPin(store, goodPin)));
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// Each child opens its own KeyStore, so nothing in memory coordinates the two. Reading the list,
// changing it and writing it back must exclude the other process as one step; otherwise the later
// writer would put back a list without the other's passkey.
TEST(KeyStore, TwoProcessesUpdatingAtOnceLoseNoPasskey)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    {
        KeyStore store(path, cheapCost());
        addCredential(store, 1, PinUse::ChooseNew);
    }
    std::vector<pid_t> children;
    // The children use tags 10 to 14 and 20 to 24, so no two passkeys share a record. With the one
    // added beforehand that makes 1 + 5 + 5 = 11.
    for (std::uint8_t first : { std::uint8_t { 10 }, std::uint8_t { 20 } }) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KeyStore store(path, cheapCost());
            for (std::uint8_t tag = first; tag < first + 5; ++tag) {
                auto outcome = store.update(goodPin, PinUse::VerifyExisting, [&](std::vector<Credential>& credentials) {
                    credentials.push_back({ record(tag), EcKey::generate().pkcs8() });
                });
                // The child reports a failed update through its exit status, which the parent
                // checks below.
                if (!std::holds_alternative<std::monostate>(outcome))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Both children must have ended before the store is counted, or an update could still be on
    // its way.
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KeyStore store(path, cheapCost());
    EXPECT_EQ(view(store).credentials.size(), 11u);
}

}
}
