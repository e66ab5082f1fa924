/*
 * Tests the P-256 key type against itself, the CBOR decoder and OpenSSL. Signatures must verify
 * only with the matching public key and message, and the COSE, SubjectPublicKeyInfo and raw forms
 * must describe one point. A key must survive PKCS #8 export and import, while damaged data and
 * keys of another algorithm or curve are refused. The SHA-256 helper is checked against a
 * published vector.
 */
#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tavro::passkey {
namespace {

TEST(EcKey, SignatureVerifiesWithItsPublicKeyAndNoOther)
{
    EcKey key = EcKey::generate();
    EcKey other = EcKey::generate();
    Bytes message = bytesOf("authenticator data followed by the client data hash");
    Bytes signature = key.sign(message);
    EXPECT_TRUE(verifyEs256(key.subjectPublicKeyInfo(), message, signature));
    EXPECT_FALSE(verifyEs256(other.subjectPublicKeyInfo(), message, signature));
    Bytes changed = message;
    // One flipped bit is enough to change the hash, so the old signature must no longer fit.
    changed[0] ^= 1;
    EXPECT_FALSE(verifyEs256(key.subjectPublicKeyInfo(), changed, signature));
}

TEST(EcKey, CoseKeyCarriesTheSamePointAsTheSubjectPublicKeyInfo)
{
    EcKey key = EcKey::generate();
    auto decoded = cbor::decode(key.coseKey());
    ASSERT_TRUE(std::holds_alternative<cbor::Value>(decoded));
    const auto& map = std::get<cbor::Value>(decoded);
    EXPECT_EQ(map.find(1)->asInt(), 2); // EC2
    EXPECT_EQ(map.find(3)->asInt(), -7); // ES256
    EXPECT_EQ(map.find(-1)->asInt(), 1); // P-256
    // 04 marks an uncompressed point. The coordinates x (label -2) and y (label -3) follow with 32
    // bytes each, 1 + 32 + 32 = 65 in all; a coordinate with its leading zeros stripped would fail
    // the comparison.
    Bytes point { 0x04 };
    append(point, map.find(-2)->asBytes());
    append(point, map.find(-3)->asBytes());
    EXPECT_EQ(point, key.publicPoint());
    // The last 65 bytes of a P-256 SubjectPublicKeyInfo are the uncompressed point.
    Bytes spki = key.subjectPublicKeyInfo();
    EXPECT_EQ(Bytes(spki.end() - 65, spki.end()), point);
}

TEST(EcKey, Pkcs8RoundTripKeepsTheKey)
{
    EcKey key = EcKey::generate();
    auto restored = EcKey::fromPkcs8(key.pkcs8());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicPoint(), key.publicPoint());
    Bytes message = bytesOf("hello");
    // Signing with the restored key and verifying with the original's public key shows that the
    // private half came through, which equal public points alone do not prove.
    EXPECT_TRUE(verifyEs256(key.subjectPublicKeyInfo(), message, restored->sign(message)));
}

TEST(EcKey, FromPkcs8RefusesGarbageAndOtherKeyTypes)
{
    EXPECT_FALSE(EcKey::fromPkcs8(SecretBytes(std::string_view("not a key"))));
    SecretBytes valid = EcKey::generate().pkcs8();
    // The outer DER length now promises one byte more than there is.
    SecretBytes cut(valid.data(), valid.size() - 1);
    EXPECT_FALSE(EcKey::fromPkcs8(cut));

    // This is well-formed PKCS #8 for another algorithm, so parsing succeeds and the refusal has
    // to come from a check of the key type.
    EVP_PKEY* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_TRUE(ed25519);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(ed25519);
    // With a null pointer i2d allocates the buffer itself, and the caller must release it with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    ASSERT_GT(length, 0);
    EXPECT_FALSE(EcKey::fromPkcs8(SecretBytes(der, static_cast<std::size_t>(length))));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(ed25519);

    // P-384 has the same algorithm identifier as P-256 and differs only in the curve parameter, so
    // a check for "EC" alone would let it through.
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    ASSERT_TRUE(p384);
    info = EVP_PKEY2PKCS8(p384);
    // Must be null again: i2d would otherwise write into the buffer that was just freed.
    der = nullptr;
    length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    ASSERT_GT(length, 0);
    EXPECT_FALSE(EcKey::fromPkcs8(SecretBytes(der, static_cast<std::size_t>(length))));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(p384);
}

TEST(EcKey, Sha256MatchesTheStandardVector)
{
    Bytes digest = sha256(bytesOf("abc"));
    const std::uint8_t expected[] = { 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad };
    EXPECT_EQ(digest, Bytes(std::begin(expected), std::end(expected)));
}

}
}
