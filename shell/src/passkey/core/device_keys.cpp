/*
 * Gives the two homes of a passkey's private key one interface. The sealed variant makes a P-256
 * key with EcKey, hands it out as PKCS#8 and rebuilds it from those bytes for each signature. The
 * chip variant hashes the message here, lets the chip sign the digest and turns the two integers
 * it returns into DER. Between calls it remembers whether the chip has accepted the authValue and
 * what it last refused.
 */
#include "device_keys.hpp"

#include "ec_key.hpp"
#include "key_store.hpp"

namespace tavro::passkey {

namespace {

class SealedKeys : public DeviceKeys {
public:
    KeyHome home() const override { return KeyHome::PasskeyStore; }
    std::optional<NewDeviceKey> generate() override
    {
        EcKey key = EcKey::generate();
        return NewDeviceKey { key.pkcs8(), {}, {}, key.publicPoint() };
    }
    std::optional<Bytes> sign(const Credential& credential, const Bytes& message) override
    {
        // Stored bytes that are no P-256 key give nothing, and refusal() stays empty in that case.
        auto key = EcKey::fromPkcs8(credential.privateKey);
        if (!key)
            return std::nullopt;
        return key->sign(message);
    }
    const std::optional<ChipFailure>& refusal() const override { return m_none; }

private:
    std::optional<ChipFailure> m_none;
};

}

std::unique_ptr<DeviceKeys> sealedKeys()
{
    return std::make_unique<SealedKeys>();
}

// Without a proof key there is nothing to test the authValue with, so the object starts out
// verified. The last initialiser reads m_proof, which must therefore stay declared before
// m_verified.
ChipKeys::ChipKeys(std::shared_ptr<SecurityChip> chip, Bytes pinnedStorageKey, SecretBytes authValue, std::optional<ChipKey> proof)
    : m_chip(std::move(chip))
    , m_pinned(std::move(pinnedStorageKey))
    , m_authValue(std::move(authValue))
    , m_proof(std::move(proof))
    , m_verified(!m_proof)
{
}

std::optional<Bytes> ChipKeys::signDigest(const ChipKey& key, const Bytes& digest)
{
    // A refusal is final for signing: later calls return here without presenting the authValue to
    // the chip again.
    if (m_refusal)
        return std::nullopt;
    auto signed_ = m_chip->sign(m_pinned, key, m_authValue, digest);
    if (auto* failure = std::get_if<ChipFailure>(&signed_)) {
        m_refusal = *failure;
        return std::nullopt;
    }
    m_verified = true;
    const auto& signature = std::get<SecurityChip::Signature>(signed_);
    return derEcdsaSignature(signature.r, signature.s);
}

bool ChipKeys::verify()
{
    if (!m_verified && m_proof) {
        static constexpr char label[] = "tavro passkey pin proof";
        // The signature itself is dropped; what counts is that signDigest sets m_verified on
        // success. The - 1 leaves the label's terminating zero out of the hash.
        signDigest(*m_proof, sha256(Bytes(label, label + sizeof label - 1)));
    }
    return m_verified;
}

std::optional<NewDeviceKey> ChipKeys::generate()
{
    // Making a key takes no PIN, so the PIN is proven first.
    if (!verify())
        return std::nullopt;
    auto made = m_chip->createKey(m_pinned, m_authValue);
    if (auto* failure = std::get_if<ChipFailure>(&made)) {
        m_refusal = *failure;
        return std::nullopt;
    }
    auto& key = std::get<ChipKey>(made);
    return NewDeviceKey { {}, std::move(key.publicBlob), std::move(key.privateBlob), std::move(key.publicPoint) };
}

std::optional<Bytes> ChipKeys::sign(const Credential& credential, const Bytes& message)
{
    return signDigest(ChipKey { credential.record.chipPublic, credential.record.chipPrivate, {} }, sha256(message));
}

}
