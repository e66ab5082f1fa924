#include "reply_json.hpp"

#include "base64url.hpp"

namespace tavro::passkey {

namespace {

std::string bytesMember(const char* name, const Bytes& bytes)
{
    return jsonString(name) + ":" + jsonString(base64UrlEncode(bytes));
}

std::string head(std::int64_t requestId, bool ok)
{
    return "{\"id\":" + std::to_string(requestId) + ",\"ok\":" + (ok ? "true" : "false");
}

}

std::string jsonString(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char character : text) {
        auto code = static_cast<unsigned char>(character);
        switch (character) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (code < 0x20) {
                out += "\\u00";
                out += hex[code >> 4];
                out += hex[code & 15];
            } else {
                out += character;
            }
        }
    }
    out += '"';
    return out;
}

std::string registrationReply(std::int64_t requestId, const RegistrationResult& result, bool credPropsRequested)
{
    std::string out = head(requestId, true) + ",\"credential\":{";
    out += bytesMember("id", result.credentialId) + ",";
    out += bytesMember("clientDataJSON", bytesOf(result.clientDataJson)) + ",";
    out += bytesMember("attestationObject", result.attestationObject) + ",";
    out += bytesMember("authenticatorData", result.authenticatorData) + ",";
    out += bytesMember("publicKey", result.publicKeySpki) + ",";
    out += "\"publicKeyAlgorithm\":" + std::to_string(result.publicKeyAlgorithm) + ",";
    out += "\"transports\":[\"internal\"]";
    // Every passkey made here is discoverable, which is what credProps reports.
    if (credPropsRequested)
        out += ",\"credProps\":{\"rk\":true}";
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
    out += bytesMember("userHandle", result.userHandle);
    out += "}}";
    return out;
}

std::string errorReply(std::int64_t requestId, const ClientError& error)
{
    return head(requestId, false) + ",\"name\":" + jsonString(error.name) + ",\"message\":" + jsonString(error.message) + "}";
}

std::string acknowledgementReply(std::int64_t requestId)
{
    return head(requestId, true) + "}";
}

}
