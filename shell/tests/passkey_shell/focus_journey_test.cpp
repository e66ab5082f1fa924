// Where the keyboard focus goes in the real shell, keys only (xdotool, no
// pointer, nothing focused by the test's own scripts): the lock screen takes
// Enter at once, and after the PIN dialog closes without success (Escape, a
// wrong PIN) Tab and Enter still work; after a transaction is classified the
// focus goes on into the next card; Tab goes round the page without leaving
// it; at no zoom step can the setup screen, the lock screen or a view be
// scrolled sideways. The tests build on each other and run in
// this order.

#include "shell_support.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-550913";
constexpr const char* pin = "864213";
constexpr const char* unlockFocused = "document.activeElement?.matches('.privacy-unlock')";

// Nothing on the page can be scrolled sideways, not by a pixel: the
// document and the body are no wider than the window (innerWidth, rounded
// down), and asking the page to scroll right leaves it where it was. The
// elements that reach past the right edge are listed to show the culprit; the
// tab row scrolls within itself on a narrow page by design.
constexpr const char* sidewaysScroll = R"JS(
const page = document.scrollingElement;
window.scrollBy(50, 0);
page.scrollLeft = 10000;
const moved = Math.max(scrollX, page.scrollLeft);
window.scrollTo(0, scrollY);
const width = document.documentElement.getBoundingClientRect().width;
const wide = [...document.querySelectorAll('body *')]
  .filter((el) => el.getBoundingClientRect().right > width + 0.5 && !el.parentElement?.closest('.nav'))
  .slice(0, 6)
  .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${Math.round(el.getBoundingClientRect().right)}/${width}`);
const html = document.documentElement.scrollWidth;
const body = document.body.scrollWidth;
return html <= innerWidth && body <= innerWidth && moved === 0 && wide.length === 0
  ? [] : [`innerWidth ${innerWidth}`, `html ${html}`, `body ${body}`, `moved ${moved}`, ...wide];
)JS";

// Steps through every zoom level the keys offer, from the smallest up one
// Ctrl+plus at a time, calling `check` at each; back to 100 % at the end.
void atEveryZoomStep(const harness::VirtualDisplay& display, harness::ShellProcess& shell, const std::function<void(double)>& check)
{
    for (int i = 0; i < 6; ++i)
        pressKey(display, "ctrl+minus");
    const double steps[] = { 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0 };
    for (double step : steps) {
        if (step != steps[0])
            pressKey(display, "ctrl+plus");
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::abs(shell.zoomLevel() - step) > 1e-3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        ASSERT_NEAR(shell.zoomLevel(), step, 1e-3);
        std::this_thread::sleep_for(200ms);
        check(step);
    }
    pressKey(display, "ctrl+0");
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::abs(shell.zoomLevel() - 1.0) > 1e-3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
}

class FocusJourney : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new harness::TempDir("tavro-focus-home");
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

    static void launch()
    {
        harness::ShellOptions options;
        options.home = s_home->path();
        s_shell = harness::ShellProcess::launch(s_display, options).release();
        auto window = s_shell->waitForWindow();
        s_shell->waitForPage();
        xdotool(*s_display, { "windowactivate", "--sync", std::to_string(window) });
    }

    static void restart()
    {
        pressKey(*s_display, "ctrl+w");
        EXPECT_EQ(s_shell->waitForExit(), 0);
        delete s_shell;
        s_shell = nullptr;
        launch();
    }

    // The PIN dialog opens on the key just pressed, then goes with `answer`.
    static void dialogOpensThenGoes(std::string_view key, const std::function<void()>& answer)
    {
        pressKey(*s_display, key);
        waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
        answer();
        waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey");
    }

    // A gate screen (setup or lock) at every zoom step.
    static void gateFitsAtEveryZoomStep(const char* screen)
    {
        atEveryZoomStep(*s_display, *s_shell, [screen](double step) {
            EXPECT_EQ(s_shell->evaluate(sidewaysScroll), "[]") << screen << " at " << step;
        });
    }

    static std::string focusedHtml() { return evaluateText(*s_shell, "document.activeElement?.outerHTML.slice(0, 120)"); }

    static inline harness::TempDir* s_home = nullptr;
    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
};

TEST_F(FocusJourney, TheSetupScreenTakesTypingAtOnceAndTheLockScreenTakesTheFirstEnter)
{
    launch();
    // The first field has the focus without a Tab.
    waitForPage(*s_shell, "document.activeElement?.matches('.gate-card input:not([type=password])')", 10s);
    gateFitsAtEveryZoomStep("setup");
    typeText(*s_display, "Focus desk");
    pressKey(*s_display, "Tab");
    typeText(*s_display, pairingCode);
    waitForPage(*s_shell, "document.activeElement.value === " + jsonQuote(pairingCode), 10s);
    pressKey(*s_display, "Return");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    chooseNewPin(*s_display, pin);
    waitForPage(*s_shell, dashboardShown);

    restart();
    waitForPage(*s_shell, lockedShown);
    waitForPage(*s_shell, unlockFocused, 10s);
    gateFitsAtEveryZoomStep("lock screen");
    screenshot(*s_display, *s_shell, "focus-01-lock-screen");
    dialogOpensThenGoes("Return", [] { pressKey(*s_display, "Escape"); });
    waitForPage(*s_shell, "document.querySelector('.lock-message')?.textContent.includes('cancelled')");
}

TEST_F(FocusJourney, AfterEscapeInThePinDialogTabAndEnterOpenItAgain)
{
    // The focus is back on the unlock button: Enter opens the dialog again.
    waitForPage(*s_shell, unlockFocused, 10s);
    dialogOpensThenGoes("Return", [] { pressKey(*s_display, "Escape"); });
    // Tab moves the focus and comes round to the one control of the screen.
    pressKey(*s_display, "Tab");
    std::this_thread::sleep_for(300ms);
    tabTo(*s_display, *s_shell, "el.matches('.privacy-unlock')", 3);
    screenshot(*s_display, *s_shell, "focus-02-after-escape");
    dialogOpensThenGoes("Return", [] { pressKey(*s_display, "Escape"); });
    EXPECT_EQ(s_server->count("POST /api/auth/authenticate/verify"), 0);
}

TEST_F(FocusJourney, AfterAWrongPinTabAndEnterOpenItAgainAndTheRightPinOpens)
{
    waitForPage(*s_shell, lockedShown);
    tabTo(*s_display, *s_shell, "el.matches('.privacy-unlock')", 3);
    dialogOpensThenGoes("Return", [] {
        typeText(*s_display, "000000");
        pressKey(*s_display, "Return");
    });
    waitForPage(*s_shell, lockedShown);
    waitForPage(*s_shell, unlockFocused, 10s);
    pressKey(*s_display, "Tab");
    std::this_thread::sleep_for(300ms);
    tabTo(*s_display, *s_shell, "el.matches('.privacy-unlock')", 3);
    screenshot(*s_display, *s_shell, "focus-03-after-wrong-pin");
    dialogOpensThenGoes("Return", [] {
        typeText(*s_display, pin);
        pressKey(*s_display, "Return");
    });
    waitForPage(*s_shell, dashboardShown);
}

TEST_F(FocusJourney, AfterClassifyingWithTheKeyboardTheNextTabLandsInTheNextCard)
{
    tabTo(*s_display, *s_shell, "el.closest('.nav') && el.textContent.startsWith('Review')");
    pressKey(*s_display, "Return");
    waitForPage(*s_shell, "document.querySelectorAll('article.transaction').length >= 2");
    std::string second = evaluateText(*s_shell, "document.querySelectorAll('article.transaction')[1].querySelector('strong').textContent");
    int cards = std::stoi(s_shell->evaluate("return document.querySelectorAll('article.transaction').length;"));
    tabTo(*s_display, *s_shell, "el.matches('article.transaction:first-child .category-button')");
    pressKey(*s_display, "Return");
    waitForPage(*s_shell, "String(document.querySelectorAll('article.transaction').length) === " + jsonQuote(std::to_string(cards - 1)));
    pressKey(*s_display, "Tab");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(evaluateText(*s_shell, "document.activeElement?.closest('article.transaction')?.querySelector('strong').textContent"), second)
        << focusedHtml();
    screenshot(*s_display, *s_shell, "focus-04-next-card");
}

TEST_F(FocusJourney, TabPastTheLastControlGoesRoundToTheFirstAndTheClientStaysOpen)
{
    int stops = std::stoi(s_shell->evaluate("return [...document.querySelectorAll('button:enabled, input:enabled, summary')]"
                                            ".filter((el) => el.checkVisibility() && el.tabIndex >= 0).length;"));
    int locks = s_server->count("POST /api/auth/lock");
    tabTo(*s_display, *s_shell, "el.closest('.nav') && el.textContent.startsWith('Dashboard')", stops + 1);
    // Once round the page from its first control, and two stops more.
    for (int i = 0; i < stops + 2; ++i) {
        pressKey(*s_display, "Tab");
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s_shell->evaluate("return document.hasFocus() && Boolean(document.querySelector('main.shell'));"), "true") << focusedHtml();
    EXPECT_EQ(evaluateText(*s_shell, "document.activeElement?.textContent.slice(0, 20)"),
        evaluateText(*s_shell, "[...document.querySelectorAll('button:enabled, input:enabled, summary')]"
                               ".filter((el) => el.checkVisibility() && el.tabIndex >= 0)[2].textContent.slice(0, 20)"));
    EXPECT_EQ(s_server->count("POST /api/auth/lock"), locks);
}

TEST_F(FocusJourney, EveryZoomStepShowsEachViewWithoutSidewaysScrolling)
{
    atEveryZoomStep(*s_display, *s_shell, [](double step) {
        for (const char* tab : { "Dashboard", "Review", "Reports", "Device" }) {
            // The tab is pressed from the page, not focused: the keyboard keeps its place.
            s_shell->evaluate(std::string("[...document.querySelectorAll('.nav button')].find((b) => b.textContent.startsWith('") + tab
                + "')).click(); return null;");
            waitForPage(*s_shell, std::string("document.querySelector('.nav button.active')?.textContent.startsWith('") + tab + "')");
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(s_shell->evaluate(sidewaysScroll), "[]") << tab << " at " << step;
            if (step == 1.5 && tab == std::string_view("Dashboard"))
                screenshot(*s_display, *s_shell, "focus-05-dashboard-150-percent");
        }
    });
}

}
}
