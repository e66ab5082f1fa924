// The mouse's back and forward buttons in the real shell, pressed through
// the X server as a user would.

#include <gtest/gtest.h>
#include <thread>

#include "harness.hpp"
#include "shell_helpers.hpp"

namespace tavro::harness::bridge {
namespace {

using namespace std::chrono_literals;

// Clicks the back and forward buttons through X and checks both where the page ends up and which
// mouse events it saw. Each test has its own site, display and shell, and loads history.html under
// different queries to tell the entries apart. Events are read from sessionStorage, which outlives
// a navigation within one origin, so those of a page already left can still be read.
class HistoryButtonsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_site = std::make_unique<LocalSite>(TAVRO_BRIDGE_PAGES);
        m_display = VirtualDisplay::start();
        m_shell = ShellProcess::launch(m_display.get(), {});
        m_window = m_shell->waitForWindow();
        m_shell->waitForPage();
    }

    void TearDown() override
    {
        m_shell->closeWindow();
        EXPECT_EQ(m_shell->waitForExit(), 0);
    }

    std::string page(const std::string& query) { return m_site->origin() + "/history.html" + query; }

    // Presses and releases a mouse button at (x, y) of the page.
    void press(int button, int x, int y)
    {
        // Page coordinates are shifted by the inner window's origin: if that is (10, 40), then
        // (300, 200) is clicked at (310, 240).
        auto inner = m_display->innerGeometry(m_window);
        xdotool(*m_display,
                "mousemove --sync " + std::to_string(inner.x + x) + " " + std::to_string(inner.y + y) + " click " +
                    std::to_string(button));
    }

    std::string waitForSearch(const std::string& search)
    {
        return evaluateUntil(*m_shell, "return document.readyState === 'complete' && location.search;",
                             [&](const std::string& json) { return json == jsonQuote(search); });
    }

    std::string takeEvents()
    {
        // Reading also clears the log, so the next call returns only newer events. The log is JSON
        // text held in a string, hence jsonQuote around the expected arrays.
        return m_shell->evaluate("const events = sessionStorage.getItem('events'); "
                                 "sessionStorage.removeItem('events'); return events;");
    }

    std::unique_ptr<LocalSite> m_site;
    std::unique_ptr<VirtualDisplay> m_display;
    std::unique_ptr<ShellProcess> m_shell;
    unsigned long m_window = 0;
};

TEST_F(HistoryButtonsTest, BackAndForwardReachThePageThenMoveThroughHistory)
{
    navigate(*m_shell, page("?page=one"));
    navigate(*m_shell, page("?page=two"));
    takeEvents();

    // X button 8 is the DOM's button 3, whose bit in buttons is 8; X button 9 is button 4 with bit
    // 16. The release clears the bit, hence 0.
    press(8, 300, 200);
    EXPECT_EQ(waitForSearch("?page=one"), "\"?page=one\"");
    EXPECT_EQ(takeEvents(),
              jsonQuote(R"([{"page":"?page=two","type":"mousedown","button":3,"buttons":8,"x":300,"y":200},)"
                        R"({"page":"?page=two","type":"mouseup","button":3,"buttons":0,"x":300,"y":200}])"));

    press(9, 120, 340);
    EXPECT_EQ(waitForSearch("?page=two"), "\"?page=two\"");
    EXPECT_EQ(takeEvents(),
              jsonQuote(R"([{"page":"?page=one","type":"mousedown","button":4,"buttons":16,"x":120,"y":340},)"
                        R"({"page":"?page=one","type":"mouseup","button":4,"buttons":0,"x":120,"y":340}])"));
}

TEST_F(HistoryButtonsTest, APageThatCancelsTheReleaseStaysWhereItIs)
{
    navigate(*m_shell, page("?page=one"));
    navigate(*m_shell, page("?page=two&cancel"));
    navigate(*m_shell, page("?page=three"));
    // Going back from the third page leaves an entry on either side, so both buttons would have
    // somewhere to go without the cancel.
    m_shell->evaluate("history.back(); return null;");
    waitForSearch("?page=two&cancel");
    takeEvents();

    press(8, 200, 150);
    press(9, 200, 150);
    // Staying put gives no signal to wait for, so a wrongly started navigation gets time to show.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(m_shell->evaluate("return location.search;"), "\"?page=two&cancel\"");
    EXPECT_EQ(takeEvents(),
              jsonQuote(R"([{"page":"?page=two&cancel","type":"mousedown","button":3,"buttons":8,"x":200,"y":150},)"
                        R"({"page":"?page=two&cancel","type":"mouseup","button":3,"buttons":0,"x":200,"y":150},)"
                        R"({"page":"?page=two&cancel","type":"mousedown","button":4,"buttons":16,"x":200,"y":150},)"
                        R"({"page":"?page=two&cancel","type":"mouseup","button":4,"buttons":0,"x":200,"y":150}])"));
}

} // namespace
} // namespace tavro::harness::bridge
