/*
 * Decodes percent escapes into raw bytes and, as a separate step, repairs raw bytes into valid
 * UTF-8. The order matters: one character may be spread over several escapes, so validity can be
 * judged only once all of them are decoded.
 */
#include "assets/percent_decode.hpp"

#include <cstdint>

namespace tavro {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `pos`, or the length of the
// maximal prefix of one (at least 1) negated when it is ill-formed.
int sequenceLength(std::string_view bytes, std::size_t pos)
{
    // Plain char may be signed, so bytes from 0x80 up are made unsigned before the range tests.
    auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    auto lead = byteAt(pos);
    if (lead < 0x80)
        return 1;

    int needed = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED,
        // and values above U+10FFFF after F4.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }

    int taken = 1;
    for (int i = 0; i < needed; ++i) {
        auto index = pos + 1 + static_cast<std::size_t>(i);
        if (index >= bytes.size())
            return -taken;
        auto byte = byteAt(index);
        // The offending byte is not counted, so it is examined again as a possible lead: E2 82 41
        // gives -2, one replacement, then "A".
        if (byte < low || byte > high)
            return -taken;
        // Only the second byte has the narrowed range.
        low = 0x80;
        high = 0xBF;
        ++taken;
    }
    return taken;
}

} // namespace

std::string percentDecodeBytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // The result is not scanned again, so "%2541" becomes "%41" and not "A".
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string utf8Lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        int length = sequenceLength(bytes, pos);
        if (length > 0) {
            out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
            pos += static_cast<std::size_t>(length);
        } else {
            out.append(kReplacement);
            // The negated length is at least 1, so the loop always moves forward.
            pos += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

} // namespace tavro
