/*
 * Makes, reads, exports and uses P-256 keys through OpenSSL, and offers the hash and signature
 * helpers that go with them. Keys come in by generation, as PKCS#8 or as a bare public point; both
 * readers turn away other input by returning nothing, so the exporting methods can count on points
 * of 65 bytes and scalars of 32. Past that gate a failing OpenSSL call ends the process through
 * cryptoFailure, while verifyEs256 answers a failure with false. Raw OpenSSL pointers are put into
 * owning objects so that early returns release them.
 */
#include "ec_key.hpp"

#include "cbor.hpp"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace tavro::passkey {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The clearing variant of the free is needed because this holds the private scalar, which must not
// linger in released memory.
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};

struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// OpenSSL failing on well-formed input means memory ran out or the library
// is broken; neither is something a caller can recover from.
[[noreturn]] void cryptoFailure()
{
    std::abort();
}

// Cuts one 32-byte half out of an uncompressed point, whose byte 0 is the 0x04 prefix: offset 1
// gives X (bytes 1 to 32) and offset 33 gives Y (bytes 33 to 64). The caller guarantees the 65
// bytes; nothing is checked here.
Bytes coordinate(const Bytes& point, std::size_t offset)
{
    return Bytes(point.begin() + static_cast<std::ptrdiff_t>(offset), point.begin() + static_cast<std::ptrdiff_t>(offset + 32));
}

}

void EcKey::Free::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

// Takes ownership of the pointer, so a caller must not free it afterwards.
EcKey::EcKey(EVP_PKEY* key)
    : m_key(key)
{
}

EcKey::~EcKey() = default;

EcKey EcKey::generate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key)
        cryptoFailure();
    return EcKey(key);
}

std::optional<EcKey> EcKey::fromPkcs8(const SecretBytes& der)
{
    const unsigned char* cursor = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    // The parser moves the cursor past what it read, so comparing it with the end refuses input
    // with bytes left over after a valid key.
    if (!info || cursor != der.data() + der.size())
        return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> owned(EVP_PKCS82PKEY(info.get()));
    if (!owned)
        return std::nullopt;
    EVP_PKEY* key = owned.get();
    char group[32] = {};
    std::size_t groupLength = 0;
    // The type is tested first, so the group name is only asked of an EC key. OpenSSL reports
    // P-256 under the name prime256v1, whichever name the key was made with.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC
        || !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength)
        || std::strcmp(group, "prime256v1") != 0)
        return std::nullopt;
    return EcKey(owned.release());
}

std::optional<EcKey> EcKey::fromPublicPoint(const Bytes& point)
{
    // 65 is the prefix byte plus two coordinates of 32 bytes. A compressed point, 33 bytes
    // starting with 0x02 or 0x03, is refused here.
    if (point.size() != 65 || point[0] != 0x04)
        return std::nullopt;
    // The parameters only point at the caller's bytes, so the point has to outlive the fromdata
    // call. The casts are there because the constructors take non-const pointers; a length of 0
    // makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 || EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return std::nullopt;
    // fromdata takes any bytes; only a point on the curve is a key.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    // Until EcKey takes it over at the end, key is a plain pointer, so this exit has to free it by
    // hand.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return EcKey(key);
}

SecretBytes EcKey::pkcs8() const
{
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(m_key.get()));
    if (!info)
        cryptoFailure();
    // The first call, without a buffer, only measures the encoding; the second one writes it.
    int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0)
        cryptoFailure();
    SecretBytes der(static_cast<std::size_t>(length));
    // The encoder advances the pointer it is given, so it gets a copy and der keeps its start.
    unsigned char* cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length)
        cryptoFailure();
    return der;
}

SecretBytes EcKey::privateScalar() const
{
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw))
        cryptoFailure();
    std::unique_ptr<BIGNUM, BignumFree> scalar(raw);
    SecretBytes out(32);
    // Pads on the left with zeros: a scalar that fits in 31 bytes still comes out as 32, with a
    // leading 0x00. A plain conversion would give a shorter result.
    if (BN_bn2binpad(scalar.get(), out.data(), 32) != 32)
        cryptoFailure();
    return out;
}

Bytes EcKey::publicPoint() const
{
    Bytes point(65);
    std::size_t length = 0;
    if (!EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length))
        cryptoFailure();
    // Keys made or read here are always uncompressed P-256 points.
    assert(length == 65 && point[0] == 0x04);
    return point;
}

Bytes EcKey::subjectPublicKeyInfo() const
{
    int length = i2d_PUBKEY(m_key.get(), nullptr);
    if (length <= 0)
        cryptoFailure();
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PUBKEY(m_key.get(), &cursor) != length)
        cryptoFailure();
    return der;
}

// The labels 1, 3, -1, -2, -3 encode to the single bytes 01, 03, 20, 21, 22, so they already stand
// in the canonical order that the encoder sorts into.
Bytes EcKey::coseKey() const
{
    Bytes point = publicPoint();
    // COSE labels: 1 kty (2 = EC2), 3 alg, -1 crv (1 = P-256), -2 x, -3 y.
    return cbor::encode(cbor::Map {
        { 1, 2 },
        { 3, coseAlgorithmEs256 },
        { -1, 1 },
        { -2, coordinate(point, 1) },
        { -3, coordinate(point, 33) },
    });
}

// Needs the private half: with a key from fromPublicPoint the signing call fails and the process
// aborts.
Bytes EcKey::sign(const Bytes& message) const
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get()) != 1)
        cryptoFailure();
    std::size_t length = 0;
    if (EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
        cryptoFailure();
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
        cryptoFailure();
    // The measuring call returned the largest possible size, 72 bytes for P-256. The DER form
    // varies with the two integers, so a signature of 70 bytes must lose the 2 unused ones at the
    // end.
    signature.resize(length);
    return signature;
}

Bytes sha256(const Bytes& data)
{
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
        cryptoFailure();
    return digest;
}

// Leading zeros in r and s do not matter, as both pass through a number. DER integers are signed,
// so an r of 32 bytes starting with 0x80 takes 33 bytes with a 0x00 in front, and one starting
// 0x00 0x7f takes 31.
Bytes derEcdsaSignature(const Bytes& r, const Bytes& s)
{
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* rNumber = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* sNumber = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // On success the signature object owns both numbers and frees them with itself, so they must
    // not be freed here.
    if (!signature || !rNumber || !sNumber || ECDSA_SIG_set0(signature.get(), rNumber, sNumber) != 1)
        cryptoFailure();
    int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0)
        cryptoFailure();
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_ECDSA_SIG(signature.get(), &cursor);
    return der;
}

bool verifyEs256(const Bytes& subjectPublicKeyInfo, const Bytes& message, const Bytes& signature)
{
    const unsigned char* cursor = subjectPublicKeyInfo.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(subjectPublicKeyInfo.size())));
    if (!key)
        return false;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    // Only 1 means a valid signature; OpenSSL reports a mismatch as 0 and may report other errors
    // as negative values, which must not count as true.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}
