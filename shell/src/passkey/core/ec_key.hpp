#pragma once

#include "bytes.hpp"
#include "secret.hpp"

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace tavro::passkey {

// COSE algorithm number of ECDSA with P-256 and SHA-256, the one algorithm
// this authenticator offers.
constexpr std::int64_t coseAlgorithmEs256 = -7;

// A P-256 key pair held by OpenSSL.
class EcKey {
public:
    static EcKey generate();
    // Reads a PKCS#8 private key; nothing when it is not a P-256 key.
    static std::optional<EcKey> fromPkcs8(const SecretBytes& der);
    // The public half alone, from an uncompressed P-256 point; nothing when
    // the point is not on the curve. It cannot sign.
    static std::optional<EcKey> fromPublicPoint(const Bytes& point);

    EcKey(EcKey&&) noexcept = default;
    EcKey& operator=(EcKey&&) noexcept = default;
    ~EcKey();

    SecretBytes pkcs8() const;
    // The private scalar, 32 bytes; only tests look at it.
    SecretBytes privateScalar() const;
    // The uncompressed public point: 0x04, then X and Y of 32 bytes each.
    Bytes publicPoint() const;
    Bytes subjectPublicKeyInfo() const;
    // The public key as a COSE_Key map (kty EC2, alg ES256, crv P-256, x, y).
    Bytes coseKey() const;
    // ECDSA with SHA-256 over the message, DER encoded as WebAuthn expects.
    Bytes sign(const Bytes& message) const;

private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    explicit EcKey(EVP_PKEY* key);
    std::unique_ptr<EVP_PKEY, Free> m_key;
};

Bytes sha256(const Bytes& data);

// An ECDSA signature given as its two integers (big-endian, as a TPM
// returns them) in the DER form WebAuthn expects.
Bytes derEcdsaSignature(const Bytes& r, const Bytes& s);

// Verifies a DER ECDSA P-256 signature against a SubjectPublicKeyInfo.
bool verifyEs256(const Bytes& subjectPublicKeyInfo, const Bytes& message, const Bytes& signature);

}
