#pragma once

#include "bytes.hpp"
#include "secret.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace tavro::passkey {

// Why the computer's security chip did not do what was asked.
enum class ChipRefusal {
    // The authValue was wrong; the chip counted it.
    WrongAuth,
    // The chip refuses every authorization until its lockout heals.
    Lockout,
    // The storage key the chip answers with is not the one pinned at
    // enrolment (another chip, a cleared one, or something on the bus).
    StorageKeyChanged,
    // The chip no longer accepts a key's blobs (cleared, or another computer).
    BlobRejected,
    // No chip, no access to it, or one that failed.
    Unavailable,
};

struct ChipFailure {
    ChipRefusal kind;
    std::string detail;
    // With Lockout: the chip's recovery time, after which it allows one more try.
    std::uint32_t retrySeconds = 0;
};

// A key made in the chip: its public and wrapped private blobs, which only
// that chip can load again, and its public point (uncompressed P-256).
struct ChipKey {
    Bytes publicBlob;
    Bytes privateBlob;
    Bytes publicPoint;
};

// The computer's security chip as the key store uses it. Keys are made and
// used inside it under an authValue, below a storage key the chip derives
// from its own seed; that key's public part is pinned by the store, and
// every command with the authValue is encrypted to it, so a substituted
// chip or bus is refused before it sees anything.
class SecurityChip {
public:
    virtual ~SecurityChip() = default;

    // The storage key's public part, to pin at enrolment. Fails as
    // Unavailable where the chip cannot be used.
    virtual std::variant<Bytes, ChipFailure> storageKey() = 0;
    virtual std::variant<ChipKey, ChipFailure> createKey(const Bytes& pinnedStorageKey, const SecretBytes& authValue) = 0;
    // An ECDSA signature over a SHA-256 digest, as its r and s.
    struct Signature {
        Bytes r;
        Bytes s;
    };
    virtual std::variant<Signature, ChipFailure> sign(const Bytes& pinnedStorageKey, const ChipKey& key, const SecretBytes& authValue,
        const Bytes& digest)
        = 0;
};

}
