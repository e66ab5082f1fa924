/*
 * Checks the two steps that turn a percent-encoded path into text: escapes become bytes, then
 * invalid UTF-8 in those bytes becomes U+FFFD. Neither step rejects its input, and the last test
 * runs both together.
 */
#include <gtest/gtest.h>

#include "assets/percent_decode.hpp"

namespace tavro {
namespace {

TEST(PercentDecodeTest, DecodesValidEscapesAndKeepsMalformedOnes)
{
    // Decoding is a single pass, so "%2541" gives "%41" and not "A". In "%4%41" the first "%"
    // lacks two hex digits and stays, then "%41" becomes "A", giving "%4A". A plus sign is not a
    // space here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/sw%2Ejs", "/sw.js"},
        {"/sw%2ejs", "/sw.js"},
        {"%41%42c", "ABc"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"%4%41", "%4A"},
        {"a%2", "a%2"},
        {"%00", std::string(1, '\0')},
        {"%25", "%"},
        {"%2541", "%41"},
        {"+", "+"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(percentDecodeBytes(input), expected) << input;
}

TEST(PercentDecodeTest, ReplacesEachMaximalInvalidSubsequence)
{
    const std::string r = "\xEF\xBF\xBD";
    // A truncated but so far valid start such as E2 82 counts as one error. ED A0 would begin a
    // surrogate and F4 90 a value above U+10FFFF, so there each byte is replaced by itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},
        {"\xC3" "A", r + "A"},
        {"\xE2\x82", r},
        {"\xE2\x82" "A", r + "A"},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},
        {"\xEF\xBF\xBD", r},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(utf8Lossy(input), expected) << ::testing::PrintToString(input);
}

TEST(PercentDecodeTest, DecodesThenRepairs)
{
    EXPECT_EQ(percentDecodeUtf8Lossy("/%E2%82%AC%FF"), "/\xE2\x82\xAC\xEF\xBF\xBD");
}

} // namespace
} // namespace tavro
