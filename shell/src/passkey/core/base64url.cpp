/*
 * Converts bytes to URL-safe base64 text and back without padding. Encoding cuts the input into
 * groups of three bytes and writes four characters for each, with a shorter tail for one or two
 * left-over bytes. Decoding looks characters up in a table built at compile time from the same
 * alphabet, so both directions agree.
 */
#include "base64url.hpp"

#include <array>

namespace tavro::passkey {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts the alphabet: the character code is the index and the six-bit value the entry.
// Characters outside the alphabet, '=' and '+' among them, keep -1.
constexpr std::array<int, 256> decodeTable()
{
    std::array<int, 256> table {};
    for (auto& entry : table)
        entry = -1;
    for (int index = 0; index < 64; ++index)
        table[static_cast<unsigned char>(alphabet[index])] = index;
    return table;
}

constexpr auto table = decodeTable();

}

std::string base64UrlEncode(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    // Exact length without padding: 1 byte gives 2 characters, 2 give 3, 3 give 4.
    out.reserve((size * 4 + 2) / 3);
    std::size_t index = 0;
    for (; index + 3 <= size; index += 3) {
        std::uint32_t group = (std::uint32_t { data[index] } << 16) | (std::uint32_t { data[index + 1] } << 8) | data[index + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = size - index;
    // One byte fills two characters, the second padded with four zero bits: 0xff becomes "_w".
    if (rest == 1) {
        std::uint32_t group = std::uint32_t { data[index] } << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t group = (std::uint32_t { data[index] } << 16) | (std::uint32_t { data[index + 1] } << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
    }
    return out;
}

std::string base64UrlEncode(const Bytes& bytes)
{
    return base64UrlEncode(bytes.data(), bytes.size());
}

std::optional<Bytes> base64UrlDecode(std::string_view text)
{
    // A single left-over character carries six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t group = 0;
    int bits = 0;
    for (char character : text) {
        int value = table[static_cast<unsigned char>(character)];
        if (value < 0)
            return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(group >> bits));
            // Keeps just the bits not yet written, so group cannot overflow and ends as the
            // left-over bits tested below. "_w" leaves 0, while "_x" leaves 1 and is refused.
            group &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero, otherwise two texts would decode alike.
    if (group != 0)
        return std::nullopt;
    return out;
}

}
