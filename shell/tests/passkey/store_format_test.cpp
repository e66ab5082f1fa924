/*
 * Checks which store files are read, upgraded or refused, by looking at the bytes on disk as well
 * as at what KeyStore reports. Some tests start from a copied fixture or from a store written
 * through KeyStore, and others build a file by hand and expect the parser and the store to turn it
 * down. Each test works in its own temporary directory, so rewriting or damaging a file affects no
 * other test.
 */
#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_store.hpp"
#include "fixture_store.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

using testing::cheapCost;
using testing::fileBytes;
using testing::TemporaryDirectory;
using testing::view;
using testing::writeBytes;

using testing::fixturePin;
using testing::fixturePublicKeys;
using testing::fixtures;
using testing::openedPublicKeys;

// The format number follows the seven letters "TAVROPK", which puts it at index 7. A file too
// short to have one makes at() throw.
std::uint8_t formatByte(const std::filesystem::path& path)
{
    return fileBytes(path).at(7);
}

TEST(StoreFormat, AFormatOneStoreOpensAndIsRewrittenWithEveryPasskey)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    std::filesystem::copy_file(fixtures / "passkeys-format1.store", path);
    KeyStore store(path, cheapCost());

    StoreView before = view(store);
    EXPECT_EQ(before.pin, PinState::Set);
    // The fixture already carries one failed PIN. The wrong PIN tried below is therefore the
    // second, and 6 attempts remain.
    EXPECT_EQ(before.failedPins, 1u);
    ASSERT_EQ(before.credentials.size(), 2u);
    EXPECT_EQ(before.credentials[0].userDisplayName, "Tavro Finance (Work laptop)");
    EXPECT_EQ(before.credentials[0].signCount, 7u);

    // A wrong PIN is counted in the old format: the sealed keys stay bound
    // to the header they were sealed with.
    EXPECT_EQ(std::get<StoreFailure>(testing::tryPin(store, testing::badPin)).attemptsLeft, 6u);
    EXPECT_EQ(formatByte(path), 1);

    // Opening with the right PIN is what rewrites the file. Neither viewing the store nor the
    // wrong PIN changed its format.
    EXPECT_EQ(openedPublicKeys(store, fixturePin), fixturePublicKeys());
    EXPECT_EQ(formatByte(path), 2);
    StoreView after = view(store);
    // The records must survive the rewrite unchanged, sign counts included. Only the failed PIN
    // count goes back, from 1 to 0.
    EXPECT_EQ(after.credentials, before.credentials);
    EXPECT_EQ(after.failedPins, 0u);
    // The rewritten store opens again with the same PIN and the same keys.
    EXPECT_EQ(openedPublicKeys(store, fixturePin), fixturePublicKeys());
}

TEST(StoreFormat, AnErasedFormatOneStoreStaysErasedUntilANewPin)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    std::filesystem::copy_file(fixtures / "passkeys-format1-erased.store", path);
    KeyStore store(path, cheapCost());
    EXPECT_TRUE(view(store).erased);
    // Even the fixture's right PIN is answered with Erased, because there is nothing left for it
    // to open.
    EXPECT_EQ(std::get<StoreFailure>(testing::tryPin(store, fixturePin)).kind, StoreFailureKind::Erased);
    // Choosing a new PIN is what ends the erased state, and this write already uses format 2.
    testing::addCredential(store, 4, PinUse::ChooseNew);
    EXPECT_FALSE(view(store).erased);
    EXPECT_EQ(formatByte(path), 2);
}

TEST(StoreFormat, AStoreSealedAtALowerCostIsResealedAtTodaysCost)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore cheap(path, cheapCost());
    SecretBytes der = testing::addCredential(cheap, 1, PinUse::ChooseNew);
    KdfParams before = *std::get<StoreFile>(parseStoreFile(fileBytes(path))).kdf;

    // Both limits are raised, so the test notices if only one of them is carried over. The file
    // must still be opened at the cost recorded in it, since another cost would derive a different
    // key from the same PIN.
    KdfCost higher { cheapCost().opsLimit + 1, cheapCost().memLimit * 2 };
    KeyStore today(path, higher);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(testing::tryPin(today, testing::goodPin)));
    KdfParams after = *std::get<StoreFile>(parseStoreFile(fileBytes(path))).kdf;
    EXPECT_EQ(after.opsLimit, higher.opsLimit);
    EXPECT_EQ(after.memLimit, higher.memLimit);
    // Resealing draws a new salt and does not reuse the old one with the new cost.
    EXPECT_NE(after.salt, before.salt);
    std::vector<Bytes> keys;
    // The key handed to the callback is compared with the one returned when the passkey was added,
    // which proves that resealing kept the key itself.
    today.update(testing::goodPin, PinUse::VerifyExisting, [&](std::vector<Credential>& credentials) {
        keys.push_back(credentials.at(0).privateKey.copy());
    });
    EXPECT_EQ(keys, std::vector<Bytes> { der.copy() });
}

// A store file rewritten with every check value fixed, as someone who can
// write the file could do: settings beyond what the shell writes are refused
// before any work is done for them.
TEST(StoreFormat, SettingsAndSizesBeyondWhatTheShellWritesAreRefused)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost());
    testing::addCredential(store, 1, PinUse::ChooseNew);
    // Each row changes its own copy of this parsed store, so the changes do not add up and a
    // refusal belongs to one row alone.
    const StoreFile valid = std::get<StoreFile>(parseStoreFile(fileBytes(path)));

    struct Row {
        const char* name;
        std::function<void(StoreFile&)> change;
    };
    const Row rows[] = {
        { "a gibibyte of memory", [](StoreFile& file) { file.kdf->memLimit = std::uint64_t { 1 } << 30; } },
        { "sixteen passes", [](StoreFile& file) { file.kdf->opsLimit = 16; } },
        { "no memory", [](StoreFile& file) { file.kdf->memLimit = 0; } },
        { "a short credential id", [](StoreFile& file) { file.credentials[0].id.resize(16); } },
        { "a long user name", [](StoreFile& file) { file.credentials[0].userName.assign(maxStoredNameBytes + 1, 'a'); } },
        { "too many passkeys", [](StoreFile& file) {
             // The loop runs while the count is at or below the limit, so it ends with exactly one
             // passkey too many.
             while (file.credentials.size() <= maxStoredPasskeys) {
                 CredentialRecord copy = file.credentials[0];
                 // The count is split over the first two bytes of the id, so the copies differ
                 // from one another. At 300 passkeys the bytes are 44 and 1. Equal ids could get
                 // the file refused for another reason than the number of passkeys.
                 copy.id[0] = static_cast<std::uint8_t>(file.credentials.size());
                 copy.id[1] = static_cast<std::uint8_t>(file.credentials.size() >> 8);
                 file.credentials.push_back(copy);
             }
         } },
        { "sealed keys longer than the passkeys need", [](StoreFile& file) { file.sealed.resize(file.sealed.size() + 4096); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StoreFile changed = valid;
        row.change(changed);
        // The encoded header is a field of its own and does not follow changes to the other
        // fields. It has to be rebuilt before the file is encoded, or the row would test a stale
        // header and not the limit.
        changed.header = encodeStoreHeader(changed);
        writeBytes(path, encodeStoreFile(changed));
        auto parsed = parseStoreFile(fileBytes(path));
        // The parser returns a string, the reason, in place of a StoreFile when it refuses.
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(testing::failureKind(store.inspect()), StoreFailureKind::Damaged);
    }
}

TEST(StoreFormat, TheLargestStoreTheShellWritesIsReadBack)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost());
    // Fills the store to its limit with the text fields at their greatest length and the largest
    // 32-bit sign count, which takes the most bytes in CBOR. The size checked below is thus close
    // to the worst case.
    auto fill = [](std::vector<Credential>& credentials) {
        while (credentials.size() < maxStoredPasskeys) {
            CredentialRecord record = testing::record(1);
            record.id[0] = static_cast<std::uint8_t>(credentials.size());
            record.id[1] = static_cast<std::uint8_t>(credentials.size() >> 8);
            record.rpId.assign(maxRpIdBytes, 'r');
            record.userHandle.assign(maxUserHandleBytes, 'u');
            record.userName.assign(maxStoredNameBytes, 'n');
            record.userDisplayName.assign(maxStoredNameBytes, 'd');
            record.signCount = 0xffffffffu;
            credentials.push_back({ record, EcKey::generate().pkcs8() });
        }
    };
    ASSERT_TRUE(std::holds_alternative<std::monostate>(store.update(testing::goodPin, PinUse::ChooseNew, fill)));
    // This ties the limits together: if a name limit or the number of passkeys grows, the file
    // size limit may have to grow with it.
    EXPECT_LE(fileBytes(path).size(), maxStoreFileSize);
    EXPECT_EQ(view(store).credentials.size(), maxStoredPasskeys);
    // One more does not fit, and the store keeps what it had.
    auto more = store.update(testing::goodPin, PinUse::VerifyExisting,
        [](std::vector<Credential>& credentials) { credentials.push_back({ testing::record(2), EcKey::generate().pkcs8() }); });
    EXPECT_EQ(std::get<StoreFailure>(more).kind, StoreFailureKind::Full);
    EXPECT_EQ(view(store).credentials.size(), maxStoredPasskeys);
}

// The header of a store that claims 700,000 entries: refused at once, by
// its size and by the item bound of the reader.
TEST(StoreFormat, AHeaderWithHundredsOfThousandsOfEntriesIsRefused)
{
    // Major type 5 opens a map of 700,000 pairs. Keys are unsigned integers in their shortest
    // form, 1 to 5 bytes long, and each value is a single zero byte. With the 5-byte head the body
    // comes to 4,068,653 bytes.
    Bytes body = cbor::encodeHead(5, 700000);
    for (std::uint64_t key = 0; key < 700000; ++key) {
        append(body, cbor::encodeHead(0, key));
        body.push_back(0);
    }
    Bytes file = bytesOf("TAVROPK");
    file.push_back(2);
    file.push_back(0);
    appendU32(file, static_cast<std::uint32_t>(body.size()));
    append(file, body);
    appendU32(file, 0);
    appendU32(file, 0);
    Bytes checksum(32);
    // The checksum covers everything before it and is correct, so it cannot be the reason for the
    // refusal.
    crypto_generichash(checksum.data(), checksum.size(), file.data(), file.size(), nullptr, 0);
    append(file, checksum);
    EXPECT_EQ(std::get<std::string>(parseStoreFile(file)), "the file is larger than any store");
    // The decoder is called directly because the size check in parseStoreFile answers first and
    // would hide the item bound.
    EXPECT_TRUE(std::holds_alternative<cbor::DecodeError>(cbor::decode(body, maxHeaderItems)));

    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    writeBytes(path, file);
    KeyStore store(path, cheapCost());
    // An oversized file is reported as Io, unlike the Damaged given for a file of normal size with
    // bad contents.
    EXPECT_EQ(testing::failureKind(store.inspect()), StoreFailureKind::Io);
    // A refused file is left on disk byte for byte as it was.
    EXPECT_EQ(fileBytes(path), file);
}

}
}
