#include "json/json_text.hpp"

#include <glib.h>

namespace tavro::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

void appendEscapedAscii(unsigned char c, std::string& out)
{
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

} // namespace

std::string quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t position = 0;
    while (position < text.size()) {
        auto c = static_cast<unsigned char>(text[position]);
        if (c < 0x80) {
            appendEscapedAscii(c, out);
            ++position;
            continue;
        }
        const char* start = text.data() + position;
        auto remaining = static_cast<gssize>(text.size() - position);
        gunichar character = g_utf8_get_char_validated(start, remaining);
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            // One replacement per bad byte, so nothing valid after it is lost.
            out += kReplacement;
            ++position;
            continue;
        }
        std::size_t length = static_cast<std::size_t>(g_utf8_skip[c]);
        if (character == 0x2028 || character == 0x2029) {
            // Line and paragraph separators end a line in older script engines.
            out += character == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(start, length);
        }
        position += length;
    }
    out += '"';
    return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t cut = maxBytes;
    // A character is at most four bytes: step back over at most three
    // continuation bytes to the start of the one the cut would split.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step)
        --cut;
    return text.substr(0, cut);
}

} // namespace tavro::json
