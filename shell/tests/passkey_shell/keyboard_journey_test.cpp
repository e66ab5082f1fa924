// The client from the keyboard alone in the real shell, against the
// stand-in server: setup, the PIN dialog, the dashboard, a change of view
// and Ctrl+W, with xdotool keys only (no pointer); what a screen reader
// finds over AT-SPI; page zoom with Ctrl+plus, kept over a restart, and the
// dashboard at 200 %. The tests build on each other and run in this order.

#include "shell_support.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-771204";
constexpr const char* pin = "135790";
// Plain keys that are also shortcuts with Ctrl must reach the field.
constexpr const char* deviceName = "Desk-0 w+q";

class KeyboardJourney : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new harness::TempDir("tavro-keyboard-home");
        s_server = new FinanceServer(financePort(), pairingCode);
        s_display = harness::VirtualDisplay::start().release();
    }
    static void TearDownTestSuite()
    {
        closeAtSuiteEnd(s_shell);
        delete s_display;
        delete s_server;
        delete s_home;
    }

    // The window gets the keyboard focus as a launcher gives it; nothing
    // else touches the pointer.
    static void launch(const std::filesystem::path& home)
    {
        harness::ShellOptions options;
        options.home = home;
        s_shell = harness::ShellProcess::launch(s_display, options).release();
        auto window = s_shell->waitForWindow();
        s_shell->waitForPage();
        xdotool(*s_display, { "windowactivate", "--sync", std::to_string(window) });
    }

    static void closeWithCtrlW()
    {
        pressKey(*s_display, "ctrl+w");
        EXPECT_EQ(s_shell->waitForExit(), 0);
        delete s_shell;
        s_shell = nullptr;
    }

    static void tabTo(std::string_view condition) { shell::tabTo(*s_display, *s_shell, condition); }

    // Fills the setup screen and presses its button, all from the keyboard.
    static void enrolByKeyboard()
    {
        waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
        tabTo("el.matches('.gate-card input:not([type=password])')");
        typeText(*s_display, deviceName);
        waitForPage(*s_shell, "document.activeElement.value === " + jsonQuote(deviceName), 10s);
        pressKey(*s_display, "Tab");
        typeText(*s_display, pairingCode);
        waitForPage(*s_shell, "document.activeElement.value === " + jsonQuote(pairingCode), 10s);
        pressKey(*s_display, "Tab");
        EXPECT_EQ(evaluateText(*s_shell, "document.activeElement.textContent"), jsonQuote("Create required passkey"));
        pressKey(*s_display, "Return");
    }

    static void waitForZoom(double expected)
    {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::abs(s_shell->zoomLevel() - expected) > 1e-3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        EXPECT_NEAR(s_shell->zoomLevel(), expected, 1e-3);
    }

    // The PIN dialog as a keyboard user meets it: the focus is already in
    // the PIN field, Tab goes to the repeat field, Enter confirms.
    static void answerPinDialog(std::string_view title, bool repeat)
    {
        waitForDialog(*s_display, s_shell->pid(), title);
        typeText(*s_display, pin);
        if (repeat) {
            pressKey(*s_display, "Tab");
            typeText(*s_display, pin);
        }
        pressKey(*s_display, "Return");
        waitForDialogGone(*s_display, s_shell->pid(), title);
    }

    static inline harness::TempDir* s_home = nullptr;
    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
};

TEST_F(KeyboardJourney, AScreenReaderFindsTheSetupButtonAndThePinFieldsByRoleAndName)
{
    harness::TempDir home("tavro-atspi-home");
    launch(home.path());
    waitForPage(*s_shell, "document.querySelector('.gate-card button')");
    std::string output;
    EXPECT_EQ(findAccessibles(*s_display, { "push button|Create required passkey" }, output), std::vector<std::string> {}) << output;

    enrolByKeyboard();
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    EXPECT_EQ(findAccessibles(*s_display, { "dialog|Create a passkey", "password text|PIN", "password text|Repeat PIN",
                  "push button|Create passkey", "push button|Cancel" },
                  output),
        std::vector<std::string> {})
        << output;
    screenshot(*s_display, *s_shell, "keyboard-01-pin-dialog");

    // Escape cancels, as in every dialog.
    pressKey(*s_display, "Escape");
    waitForDialogGone(*s_display, s_shell->pid(), "Create a passkey");
    waitForPage(*s_shell, "document.body.innerText.includes('The passkey request was cancelled.')");
    closeWithCtrlW();
}

TEST_F(KeyboardJourney, SetupThePinDialogTheDashboardAndAViewChangeThenCtrlWLocksAndEnds)
{
    launch(s_home->path());
    enrolByKeyboard();
    answerPinDialog("Create a passkey", true);
    waitForPage(*s_shell, dashboardShown);
    screenshot(*s_display, *s_shell, "keyboard-02-dashboard");
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 1);

    tabTo("el.closest('.nav') && el.textContent.startsWith('Review')");
    pressKey(*s_display, "Return");
    waitForPage(*s_shell, "document.querySelector('.nav button.active')?.textContent.startsWith('Review')");
    screenshot(*s_display, *s_shell, "keyboard-03-review");

    int locksBefore = s_server->count("POST /api/auth/lock");
    closeWithCtrlW();
    // The page's lock request reaches the server; the server logs it once it
    // has answered, which may be a moment after the shell has gone.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (s_server->count("POST /api/auth/lock") == locksBefore && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s_server->count("POST /api/auth/lock"), locksBefore + 1);
}

TEST_F(KeyboardJourney, CtrlPlusThreeTimesZoomsThePageAndTheLevelIsKeptAfterARestart)
{
    launch(s_home->path());
    waitForPage(*s_shell, lockedShown);
    EXPECT_DOUBLE_EQ(s_shell->zoomLevel(), 1.0);
    // A page that takes every key it is given cannot keep these from the shell.
    s_shell->evaluate("window.__keys = []; addEventListener('keydown', (e) => { __keys.push(e.key); e.preventDefault(); },"
                      " true); return null;");
    for (int i = 0; i < 3; ++i)
        pressKey(*s_display, "ctrl+plus");
    waitForZoom(1.5);
    EXPECT_EQ(s_shell->evaluate("return __keys.filter((key) => key !== 'Control' && key !== 'Shift');"), "[]");
    // The page lays itself out in fewer CSS pixels.
    EXPECT_EQ(s_shell->evaluate("return innerWidth;"), "853");
    closeWithCtrlW();

    launch(s_home->path());
    waitForPage(*s_shell, lockedShown);
    EXPECT_NEAR(s_shell->zoomLevel(), 1.5, 1e-3);
}

TEST_F(KeyboardJourney, TheDashboardAt200PercentNeedsNoSidewaysScrolling)
{
    pressKey(*s_display, "ctrl+equal");
    pressKey(*s_display, "ctrl+KP_Add");
    waitForZoom(2.0);
    tabTo("el.matches('.privacy-unlock')");
    pressKey(*s_display, "Return");
    answerPinDialog("Use a passkey", false);
    waitForPage(*s_shell, dashboardShown);
    EXPECT_EQ(s_shell->evaluate("return innerWidth;"), "640");
    EXPECT_EQ(s_shell->evaluate("return document.documentElement.scrollWidth <= innerWidth;"), "true")
        << "scrollWidth " << s_shell->evaluate("return document.documentElement.scrollWidth;");
    screenshot(*s_display, *s_shell, "keyboard-04-dashboard-200-percent");

    // Back down and to the start again.
    pressKey(*s_display, "ctrl+minus");
    waitForZoom(1.75);
    pressKey(*s_display, "ctrl+0");
    waitForZoom(1.0);
}

}
}
