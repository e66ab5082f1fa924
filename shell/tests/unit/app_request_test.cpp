// answerAppRequest over the fixture web client: the fallback chain, the
// trailing slash, decoding, content types, the policy and the headers of
// every answer, as a table.

#include <gtest/gtest.h>
#include <map>
#include <optional>

#include "assets/app_request.hpp"
#include "config/shell_config.hpp"
#include "test_stores.hpp"

namespace tavro {
namespace {

// Runs answerAppRequest against tables of URIs. Most rows go to the shared fixture site and name
// the file, content type and policy that must come back; a second table uses a small store whose
// page document cannot be unpacked, so that the fallback chain ends in an error. The expected
// policies are assembled from the constants here, and the answer's header list is turned into a
// map that fails on repeats, so that a header count is exact. Single tests cover a damaged entry,
// an absent policy, the echoed origin and the cutting of the path from the URI.
constexpr std::string_view kOrigin = "https://finance.tavro.example";
// Must equal what makeShellConfig produces for kOrigin. script-src has to stay the last directive,
// because pagePolicy adds script digests by appending to the end of the string.
constexpr std::string_view kConfigured =
    "default-src 'self' https://finance.tavro.example; connect-src 'self' https://finance.tavro.example; "
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";
// Digests of the fixture's scripts: top-level files first, then /assets/.
constexpr std::string_view kFragmentHash = "'sha256-l2soLF0jdXfNWcFhgZeLP1IcW6nOHLRWOi9+rGbv2SQ='";
constexpr std::string_view kWorkerHash = "'sha256-RZ1J9j8Nh+hod7kmaMFkOzfutHD2678tmZKZAn9bsfY='";
constexpr std::string_view kBundleHash = "'sha256-7sNDJbUob6OxB0NjHgVgmAOCeG9FExlTcKClSPOJcKI='";
// The policies are compared as plain strings, so these two must be joined in the order in which
// the answer lists them.
constexpr std::string_view kInlineFirst = "'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A='";
constexpr std::string_view kInlineSecond = "'sha256-8QJ2SmskTw0nGavvP8lhC99qQR0kOI+14lpNKs7L/qc='";

// Gives the policy expected with a page: the configured one, the digests of the site's script
// files, then those of the page's own inline scripts. A browser would not care about the order,
// but the comparison does.
std::string pagePolicy(std::string_view extraScripts = "")
{
    std::string policy = std::string(kConfigured) + " " + std::string(kFragmentHash) + " " +
                         std::string(kWorkerHash) + " " + std::string(kBundleHash);
    // Without this check a page that has no inline scripts would be expected to carry a trailing
    // space.
    if (!extraScripts.empty())
        policy += " " + std::string(extraScripts);
    return policy;
}

std::map<std::string, std::string> headerMap(const AppAnswer& answer)
{
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : answer.headers) {
        // A map keeps one value for each name, so without this check a repeated header would
        // vanish and the size checks in the tests would still pass.
        EXPECT_FALSE(headers.contains(name)) << "header sent twice: " << name;
        headers[name] = value;
    }
    return headers;
}

struct ServeCase {
    const char* name;
    std::string uri;
    const char* servedFile; // relative to the fixture site
    const char* contentType;
    // nullopt means that the header must be absent altogether, not that it is empty.
    std::optional<std::string> policy;
};

// GoogleTest finds this by argument lookup and prints the name in failures; otherwise it would
// dump the bytes of the struct.
void PrintTo(const ServeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServeFixtureTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeFixtureTest, AnswersWithTheExpectedFileTypeAndPolicy)
{
    const auto& c = GetParam();
    auto config = makeShellConfig(BuildSettings{kOrigin, false, "0.1.0"});
    // The expected policies are built on kConfigured, so a difference here ends the row at once
    // instead of showing up as a confusing mismatch further down.
    ASSERT_EQ(config.contentSecurityPolicy, kConfigured);

    auto answer = answerAppRequest(testing::fixtureSiteAssets(), config.cspSettings(), c.uri, "app://localhost");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, testing::readFixture(c.servedFile));
    EXPECT_EQ(answer.contentType, c.contentType);

    auto headers = headerMap(answer);
    EXPECT_EQ(headers["Access-Control-Allow-Origin"], "app://localhost");
    EXPECT_EQ(headers["Content-Type"], c.contentType);
    if (c.policy) {
        EXPECT_EQ(headers["Content-Security-Policy"], *c.policy);
        EXPECT_EQ(headers.size(), 3u);
    } else {
        // Uses contains because operator[] would insert an empty entry and make the size below 3.
        EXPECT_FALSE(headers.contains("Content-Security-Policy"));
        EXPECT_EQ(headers.size(), 2u) << "no caching or other headers";
    }
}

// One trailing slash is dropped and no more: "icon-192.png/" finds the icon, while
// "icon-192.png//" still ends in a slash and falls back to the page. The policy does not follow
// from the content type alone, since manifest.webmanifest and fragment.js are text/html without
// one. HugePath asks for a name of 1,048,576 letters.
const ServeCase kServeCases[] = {
    {"BareOrigin", "app://localhost", "index.html", "text/html", pagePolicy()},
    {"OriginWithOneSlash", "app://localhost/", "index.html", "text/html", pagePolicy()},
    {"QueryAndFragmentIgnored", "app://localhost/index.html?x=1&y=2#top", "index.html", "text/html", pagePolicy()},
    {"QueryOnBareOrigin", "app://localhost?x=1", "index.html", "text/html", pagePolicy()},
    {"FragmentBeforeQuery", "app://localhost/sw.js#a?b", "sw.js", "text/javascript", std::nullopt},
    {"RouteFallsBackToPage", "app://localhost/reports", "index.html", "text/html", pagePolicy()},
    {"MissingScriptServesPage", "app://localhost/assets/index-Missing.js", "index.html", "text/html", pagePolicy()},
    {"MissingImageServesPage", "app://localhost/missing.png", "index.html", "text/html", pagePolicy()},
    {"IconWithOneTrailingSlash", "app://localhost/icon-192.png/", "icon-192.png", "image/png", std::nullopt},
    {"IconWithTwoTrailingSlashes", "app://localhost/icon-192.png//", "index.html", "text/html", pagePolicy()},
    {"EncodedDotDecodes", "app://localhost/sw%2Ejs", "sw.js", "text/javascript", std::nullopt},
    {"LowerCaseEscapeDecodes", "app://localhost/sw%2ejs", "sw.js", "text/javascript", std::nullopt},
    {"CapitalsDoNotMatch", "app://localhost/SW.JS", "index.html", "text/html", pagePolicy()},
    {"ManifestIsHtmlWithoutPolicy", "app://localhost/manifest.webmanifest", "manifest.webmanifest", "text/html",
     std::nullopt},
    {"PngBySignature", "app://localhost/icon-192.png", "icon-192.png", "image/png", std::nullopt},
    {"Stylesheet", "app://localhost/assets/index-Fx1.css", "assets/index-Fx1.css", "text/css", std::nullopt},
    {"Bundle", "app://localhost/assets/index-Fx1.js", "assets/index-Fx1.js", "text/javascript", std::nullopt},
    {"NameDotHtml", "app://localhost/about", "about.html", "text/html", pagePolicy()},
    {"NameSlashIndexHtml", "app://localhost/guide", "guide/index.html", "text/html", pagePolicy()},
    {"DirectoryWithSlash", "app://localhost/guide/", "guide/index.html", "text/html", pagePolicy()},
    {"SvgByExtensionDespiteHtmlLookingBody", "app://localhost/logo.svg", "logo.svg", "image/svg+xml", std::nullopt},
    {"JsonByExtension", "app://localhost/data.json", "data.json", "application/json", std::nullopt},
    {"TextByExtension", "app://localhost/notes.txt", "notes.txt", "text/plain", std::nullopt},
    {"SignatureBeatsExtension", "app://localhost/fragment.js", "fragment.js", "text/html", std::nullopt},
    {"InlineScriptsJoinThePolicy", "app://localhost/inline.html", "inline.html", "text/html",
     pagePolicy(std::string(kInlineFirst) + " " + std::string(kInlineSecond))},
    {"OtherOriginIsTheEmptyPath", "https://evil.example/sw.js", "index.html", "text/html", pagePolicy()},
    {"OtherSchemeIsTheEmptyPath", "file:///etc/passwd", "index.html", "text/html", pagePolicy()},
    {"EmptyUri", "", "index.html", "text/html", pagePolicy()},
    {"DoubleSlashOnly", "app://localhost//", "index.html", "text/html", pagePolicy()},
    {"EncodedLeadingSlash", "app://localhost/%2Fsw.js", "sw.js", "text/javascript", std::nullopt},
    {"MalformedEscapesStayLiteral", "app://localhost/%zz%4%", "index.html", "text/html", pagePolicy()},
    {"InvalidUtf8", "app://localhost/%FF%FE%C3", "index.html", "text/html", pagePolicy()},
    {"EncodedNul", "app://localhost/sw.js%00", "index.html", "text/html", pagePolicy()},
    {"DotSegmentsAreNotResolved", "app://localhost/assets/../sw.js", "index.html", "text/html", pagePolicy()},
    {"HugePath", "app://localhost/" + std::string(1 << 20, 'a'), "index.html", "text/html", pagePolicy()},
};

// The generated name becomes part of the test's name, so each must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Fixture, ServeFixtureTest, ::testing::ValuesIn(kServeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NotFoundCase {
    const char* name;
    std::string uri;
    std::string message;
};

void PrintTo(const NotFoundCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotFoundTest : public ::testing::TestWithParam<NotFoundCase> {};

// Without a usable page document the chain can end empty-handed.
TEST_P(NotFoundTest, AnswersStatus500WithTheNameAndTheOriginHeader)
{
    const auto& c = GetParam();
    testing::StoreBuilder builder;
    // sw.js is present and sound, so the SW.js row fails on its capitals and not on an empty
    // store. The raw bytes of index.html are not valid brotli, which takes away the chain's last
    // resort.
    builder.file("/sw.js", "self;").rawEntry("/index.html", "not brotli at all");
    auto store = builder.build();
    auto config = makeShellConfig(BuildSettings{kOrigin, false, "0.1.0"});

    auto answer = answerAppRequest(store, config.cspSettings(), c.uri, "app://localhost");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.contentType, "text/plain");
    EXPECT_EQ(answer.body, c.message);
    auto headers = headerMap(answer);
    EXPECT_EQ(headers["Access-Control-Allow-Origin"], "app://localhost");
    EXPECT_EQ(headers["Content-Type"], "text/plain");
    // An error carries no policy header even though a policy is configured.
    EXPECT_EQ(headers.size(), 2u);
}

// The message shows the decoded name, with each invalid byte replaced by U+FFFD, which is EF BF BD
// in UTF-8. "%FFa%C3" decodes to FF 61 C3 and so gives replacement, "a", replacement; the overlong
// pair C0 AF gives two. The literal is split before "a" because that letter is a hex digit and
// would otherwise be read as part of the escape.
const NotFoundCase kNotFoundCases[] = {
    {"MissingName", "app://localhost/nothing", "asset not found: nothing"},
    {"BareOriginNamesIndex", "app://localhost", "asset not found: index.html"},
    {"DamagedPageDocument", "app://localhost/index.html", "asset not found: index.html"},
    {"OtherOrigin", "https://example.com/x", "asset not found: index.html"},
    {"TrailingSlashDropped", "app://localhost/reports/", "asset not found: reports"},
    {"MalformedEscapesKept", "app://localhost/%zz%4", "asset not found: %zz%4"},
    {"InvalidUtf8Replaced", "app://localhost/%FFa%C3", "asset not found: \xEF\xBF\xBD" "a\xEF\xBF\xBD"},
    {"OverlongReplaced", "app://localhost/%C0%AF", "asset not found: \xEF\xBF\xBD\xEF\xBF\xBD"},
    {"EncodedSlashInName", "app://localhost/x%2Fy/", "asset not found: x/y"},
    {"ValidUtf8Kept", "app://localhost/%E2%82%AC", "asset not found: \xE2\x82\xAC"},
    {"CapitalsOfAPresentFile", "app://localhost/SW.js", "asset not found: SW.js"},
};

INSTANTIATE_TEST_SUITE_P(BrokenStore, NotFoundTest, ::testing::ValuesIn(kNotFoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact name "/about" exists but cannot be unpacked, so the chain has to go on to
// "/about.html". The page at "/index.html" has another body, which shows that the chain stopped in
// time.
TEST(AppRequestTest, ADamagedEntryLetsTheChainContinue)
{
    testing::StoreBuilder builder;
    builder.rawEntry("/about", "garbage").file("/about.html", "<html>about</html>").file("/index.html", "<html>");
    auto store = builder.build();
    auto answer = answerAppRequest(store, CspSettings{}, "app://localhost/about", "app://localhost");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "<html>about</html>");
}

TEST(AppRequestTest, NoConfiguredPolicyMeansNoPolicyHeader)
{
    auto answer = answerAppRequest(testing::fixtureSiteAssets(), CspSettings{}, "app://localhost/", "app://localhost");
    EXPECT_EQ(answer.status, 200);
    for (const auto& [name, value] : answer.headers)
        EXPECT_NE(name, "Content-Security-Policy");
}

TEST(AppRequestTest, TheWindowOriginIsEchoed)
{
    auto answer = answerAppRequest(testing::fixtureSiteAssets(), CspSettings{}, "app://localhost/", "null");
    EXPECT_EQ(headerMap(answer)["Access-Control-Allow-Origin"], "null");
}

// Checks the path as cut from the URI, before any decoding or dropping of slashes: "/a/b?c=d#e"
// ends at the question mark, and the scheme is matched with its case.
TEST(AppRequestTest, RequestPathTable)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"app://localhost", ""},
        {"app://localhost/", "/"},
        {"app://localhost/a/b?c=d#e", "/a/b"},
        {"app://localhost#x/y", ""},
        {"app://localhostx/y", "x/y"},
        {"app://other/x", ""},
        {"APP://localhost/x", ""},
        {"", ""},
    };
    for (const auto& [uri, path] : cases)
        EXPECT_EQ(appRequestPath(uri), path) << uri;
}

} // namespace
} // namespace tavro
