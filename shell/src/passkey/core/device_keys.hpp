#pragma once

#include "bytes.hpp"
#include "secret.hpp"
#include "security_chip.hpp"

#include <memory>
#include <optional>

namespace tavro::passkey {

struct Credential;

// Where the private keys of this device's passkeys are kept.
enum class KeyHome {
    // Sealed in the store file under the key derived from the PIN.
    PasskeyStore,
    // Made and used inside the computer's security chip; the store keeps its blobs.
    SecurityChip,
};

// A new passkey's key as its store keeps it: a PKCS#8 key to seal, or the
// chip's blobs; and its public point (uncompressed P-256).
struct NewDeviceKey {
    SecretBytes privateKey;
    Bytes chipPublic;
    Bytes chipPrivate;
    Bytes publicPoint;
};

// The keys of an opened store, for the authenticator: it makes and uses
// them without knowing where they are kept.
class DeviceKeys {
public:
    virtual ~DeviceKeys() = default;
    virtual KeyHome home() const = 0;
    // Nothing when the key could not be made; refusal() then says why.
    virtual std::optional<NewDeviceKey> generate() = 0;
    // ECDSA SHA-256 over the message in DER; nothing when the key cannot sign.
    virtual std::optional<Bytes> sign(const Credential& credential, const Bytes& message) = 0;
    // What the chip refused, if it did.
    virtual const std::optional<ChipFailure>& refusal() const = 0;
};

// Keys sealed in the store: OpenSSL holds them while the store is open.
std::unique_ptr<DeviceKeys> sealedKeys();

// Keys in the chip, used with the authValue from the PIN. The chip checks
// the PIN: until one of the store's keys has signed with it, nothing may be
// written, so verify() signs with proof (a key of the store) when nothing
// else did.
class ChipKeys : public DeviceKeys {
public:
    ChipKeys(std::shared_ptr<SecurityChip> chip, Bytes pinnedStorageKey, SecretBytes authValue, std::optional<ChipKey> proof);
    KeyHome home() const override { return KeyHome::SecurityChip; }
    std::optional<NewDeviceKey> generate() override;
    std::optional<Bytes> sign(const Credential& credential, const Bytes& message) override;
    const std::optional<ChipFailure>& refusal() const override { return m_refusal; }
    // True once the chip accepted the authValue (or there was nothing to check it with).
    bool verify();

private:
    std::optional<Bytes> signDigest(const ChipKey& key, const Bytes& digest);

    std::shared_ptr<SecurityChip> m_chip;
    Bytes m_pinned;
    SecretBytes m_authValue;
    std::optional<ChipKey> m_proof;
    bool m_verified = false;
    std::optional<ChipFailure> m_refusal;
};

}
