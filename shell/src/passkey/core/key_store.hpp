#pragma once

#include "device_keys.hpp"
#include "device_secret.hpp"
#include "file_io.hpp"
#include "secret.hpp"
#include "store_format.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tavro::passkey {

// Argon2id work factors used for a newly chosen PIN, and for a store whose
// settings are cheaper at its next change.
struct KdfCost {
    std::uint64_t opsLimit;
    std::uint64_t memLimit;
    static KdfCost standard();
};

// A passkey with its private key opened: PKCS#8 DER for a sealed key;
// empty for one in the security chip, whose blobs are in the record.
struct Credential {
    CredentialRecord record;
    SecretBytes privateKey;
};

enum class PinState {
    NotSet,
    Set,
};

// What can be known without the PIN.
struct StoreView {
    PinState pin = PinState::NotSet;
    bool erased = false;
    std::uint32_t failedPins = 0;
    std::vector<CredentialRecord> credentials;
    // Where the keys are kept, or for a store without a PIN yet, where the
    // next ones will be.
    KeyHome home = KeyHome::PasskeyStore;
};

enum class StoreFailureKind {
    Damaged,
    Io,
    WrongPin,
    ErasedNow,
    Erased,
    PinNotSet,
    PinAlreadySet,
    Outdated,
    DeviceSecretMissing,
    DeviceSecretUnavailable,
    Full,
    Abandoned,
    // The security chip refuses authorizations for a while; nothing was counted.
    ChipLockout,
    // The chip no longer accepts the keys, or is not the one they were made in.
    ChipMismatch,
    ChipUnavailable,
};

struct StoreFailure {
    StoreFailureKind kind;
    std::string message;
    std::uint32_t attemptsLeft = 0;
};

enum class PinUse {
    ChooseNew,
    VerifyExisting,
};

// The passkeys of this user, sealed in one file with a key derived from the
// PIN and, where the desktop keeps secrets, a device secret. Every update is
// one transaction under an exclusive lock: read, check the PIN, change,
// reseal with a fresh nonce, replace atomically. Without a vault the store
// is bound to nothing but the PIN; a store bound to a device secret is never
// used or overwritten without it. With a usable security chip, a new PIN
// makes a store whose keys the chip keeps (see DeviceKeys).
class KeyStore {
public:
    explicit KeyStore(std::filesystem::path file, KdfCost cost = KdfCost::standard(), WriteObserver observer = {},
        std::shared_ptr<DeviceSecretVault> vault = {}, std::shared_ptr<SecurityChip> chip = {});

    const std::filesystem::path& path() const { return m_path; }

    std::variant<StoreView, StoreFailure> inspect() const;

    // Opens the keys with the PIN (or seals them under a new one), hands them
    // to change, and writes what change left. A wrong PIN counts towards the
    // limit; the last allowed wrong PIN erases every key. mayCommit is asked
    // under the lock just before the change is written; when it says no,
    // nothing is written and the update ends as Abandoned.
    // The keys make and use the store's passkeys, wherever they are kept.
    // A refusal of the chip ends the update with nothing written but a
    // wrong PIN's count; for a new PIN, whose first key the chip failed to
    // make, the change runs once more with its keys in the file.
    using Change = std::function<void(std::vector<Credential>&)>;
    using KeyChange = std::function<void(std::vector<Credential>&, DeviceKeys&)>;
    using CommitGate = std::function<bool()>;
    std::variant<std::monostate, StoreFailure> update(const SecretBytes& pin, PinUse use, const Change& change, const CommitGate& mayCommit = {});
    std::variant<std::monostate, StoreFailure> update(const SecretBytes& pin, PinUse use, const KeyChange& change, const CommitGate& mayCommit = {});

private:
    // A store as read, with the device secret it is bound to.
    struct Loaded {
        StoreFile file;
        SecretBytes deviceSecret;
        std::uint64_t keyringGeneration = 0;
    };
    struct Binding;
    std::filesystem::path lockPath() const;
    std::variant<Loaded, std::monostate, StoreFailure> load() const;
    std::variant<Binding, StoreFailure> newBinding() const;
    std::variant<std::monostate, StoreFailure> write(StoreFile file, const SecretBytes& deviceSecret, std::uint64_t generation) const;
    StoreFailure damaged(const std::string& detail) const;
    StoreFailure chipFailure(const ChipFailure& failure) const;
    std::variant<std::monostate, StoreFailure> countWrongPin(const Loaded& existing, std::uint64_t generation) const;
    // Where a new PIN's keys go: the chip's storage key to pin, or nothing for the file.
    std::optional<Bytes> usableChip() const;

    std::filesystem::path m_path;
    KdfCost m_cost;
    WriteObserver m_observer;
    std::shared_ptr<DeviceSecretVault> m_vault;
    std::shared_ptr<SecurityChip> m_chip;
};

// The sealing key derived from a PIN and the device secret (when the store
// has one), and the check value stored beside the salt that says whether a
// later PIN is the same. Nothing when Argon2id cannot get its memory.
struct DerivedKey {
    SecretBytes key;
    Bytes pinCheck;
};
std::optional<DerivedKey> deriveStoreKey(const SecretBytes& pin, const KdfParams& params, const SecretBytes& deviceSecret);

std::string wrongPinMessage(std::uint32_t attemptsLeft);
std::string erasedNowMessage();
std::string erasedMessage();
std::string chipLockoutMessage(std::uint32_t retrySeconds);
std::string chipMismatchMessage();

}
