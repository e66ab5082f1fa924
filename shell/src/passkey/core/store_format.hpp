#pragma once

#include "bytes.hpp"

#include <cstdint>
#include <optional>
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
    bool operator==(const CredentialRecord&) const = default;
};

enum class StoreState {
    Ready,
    Erased,
};

struct StoreFile {
    StoreState state = StoreState::Ready;
    std::optional<KdfParams> kdf;
    std::vector<CredentialRecord> credentials;
    std::uint32_t failedPins = 0;
    // Nonce followed by the AEAD ciphertext of the private keys.
    Bytes sealed;
    // The header exactly as read or written; the AEAD binds the private keys to it.
    Bytes header;
};

// Limits that keep a tampered file from asking for absurd work or memory.
constexpr std::uint64_t maxOpsLimit = 16;
constexpr std::uint64_t maxMemLimit = std::uint64_t { 1 } << 30;
constexpr std::size_t saltSize = 16;
constexpr std::size_t pinCheckSize = 16;
constexpr std::size_t maxStoreFileSize = std::size_t { 4 } << 20;
constexpr std::uint32_t maxWrongPins = 8;

// Lays out the header of a store (magic, format version, public part) that
// the sealing binds to.
Bytes encodeStoreHeader(StoreState state, const std::optional<KdfParams>& kdf, const std::vector<CredentialRecord>& credentials);

// The whole file: header, wrong-PIN count, sealed keys and a checksum over
// everything before it, so damage anywhere is seen without the PIN.
Bytes encodeStoreFile(const StoreFile& file);

std::variant<StoreFile, std::string> parseStoreFile(const Bytes& bytes);

}
