/*
 * Holds the client data JSON to exact bytes: member order, no white space, the challenge as
 * unpadded base64url, and the string escapes. Whole strings are compared because the text is
 * hashed and signed as it stands, so JSON that merely means the same would not do.
 */
#include "passkey/core/client_data.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

TEST(ClientData, SerialisesMembersInTheStandardOrder)
{
    // These bytes encode to -_8A, which shows both characters that differ from standard base64.
    Bytes challenge { 0xfb, 0xff, 0x00 };
    EXPECT_EQ(serialiseClientData(CeremonyType::Create, challenge, "app://localhost", false),
        R"({"type":"webauthn.create","challenge":"-_8A","origin":"app://localhost","crossOrigin":false})");
    EXPECT_EQ(serialiseClientData(CeremonyType::Get, challenge, "app://localhost", false),
        R"({"type":"webauthn.get","challenge":"-_8A","origin":"app://localhost","crossOrigin":false})");
}

TEST(ClientData, EscapesStringsTheStandardWay)
{
    const std::pair<const char*, const char*> rows[] = {
        { "app://localhost", R"("app://localhost")" },
        { "quote\"", R"("quote\"")" },
        { "back\\slash", R"("back\\slash")" },
        { "tab\tand\nnewline", R"("tab\u0009and\u000anewline")" },
        { "\x1f", R"("\u001f")" },
        { "caf\xc3\xa9 stays UTF-8", "\"caf\xc3\xa9 stays UTF-8\"" },
        { "/slash stays", R"("/slash stays")" },
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(clientDataString(input), expected) << input;
}

}
}
