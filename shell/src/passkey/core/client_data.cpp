/*
 * Builds the client data JSON by hand, piece by piece, which fixes the member order and leaves no
 * white space. Every string value goes through clientDataString for quoting and escaping.
 */
#include "client_data.hpp"

#include "base64url.hpp"

namespace tavro::passkey {

std::string clientDataString(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char character : text) {
        auto code = static_cast<unsigned char>(character);
        if (code == '"') {
            out += "\\\"";
        } else if (code == '\\') {
            out += "\\\\";
        } else if (code < 0x20) {
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 15];
        } else {
            out += character;
        }
    }
    out += '"';
    return out;
}

std::string serialiseClientData(CeremonyType type, const Bytes& challenge, std::string_view origin, bool crossOrigin)
{
    std::string out = "{\"type\":";
    out += clientDataString(type == CeremonyType::Create ? "webauthn.create" : "webauthn.get");
    out += ",\"challenge\":";
    // The bytes are written as base64url text, since JSON strings cannot carry raw bytes.
    out += clientDataString(base64UrlEncode(challenge));
    out += ",\"origin\":";
    out += clientDataString(origin);
    out += ",\"crossOrigin\":";
    out += crossOrigin ? "true" : "false";
    out += "}";
    return out;
}

}
