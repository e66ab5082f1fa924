/*
 * Pins base64UrlEncode and base64UrlDecode to one spelling per byte string. A table of known pairs
 * is checked in both directions, lengths 0 to 69 go through both functions in turn, and text that
 * strays from the strict form must decode to nothing.
 */
#include "passkey/core/base64url.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

struct EncodingRow {
    const char* name;
    Bytes bytes;
    const char* text;
};

TEST(Base64Url, EncodesKnownValuesWithoutPadding)
{
    // Sixteen bytes are five groups of three and one byte over, so 5 * 4 + 2 = 22 characters. The
    // last byte leaves the bits 11, which four zeros fill up to 110000, the letter w.
    const EncodingRow rows[] = {
        { "empty", {}, "" },
        { "one byte", { 0xfb }, "-w" },
        { "two bytes", { 0xfb, 0xff }, "-_8" },
        { "three bytes", { 0x4d, 0x61, 0x6e }, "TWFu" },
        { "sixteen bytes", Bytes(16, 0xff), "_____________________w" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(base64UrlEncode(row.bytes), row.text);
        auto decoded = base64UrlDecode(row.text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, row.bytes);
    }
}

TEST(Base64Url, RoundTripsEveryLength)
{
    for (std::size_t size = 0; size < 70; ++size) {
        Bytes bytes(size);
        for (std::size_t index = 0; index < size; ++index)
            bytes[index] = static_cast<std::uint8_t>(index * 37 + size);
        auto decoded = base64UrlDecode(base64UrlEncode(bytes));
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded, bytes) << size;
    }
}

TEST(Base64Url, RefusesTextThatIsNotStrictBase64Url)
{
    // TR has a valid length, but R is 010001: once the byte 0x4d is taken the bits 0001 are left
    // over, where TQ leaves zeros.
    const std::pair<const char*, const char*> rows[] = {
        { "padding", "TQ==" },
        { "standard alphabet plus", "+w" },
        { "standard alphabet slash", "/w" },
        { "white space", "TW Fu" },
        { "length one mod four", "TWFuT" },
        { "nonzero leftover bits", "TR" },
        { "non-ascii", "TW\xc3\xa9" },
    };
    for (const auto& [name, text] : rows)
        EXPECT_FALSE(base64UrlDecode(text)) << name;
}

}
}
