/*
 * Checks how hashes are merged into a configured Content-Security-Policy and how the policy text
 * is parsed and rendered. The composing cases live in one table: each row gives the configured
 * policy, the hashes and the exempt directives, and the whole resulting string is compared, so
 * order and spacing count too. A separate test takes a policy through parsing and back to text.
 */
#include <gtest/gtest.h>

#include "assets/content_security_policy.hpp"

namespace tavro {
namespace {

struct ComposeCase {
    const char* name;
    std::string configured;
    std::vector<CspHashEntry> hashes;
    // Names of directives that take no hashes: one that is present keeps its configured sources,
    // and one that is missing isn't created.
    std::vector<std::string_view> exempt;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ComposeCase. Failures then show the row's name.
void PrintTo(const ComposeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ComposePolicyTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposePolicyTest, Composes)
{
    const auto& c = GetParam();
    EXPECT_EQ(composeContentSecurityPolicy(c.configured, c.hashes, c.exempt), c.expected);
}

const CspHashEntry kWorker{CspHashKind::Script, "'sha256-W'"};
const CspHashEntry kBundle{CspHashKind::Script, "'sha256-B'"};
const CspHashEntry kStyle{CspHashKind::Style, "'sha256-S'"};

// Tracing "script-src a; img-src b; script-src c" with kWorker: the later script-src replaces the
// sources of the earlier but keeps its place, 'self' is appended because it is absent, then the
// hash follows, giving "script-src c 'self' 'sha256-W'; img-src b".
const ComposeCase kComposeCases[] = {
    {"ShellPolicyGainsBothScriptHashesInOrder",
     "default-src 'self' https://f.example; connect-src 'self' https://f.example; img-src 'self' data: blob:; "
     "style-src 'self' 'unsafe-inline'; script-src 'self'",
     {kWorker, kBundle},
     {},
     "default-src 'self' https://f.example; connect-src 'self' https://f.example; img-src 'self' data: blob:; "
     "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-W' 'sha256-B'"},
    {"MissingScriptSrcIsCreatedStartingWithSelf", "default-src 'none'", {kWorker}, {},
     "default-src 'none'; script-src 'self' 'sha256-W'"},
    {"SelfAppendedWhenAbsent", "script-src https://cdn.example", {kBundle}, {},
     "script-src https://cdn.example 'self' 'sha256-B'"},
    {"SelfNotRepeated", "script-src 'unsafe-eval' 'self'", {kBundle}, {},
     "script-src 'unsafe-eval' 'self' 'sha256-B'"},
    {"OtherSourcesAreNotDeduplicated", "script-src 'self' 'sha256-W'", {kWorker}, {},
     "script-src 'self' 'sha256-W' 'sha256-W'"},
    {"NoHashesLeavesThePolicyAsIs", "default-src 'self'; img-src data:", {}, {}, "default-src 'self'; img-src data:"},
    {"NoHashesNoScriptSrcCreated", "default-src 'self'", {kStyle}, {},
     "default-src 'self'; style-src 'self' 'sha256-S'"},
    {"StylesGoToStyleSrc", "style-src 'self' 'unsafe-inline'; script-src 'self'", {kStyle, kWorker}, {},
     "style-src 'self' 'unsafe-inline' 'sha256-S'; script-src 'self' 'sha256-W'"},
    {"ExemptScriptSrcStaysAsConfigured", "script-src 'self'", {kWorker, kStyle}, {"script-src"},
     "script-src 'self'; style-src 'self' 'sha256-S'"},
    {"ExemptAndAbsentIsNotCreated", "default-src 'self'", {kWorker}, {"script-src"}, "default-src 'self'"},
    {"RepeatedDirectiveReplacesTheEarlier", "script-src a; img-src b; script-src c", {kWorker}, {},
     "script-src c 'self' 'sha256-W'; img-src b"},
    {"WhitespaceTrimmedAndEmptyPiecesSkipped", "  default-src   'self' ;;\n img-src data: ;", {}, {},
     "default-src 'self'; img-src data:"},
    {"EmptyPolicyWithHashes", "", {kWorker}, {}, "script-src 'self' 'sha256-W'"},
    {"EmptyPolicyWithoutHashes", "", {}, {}, ""},
    {"DirectiveWithoutSources", "upgrade-insecure-requests; script-src 'self'", {}, {},
     "upgrade-insecure-requests; script-src 'self'"},
};

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, ComposePolicyTest, ::testing::ValuesIn(kComposeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePolicyTest, KeepsFirstSeenOrderAndSourceOrder)
{
    // The second b discards x and y and leaves only w, yet b stays ahead of a because it was seen
    // first.
    auto directives = parseContentSecurityPolicy("b x y; a z; b w");
    ASSERT_EQ(directives.size(), 2u);
    EXPECT_EQ(directives[0].first, "b");
    EXPECT_EQ(directives[0].second, (std::vector<std::string>{"w"}));
    EXPECT_EQ(directives[1].first, "a");
    EXPECT_EQ(renderContentSecurityPolicy(directives), "b w; a z");
}

} // namespace
} // namespace tavro
