// The window follows the desktop's light or dark preference: the real shell
// against a private session bus with a stand-in settings portal.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "shell_helpers.hpp"

namespace tavro::harness::bridge {
namespace {

using namespace std::chrono_literals;

// The stand-in settings portal on the display's session bus, which the
// shell uses too.
class FakePortal {
public:
    FakePortal(const VirtualDisplay& display, int initialScheme)
        : m_address(display.sessionBus())
    {
        m_portal = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", TAVRO_FAKE_PORTAL, "--scheme", std::to_string(initialScheme)},
            environmentWith({{"DBUS_SESSION_BUS_ADDRESS", m_address}}), m_dir.path() / "portal.out",
            m_dir.path() / "portal.err");
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (readFile(m_dir.path() / "portal.out").find("ready") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !m_portal->running())
                throw HarnessError("the stand-in portal did not start: " + readFile(m_dir.path() / "portal.err"));
            std::this_thread::sleep_for(50ms);
        }
    }

    void setScheme(int scheme)
    {
        ASSERT_EQ(runCommand("dbus-send --bus=" + m_address +
                             " --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop "
                             "org.tavro.test.FakePortal.SetColorScheme uint32:" +
                             std::to_string(scheme) + " > /dev/null"),
                  0);
    }

private:
    TempDir m_dir{"tavro-portal"};
    std::string m_address;
    std::unique_ptr<ChildProcess> m_portal;
};

class ThemeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_display = VirtualDisplay::start().release(); }
    static void TearDownTestSuite() { delete s_display; }

    std::unique_ptr<ShellProcess> launch(ShellOptions options = {})
    {
        auto shell = ShellProcess::launch(s_display, std::move(options));
        shell->waitForWindow();
        shell->waitForPage();
        return shell;
    }

    static std::string waitForTheme(ShellProcess& shell, const std::string& theme)
    {
        return evaluateUntil(shell, "return await window.__NATIVE_SHELL__.invoke('window|theme');",
                             [&](const std::string& json) { return json == jsonQuote(theme); });
    }

    static void close(ShellProcess& shell)
    {
        shell.closeWindow();
        EXPECT_EQ(shell.waitForExit(), 0);
    }

    static VirtualDisplay* s_display;
};

VirtualDisplay* ThemeTest::s_display = nullptr;

TEST_F(ThemeTest, FollowsThePortalAtStartAndLive)
{
    FakePortal portal(*s_display, 1);
    auto shell = launch();
    EXPECT_EQ(waitForTheme(*shell, "dark"), "\"dark\"");
    // The web view takes the window's preference on to the page.
    const std::string pageIsDark = "return matchMedia('(prefers-color-scheme: dark)').matches;";
    EXPECT_EQ(evaluateUntil(*shell, pageIsDark, [](const std::string& json) { return json == "true"; }), "true");

    portal.setScheme(2);
    EXPECT_EQ(waitForTheme(*shell, "light"), "\"light\"");
    EXPECT_EQ(evaluateUntil(*shell, pageIsDark, [](const std::string& json) { return json == "false"; }), "false");
    portal.setScheme(1);
    EXPECT_EQ(waitForTheme(*shell, "dark"), "\"dark\"");
    // No preference: back to GTK's own default, which is light here.
    portal.setScheme(0);
    EXPECT_EQ(waitForTheme(*shell, "light"), "\"light\"");
    close(*shell);
    EXPECT_EQ(shell->stderrText(), "");
}

TEST_F(ThemeTest, StartsLightWhenTheDesktopPrefersLight)
{
    // GTK's own default is dark here, so light can only be the portal's answer.
    TempDir home("tavro-theme-home");
    std::filesystem::create_directories(home.path() / ".config/gtk-3.0");
    std::ofstream(home.path() / ".config/gtk-3.0/settings.ini") << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    FakePortal portal(*s_display, 2);
    auto shell = launch(ShellOptions{.home = home.path()});
    EXPECT_EQ(waitForTheme(*shell, "light"), "\"light\"");
    portal.setScheme(1);
    EXPECT_EQ(waitForTheme(*shell, "dark"), "\"dark\"");
    portal.setScheme(2);
    EXPECT_EQ(waitForTheme(*shell, "light"), "\"light\"");
    // No preference: back to GTK's own default, dark here.
    portal.setScheme(0);
    EXPECT_EQ(waitForTheme(*shell, "dark"), "\"dark\"");
    close(*shell);
}

TEST_F(ThemeTest, WithoutASessionBusStartsNormallyAndSilently)
{
    // The display, but no session bus: no address, and a runtime directory
    // without a bus socket.
    TempDir runtime("tavro-no-bus");
    auto shell = launch(ShellOptions{
        .withDisplay = false,
        .environment = {{"DISPLAY", s_display->name()}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
    });
    EXPECT_EQ(shell->evaluate("return document.title;"), "\"Tavro Finance\"");
    EXPECT_EQ(waitForTheme(*shell, "light"), "\"light\"");
    close(*shell);
    EXPECT_EQ(shell->stdoutText(), "");
    // The shell says nothing. The engine's sandboxed processes still try
    // the session bus through their proxy and the accessibility bus, and
    // warn once each that neither is there; nothing else may appear.
    std::istringstream lines(shell->stderrText());
    std::string rest;
    for (std::string line; std::getline(lines, line);) {
        bool engineNote = line.empty() || line.find("Can't connect to a11y bus") != std::string::npos ||
            (line.starts_with("** (process:") && line.find("Failed to connect to bus") != std::string::npos);
        if (!engineNote)
            rest += line + "\n";
    }
    EXPECT_EQ(rest, "") << shell->stderrText();
}

} // namespace
} // namespace tavro::harness::bridge
