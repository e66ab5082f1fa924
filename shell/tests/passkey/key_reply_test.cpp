// Reading what a security key answered: every malformed or foreign reply is
// refused, a good one gives the page's registration fields.

#include "passkey/core/cbor.hpp"
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_reply.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

// The key pair is kept beside the reply built from it, so that a test can compare the public key
// that was read with the one that went in.
struct Made {
    EcKey key = EcKey::generate();
    AuthenticatorData data;
};

// Builds the well-formed reply for "localhost" that the tests start from. Each refusal then
// changes one thing in it, so that the change is what the reader objects to.
Made keyReply()
{
    Made made;
    made.data.rpIdHash = sha256(bytesOf("localhost"));
    made.data.flags = UserPresent | UserVerified;
    made.data.signCount = 3;
    // The AAGUID is sixteen bytes of 0xaa rather than zeros, because a registration has to come
    // back with it zeroed and the difference must show.
    made.data.attested = AttestedCredential { Bytes(16, 0xaa), Bytes(48, 7), made.key.coseKey() };
    return made;
}

// Builds a COSE key with chosen parameters: label 1 is the key type, 3 the algorithm, -1 the
// curve, -2 and -3 the coordinates x and y. An ES256 key has type 2, algorithm -7 and curve 1.
// Only the length of x can be set; y stays at 32 bytes.
Bytes coseKey(std::int64_t kty, std::int64_t alg, std::int64_t crv, std::size_t xSize)
{
    return cbor::encode(cbor::Map { { 1, kty }, { 3, alg }, { -1, crv }, { -2, Bytes(xSize, 1) }, { -3, Bytes(32, 2) } });
}

TEST(KeyReply, ARegistrationGivesTheKeyInfoAndANoneAttestation)
{
    Made made = keyReply();
    auto read = readKeyRegistration(encodeAuthenticatorData(made.data), "localhost");
    // The message after << is evaluated only when the assertion fails, which is when the variant
    // holds a ParseError. The assertion ends the test there, so the std::get below cannot throw.
    ASSERT_TRUE(std::holds_alternative<KeyRegistration>(read)) << std::get<ParseError>(read).message;
    const auto& registration = std::get<KeyRegistration>(read);
    EXPECT_EQ(registration.credentialId, Bytes(48, 7));
    EXPECT_EQ(registration.publicKeySpki, made.key.subjectPublicKeyInfo());
    EXPECT_TRUE(registration.userVerified);
    // The key's make (AAGUID) is not passed on; nothing else changes.
    made.data.attested->aaguid = Bytes(16, 0);
    EXPECT_EQ(registration.authenticatorData, encodeAuthenticatorData(made.data));
    // The attestation object is decoded again to show that its authData is the same zeroed copy
    // that the registration carries on its own. Were the two built separately, the page could be
    // given two different versions.
    auto object = cbor::decode(registration.attestationObject);
    ASSERT_TRUE(std::holds_alternative<cbor::Value>(object));
    EXPECT_EQ(*std::get<cbor::Value>(object).find("fmt"), cbor::Value("none"));
    EXPECT_EQ(*std::get<cbor::Value>(object).find("authData"), cbor::Value(registration.authenticatorData));
}

TEST(KeyReply, MalformedOrForeignRegistrationsAreRefused)
{
    struct Row {
        const char* name;
        // Each row gets the reply as a structure and returns bytes, so it can change a field
        // before encoding or damage the bytes afterwards.
        std::function<Bytes(Made&)> reply;
        bool accepted;
    };
    const Row rows[] = {
        { "as made", [](Made& m) { return encodeAuthenticatorData(m.data); }, true },
        { "for another relying party", [](Made& m) { m.data.rpIdHash = sha256(bytesOf("evil.example")); return encodeAuthenticatorData(m.data); }, false },
        { "without the user's presence", [](Made& m) { m.data.flags = UserVerified; return encodeAuthenticatorData(m.data); }, false },
        { "without a credential", [](Made& m) { m.data.attested.reset(); return encodeAuthenticatorData(m.data); }, false },
        { "with an empty credential id", [](Made& m) { m.data.attested->credentialId.clear(); return encodeAuthenticatorData(m.data); }, false },
        { "cut short", [](Made& m) { Bytes b = encodeAuthenticatorData(m.data); b.resize(b.size() - 1); return b; }, false },
        { "with a trailing byte", [](Made& m) { Bytes b = encodeAuthenticatorData(m.data); b.push_back(0); return b; }, false },
        { "an RSA key", [](Made& m) { m.data.attested->coseKey = coseKey(3, -257, 1, 32); return encodeAuthenticatorData(m.data); }, false },
        { "another curve", [](Made& m) { m.data.attested->coseKey = coseKey(2, -7, 2, 32); return encodeAuthenticatorData(m.data); }, false },
        { "a short coordinate", [](Made& m) { m.data.attested->coseKey = coseKey(2, -7, 1, 31); return encodeAuthenticatorData(m.data); }, false },
        { "a key that is no map", [](Made& m) { m.data.attested->coseKey = cbor::encode(cbor::Array { 1, 2 }); return encodeAuthenticatorData(m.data); }, false },
        { "with extensions", [](Made& m) {
             Bytes b = encodeAuthenticatorData(m.data);
             // Byte 32 holds the flags, right after the 32-byte relying party hash. The flag
             // announces that an extension map follows the credential; without it the appended map
             // would count as trailing bytes, which an earlier row shows are refused.
             b[32] |= ExtensionData;
             append(b, cbor::encode(cbor::Map { { "credProtect", 1 } }));
             return b; }, true },
        { "with extensions that are no map", [](Made& m) {
             Bytes b = encodeAuthenticatorData(m.data);
             b[32] |= ExtensionData;
             // The number 5 is valid CBOR, so the refusal here is about its type and not about
             // broken encoding.
             append(b, cbor::encode(cbor::Value(5)));
             return b; }, false },
        { "longer than the bound", [](Made& m) {
             Bytes b = encodeAuthenticatorData(m.data);
             b[32] |= ExtensionData;
             // The padding sits in a well-formed map like that of the accepted extensions row. It
             // alone is as long as the bound, so the whole reply is over it.
             append(b, cbor::encode(cbor::Map { { "pad", Bytes(maxKeyAuthenticatorData, 0) } }));
             return b; }, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows change what they are given, so each one starts from a fresh reply.
        Made made = keyReply();
        auto read = readKeyRegistration(row.reply(made), "localhost");
        EXPECT_EQ(std::holds_alternative<KeyRegistration>(read), row.accepted);
        if (auto* error = std::get_if<ParseError>(&read)) {
            EXPECT_FALSE(error->message.empty());
        }
    }
}

TEST(KeyReply, AssertionsAreCheckedLikeRegistrations)
{
    Made made = keyReply();
    // An assertion carries no attested credential, so it is removed before the good case is tried.
    made.data.attested.reset();
    EXPECT_TRUE(std::holds_alternative<KeyAssertion>(readKeyAssertion(encodeAuthenticatorData(made.data), "localhost")));
    EXPECT_FALSE(std::holds_alternative<KeyAssertion>(readKeyAssertion(encodeAuthenticatorData(made.data), "other.example")));
    made.data.flags = UserVerified;
    EXPECT_FALSE(std::holds_alternative<KeyAssertion>(readKeyAssertion(encodeAuthenticatorData(made.data), "localhost")));
    // A registration reply has the right hash and flags but still carries a credential, which an
    // assertion must not have.
    EXPECT_FALSE(std::holds_alternative<KeyAssertion>(readKeyAssertion(encodeAuthenticatorData(keyReply().data), "localhost")));
}

TEST(KeyReply, WrappedAuthenticatorDataIsExactlyOneByteString)
{
    // 37 bytes is the shortest authenticator data: 32 for the hash, 1 for the flags and 4 for the
    // counter. Unwrapping does not look at the content, so a filler of fours is accepted.
    Bytes inner(37, 4);
    struct Row {
        const char* name;
        Bytes wrapped;
        bool accepted;
    };
    Bytes trailing = cbor::encode(cbor::Value(inner));
    trailing.push_back(0);
    // The CBOR header still promises 37 bytes while only 36 follow.
    Bytes cut = cbor::encode(cbor::Value(inner));
    cut.pop_back();
    const Row rows[] = {
        { "a byte string", cbor::encode(cbor::Value(inner)), true },
        { "a text string", cbor::encode(cbor::Value(std::string(37, 'a'))), false },
        { "a trailing byte", trailing, false },
        { "cut short", cut, false },
        { "empty", Bytes(), false },
        { "too long", cbor::encode(cbor::Value(Bytes(maxKeyAuthenticatorData + 1, 0))), false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto unwrapped = unwrapAuthenticatorData(row.wrapped);
        // This has to be an ASSERT: with the wrong alternative in the variant, the std::get below
        // would throw.
        ASSERT_EQ(std::holds_alternative<Bytes>(unwrapped), row.accepted);
        if (row.accepted) {
            EXPECT_EQ(std::get<Bytes>(unwrapped), inner);
        }
    }
}

}
}
