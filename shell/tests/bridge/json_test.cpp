/*
 * Checks the shell's JSON parser and writer through tables of inputs and a few direct calls.
 * Accepted text goes through `parseJson` and back out of `serialize`, so one string comparison
 * covers both directions. Refused text must give no value and a non-empty error. The remaining
 * tests cover the default limits on depth and size, member lookup, and the quoting of plain text.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/json.hpp"

using tavro::bridge::JsonValue;
using tavro::bridge::parseJson;
using tavro::bridge::quoteJson;

namespace {

// `serialized` is the exact text expected back, which differs from `input` wherever the writer
// picks one form: 2e3 becomes 2000, `\/` loses its backslash and members come out sorted by name.
struct RoundTrip {
    const char* name;
    std::string input;
    std::string serialized;
};

TEST(Json, ParsesAndWritesBack)
{
    const RoundTrip cases[] = {
        {"null", "null", "null"},
        {"booleans", "[true,false]", "[true,false]"},
        {"integer", "42", "42"},
        {"negative zero", "-0", "0"},
        {"fraction", "1.5", "1.5"},
        {"exponent", "2e3", "2000"},
        {"spaces", " { \"a\" : [ 1 , 2 ] } ", "{\"a\":[1,2]}"},
        {"members sorted", "{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        {"escapes", R"("a\"b\\c\/d\n\t")", R"("a\"b\\c/d\n\t")"},
        {"unicode escape", R"("\u00e9")", "\"\xc3\xa9\""},
        {"surrogate pair", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"raw UTF-8", "\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
        {"control escaped on output", R"("\u0001")", R"("\u0001")"},
        {"empty containers", "[{},[]]", "[{},[]]"},
    };
    for (const auto& row : cases) {
        auto result = parseJson(row.input);
        // A fatal check, because the next line dereferences the value; a failing row therefore
        // also ends the test for the rows after it.
        ASSERT_TRUE(result.value) << row.name << ": " << result.error;
        EXPECT_EQ(result.value->serialize(), row.serialized) << row.name;
    }
}

struct Rejected {
    const char* name;
    std::string input;
};

TEST(Json, RefusesWhatIsNotStrictJson)
{
    // The UTF-8 rows are well-formed JSON apart from their bytes: c0 af spells "/" in two bytes
    // instead of one, and ed a0 80 spells the surrogate U+D800.
    const Rejected cases[] = {
        {"empty", ""},
        {"trailing comma in array", "[1,]"},
        {"trailing comma in object", "{\"a\":1,}"},
        {"single quotes", "'a'"},
        {"unquoted name", "{a:1}"},
        {"leading zero", "01"},
        {"bare minus", "-"},
        {"fraction without digits", "1."},
        {"exponent without digits", "1e"},
        {"NaN", "NaN"},
        {"infinity by size", "1e999"},
        {"comment", "[1 /* x */]"},
        {"two values", "1 2"},
        {"unterminated string", "\"abc"},
        {"raw newline in string", "\"a\nb\""},
        {"bad escape", R"("\x41")"},
        {"short unicode escape", R"("\u12")"},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00")"},
        {"high surrogate then letter", R"("\ud800\u0041")"},
        {"invalid UTF-8 byte", "\"\xff\""},
        {"overlong UTF-8", "\"\xc0\xaf\""},
        {"UTF-8 surrogate", "\"\xed\xa0\x80\""},
        {"truncated UTF-8", "\"\xe2\x82\""},
        {"repeated member", "{\"a\":1,\"a\":2}"},
        {"truncated literal", "tru"},
        {"missing colon", "{\"a\" 1}"},
    };
    for (const auto& row : cases) {
        auto result = parseJson(row.input);
        EXPECT_FALSE(result.value) << row.name;
        EXPECT_FALSE(result.error.empty()) << row.name;
    }
}

TEST(Json, BoundsNestingAndSize)
{
    // 33 levels are one more than the default limit allows, and the 32 below are exactly at it.
    std::string deep(33, '[');
    deep += std::string(33, ']');
    EXPECT_FALSE(parseJson(deep).value);
    std::string allowed(32, '[');
    allowed += std::string(32, ']');
    EXPECT_TRUE(parseJson(allowed).value);

    // A deeply nested message must fail cleanly, not exhaust the stack.
    std::string hostile(1'000'000, '[');
    // The byte limit is raised above the million brackets so that the depth limit is what has to
    // stop the parser.
    EXPECT_FALSE(parseJson(hostile, {.maxBytes = 2'000'000, .maxDepth = 32}).value);

    // With its two quotes the text is 65538 bytes, which is over the default size limit.
    std::string large = "\"" + std::string(64 * 1024, 'a') + "\"";
    auto result = parseJson(large);
    EXPECT_FALSE(result.value);
    EXPECT_NE(result.error.find("too large"), std::string::npos);
}

TEST(Json, FindsMembersOnlyInObjects)
{
    auto result = parseJson(R"({"cmd":"app|version","n":null})");
    ASSERT_TRUE(result.value);
    ASSERT_NE(result.value->find("cmd"), nullptr);
    EXPECT_EQ(result.value->find("cmd")->asString(), "app|version");
    EXPECT_TRUE(result.value->find("n")->isNull());
    EXPECT_EQ(result.value->find("missing"), nullptr);
    // Looking up a member in a value that is not an object gives a null pointer, not a failure.
    EXPECT_EQ(JsonValue::string("x").find("cmd"), nullptr);
}

TEST(Json, QuotesTextSafelyForScripts)
{
    EXPECT_EQ(quoteJson("main"), "\"main\"");
    EXPECT_EQ(quoteJson("a\"b</script>\\"), "\"a\\\"b</script>\\\\\"");
    EXPECT_EQ(quoteJson(std::string("\x1f", 1)), "\"\\u001f\"");
}

} // namespace
