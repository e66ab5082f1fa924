/*
 * Checks the CBOR encoder and decoder against byte strings written as hex. Values must encode to
 * the shortest form with sorted map keys, and decoding those bytes and encoding again must give
 * them back. Malformed, unsupported, too deep or too numerous items must come back as a
 * DecodeError in the result variant. The lower-level readHead and decodePrefix are also held to
 * how many bytes they consume.
 */
#include "passkey/core/cbor.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey::cbor {
namespace {

// Reads two digits at a time and ignores an odd digit at the end. Spaces are not skipped, so
// callers pass compact text; std::stoi throws if a pair does not start with a number.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (std::size_t index = 0; index + 1 < text.size(); index += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(index, 2), nullptr, 16)));
    return out;
}

struct EncodeRow {
    const char* name;
    Value value;
    const char* expected;
};

TEST(Cbor, EncodesInShortestCanonicalForm)
{
    // CBOR stores a negative n as -1 - n, so -1000 becomes 999, which is 03e7 behind the head byte
    // 39. The rows on either side of 23 and 24 mark where the argument no longer fits in the head
    // byte.
    const EncodeRow rows[] = {
        { "zero", 0, "00" },
        { "largest immediate", 23, "17" },
        { "one byte argument", 24, "1818" },
        { "two byte argument", 1000, "1903e8" },
        { "four byte argument", std::int64_t { 1000000 }, "1a000f4240" },
        { "eight byte argument", std::int64_t { 1000000000000 }, "1b000000e8d4a51000" },
        { "minus one", -1, "20" },
        { "minus thousand", -1000, "3903e7" },
        { "text", "IETF", "6449455446" },
        { "bytes", Bytes { 1, 2, 3, 4 }, "4401020304" },
        { "nested array", Array { 1, Array { 2, 3 } }, "8201820203" },
        { "booleans and null", Array { false, true, Value() }, "83f4f5f6" },
        // Keys sorted by encoded length, then bytewise: "fmt" before "attStmt" before "authData".
        { "attestation key order", Map { { "authData", 1 }, { "fmt", 2 }, { "attStmt", 3 } },
            "a363666d74026761747453746d740368617574684461746101" },
        // Integer keys of a COSE key: 1, 3, -1, -2 sort by their encodings 01, 03, 20, 21.
        { "cose key order", Map { { -2, 0 }, { 3, 0 }, { -1, 0 }, { 1, 0 } }, "a40100030020002100" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(encode(row.value), hex(row.expected));
        auto decoded = decode(hex(row.expected));
        ASSERT_TRUE(std::holds_alternative<Value>(decoded));
        // The decoded value is compared through its encoding, so a wrong type, a lost item or a
        // changed key order shows up as different bytes.
        EXPECT_EQ(encode(std::get<Value>(decoded)), hex(row.expected));
    }
}

TEST(Cbor, RefusesMalformedOrUnsupportedInput)
{
    // The huge counts and lengths come with almost no data behind them, so the decoder has to
    // measure them against the input that is left. The row 5b with eight ff bytes also makes
    // position plus length wrap around in 64 bits if the two are simply added.
    const std::pair<const char*, const char*> rows[] = {
        { "empty", "" },
        { "truncated argument", "19 03" },
        { "string past the end", "45 0102" },
        { "huge string length", "5b ffffffffffffffff" },
        { "array count beyond the input", "9a 7fffffff 00" },
        { "map count beyond the input", "ba 7fffffff 0000" },
        { "indefinite byte string", "5f 41 00 ff" },
        { "tag", "c1 00" },
        { "float", "f9 3c00" },
        { "undefined", "f7" },
        { "reserved length", "1c" },
        { "trailing bytes", "00 00" },
        { "duplicate map key", "a2 61 61 01 61 61 02" },
        { "unsigned beyond int64", "1b ffffffffffffffff" },
        { "deep nesting", "81818181818181818181818181818181818100" },
    };
    for (const auto& [name, text] : rows) {
        std::string compact;
        // The spaces only group the bytes for the reader and must go before hex() pairs the
        // digits. Left in, "19 03" would be read as "19" and " 0", with the 3 dropped.
        for (char character : std::string(text)) {
            if (character != ' ')
                compact += character;
        }
        auto decoded = decode(hex(compact));
        EXPECT_TRUE(std::holds_alternative<DecodeError>(decoded)) << name;
    }
}

TEST(Cbor, DecodePrefixReportsTheBytesUsed)
{
    // 82 01 02 is a complete array of two items in three bytes. The two ff bytes after it must be
    // left alone, not refused as trailing data.
    auto decoded = decodePrefix(hex("820102ffff"));
    ASSERT_TRUE((std::holds_alternative<std::pair<Value, std::size_t>>(decoded)));
    EXPECT_EQ(std::get<0>(decoded).second, 3u);
}

TEST(Cbor, ReadHeadReadsEachArgumentSize)
{
    const std::pair<const char*, std::uint64_t> rows[] = {
        { "17", 23 }, { "1818", 24 }, { "190100", 256 }, { "1a00010000", 65536 }, { "1b0000000100000000", 4294967296 },
    };
    for (const auto& [text, expected] : rows) {
        Bytes input = hex(text);
        // readHead moves position past the head it reads. Each row is a head and nothing else, so
        // position must end at the input size.
        std::size_t position = 0;
        auto head = readHead(input.data(), input.size(), position);
        ASSERT_TRUE(head) << text;
        EXPECT_EQ(head->argument, expected) << text;
        EXPECT_EQ(position, input.size()) << text;
    }
    // 1a announces a four-byte argument, but only two bytes follow.
    Bytes cut = hex("1a0001");
    std::size_t position = 0;
    EXPECT_FALSE(readHead(cut.data(), cut.size(), position));
}

TEST(Cbor, ALargeMapIsCheckedForDuplicateKeysInOnePass)
{
    // Compared pair by pair, 200,000 keys would take minutes.
    Bytes distinct = encodeHead(5, 200000);
    // Keys 0 to 199999 are added in rising order, each with the value 0, so the map is already in
    // canonical order and has no duplicate.
    for (std::uint64_t key = 0; key < 200000; ++key) {
        append(distinct, encodeHead(0, key));
        distinct.push_back(0);
    }
    ASSERT_TRUE(std::holds_alternative<Value>(decode(distinct)));
    // The last key repeats the first; the count in the head stays right.
    Bytes repeated = distinct;
    // The last key, 199999, needs a head byte and four argument bytes, and its value one more: six
    // bytes in all. The two bytes put in their place are key 0 with value 0.
    repeated.resize(repeated.size() - 6);
    append(repeated, hex("0000"));
    auto decoded = decode(repeated);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
    // The message is compared as well, because a wrong count or a cut entry would also give a
    // DecodeError.
    EXPECT_EQ(std::get<DecodeError>(decoded).message, "CBOR: duplicate map key");
}

TEST(Cbor, ItemsBeyondTheLimitAreRefused)
{
    // The array itself counts as an item: one array and two integers make three, so a limit of 3
    // is just enough and 2 is not.
    Bytes three = hex("820102");
    EXPECT_TRUE(std::holds_alternative<Value>(decode(three, 3)));
    auto decoded = decode(three, 2);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
    EXPECT_EQ(std::get<DecodeError>(decoded).message, "CBOR: too many items");
}

}
}
