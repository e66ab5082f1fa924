/*
 * Builds JSON replies by joining text, without a JSON tree. Each reply starts with head, which
 * leaves the outer object open, so the function that calls it has to add the closing brace.
 * Strings from the results and errors go through json::quote, and binary fields are
 * base64url-encoded first.
 */
#include "reply_json.hpp"

#include "base64url.hpp"
#include "json/json_text.hpp"

namespace tavro::passkey {

namespace {

std::string bytesMember(const char* name, const Bytes& bytes)
{
    return json::quote(name) + ":" + json::quote(base64UrlEncode(bytes));
}

// For request 7 this gives {"id":7,"ok":true with no closing brace.
std::string head(std::int64_t requestId, bool ok)
{
    return "{\"id\":" + std::to_string(requestId) + ",\"ok\":" + (ok ? "true" : "false");
}

}

std::string registrationReply(std::int64_t requestId, const RegistrationResult& result, bool credPropsRequested)
{
    std::string out = head(requestId, true) + ",\"credential\":{";
    out += bytesMember("id", result.credentialId) + ",";
    // Sent as encoded bytes because the signature covers a hash of this exact text; reformatting
    // it as nested JSON would break verification.
    out += bytesMember("clientDataJSON", bytesOf(result.clientDataJson)) + ",";
    out += bytesMember("attestationObject", result.attestationObject) + ",";
    out += bytesMember("authenticatorData", result.authenticatorData) + ",";
    out += bytesMember("publicKey", result.publicKeySpki) + ",";
    out += "\"publicKeyAlgorithm\":" + std::to_string(result.publicKeyAlgorithm) + ",";
    out += "\"transports\":[";
    // The comma goes before each entry except the first, so an empty list gives [].
    for (std::size_t index = 0; index < result.transports.size(); ++index)
        out += (index ? "," : "") + json::quote(result.transports[index]);
    out += "],\"attachment\":" + json::quote(result.attachment);
    if (credPropsRequested)
        out += std::string(",\"credProps\":{\"rk\":") + (result.discoverable ? "true" : "false") + "}";
    // The first brace closes credential, the second the object opened by head.
    out += "}}";
    return out;
}

std::string assertionReply(std::int64_t requestId, const AssertionResult& result)
{
    std::string out = head(requestId, true) + ",\"credential\":{";
    out += bytesMember("id", result.credentialId) + ",";
    out += bytesMember("clientDataJSON", bytesOf(result.clientDataJson)) + ",";
    out += bytesMember("authenticatorData", result.authenticatorData) + ",";
    out += bytesMember("signature", result.signature) + ",";
    out += bytesMember("userHandle", result.userHandle) + ",";
    out += "\"attachment\":" + json::quote(result.attachment);
    out += "}}";
    return out;
}

std::string errorReply(std::int64_t requestId, const ClientError& error)
{
    return head(requestId, false) + ",\"name\":" + json::quote(error.name) + ",\"message\":" + json::quote(error.message) + "}";
}

std::string acknowledgementReply(std::int64_t requestId)
{
    return head(requestId, true) + "}";
}

}
