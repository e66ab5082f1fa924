#include "passkey/core/reply_json.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

TEST(ReplyJson, EscapesEveryCharacterJsonNeedsEscaped)
{
    EXPECT_EQ(jsonString("plain"), "\"plain\"");
    EXPECT_EQ(jsonString("say \"hi\"\\"), R"("say \"hi\"\\")");
    EXPECT_EQ(jsonString("line\nbreak\ttab\x01"), R"("line\nbreak\u0009tab\u0001")");
}

TEST(ReplyJson, ErrorAndAcknowledgementCarryTheRequestId)
{
    EXPECT_EQ(errorReply(42, { "NotAllowedError", "Wrong PIN." }), R"({"id":42,"ok":false,"name":"NotAllowedError","message":"Wrong PIN."})");
    EXPECT_EQ(acknowledgementReply(7), R"({"id":7,"ok":true})");
}

TEST(ReplyJson, RegistrationReportsCredPropsOnlyWhenAskedFor)
{
    RegistrationResult result;
    result.credentialId = { 1, 2, 3 };
    result.clientDataJson = "{}";
    result.attestationObject = { 4 };
    result.authenticatorData = { 5 };
    result.publicKeySpki = { 6 };
    result.publicKeyAlgorithm = -7;
    EXPECT_EQ(registrationReply(1, result, false),
        R"({"id":1,"ok":true,"credential":{"id":"AQID","clientDataJSON":"e30","attestationObject":"BA","authenticatorData":"BQ","publicKey":"Bg","publicKeyAlgorithm":-7,"transports":["internal"]}})");
    EXPECT_NE(registrationReply(1, result, true).find(R"("credProps":{"rk":true})"), std::string::npos);
}

TEST(ReplyJson, AssertionCarriesSignatureAndUserHandle)
{
    AssertionResult result;
    result.credentialId = { 1 };
    result.clientDataJson = "{}";
    result.authenticatorData = { 2 };
    result.signature = { 3 };
    result.userHandle = { 4 };
    EXPECT_EQ(assertionReply(9, result),
        R"({"id":9,"ok":true,"credential":{"id":"AQ","clientDataJSON":"e30","authenticatorData":"Ag","signature":"Aw","userHandle":"BA"}})");
}

}
}
