/*
 * Checks the byte layout of authenticator data by encoding samples, looking at fixed offsets and
 * parsing the result back, and then checks that damaged input is refused and that the attestation
 * object wraps the same bytes.
 */
#include "passkey/core/authenticator_data.hpp"
#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

// The attested flag is left out even when a credential is present, because the encoder is expected
// to derive it. The counter has four different bytes so that a wrong byte order shows.
AuthenticatorData sample(bool attested)
{
    AuthenticatorData data;
    data.rpIdHash = sha256(bytesOf("localhost"));
    data.flags = UserPresent | UserVerified;
    data.signCount = 0x01020304;
    if (attested)
        data.attested = AttestedCredential { Bytes(16, 0), Bytes(32, 7), EcKey::generate().coseKey() };
    return data;
}

TEST(AuthenticatorData, LaysOutHashFlagsCounterAndCredential)
{
    AuthenticatorData data = sample(true);
    Bytes encoded = encodeAuthenticatorData(data);
    // 37 is the fixed part: 32 bytes of hash, 1 of flags and 4 of counter. Then come the 16-byte
    // AAGUID, a 2-byte length, the 32-byte id and the key.
    ASSERT_EQ(encoded.size(), 37u + 16 + 2 + 32 + data.attested->coseKey.size());
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 32), data.rpIdHash);
    EXPECT_EQ(encoded[32], UserPresent | UserVerified | AttestedCredentialData);
    EXPECT_EQ(Bytes(encoded.begin() + 33, encoded.begin() + 37), (Bytes { 1, 2, 3, 4 }));
    // The id length starts at 37 + 16 = 53 with its high byte first, so 32 is stored as 0, 32.
    EXPECT_EQ(encoded[53], 0);
    EXPECT_EQ(encoded[54], 32);

    auto parsed = parseAuthenticatorData(encoded);
    ASSERT_TRUE(std::holds_alternative<AuthenticatorData>(parsed));
    const auto& back = std::get<AuthenticatorData>(parsed);
    EXPECT_EQ(back.signCount, data.signCount);
    ASSERT_TRUE(back.attested);
    EXPECT_EQ(back.attested->credentialId, data.attested->credentialId);
    EXPECT_EQ(back.attested->coseKey, data.attested->coseKey);
}

TEST(AuthenticatorData, AssertionDataHasNoCredentialAndNoAttestedFlag)
{
    AuthenticatorData data = sample(false);
    data.flags |= AttestedCredentialData; // a stray flag must not survive
    Bytes encoded = encodeAuthenticatorData(data);
    EXPECT_EQ(encoded.size(), 37u);
    EXPECT_EQ(encoded[32], UserPresent | UserVerified);
}

TEST(AuthenticatorData, ParseRefusesMalformedData)
{
    Bytes full = encodeAuthenticatorData(sample(true));
    // 36 is one byte less than the fixed part. The id begins at offset 55, so the cut at 60 below
    // leaves 5 of its 32 bytes.
    Bytes shortOne(full.begin(), full.begin() + 36);
    Bytes cutCredential(full.begin(), full.begin() + 60);
    Bytes trailing = full;
    trailing.push_back(0);
    Bytes withExtensions = encodeAuthenticatorData(sample(false));
    // The flag announces extensions, but no bytes follow the fixed part.
    withExtensions[32] |= ExtensionData;
    for (const auto* bytes : { &shortOne, &cutCredential, &trailing, &withExtensions })
        EXPECT_TRUE(std::holds_alternative<ParseError>(parseAuthenticatorData(*bytes)));
}

TEST(AuthenticatorData, NoneAttestationObjectHasTheStandardShape)
{
    Bytes authData = encodeAuthenticatorData(sample(true));
    auto decoded = cbor::decode(noneAttestationObject(authData));
    ASSERT_TRUE(std::holds_alternative<cbor::Value>(decoded));
    const auto& object = std::get<cbor::Value>(decoded);
    ASSERT_EQ(object.asMap().size(), 3u);
    EXPECT_EQ(object.asMap()[0].first.asText(), "fmt");
    EXPECT_EQ(object.find("fmt")->asText(), "none");
    EXPECT_TRUE(object.find("attStmt")->isMap());
    EXPECT_TRUE(object.find("attStmt")->asMap().empty());
    EXPECT_EQ(object.find("authData")->asBytes(), authData);
}

}
}
