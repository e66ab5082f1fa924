/*
 * Checks how text and values become JSON. Quoting and serialising both have to give valid UTF-8
 * whatever bytes come in, so invalid bytes turn into U+FFFD, and cutting text to a byte limit must
 * not split a character. Each test runs a table of inputs with their exact expected output.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <limits>
#include <string>

#include "json/json_text.hpp"
#include "json/json_value.hpp"

using tavro::json::JsonValue;
using tavro::json::quote;
using tavro::json::utf8Prefix;

namespace {

TEST(JsonText, QuotesTextAsValidUtf8)
{
    struct Row {
        const char* name;
        std::string text;
        std::string quoted;
    };
    // Each invalid byte gets its own U+FFFD here, so the cut character E2 82 gives two, whereas
    // utf8Lossy gives one for the same bytes. U+2028 and U+2029 are valid UTF-8 but are still
    // escaped. The control row passes its length because a plain literal would end at the NUL, and
    // split literals such as "\xff" "b" keep the letter out of the hex escape.
    const Row rows[] = {
        {"empty", "", "\"\""},
        {"plain", "main", "\"main\""},
        {"quotes and backslash", "say \"hi\"\\", R"("say \"hi\"\\")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"script text stays", "a</script>", "\"a</script>\""},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"stray byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"only bad bytes", "\xfe\xff", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"overlong", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate in UTF-8", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"cut character at the end", "ab\xe2\x82", "\"ab\xef\xbf\xbd\xef\xbf\xbd\""},
        {"cut character then text", "\xe2\x82" "x", "\"\xef\xbf\xbd\xef\xbf\xbd" "x\""},
    };
    for (const auto& row : rows) {
        std::string quoted = quote(row.text);
        EXPECT_EQ(quoted, row.quoted) << row.name;
        // The length is passed explicitly, and g_utf8_validate then rejects a raw NUL byte, so
        // this also shows that NUL was escaped.
        EXPECT_TRUE(g_utf8_validate(quoted.data(), static_cast<gssize>(quoted.size()), nullptr)) << row.name;
    }
}

TEST(JsonText, CutsTextOnlyBetweenCharacters)
{
    struct Row {
        std::string text;
        std::size_t maxBytes;
        std::string prefix;
    };
    // The limit counts bytes, not characters. "ab\xc3\xa9" cut at 3 would split the two-byte
    // character, so the cut falls back to 2, while a limit of 4 keeps it whole. The four-byte
    // character after "a" needs a limit of 5.
    const Row rows[] = {
        {"short", 32, "short"},
        {"exactly", 7, "exactly"},
        {"abcdef", 3, "abc"},
        {"ab\xc3\xa9", 3, "ab"},
        {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
        {"a\xf0\x9f\x98\x80z", 2, "a"},
        {"a\xf0\x9f\x98\x80z", 4, "a"},
        {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80"},
        {"\xe2\x82\xac", 0, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(utf8Prefix(row.text, row.maxBytes), row.prefix) << row.text << " at " << row.maxBytes;
}

TEST(JsonText, WritesValues)
{
    struct Row {
        const char* name;
        JsonValue value;
        const char* written;
    };
    // JSON has no form for infinity, so it is written as null, and negative zero loses its sign.
    // Members come out in key order whatever order they were given in, and strings inside values
    // get the same U+FFFD repair as quote.
    const Row rows[] = {
        {"null", JsonValue(), "null"},
        {"booleans", JsonValue::array({JsonValue::boolean(true), JsonValue::boolean(false)}), "[true,false]"},
        {"integer", JsonValue::number(42), "42"},
        {"negative zero", JsonValue::number(-0.0), "0"},
        {"fraction", JsonValue::number(1.5), "1.5"},
        {"not finite", JsonValue::number(std::numeric_limits<double>::infinity()), "null"},
        {"members sorted", JsonValue::object({{"b", JsonValue::number(1)}, {"a", JsonValue::string("\xff")}}),
         "{\"a\":\"\xef\xbf\xbd\",\"b\":1}"},
        {"empty containers", JsonValue::array({JsonValue::object({}), JsonValue::array({})}), "[{},[]]"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.value.serialize(), row.written) << row.name;
}

} // namespace
