// The store with the desktop's Secret Service: GNOME Keyring on a private
// session bus (or that bus without it). Run twice by ctest, once per kind
// of session; see main() below for what happens when the programs are missing.
#include "fixture_store.hpp"
#include "glib/gobject_ptr.hpp"
#include "passkey/keyring/secret_service_vault.hpp"
#include "private_session.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <libsecret/secret.h>
#include <sys/wait.h>

namespace tavro::passkey {
namespace {

using testing::addCredential;
using testing::badPin;
using testing::cheapCost;
using testing::failureKind;
using testing::fileBytes;
using testing::goodPin;
using testing::TemporaryDirectory;
using testing::tryPin;
using testing::view;
using testing::writeBytes;

// One vault shared by the tests' stores and by the helpers that look into the keyring directly. It
// is made at the first call, which comes from inside a test and so after main() has pointed the
// session bus address at the private bus.
std::shared_ptr<SecretServiceVault> keyring()
{
    static auto vault = std::make_shared<SecretServiceVault>();
    return vault;
}

// Locks the default collection, as a screen lock or a timeout does.
bool lockTheKeyring()
{
    // The three calls below share this error holder. Its content is not reported: any failure
    // simply makes the function return false.
    GErrorPtr error;
    GRef<SecretService> service = GRef<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, GErrorOut(error)));
    if (!service)
        return false;
    // The call hands over a full reference, which adopt takes without adding another. The result
    // is null on an error and also when no collection has the default alias.
    GRef<SecretCollection> collection = GRef<SecretCollection>::adopt(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, GErrorOut(error)));
    if (!collection)
        return false;
    // The list only borrows the collection. g_list_free releases the links and not the object, so
    // the GRef stays its sole owner and can still be asked below.
    GList* objects = g_list_append(nullptr, collection.get());
    gint locked = secret_service_lock_sync(service.get(), objects, nullptr, nullptr, GErrorOut(error));
    g_list_free(objects);
    // The call returns how many objects it locked, so one is the only good answer for a list of
    // one. The collection's own state is checked as well.
    return locked == 1 && secret_collection_get_locked(collection.get());
}

// Reads the id of the device secret out of a store file, with neither the PIN nor the secret at
// hand. A file bound to no secret gives empty bytes, and an unreadable one does too but also fails
// the test, so callers compare the size or the value.
Bytes secretIdOf(const std::filesystem::path& path)
{
    auto id = readDeviceSecretId(fileBytes(path));
    EXPECT_TRUE(std::holds_alternative<std::optional<Bytes>>(id));
    auto* found = std::get_if<std::optional<Bytes>>(&id);
    return found && *found ? **found : Bytes {};
}

// An update that succeeded is recorded as a failure of the test. Io is then returned only to have
// a value, and as no test here expects Io, the caller's comparison fails too.
StoreFailureKind updateFailure(const std::variant<std::monostate, StoreFailure>& outcome)
{
    EXPECT_TRUE(std::holds_alternative<StoreFailure>(outcome));
    return std::holds_alternative<StoreFailure>(outcome) ? std::get<StoreFailure>(outcome).kind : StoreFailureKind::Io;
}

// False covers two cases, a keyring that could not be reached and one that had nothing to remove.
// Tests that must tell these apart call forget() themselves.
bool forgot(const Bytes& id)
{
    auto outcome = keyring()->forget(id);
    return std::holds_alternative<bool>(outcome) && std::get<bool>(outcome);
}

// As on a device that never bound a store: no secret of this program in the keyring.
void forgetEverySecret()
{
    // The schema has no flags, so its name is part of the match. With an empty attribute table the
    // clear below then covers the secrets of every store under this schema, and leaves other
    // programs' secrets alone.
    static const SecretSchema schema = { "finance.tavro.PasskeyDeviceSecret", SECRET_SCHEMA_NONE,
        { { "store", SECRET_SCHEMA_ATTRIBUTE_STRING }, { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } } };
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    secret_password_clearv_sync(&schema, none, nullptr, nullptr);
    g_hash_table_unref(none);
    // The result of the clear is not looked at; this question to the vault is what proves that
    // nothing is left. A failed ASSERT leaves only this helper, so the calling test still runs on
    // with the failure recorded.
    auto holds = keyring()->holdsAnySecret();
    ASSERT_TRUE(std::holds_alternative<bool>(holds));
    ASSERT_FALSE(std::get<bool>(holds));
}

// Gives empty text for a successful view, so that it can be searched and streamed without std::get
// throwing.
std::string failureMessage(const std::variant<StoreView, StoreFailure>& outcome)
{
    return std::holds_alternative<StoreFailure>(outcome) ? std::get<StoreFailure>(outcome).message : std::string();
}

#ifdef TAVRO_SHELL_EXECUTABLE
// The status starts as -1 and keeps that value if the program could not be started. After a normal
// exit it is the exit code; after a signal it stays the raw wait status.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// The real program's reset on a home of the test's own, with the private
// session bus and no display.
Finished resetDeviceIn(const std::filesystem::path& home)
{
    // This is a copy of the test's own environment, so it already carries the private bus address
    // set in main(). Each call below consumes the array and returns the new one, which is why the
    // result is assigned every time and freed once at the end.
    gchar** environment = g_get_environ();
    environment = g_environ_unsetenv(environment, "DISPLAY");
    environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
    environment = g_environ_setenv(environment, "HOME", home.c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_DATA_HOME", (home / "data").c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_CACHE_HOME", (home / "cache").c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_CONFIG_HOME", (home / "config").c_str(), TRUE);
    const char* argv[] = { TAVRO_SHELL_EXECUTABLE, "--reset-device", "--yes", nullptr };
    gchar* out = nullptr;
    gchar* err = nullptr;
    Finished finished;
    GErrorPtr error;
    // Waits for the program to end and collects both outputs. If the start fails the output
    // pointers stay null, which the conversions to std::string below allow for.
    g_spawn_sync(nullptr, const_cast<gchar**>(argv), environment, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &finished.status,
        GErrorOut(error));
    g_strfreev(environment);
    EXPECT_FALSE(error) << (error ? error->message : "");
    finished.out = out ? out : "";
    finished.err = err ? err : "";
    g_free(out);
    g_free(err);
    // Turns the wait status into the plain exit code that the tests compare with 0 or 1.
    if (WIFEXITED(finished.status))
        finished.status = WEXITSTATUS(finished.status);
    return finished;
}

// Where the program keeps its passkey store: built for http://localhost:<port>.
std::filesystem::path programStore(const std::filesystem::path& home)
{
    return home / "data/localhost/passkeys.store";
}
#endif

// Tries a key on the sealed part of a store directly, without KeyStore and its PIN count. The
// sealed bytes begin with the nonce, followed by the ciphertext and its authentication tag, and
// the file header is authenticated along with them. So a wrong key or a single changed header byte
// makes the call return nonzero. The sealed part must be at least as long as the nonce, as the
// sizes are unsigned.
bool opensWith(const StoreFile& file, const SecretBytes& key)
{
    SecretBytes plain(file.sealed.size());
    unsigned long long length = 0;
    constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, file.sealed.data() + nonceSize,
               file.sealed.size() - nonceSize, file.header.data(), file.header.size(), file.sealed.data(), key.data())
        == 0;
}

// Checks the binding from both sides: first through a KeyStore that has no vault, then by deriving
// the key directly. The second half matters because the first alone would show only that KeyStore
// declines, not that the file's contents depend on the secret.
TEST(SecretServicePresent, AStoreFileAndItsPinAreWorthlessWithoutTheDeviceSecret)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    Bytes id = secretIdOf(path);
    ASSERT_EQ(id.size(), deviceSecretIdSize);

    // Copied to a machine without this login's keyring, the store does not open with the right PIN.
    TemporaryDirectory elsewhere;
    auto copy = elsewhere.path() / "passkeys.store";
    std::filesystem::copy_file(path, copy);
    KeyStore copied(copy, cheapCost());
    // Looking at the store already fails, before any PIN is given. The right PIN then gets the
    // same answer, and the file is neither changed nor charged with a wrong attempt.
    EXPECT_EQ(failureKind(copied.inspect()), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(updateFailure(tryPin(copied, goodPin)), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(fileBytes(copy), fileBytes(path));

    // Nor does it by hand: the right PIN without the secret derives a key
    // that neither matches the check value nor opens the sealed keys.
    auto secret = std::get<KeptSecret>(keyring()->find(id)).secret;
    // A bound file does not even parse without the key for its tag, which is made from the secret.
    // With that key the same bytes yield the StoreFile used below.
    EXPECT_TRUE(std::holds_alternative<std::string>(parseStoreFile(fileBytes(copy))));
    StoreFile file = std::get<StoreFile>(parseStoreFile(fileBytes(copy), storeTagKey(secret)));
    auto withoutSecret = deriveStoreKey(goodPin, *file.kdf, {});
    ASSERT_TRUE(withoutSecret);
    EXPECT_NE(withoutSecret->pinCheck, file.kdf->pinCheck);
    EXPECT_FALSE(opensWith(file, withoutSecret->key));
    // The same PIN and the same parameters with the secret added must succeed. This shows that the
    // missing secret alone caused the two mismatches above.
    auto withSecret = deriveStoreKey(goodPin, *file.kdf, secret);
    ASSERT_TRUE(withSecret);
    EXPECT_EQ(withSecret->pinCheck, file.kdf->pinCheck);
    EXPECT_TRUE(opensWith(file, withSecret->key));
}

// Removes the secret while the keyring itself stays reachable, which has to be reported as missing
// and not as unavailable. The difference matters to the user: an unavailable secret may come back,
// a missing one leaves only the reset.
TEST(SecretServicePresent, AStoreWhoseSecretIsGoneIsRefusedAndLeftAsItIs)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    const Bytes before = fileBytes(path);
    ASSERT_TRUE(forgot(secretIdOf(path)));

    auto inspected = store.inspect();
    ASSERT_EQ(failureKind(inspected), StoreFailureKind::DeviceSecretMissing);
    const std::string& message = std::get<StoreFailure>(inspected).message;
    // The message has to name both the reset command and the path of the store it is about.
    EXPECT_NE(message.find("tavro-finance --reset-device"), std::string::npos) << message;
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::DeviceSecretMissing);
    // Choosing a new PIN is refused as well. Otherwise a lost secret would be taken for a fresh
    // start and the existing file would be overwritten.
    EXPECT_EQ(updateFailure(store.update(goodPin, PinUse::ChooseNew, [](std::vector<Credential>&) {})), StoreFailureKind::DeviceSecretMissing);
    EXPECT_EQ(fileBytes(path), before);
}

// Someone who can write the file but lacks the secret tries to wipe the
// wrong-PIN count.
TEST(SecretServicePresent, AWrongPinCountResetWithoutTheSecretIsRefused)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    // Three attempts stay below maxWrongPins, so the store keeps its passkeys and has a count
    // worth resetting.
    for (int attempt = 0; attempt < 3; ++attempt)
        tryPin(store, badPin);
    ASSERT_EQ(view(store).failedPins, 3u);
    const Bytes counted = fileBytes(path);
    auto secret = std::get<KeptSecret>(keyring()->find(secretIdOf(path))).secret;
    const StoreFile file = std::get<StoreFile>(parseStoreFile(counted, storeTagKey(secret)));
    // The count is the four bytes right after the header, so the length of the parsed header gives
    // its offset.
    const std::size_t countAt = file.header.size();

    // Both helpers take the bytes by value, so the genuine file in counted stays intact for the
    // end of the test.
    auto zeroCount = [&](Bytes bytes) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(countAt), 4, 0);
        return bytes;
    };
    auto withChecksum = [](Bytes bytes) {
        // The last 32 bytes of the file are an unkeyed hash of everything before them. No secret
        // goes into it, so anyone who can write the file can make it again.
        crypto_generichash(bytes.data() + bytes.size() - 32, 32, bytes.data(), bytes.size() - 32, nullptr, 0);
        return bytes;
    };
    // Only the count differs from the real file; the header and sealed keys are carried over.
    // Encoding it under a random other secret gives a complete file whose tag was made with the
    // wrong key.
    StoreFile reset = file;
    reset.failedPins = 0;
    SecretBytes otherSecret(deviceSecretSize);
    randombytes_buf(otherSecret.data(), otherSecret.size());
    // The forgeries go from crude to careful. The first leaves the old checksum in place, the
    // second repairs it but cannot repair the keyed tag, and the third has a tag made with a
    // different key. All three must end in the same refusal.
    const std::pair<const char*, Bytes> forgeries[] = {
        { "count zeroed", zeroCount(counted) },
        { "count zeroed and the checksum made again", withChecksum(zeroCount(counted)) },
        { "count zeroed under another secret", encodeStoreFile(reset, storeTagKey(otherSecret)) },
    };
    for (const auto& [name, bytes] : forgeries) {
        SCOPED_TRACE(name);
        writeBytes(path, bytes);
        auto inspected = store.inspect();
        ASSERT_EQ(failureKind(inspected), StoreFailureKind::Damaged);
        EXPECT_NE(std::get<StoreFailure>(inspected).message.find("without this device's secret"), std::string::npos);
        EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::Damaged);
        // The refused file is left byte for byte as it was found, even after an attempt with the
        // right PIN.
        EXPECT_EQ(fileBytes(path), bytes);
    }
    // With the genuine bytes back, the count is still 3 and the right PIN works, so the refused
    // forgeries left nothing behind in the keyring that would lock the store out.
    writeBytes(path, counted);
    EXPECT_EQ(view(store).failedPins, 3u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tryPin(store, goodPin)));
}

// An older copy of the file, with its own valid tag, put back over the
// store: it would bring back wrong PINs already counted, or the passkeys
// that eight wrong PINs erased.
TEST(SecretServicePresent, AnOlderCopyPutBackIsRefused)
{
    struct Row {
        const char* name;
        std::uint32_t wrongPins;
    };
    // The second row uses up all attempts, so the older copy would bring back passkeys that are
    // already erased. The first row only reaches a count of 3.
    const Row rows[] = {
        { "wrong PINs counted since", 3 },
        { "erased since", maxWrongPins },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory;
        auto path = directory.path() / "passkeys.store";
        KeyStore store(path, cheapCost(), {}, keyring());
        addCredential(store, 1, PinUse::ChooseNew);
        const Bytes older = fileBytes(path);
        for (std::uint32_t attempt = 0; attempt < row.wrongPins; ++attempt)
            tryPin(store, badPin);
        // Kept so that the genuine file can be put back after the refusal.
        const Bytes current = fileBytes(path);

        writeBytes(path, older);
        auto inspected = store.inspect();
        // The older copy has a valid tag, so it is not Damaged. What gives it away is the
        // generation kept in the keyring, which has moved on since the copy was taken.
        ASSERT_EQ(failureKind(inspected), StoreFailureKind::Outdated);
        EXPECT_NE(std::get<StoreFailure>(inspected).message.find("tavro-finance --reset-device"), std::string::npos);
        EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::Outdated);
        EXPECT_EQ(fileBytes(path), older);

        writeBytes(path, current);
        // The current file is still accepted afterwards, in the erased case too, so refusing the
        // old copy did not disturb what the keyring remembers.
        EXPECT_TRUE(std::holds_alternative<StoreView>(store.inspect()));
    }
}

// The file is written before the keyring learns its generation; a keyring
// that missed it leaves the file ahead, which is still the store.
TEST(SecretServicePresent, AFileAheadOfTheKeyringIsAccepted)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    // The store has its PIN by now, so the second passkey is added by verifying that PIN instead
    // of choosing one. This second change also raises the generation above its first value.
    addCredential(store, 2, PinUse::VerifyExisting);
    Bytes id = secretIdOf(path);
    auto kept = std::get<KeptSecret>(keyring()->find(id));
    // Needed before the subtraction below, so that the lowered generation is still at least 1.
    ASSERT_GE(kept.generation, 2u);
    kept.generation -= 1;
    // Keeps the same secret under the same id and only sets its generation back by one, which is
    // the state after a keyring update that was missed.
    ASSERT_TRUE(std::holds_alternative<std::monostate>(keyring()->keep(id, kept)));

    EXPECT_EQ(view(store).credentials.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tryPin(store, goodPin)));
    // The successful PIN check writes the store once more and brings the keyring up to date. If
    // the file was at 2, the keyring was set back to 1, the next write is 3, and 1 + 2 is 3.
    EXPECT_EQ(std::get<KeptSecret>(keyring()->find(id)).generation, kept.generation + 2);
}

// The secrets have to be cleared first because other tests in this run leave theirs in the shared
// keyring, and an unbound store beside such a secret is refused as an old copy.
TEST(SecretServicePresent, AFormatOneStoreIsBoundAtItsNextChangeWithEveryPasskey)
{
    // Format 1 came before any binding: the keyring holds no secret of ours yet.
    forgetEverySecret();
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    std::filesystem::copy_file(testing::fixtures / "passkeys-format1.store", path);
    KeyStore store(path, cheapCost(), {}, keyring());
    auto before = view(store).credentials;
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(testing::openedPublicKeys(store, testing::fixturePin), testing::fixturePublicKeys());

    // No passkey was added or removed: opening the store with the fixture's PIN was enough of a
    // change to bind it.
    EXPECT_EQ(secretIdOf(path).size(), deviceSecretIdSize);
    EXPECT_EQ(view(store).credentials, before);
    EXPECT_EQ(testing::openedPublicKeys(store, testing::fixturePin), testing::fixturePublicKeys());
    // A second KeyStore on the same file but without a vault is now refused, which shows that the
    // file really depends on the secret and does not merely carry an id.
    KeyStore copied(path, cheapCost());
    EXPECT_EQ(failureKind(copied.inspect()), StoreFailureKind::DeviceSecretUnavailable);
}

// Wiping the passkeys after too many wrong PINs must not remove or replace the device secret. The
// id is compared after the erasure and again after a new PIN is chosen, so the file stays bound to
// the same keyring entry throughout.
TEST(SecretServicePresent, AnErasedStoreKeepsItsSecretForTheNextPin)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    Bytes id = secretIdOf(path);
    for (std::uint32_t attempt = 0; attempt < maxWrongPins; ++attempt)
        tryPin(store, badPin);
    EXPECT_TRUE(view(store).erased);
    EXPECT_EQ(secretIdOf(path), id);
    // The PIN that was wrong before is chosen as the new one, which is allowed because the old PIN
    // went with the erased store. Only the new passkey is counted below.
    addCredential(store, 2, PinUse::ChooseNew, badPin);
    EXPECT_EQ(secretIdOf(path), id);
    EXPECT_EQ(view(store).credentials.size(), 1u);
}

// A store bound to nothing (format 1, or written where no keyring was)
// beside a secret of this program is a copy put back from before the store
// was bound or the device reset.
TEST(SecretServicePresent, AnUnboundStoreBesideASecretOfThisProgramIsRefusedAsACopyPutBack)
{
    // This store exists only to put a secret of this program into the keyring. Its file lies in
    // another directory and is not looked at again.
    TemporaryDirectory elsewhere;
    KeyStore bound(elsewhere.path() / "passkeys.store", cheapCost(), {}, keyring());
    addCredential(bound, 1, PinUse::ChooseNew);

    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    // Made without a vault, so it is written in the current format but bound to no secret.
    KeyStore plain(directory.path() / "plain.store", cheapCost());
    addCredential(plain, 2, PinUse::ChooseNew);
    const std::pair<const char*, Bytes> rows[] = {
        { "format 1", fileBytes(testing::fixtures / "passkeys-format1.store") },
        { "format 2 bound to nothing", fileBytes(directory.path() / "plain.store") },
    };
    // No file exists at this path yet; each row writes its own bytes there, and the same KeyStore
    // has to judge them afresh.
    KeyStore store(path, cheapCost(), {}, keyring());
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        writeBytes(path, bytes);
        auto inspected = store.inspect();
        ASSERT_EQ(failureKind(inspected), StoreFailureKind::Outdated);
        EXPECT_NE(failureMessage(inspected).find("copy put back"), std::string::npos) << failureMessage(inspected);
        EXPECT_NE(failureMessage(inspected).find("tavro-finance --reset-device"), std::string::npos);
        EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::Outdated);
        // Choosing a new PIN must not be a way around the refusal, as it would replace the file
        // and hide that a copy was put back.
        EXPECT_EQ(updateFailure(store.update(goodPin, PinUse::ChooseNew, [](std::vector<Credential>&) {})), StoreFailureKind::Outdated);
        EXPECT_EQ(fileBytes(path), bytes);
    }
    // The secret decides: with none of ours kept, the same file is a store.
    forgetEverySecret();
    // The path still holds the bytes of the last row, so the one credential found is that of the
    // plain store. The same bytes were refused a moment ago, and only the keyring has changed.
    EXPECT_EQ(view(store).credentials.size(), 1u);
}

#ifdef TAVRO_SHELL_EXECUTABLE
// Runs the real program to reset the device and then puts a backup of the store back. The program
// is a separate process, but it talks to the same private bus, so what it removes from the keyring
// is gone for this test's vault as well.
TEST(SecretServicePresent, TheResetForgetsTheStoresSecretSoThatACopyPutBackIsRefused)
{
    TemporaryDirectory home;
    // The store has to lie where the program will look for it under the home it is given, and that
    // directory does not exist yet in a new temporary home.
    auto path = programStore(home.path());
    std::filesystem::create_directories(path.parent_path());
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    const Bytes backup = fileBytes(path);
    const Bytes id = secretIdOf(path);
    ASSERT_TRUE(std::holds_alternative<KeptSecret>(keyring()->find(id)));

    auto reset = resetDeviceIn(home.path());
    ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
    EXPECT_NE(reset.out.find("Removed the passkeys' secret from the keyring of your login\n"), std::string::npos) << reset.out;
    EXPECT_FALSE(std::filesystem::exists(path));
    // SecretMissing means that the keyring answered and had no such entry, which a keyring that
    // could not be reached would not prove.
    EXPECT_TRUE(std::holds_alternative<SecretMissing>(keyring()->find(id)));

    writeBytes(path, backup);
    auto inspected = store.inspect();
    // The backup names a secret that no longer exists, so it is refused for that reason and not as
    // an outdated copy.
    EXPECT_EQ(failureKind(inspected), StoreFailureKind::DeviceSecretMissing);
    EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::DeviceSecretMissing);
    EXPECT_EQ(fileBytes(path), backup);
}
#endif

// The keyring locked, and its unlock prompt dismissed (here no prompt can
// be shown at all): the secret is there, only out of reach. Nothing points
// to the reset, nothing is written, and the reset itself removes nothing.
TEST(SecretServiceLocked, ALockedKeyringIsToldApartFromALostSecretAndNothingChanges)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    // The store must be created and its id read before the keyring is locked, since binding a new
    // store needs an open keyring and nothing in this test can unlock it again.
    const Bytes id = secretIdOf(path);
    ASSERT_TRUE(lockTheKeyring());

    const Bytes before = fileBytes(path);
    auto found = keyring()->find(id);
    ASSERT_TRUE(std::holds_alternative<VaultUnavailable>(found));
    // The flag separates a locked keyring from one that cannot be reached at all; both arrive as
    // VaultUnavailable.
    EXPECT_TRUE(std::get<VaultUnavailable>(found).locked);
    auto inspected = store.inspect();
    EXPECT_EQ(failureKind(inspected), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_NE(failureMessage(inspected).find("is locked"), std::string::npos) << failureMessage(inspected);
    EXPECT_NE(failureMessage(inspected).find("unlock the keyring and try again"), std::string::npos);
    // Pointing to the reset here would lead the user to give up passkeys that unlocking the
    // keyring brings back.
    EXPECT_EQ(failureMessage(inspected).find("--reset-device"), std::string::npos);
    auto unlocked = tryPin(store, goodPin);
    EXPECT_EQ(updateFailure(unlocked), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(fileBytes(path), before);

    // A new store cannot be bound while the keyring is locked, and is not
    // made unbound instead.
    TemporaryDirectory fresh;
    KeyStore made(fresh.path() / "passkeys.store", cheapCost(), {}, keyring());
    // The update makes no change to the empty list. It serves only to have the store created,
    // which is the step that needs a new secret.
    auto chosen = made.update(goodPin, PinUse::ChooseNew, [](std::vector<Credential>&) {});
    ASSERT_EQ(updateFailure(chosen), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_NE(std::get<StoreFailure>(chosen).message.find("unlock the keyring and try again"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(fresh.path() / "passkeys.store"));

    // The locked secret is still seen, and cannot be forgotten.
    auto holds = keyring()->holdsAnySecret();
    // Asking whether a secret exists does not need its value, so the locked keyring must answer
    // with true and not with an error.
    ASSERT_TRUE(std::holds_alternative<bool>(holds));
    EXPECT_TRUE(std::get<bool>(holds));
    auto forgotten = keyring()->forget(id);
    // This calls forget() directly because the helper forgot() would turn both an error and a
    // plain false into the same result.
    ASSERT_TRUE(std::holds_alternative<VaultUnavailable>(forgotten));
    EXPECT_TRUE(std::get<VaultUnavailable>(forgotten).locked);

#ifdef TAVRO_SHELL_EXECUTABLE
    TemporaryDirectory home;
    auto programPath = programStore(home.path());
    std::filesystem::create_directories(programPath.parent_path());
    // Gives the program a store bound to the secret that is now locked away, at the path where it
    // will look.
    writeBytes(programPath, before);
    auto reset = resetDeviceIn(home.path());
    // The file must still be there after the failed reset. Had the program removed it before
    // finding the keyring locked, the passkeys would be lost while their secret stayed behind.
    EXPECT_EQ(reset.status, 1) << reset.out << reset.err;
    EXPECT_NE(reset.err.find("unlock the keyring and try again. Nothing was removed."), std::string::npos) << reset.err;
    EXPECT_EQ(fileBytes(programPath), before);
#endif
}

// Runs on a bus without a keyring, where the vault is given to the store but has nothing to offer.
// Creating the store, counting a wrong PIN and reading the key back have to work all the same.
TEST(SecretServiceAbsent, AStoreWorksAsBeforeWithoutAKeyring)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    SecretBytes der = addCredential(store, 1, PinUse::ChooseNew);
    auto id = readDeviceSecretId(fileBytes(path));
    ASSERT_TRUE(std::holds_alternative<std::optional<Bytes>>(id));
    // The id reads without an error and is empty, which marks a store that is bound to nothing.
    EXPECT_FALSE(std::get<std::optional<Bytes>>(id).has_value());
    EXPECT_EQ(std::get<StoreFailure>(tryPin(store, badPin)).attemptsLeft, maxWrongPins - 1);
    std::vector<Bytes> keys;
    // The outcome of the update is not checked on its own. If the PIN were refused the callback
    // would not run, keys would stay empty and the comparison below would fail.
    store.update(goodPin, PinUse::VerifyExisting, [&](std::vector<Credential>& credentials) {
        keys.push_back(credentials.at(0).privateKey.copy());
    });
    EXPECT_EQ(keys, std::vector<Bytes> { der.copy() });
    // One wrong PIN was counted above, and the right PIN has set the count back to 0.
    EXPECT_EQ(view(store).failedPins, 0u);
}

// A bound store cannot be made the usual way here, as there is no keyring to bind it to. The test
// therefore makes a plain one, gives it a random secret id and encodes it again.
TEST(SecretServiceAbsent, ABoundStoreIsRefusedWhileItsKeyringIsAway)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore plain(path, cheapCost());
    addCredential(plain, 1, PinUse::ChooseNew);
    StoreFile file = std::get<StoreFile>(parseStoreFile(fileBytes(path)));
    file.deviceSecretId = testing::randomBytes(deviceSecretIdSize);
    // The header carries the id, so it is encoded again after the id is set and before the whole
    // file is encoded with its tag.
    file.header = encodeStoreHeader(file);
    SecretBytes secret(deviceSecretSize);
    writeBytes(path, encodeStoreFile(file, storeTagKey(secret)));
    const Bytes bound = fileBytes(path);

    KeyStore store(path, cheapCost(), {}, keyring());
    auto inspected = store.inspect();
    ASSERT_EQ(failureKind(inspected), StoreFailureKind::DeviceSecretUnavailable);
    // Nothing on this bus can be unlocked, so the wording differs from that for a locked keyring,
    // although the kind of failure is the same.
    EXPECT_NE(std::get<StoreFailure>(inspected).message.find("cannot be reached"), std::string::npos);
    EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(fileBytes(path), bound);
}

}
}

// Without an argument the tests that need GNOME Keyring run; with
// --without-keyring those for a desktop that has none; with
// --locked-keyring those that lock it (it cannot be unlocked again without
// a prompt, so they get a keyring of their own). When dbus-daemon or
// gnome-keyring-daemon is not installed the run is skipped (exit 77), unless
// TAVRO_REQUIRE_SECRET_SERVICE=1 (the test suites set it) makes that a
// failure. A daemon that is installed but does not start is always a failure.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    using tavro::passkey::testing::PrivateSession;
    // InitGoogleTest has already taken its own flags out of argv, so the first remaining argument
    // is the one for this program. The locked run also counts as one with a keyring, because it
    // needs the daemon running before it can lock anything.
    bool withKeyring = !(argc > 1 && std::strcmp(argv[1], "--without-keyring") == 0);
    bool locked = argc > 1 && std::strcmp(argv[1], "--locked-keyring") == 0;
    auto keyring = withKeyring ? PrivateSession::Keyring::Running : PrivateSession::Keyring::Absent;
    auto missing = PrivateSession::missingPrograms(keyring);
    if (!missing.empty()) {
        const char* required = std::getenv("TAVRO_REQUIRE_SECRET_SERVICE");
        bool mustRun = required && std::strcmp(required, "1") == 0;
        // Only the first missing program is named, even when both are absent.
        std::cerr << (mustRun ? "FAILED" : "SKIPPED") << ": not installed: " << missing.front() << "\n";
        return mustRun ? 1 : 77;
    }
    auto started = PrivateSession::start(keyring);
    // The variant holds either the running session or the text of what went wrong. A failed start
    // gives exit code 1 and not 77, so ctest does not take it for a skipped run.
    if (auto* error = std::get_if<std::string>(&started)) {
        std::cerr << "FAILED: " << *error << "\n";
        return 1;
    }
    // A reference is enough, as started owns the session until main() returns and so keeps the bus
    // alive through the tests. The address is put into the environment before the first test runs,
    // because the vault and the programs the tests start find the bus through it.
    auto& session = std::get<std::unique_ptr<PrivateSession>>(started);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::testing::GTEST_FLAG(filter) = locked ? "SecretServiceLocked.*" : withKeyring ? "SecretServicePresent.*" : "SecretServiceAbsent.*";
    // The filter was set after InitGoogleTest, so it replaces one given on the command line. It
    // tests for the locked run first, since withKeyring is true there too and would otherwise
    // select the wrong group.
    return RUN_ALL_TESTS();
}
