// The store with the desktop's Secret Service: GNOME Keyring on a private
// session bus (or that bus without it). Run twice by ctest, once per kind
// of session; see main() below for what happens when the programs are missing.
#include "fixture_store.hpp"
#include "passkey/keyring/secret_service_vault.hpp"
#include "private_session.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>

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

std::shared_ptr<SecretServiceVault> keyring()
{
    static auto vault = std::make_shared<SecretServiceVault>();
    return vault;
}

Bytes secretIdOf(const std::filesystem::path& path)
{
    auto id = readDeviceSecretId(fileBytes(path));
    EXPECT_TRUE(std::holds_alternative<std::optional<Bytes>>(id));
    auto* found = std::get_if<std::optional<Bytes>>(&id);
    return found && *found ? **found : Bytes {};
}

StoreFailureKind updateFailure(const std::variant<std::monostate, StoreFailure>& outcome)
{
    EXPECT_TRUE(std::holds_alternative<StoreFailure>(outcome));
    return std::holds_alternative<StoreFailure>(outcome) ? std::get<StoreFailure>(outcome).kind : StoreFailureKind::Io;
}

bool opensWith(const StoreFile& file, const SecretBytes& key)
{
    SecretBytes plain(file.sealed.size());
    unsigned long long length = 0;
    constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, file.sealed.data() + nonceSize,
               file.sealed.size() - nonceSize, file.header.data(), file.header.size(), file.sealed.data(), key.data())
        == 0;
}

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
    EXPECT_EQ(failureKind(copied.inspect()), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(updateFailure(tryPin(copied, goodPin)), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(fileBytes(copy), fileBytes(path));

    // Nor does it by hand: the right PIN without the secret derives a key
    // that neither matches the check value nor opens the sealed keys.
    auto secret = std::get<KeptSecret>(keyring()->find(id)).secret;
    EXPECT_TRUE(std::holds_alternative<std::string>(parseStoreFile(fileBytes(copy))));
    StoreFile file = std::get<StoreFile>(parseStoreFile(fileBytes(copy), storeTagKey(secret)));
    auto withoutSecret = deriveStoreKey(goodPin, *file.kdf, {});
    ASSERT_TRUE(withoutSecret);
    EXPECT_NE(withoutSecret->pinCheck, file.kdf->pinCheck);
    EXPECT_FALSE(opensWith(file, withoutSecret->key));
    auto withSecret = deriveStoreKey(goodPin, *file.kdf, secret);
    ASSERT_TRUE(withSecret);
    EXPECT_EQ(withSecret->pinCheck, file.kdf->pinCheck);
    EXPECT_TRUE(opensWith(file, withSecret->key));
}

TEST(SecretServicePresent, AStoreWhoseSecretIsGoneIsRefusedAndLeftAsItIs)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    addCredential(store, 1, PinUse::ChooseNew);
    const Bytes before = fileBytes(path);
    ASSERT_TRUE(keyring()->forget(secretIdOf(path)));

    auto inspected = store.inspect();
    ASSERT_EQ(failureKind(inspected), StoreFailureKind::DeviceSecretMissing);
    const std::string& message = std::get<StoreFailure>(inspected).message;
    EXPECT_NE(message.find("tavro-finance --reset-device"), std::string::npos) << message;
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::DeviceSecretMissing);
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
    for (int attempt = 0; attempt < 3; ++attempt)
        tryPin(store, badPin);
    ASSERT_EQ(view(store).failedPins, 3u);
    const Bytes counted = fileBytes(path);
    auto secret = std::get<KeptSecret>(keyring()->find(secretIdOf(path))).secret;
    const StoreFile file = std::get<StoreFile>(parseStoreFile(counted, storeTagKey(secret)));
    const std::size_t countAt = file.header.size();

    auto zeroCount = [&](Bytes bytes) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(countAt), 4, 0);
        return bytes;
    };
    auto withChecksum = [](Bytes bytes) {
        crypto_generichash(bytes.data() + bytes.size() - 32, 32, bytes.data(), bytes.size() - 32, nullptr, 0);
        return bytes;
    };
    StoreFile reset = file;
    reset.failedPins = 0;
    SecretBytes otherSecret(deviceSecretSize);
    randombytes_buf(otherSecret.data(), otherSecret.size());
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
        EXPECT_EQ(fileBytes(path), bytes);
    }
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
        const Bytes current = fileBytes(path);

        writeBytes(path, older);
        auto inspected = store.inspect();
        ASSERT_EQ(failureKind(inspected), StoreFailureKind::Outdated);
        EXPECT_NE(std::get<StoreFailure>(inspected).message.find("tavro-finance --reset-device"), std::string::npos);
        EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::Outdated);
        EXPECT_EQ(fileBytes(path), older);

        writeBytes(path, current);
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
    addCredential(store, 2, PinUse::VerifyExisting);
    Bytes id = secretIdOf(path);
    auto kept = std::get<KeptSecret>(keyring()->find(id));
    ASSERT_GE(kept.generation, 2u);
    kept.generation -= 1;
    ASSERT_TRUE(std::holds_alternative<std::monostate>(keyring()->keep(id, kept)));

    EXPECT_EQ(view(store).credentials.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(tryPin(store, goodPin)));
    EXPECT_EQ(std::get<KeptSecret>(keyring()->find(id)).generation, kept.generation + 2);
}

TEST(SecretServicePresent, AFormatOneStoreIsBoundAtItsNextChangeWithEveryPasskey)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    std::filesystem::copy_file(testing::fixtures / "passkeys-format1.store", path);
    KeyStore store(path, cheapCost(), {}, keyring());
    auto before = view(store).credentials;
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(testing::openedPublicKeys(store, testing::fixturePin), testing::fixturePublicKeys());

    EXPECT_EQ(secretIdOf(path).size(), deviceSecretIdSize);
    EXPECT_EQ(view(store).credentials, before);
    EXPECT_EQ(testing::openedPublicKeys(store, testing::fixturePin), testing::fixturePublicKeys());
    KeyStore copied(path, cheapCost());
    EXPECT_EQ(failureKind(copied.inspect()), StoreFailureKind::DeviceSecretUnavailable);
}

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
    addCredential(store, 2, PinUse::ChooseNew, badPin);
    EXPECT_EQ(secretIdOf(path), id);
    EXPECT_EQ(view(store).credentials.size(), 1u);
}

TEST(SecretServiceAbsent, AStoreWorksAsBeforeWithoutAKeyring)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore store(path, cheapCost(), {}, keyring());
    SecretBytes der = addCredential(store, 1, PinUse::ChooseNew);
    auto id = readDeviceSecretId(fileBytes(path));
    ASSERT_TRUE(std::holds_alternative<std::optional<Bytes>>(id));
    EXPECT_FALSE(std::get<std::optional<Bytes>>(id).has_value());
    EXPECT_EQ(std::get<StoreFailure>(tryPin(store, badPin)).attemptsLeft, maxWrongPins - 1);
    std::vector<Bytes> keys;
    store.update(goodPin, PinUse::VerifyExisting, [&](std::vector<Credential>& credentials) {
        keys.push_back(credentials.at(0).privateKey.copy());
    });
    EXPECT_EQ(keys, std::vector<Bytes> { der.copy() });
    EXPECT_EQ(view(store).failedPins, 0u);
}

TEST(SecretServiceAbsent, ABoundStoreIsRefusedWhileItsKeyringIsAway)
{
    TemporaryDirectory directory;
    auto path = directory.path() / "passkeys.store";
    KeyStore plain(path, cheapCost());
    addCredential(plain, 1, PinUse::ChooseNew);
    StoreFile file = std::get<StoreFile>(parseStoreFile(fileBytes(path)));
    file.deviceSecretId = testing::randomBytes(deviceSecretIdSize);
    file.header = encodeStoreHeader(file);
    SecretBytes secret(deviceSecretSize);
    writeBytes(path, encodeStoreFile(file, storeTagKey(secret)));
    const Bytes bound = fileBytes(path);

    KeyStore store(path, cheapCost(), {}, keyring());
    auto inspected = store.inspect();
    ASSERT_EQ(failureKind(inspected), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_NE(std::get<StoreFailure>(inspected).message.find("cannot be reached"), std::string::npos);
    EXPECT_EQ(updateFailure(tryPin(store, goodPin)), StoreFailureKind::DeviceSecretUnavailable);
    EXPECT_EQ(fileBytes(path), bound);
}

}
}

// Without an argument the tests that need GNOME Keyring run; with
// --without-keyring those for a desktop that has none. When dbus-daemon or
// gnome-keyring-daemon is not installed the run is skipped (exit 77), unless
// TAVRO_REQUIRE_SECRET_SERVICE=1 (the test suites set it) makes that a
// failure. A daemon that is installed but does not start is always a failure.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    using tavro::passkey::testing::PrivateSession;
    bool withKeyring = !(argc > 1 && std::strcmp(argv[1], "--without-keyring") == 0);
    auto keyring = withKeyring ? PrivateSession::Keyring::Running : PrivateSession::Keyring::Absent;
    auto missing = PrivateSession::missingPrograms(keyring);
    if (!missing.empty()) {
        const char* required = std::getenv("TAVRO_REQUIRE_SECRET_SERVICE");
        bool mustRun = required && std::strcmp(required, "1") == 0;
        std::cerr << (mustRun ? "FAILED" : "SKIPPED") << ": not installed: " << missing.front() << "\n";
        return mustRun ? 1 : 77;
    }
    auto started = PrivateSession::start(keyring);
    if (auto* error = std::get_if<std::string>(&started)) {
        std::cerr << "FAILED: " << *error << "\n";
        return 1;
    }
    auto& session = std::get<std::unique_ptr<PrivateSession>>(started);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::testing::GTEST_FLAG(filter) = withKeyring ? "SecretServicePresent.*" : "SecretServiceAbsent.*";
    return RUN_ALL_TESTS();
}
