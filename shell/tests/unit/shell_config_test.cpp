#include <gtest/gtest.h>

#include "config/origin.hpp"
#include "config/shell_config.hpp"
#include "test_stores.hpp"

namespace tavro {
namespace {

// Two by two pixels at four bytes each, the 16 bytes a complete RGBA image of that size needs.
const std::vector<std::uint8_t> kTinyIcon(2 * 2 * 4, 0xFF);

// Gives the context builder valid assets and a valid icon, so that a refusal in a test using these
// tables comes from the build settings.
EmbeddedTables tinyTables()
{
    return EmbeddedTables{testing::fixtureSiteAssets(), WindowIconPixels{2, 2, kTinyIcon}};
}

TEST(ShellConfigTest, HoldsTheConfiguredValues)
{
    auto config = makeShellConfig(BuildSettings{"https://finance.tavro.example", false, "0.1.0"});
    EXPECT_EQ(config.productName, "Tavro Finance");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.applicationIdentifier, "example.tavro.finance");
    EXPECT_FALSE(config.mainExecutableName.has_value());
    EXPECT_EQ(config.contentSecurityPolicy,
              "default-src 'self' https://finance.tavro.example; connect-src 'self' https://finance.tavro.example; "
              "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_FALSE(config.developmentContentSecurityPolicy.has_value());
    EXPECT_TRUE(config.cspExemptDirectives.empty());
    EXPECT_FALSE(config.globalShellObject);
    EXPECT_TRUE(config.registerApplicationId);
    EXPECT_EQ(config.developmentServerAddress, "http://127.0.0.1:5173/");
    EXPECT_EQ(config.builtWebClient, "../frontend/dist");

    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_TRUE(main.createdAtStartup);
    EXPECT_EQ(main.pageAddress, "index.html");
    EXPECT_EQ(main.title, "Tavro Finance");
    EXPECT_EQ(main.innerSize.width, 1280);
    EXPECT_EQ(main.innerSize.height, 900);
    ASSERT_TRUE(main.minInnerSize.has_value());
    EXPECT_EQ(main.minInnerSize->width, 420);
    EXPECT_EQ(main.minInnerSize->height, 640);
    EXPECT_FALSE(main.maxInnerSize.has_value());
    EXPECT_FALSE(main.centred);
    EXPECT_FALSE(main.x.has_value());
    EXPECT_FALSE(main.y.has_value());
    EXPECT_TRUE(main.fileDropHandledByShell);
    EXPECT_TRUE(main.resizable && main.maximisable && main.minimisable && main.closable);
    EXPECT_TRUE(main.visible && main.decorated && main.focusedWhenShown && main.shadow);
    EXPECT_FALSE(main.fullscreen || main.maximised || main.keptAbove || main.keptBelow || main.hiddenFromTaskbar);
    EXPECT_FALSE(main.privateWebView || main.webInspector || main.scriptsDisabled);
    EXPECT_TRUE(main.keyboardZoom);
    EXPECT_FALSE(main.userAgent || main.webDataDirectory || main.proxy);
}

TEST(ShellConfigTest, ThePolicyFollowsTheOneOriginSetting)
{
    auto config = makeShellConfig(BuildSettings{"http://localhost:8787", false, "0.1.0"});
    EXPECT_EQ(config.contentSecurityPolicy,
              "default-src 'self' http://localhost:8787; connect-src 'self' http://localhost:8787; "
              "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_EQ(config.applicationIdentifier, "localhost");
}

TEST(ShellConfigTest, BuildsTheContext)
{
    auto result = buildShellContext(tinyTables(), BuildSettings{"https://finance.tavro.example", false, "0.1.0"});
    ASSERT_TRUE(std::holds_alternative<ShellContext>(result));
    const auto& context = std::get<ShellContext>(result);
    EXPECT_EQ(context.package.name, "Tavro Finance");
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(context.config.version, "0.1.0");
    auto raised = buildShellContext(tinyTables(), BuildSettings{"https://finance.tavro.example", false, "2.10.3"});
    ASSERT_TRUE(std::holds_alternative<ShellContext>(raised));
    EXPECT_EQ(std::get<ShellContext>(raised).package.version, (SemanticVersion{2, 10, 3, "", ""}));
    EXPECT_EQ(std::get<ShellContext>(raised).config.version, "2.10.3");
    EXPECT_EQ(context.package.authors, "TAVRO GROUP LTD");
    EXPECT_EQ(context.package.description, "Installed native client for Tavro Finance");
    EXPECT_EQ(context.package.packageName, "tavro-finance");
    EXPECT_EQ(&context.assets, &testing::fixtureSiteAssets());
    EXPECT_EQ(context.defaultWindowIcon.width, 2);
}

// Configure runs financeOriginProblem too (shell/build/origin_check.cpp), so
// these reasons are also what a packager reads when a build is refused.
TEST(ShellConfigTest, RefusesMalformedOriginsWithTheReason)
{
    const std::string canonical = " (lower-case scheme and host, the port without leading zeros)";
    const struct {
        std::string_view origin;
        std::string reason;
    } rows[] = {
        {"", "it has no scheme: write http:// or https:// before the host"},
        {"finance.tavro.example", "it has no scheme: write http:// or https:// before the host"},
        {"ftp://finance.tavro.example", "the scheme must be http or https"},
        {"https://", "it has no host"},
        {"https://:8443", "it has no host"},
        {"https://finance.tavro.example/", "it has a path, query or fragment: give scheme://host[:port] alone"},
        {"https://finance.tavro.example/api", "it has a path, query or fragment: give scheme://host[:port] alone"},
        {"https://finance.tavro.example?a", "it has a path, query or fragment: give scheme://host[:port] alone"},
        {"https://user@finance.tavro.example", "it names a user: give scheme://host[:port] alone"},
        {"https://fin ance.example", "the host may hold only letters, digits, '-' and '.'"},
        {"https://finance.tavro.example'; script-src *", "the host may hold only letters, digits, '-' and '.'"},
        {"https://a..b", "the host has an empty label"},
        {"https://.finance.example", "the host has an empty label"},
        {"https://finance.tavro.example:0", "the port must be a number from 1 to 65535"},
        {"https://finance.tavro.example:70000", "the port must be a number from 1 to 65535"},
        {"https://finance.tavro.example:", "the port must be a number from 1 to 65535"},
        {"https://finance.tavro.example:84a", "the port must be a number from 1 to 65535"},
        {"HTTPS://Finance.tavro.example", "write it as https://finance.tavro.example" + canonical},
        {"https://Books.Example.co.uk:8443", "write it as https://books.example.co.uk:8443" + canonical},
        {"https://finance.tavro.example:08443", "write it as https://finance.tavro.example:8443" + canonical},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(financeOriginProblem(row.origin), row.reason) << row.origin;
        auto result = buildShellContext(tinyTables(), BuildSettings{row.origin, false, "0.1.0"});
        ASSERT_TRUE(std::holds_alternative<ContextError>(result)) << row.origin;
        EXPECT_EQ(std::get<ContextError>(result).message,
                  "invalid finance server origin: " + std::string(row.origin) + ": " + row.reason);
    }
    for (auto good : {"https://finance.tavro.example", "http://localhost:8787", "https://books.example.co.uk:8443",
                      "https://a-b.example:1", "https://finance.tavro.example:65535"})
        EXPECT_EQ(financeOriginProblem(good), std::nullopt) << good;
}

TEST(ShellConfigTest, RefusesMalformedBuildSettings)
{
    auto badVersion = buildShellContext(tinyTables(), BuildSettings{"https://finance.tavro.example", false, "0.1"});
    ASSERT_TRUE(std::holds_alternative<ContextError>(badVersion));
    EXPECT_EQ(std::get<ContextError>(badVersion).message, "invalid version: 0.1");

    const std::vector<std::uint8_t> short_(15, 0);
    auto result = buildShellContext(EmbeddedTables{testing::fixtureSiteAssets(), WindowIconPixels{2, 2, short_}},
                                    BuildSettings{"https://finance.tavro.example", false, "0.1.0"});
    ASSERT_TRUE(std::holds_alternative<ContextError>(result));
    EXPECT_EQ(std::get<ContextError>(result).message, "the default window icon is not a complete RGBA image");
}

TEST(ShellConfigTest, ParsesSemanticVersions)
{
    EXPECT_EQ(parseSemanticVersion("0.1.0"), (SemanticVersion{0, 1, 0, "", ""}));
    // The part after "-" is the pre-release and the part after "+" the build, both stored without
    // their sign.
    EXPECT_EQ(parseSemanticVersion("10.20.30-rc.1+build.5"), (SemanticVersion{10, 20, 30, "rc.1", "build.5"}));
    // Exactly three numbers are required, without leading zeros. A "-" or "+" must be followed by
    // text, and no identifier between dots may be empty.
    for (auto bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3", "1.2.3-a..b"})
        EXPECT_FALSE(parseSemanticVersion(bad).has_value()) << bad;
}

TEST(ShellConfigTest, PageAddresses)
{
    auto release = makeShellConfig(BuildSettings{"https://finance.tavro.example", false, "0.1.0"});
    auto development = makeShellConfig(BuildSettings{"https://finance.tavro.example", true, "0.1.0"});
    WindowSpec window = release.windows.front();
    EXPECT_EQ(pageAddressFor(window, release), "app://localhost");
    EXPECT_EQ(pageAddressFor(window, development), "http://127.0.0.1:5173/");
    window.pageAddress = "settings/page.html";
    EXPECT_EQ(pageAddressFor(window, release), "app://localhost/settings/page.html");
    EXPECT_EQ(pageAddressFor(window, development), "http://127.0.0.1:5173/settings/page.html");
    window.pageAddress = "https://elsewhere.example/x";
    EXPECT_EQ(pageAddressFor(window, release), "https://elsewhere.example/x");
}

TEST(OriginTest, WindowOrigins)
{
    // Scheme and host are lower-cased, user information, path, query and fragment are dropped, and
    // a port that is given is kept. The app scheme has an origin of its own, while data, file and
    // about addresses and text that is no URL give "null".
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"app://localhost", "app://localhost"},
        {"app://localhost/index.html?x#y", "app://localhost"},
        {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
        {"HTTPS://Example.COM:8443/a", "https://example.com:8443"},
        {"https://user:pw@example.com/", "https://example.com"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"data:text/html,hello", "null"},
        {"file:///etc/hosts", "null"},
        {"about:blank", "null"},
        {"index.html", "null"},
        {"", "null"},
    };
    for (const auto& [url, origin] : cases)
        EXPECT_EQ(windowOriginOf(url), origin) << url;
}

TEST(OriginTest, ApplicationIdentifiers)
{
    // Labels are reversed one by one with no special case for suffixes, so "co.uk" becomes
    // "uk.co".
    EXPECT_EQ(applicationIdentifierFor("finance.tavro.example"), "example.tavro.finance");
    EXPECT_EQ(applicationIdentifierFor("finance.tavrogroup.co.uk"), "uk.co.tavrogroup.finance");
    EXPECT_EQ(applicationIdentifierFor("localhost"), "localhost");
}

TEST(OriginTest, ServerOrigins)
{
    auto origin = parseServerOrigin("http://localhost:8787");
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->scheme, "http");
    EXPECT_EQ(origin->host, "localhost");
    EXPECT_EQ(origin->port, 8787);
    EXPECT_EQ(origin->text(), "http://localhost:8787");
    // The same origin without the slash is accepted elsewhere in these tests; an origin has no
    // path.
    EXPECT_FALSE(parseServerOrigin("https://finance.tavro.example/").has_value());
}

} // namespace
} // namespace tavro
