/*
 * Compares the JSON text built by the reply functions with expected strings, which fixes member
 * order, escaping and encoding as well as the values. Each test fills a result struct or an error
 * by hand and passes it with a request id to one function, so no store, PIN or script engine takes
 * part. Where only a part of the reply matters, the test searches for that fragment instead.
 */
#include "passkey/core/reply_json.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

TEST(ReplyJson, ErrorTextsAreEscapedAndStayValidUtf8)
{
    EXPECT_EQ(errorReply(3, { "NotAllowedError", "say \"hi\"\\ line\nbreak\ttab\x01" }),
        R"({"id":3,"ok":false,"name":"NotAllowedError","message":"say \"hi\"\\ line\nbreak\ttab\u0001"})");
    // A file name that is not UTF-8 must not spoil the whole answer.
    EXPECT_EQ(errorReply(4, { "InvalidStateError", "Cannot read /home/ad\xe9/passkeys.store." }),
        "{\"id\":4,\"ok\":false,\"name\":\"InvalidStateError\",\"message\":\"Cannot read /home/ad\xef\xbf\xbd/passkeys.store.\"}");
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
    // Binary members are base64url without padding: bytes 1, 2, 3 give AQID and the single byte 4
    // gives BA. The client data is encoded too, so "{}" appears as e30.
    EXPECT_EQ(registrationReply(1, result, false),
        R"({"id":1,"ok":true,"credential":{"id":"AQID","clientDataJSON":"e30","attestationObject":"BA","authenticatorData":"BQ","publicKey":"Bg","publicKeyAlgorithm":-7,"transports":["internal"],"attachment":"platform"}})");
    EXPECT_NE(registrationReply(1, result, true).find(R"("credProps":{"rk":true})"), std::string::npos);
}

TEST(ReplyJson, SecurityKeyRegistrationNamesItsAttachmentTransportsAndResidency)
{
    RegistrationResult result;
    result.credentialId = { 1 };
    result.attachment = "cross-platform";
    result.transports = { "usb" };
    result.discoverable = false;
    std::string reply = registrationReply(2, result, true);
    // The two closing braces in the fragment pin credProps as the last member inside credential.
    EXPECT_NE(reply.find(R"("transports":["usb"],"attachment":"cross-platform","credProps":{"rk":false}})"), std::string::npos) << reply;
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
        R"({"id":9,"ok":true,"credential":{"id":"AQ","clientDataJSON":"e30","authenticatorData":"Ag","signature":"Aw","userHandle":"BA","attachment":"platform"}})");
}

}
}
