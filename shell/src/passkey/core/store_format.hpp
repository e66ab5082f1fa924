#pragma once

#include "bytes.hpp"
#include "secret.hpp"

#include <cstdint>
#include <optional>
#include <sodium.h>
#include <string>
#include <variant>
#include <vector>

namespace tavro::passkey {

// Argon2id work factors and salt of the key that seals the private keys.
struct KdfParams {
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
    Bytes salt;
    // Tells a wrong PIN from a damaged store: derived with the sealing key
    // but revealing nothing of it.
    Bytes pinCheck;
    bool operator==(const KdfParams&) const = default;
};

// What the store keeps in the clear about a passkey: enough to pick one and
// to refuse a duplicate without the PIN, nothing that could sign.
struct CredentialRecord {
    Bytes id;
    std::string rpId;
    Bytes userHandle;
    std::string userName;
    std::string userDisplayName;
    std::uint32_t signCount = 0;
    std::int64_t createdUnix = 0;
    // A key kept in the computer's security chip: its public and wrapped
    // private blobs, which only that chip loads. Empty for a sealed key.
    Bytes chipPublic;
    Bytes chipPrivate;
    bool operator==(const CredentialRecord&) const = default;
};

enum class StoreState {
    Ready,
    Erased,
};

struct StoreFile {
    StoreState state = StoreState::Ready;
    // The device secret in the desktop's keyring that this store is bound
    // to; none when the desktop offered no keyring when it was written.
    std::optional<Bytes> deviceSecretId;
    std::optional<KdfParams> kdf;
    // A store whose keys are kept in the security chip (format 3): the
    // public part of the chip's storage key, pinned when the PIN was chosen.
    // Its kdf then makes the keys' authValue and has no PIN check: only the
    // chip can tell a wrong PIN.
    std::optional<Bytes> chipStorageKey;
    std::vector<CredentialRecord> credentials;
    std::uint32_t failedPins = 0;
    // Counts the writes of a format 2 store. The keyring keeps the latest
    // beside the device secret, so an older copy of a bound store put back
    // is seen.
    std::uint64_t generation = 0;
    // Nonce followed by the AEAD ciphertext of the private keys.
    Bytes sealed;
    // The header exactly as read or written; the AEAD binds the private keys
    // to it. It starts with the magic, so it also says the format.
    Bytes header;
};

// Bounds of everything a store holds, no looser than what the shell writes,
// so that a damaged or planted file cannot ask for absurd work or memory.
constexpr std::uint64_t minOpsLimit = crypto_pwhash_OPSLIMIT_MIN;
constexpr std::uint64_t maxOpsLimit = crypto_pwhash_OPSLIMIT_MODERATE;
constexpr std::uint64_t minMemLimit = crypto_pwhash_MEMLIMIT_MIN;
constexpr std::uint64_t maxMemLimit = crypto_pwhash_MEMLIMIT_MODERATE;
constexpr std::size_t saltSize = 16;
constexpr std::size_t pinCheckSize = 16;
constexpr std::size_t deviceSecretIdSize = 16;
constexpr std::size_t storedIdSize = 32;
constexpr std::size_t maxRpIdBytes = 253;
constexpr std::size_t maxUserHandleBytes = 64;
constexpr std::size_t maxStoredNameBytes = 64;
constexpr std::size_t maxPrivateKeyBytes = 256;
constexpr std::size_t maxStoredPasskeys = 256;
// A TPM2B_PUBLIC of a P-256 key is about 90 bytes, a TPM2B_PRIVATE about
// 128; no chip's are near these bounds.
constexpr std::size_t maxChipBlobBytes = 1024;
constexpr std::size_t maxStorageKeyBytes = 1024;
// The top map with the settings takes 19 items, each passkey 19.
constexpr std::size_t maxHeaderItems = 19 + maxStoredPasskeys * 19;
// A full store at the largest sizes above is about 190 KiB with sealed keys,
// about 600 KiB with the chip's blobs at their bounds.
constexpr std::size_t maxStoreFileSize = std::size_t { 1 } << 20;
constexpr std::uint32_t maxWrongPins = 8;

// Lays out the header that the sealing binds to: magic, format version,
// the device secret's id and the public part.
Bytes encodeStoreHeader(const StoreFile& file);

// The whole file: header, wrong-PIN count, generation, sealed keys and a tag over
// everything before it. The tag is keyed when the store is bound to a device
// secret, so nobody without that secret can change a byte, the count
// included; otherwise it is a checksum that shows damage without the PIN.
Bytes encodeStoreFile(const StoreFile& file, const SecretBytes& tagKey = {});

// The device secret a file names, read before anything else so that its tag
// can be checked before the rest of the file is trusted. Nothing for a store
// that is not bound to one.
std::variant<std::optional<Bytes>, std::string> readDeviceSecretId(const Bytes& bytes);

std::variant<StoreFile, std::string> parseStoreFile(const Bytes& bytes, const SecretBytes& tagKey = {});

// The key of the tag, derived from the device secret.
SecretBytes storeTagKey(const SecretBytes& deviceSecret);

}
