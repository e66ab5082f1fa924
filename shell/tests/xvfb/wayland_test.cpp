// The shell as a native Wayland client under weston's headless backend: the
// app id a compositor looks the desktop entry up by, the window's size,
// independent launches, closing, and the web data a run on X11 left.

#include <gtest/gtest.h>
#include <regex>
#include <map>
#include <thread>

#include "harness.hpp"

namespace tavro::harness {
namespace {

// The app id each client set last, by client, from the compositor's log.
// GTK first names the program when it gives the window its role, and the
// shell replaces that before the window has any content to show.
std::map<std::string, std::string> lastAppIds(const std::string& log)
{
    static const std::regex request(R"re(client (0x[0-9a-f]+) rq xdg_toplevel@\d+\.set_app_id\("([^"]*)"\))re");
    std::map<std::string, std::string> found;
    for (std::sregex_iterator it(log.begin(), log.end(), request), end; it != end; ++it)
        found[(*it)[1]] = (*it)[2];
    return found;
}

// The window geometry each client set last: width and height.
std::map<std::string, std::pair<int, int>> lastWindowSizes(const std::string& log)
{
    static const std::regex request(R"re(client (0x[0-9a-f]+) rq xdg_surface@\d+\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\))re");
    std::map<std::string, std::pair<int, int>> found;
    for (std::sregex_iterator it(log.begin(), log.end(), request), end; it != end; ++it)
        found[(*it)[1]] = {std::stoi((*it)[2]), std::stoi((*it)[3])};
    return found;
}

ShellOptions onWayland(const WaylandCompositor& compositor, const std::filesystem::path& home = {})
{
    ShellOptions options;
    options.withDisplay = false;
    options.home = home;
    options.environment = compositor.clientEnvironment();
    return options;
}

TEST(ShellOnWayland, TwoLaunchesShowTheDesktopEntrysAppIdAt1280x900AndEachClosesWithStatus0)
{
    auto compositor = WaylandCompositor::start();
    auto first = ShellProcess::launch(nullptr, onWayland(*compositor));
    first->waitForPage(60s);
    auto second = ShellProcess::launch(nullptr, onWayland(*compositor));
    second->waitForPage(60s);
    EXPECT_NE(first->pid(), second->pid());

    // The web view fills the window's inner area.
    EXPECT_EQ(first->evaluate("return [innerWidth, innerHeight];"), "[1280,900]");
    EXPECT_EQ(second->evaluate("return [innerWidth, innerHeight];"), "[1280,900]");

    // The packaging installs the desktop entry as <TAVRO_DESKTOP_ENTRY_NAME>.desktop
    // (shell/packaging/application_id.cmake); the shell derives its app id in
    // its own code from the same build setting.
    auto appIds = lastAppIds(compositor->protocolLog());
    EXPECT_EQ(appIds.size(), 2u) << "two processes, each with its own connection and window";
    for (const auto& [client, appId] : appIds)
        EXPECT_EQ(appId, TAVRO_DESKTOP_ENTRY_NAME) << "client " << client;
    // What the compositor was told: the inner area and GTK's title bar.
    auto sizes = lastWindowSizes(compositor->protocolLog());
    EXPECT_EQ(sizes.size(), 2u);
    for (const auto& [client, size] : sizes) {
        EXPECT_EQ(size.first, 1280) << "client " << client;
        EXPECT_GT(size.second, 900) << "client " << client;
        EXPECT_LT(size.second, 960) << "client " << client;
    }

    first->closeWindowFromShell();
    EXPECT_EQ(first->waitForExit(), 0);
    // The other launch lives on.
    EXPECT_EQ(second->evaluate("return document.readyState;"), "\"complete\"");
    second->closeWindowFromShell();
    EXPECT_EQ(second->waitForExit(), 0);
}

TEST(ShellOnWayland, FindsWhatARunOnX11KeptInLocalStorage)
{
    TempDir home("tavro-wayland-home");
    {
        auto display = VirtualDisplay::start();
        ShellOptions options;
        options.home = home.path();
        auto shell = ShellProcess::launch(display.get(), options);
        shell->waitForPage();
        shell->evaluate("localStorage.setItem('tavro-finance-device-name', 'Kept on X11'); return null;");
        shell->closeWindow();
        ASSERT_EQ(shell->waitForExit(), 0);
    }
    auto compositor = WaylandCompositor::start();
    auto shell = ShellProcess::launch(nullptr, onWayland(*compositor, home.path()));
    shell->waitForPage(60s);
    EXPECT_EQ(shell->evaluate("return localStorage.getItem('tavro-finance-device-name');"), "\"Kept on X11\"");
    shell->closeWindowFromShell();
    EXPECT_EQ(shell->waitForExit(), 0);
}

} // namespace
} // namespace tavro::harness
