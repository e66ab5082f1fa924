/*
 * Checks the rules for PINs typed by the user through tables of accepted and refused input. Each
 * check returns nothing when the PIN is acceptable and a sentence for the user when it is not, so
 * a true result means a refusal. There is one pair of checks for the passkey store and one for
 * security keys; in both, a new PIN is held to a minimum and a repetition, while an existing one
 * is not.
 */
#include "passkey/core/pin_rules.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

TEST(PinRules, ANewPinNeedsSixCharactersTypedTwiceAlike)
{
    struct Row {
        const char* name;
        std::string pin;
        std::string repeated;
        bool accepted;
    };
    const Row rows[] = {
        { "six characters", "123456", "123456", true },
        { "five characters", "12345", "12345", false },
        { "empty", "", "", false },
        { "different repetition", "123456", "123457", false },
        { "repetition missing", "123456", "", false },
        // Six characters of two bytes each: twelve bytes, still six characters.
        { "six accented characters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true },
        // Three characters in six bytes are not enough.
        { "three accented characters", "\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9", false },
        { "128 characters", std::string(128, 'x'), std::string(128, 'x'), true },
        { "129 characters", std::string(129, 'x'), std::string(129, 'x'), false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(!checkNewPin(row.pin, row.repeated).has_value(), row.accepted) << row.name;
    EXPECT_EQ(*checkNewPin("12345", "12345"), "The PIN needs at least 6 characters.");
    EXPECT_EQ(*checkNewPin("123456", "654321"), "The two PINs are not the same.");
}

TEST(PinRules, ATypedPinIsOnlyCheckedForEmptinessAndLength)
{
    // "1" passes although it is too short to be chosen: whether it is right is for the store to
    // decide, not for this check.
    EXPECT_TRUE(checkTypedPin(""));
    EXPECT_FALSE(checkTypedPin("1"));
    EXPECT_TRUE(checkTypedPin(std::string(129, 'x')));
}

// The minimum counts characters and the maximum counts bytes. Two accented letters fill four bytes
// but are only two characters, so they are refused, while 63 bytes is the longest PIN that fits.
TEST(PinRules, ASecurityKeysPinFollowsTheKeysRules)
{
    struct Row {
        const char* name;
        std::string pin;
        std::string repeated;
        bool accepted;
    };
    const Row rows[] = {
        { "four characters", "1234", "1234", true },
        { "three characters", "123", "123", false },
        { "two accented characters in four bytes", "\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9", false },
        { "63 bytes", std::string(63, 'x'), std::string(63, 'x'), true },
        { "64 bytes", std::string(64, 'x'), std::string(64, 'x'), false },
        { "different repetition", "1234", "1235", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(!checkNewKeyPin(row.pin, row.repeated).has_value(), row.accepted) << row.name;
    EXPECT_TRUE(checkTypedKeyPin(""));
    EXPECT_FALSE(checkTypedKeyPin("1"));
    EXPECT_TRUE(checkTypedKeyPin(std::string(64, 'x')));
}

}
}
