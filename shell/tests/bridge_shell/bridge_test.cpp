// The page bridge in the real shell under Xvfb: the marker, the call
// channel and what the shell decides about new windows.

#include <algorithm>
#include <functional>
#include <iostream>
#include <gtest/gtest.h>
#include <thread>

#include "harness.hpp"
#include "shell_helpers.hpp"

namespace tavro::harness::bridge {
namespace {

using namespace std::chrono_literals;

// The site and the virtual display are shared by the whole suite, while each test gets a fresh
// shell process. Window state and navigation therefore start anew for each test, but the site's
// list of requested paths can hold entries of earlier tests, which is why tests that search it use
// query strings of their own.
class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_site = new LocalSite(TAVRO_BRIDGE_PAGES);
        // `release` hands ownership to the raw static pointer; `TearDownTestSuite` deletes it
        // after the last test has closed its shell.
        s_display = VirtualDisplay::start().release();
    }
    static void TearDownTestSuite()
    {
        delete s_display;
        delete s_site;
    }

    void SetUp() override
    {
        // The order matters: a window has to exist and the page has to be ready before a test
        // evaluates scripts in it.
        m_shell = ShellProcess::launch(s_display, {});
        m_shell->waitForWindow();
        m_shell->waitForPage();
    }

    void TearDown() override
    {
        // GoogleTest runs `TearDown` even when `SetUp` failed, and then there may be no shell to
        // close.
        if (!m_shell)
            return;
        // Checked before closing, so every test also fails if it leaves an additional window
        // behind or has lost the one it had.
        EXPECT_EQ(s_display->clientWindowsOf(m_shell->pid()).size(), 1u) << "the shell must still have one window";
        m_shell->closeWindow();
        // Closing the window must end the process with exit code 0, which makes an orderly exit
        // part of every test.
        EXPECT_EQ(m_shell->waitForExit(), 0);
    }

    // Calls a native operation from the current page: the JSON of its value
    // as the page received it, or of "refused: <message>".
    std::string call(const std::string& command, const std::string& args = "undefined")
    {
        // `args` is pasted in as script source, not JSON, so `{ label: 'main' }` works and the
        // default passes no arguments. The script returns JSON text and `evaluate` encodes that
        // string once more, so `unquote` removes just the outer layer: the version arrives as
        // "0.1.0" with its quotes, and a refusal is a quoted string too.
        return unquote(m_shell->evaluate("try { return JSON.stringify(await window.__NATIVE_SHELL__.invoke(" +
                                         jsonQuote(command) + ", " + args +
                                         ")); } catch (e) { return JSON.stringify('refused: ' + e.message); }"));
    }

    static LocalSite* s_site;
    static VirtualDisplay* s_display;
    std::unique_ptr<ShellProcess> m_shell;
};

LocalSite* BridgeTest::s_site = nullptr;
VirtualDisplay* BridgeTest::s_display = nullptr;

TEST_F(BridgeTest, TheAppPageHasAMarkerThatCannotBeReplaced)
{
    // The attempts rely on the difference between script modes. In sloppy mode a write to a
    // read-only property is ignored and `delete` returns false, whereas the inner strict function
    // gets a TypeError. `unchanged` is computed after all the attempts, so it covers each of them.
    auto answer = m_shell->evaluate(R"js(
        const descriptor = Object.getOwnPropertyDescriptor(window, '__NATIVE_SHELL__');
        const marker = window.__NATIVE_SHELL__;
        window.__NATIVE_SHELL__ = 'replaced';
        let strictAssignment = 'allowed';
        try { (function () { 'use strict'; window.__NATIVE_SHELL__ = 'replaced'; })(); }
        catch (e) { strictAssignment = e.constructor.name; }
        const deleted = delete window.__NATIVE_SHELL__;
        let redefined = 'allowed';
        try { Object.defineProperty(window, '__NATIVE_SHELL__', { value: 1 }); }
        catch (e) { redefined = e.constructor.name; }
        return JSON.stringify({
            writable: descriptor.writable,
            enumerable: descriptor.enumerable,
            configurable: descriptor.configurable,
            unchanged: window.__NATIVE_SHELL__ === marker,
            strictAssignment, deleted, redefined,
            listed: Object.keys(window).includes('__NATIVE_SHELL__'),
            window: marker.metadata.currentWindow.label,
            webview: marker.metadata.currentWebview.label,
        });
    )js");
    // Compared as text, so the members must stay in the order in which the script lists them.
    EXPECT_EQ(answer,
              jsonQuote(R"({"writable":false,"enumerable":false,"configurable":false,"unchanged":true,)"
                        R"("strictAssignment":"TypeError","deleted":false,"redefined":"TypeError",)"
                        R"("listed":false,"window":"main","webview":"main"})"));
}

TEST_F(BridgeTest, TheAppPageCallsListedOperations)
{
    EXPECT_EQ(call("app|version"), "\"0.1.0\"");
    EXPECT_EQ(call("app|name"), "\"Tavro Finance\"");
    EXPECT_EQ(call("window|title"), "\"Tavro Finance\"");
    EXPECT_EQ(call("window|get_all_windows"), "[\"main\"]");
    EXPECT_EQ(call("window|inner_size"), R"({"height":900,"width":1280})");
    EXPECT_EQ(call("window|is_visible", "{ label: 'main' }"), "true");
    EXPECT_EQ(call("webview|webview_size"), "{\"height\":900,\"width\":1280}");
    // A listed operation without support reaches the page as a rejected promise, whose message
    // `call` returns after "refused: ".
    EXPECT_EQ(call("tray|new"), "\"refused: \\\"tray|new\\\" is not available in this shell\"");
}

TEST_F(BridgeTest, TheMaximiseToggleWorksBothWays)
{
    EXPECT_EQ(call("window|is_maximized"), "false");
    // The answer is null and says nothing about the new state, so the state is polled afterwards.
    EXPECT_EQ(call("window|toggle_maximize"), "null");
    EXPECT_EQ(evaluateUntil(*m_shell, "return await window.__NATIVE_SHELL__.invoke('window|is_maximized');",
                            [](const std::string& json) { return json == "true"; }),
              "true");
    // Sent only once the window has been seen maximised; otherwise the "false" awaited next could
    // be the state from before the first toggle.
    EXPECT_EQ(call("window|internal_toggle_maximize"), "null");
    EXPECT_EQ(evaluateUntil(*m_shell, "return await window.__NATIVE_SHELL__.invoke('window|is_maximized');",
                            [](const std::string& json) { return json == "false"; }),
              "false");
}

TEST_F(BridgeTest, UnlistedOperationsAreRefusedAndChangeNothing)
{
    for (const char* command : {"window|close", "window|set_title", "window|set_size", "app|exit", "shell|open"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command),
                  "\"refused: call refused: \\\"" + std::string(command) + "\\\" is not an allowed operation\"");
    }
    // The title stands in for the effects: had `set_title` run, it could differ here.
    EXPECT_EQ(call("window|title"), "\"Tavro Finance\"");
    // A listed operation is still refused when it gets an argument it does not know, with a
    // message of its own.
    EXPECT_EQ(call("app|version", "{ unexpected: true }"), "\"refused: unknown argument \\\"unexpected\\\"\"");
}

TEST_F(BridgeTest, AFrameInsideTheAppPageHasNoMarkerAndIsRefused)
{
    // The frame's address is relative, so it belongs to the app's origin and the outer script can
    // reach into its document. The listener is added before the call is dispatched so that the
    // reply cannot be missed. If none comes within three seconds, the promise resolves to 'no
    // answer', and the test fails on the comparison instead of hanging.
    auto answer = m_shell->evaluate(R"js(
        const frame = document.createElement('iframe');
        frame.src = '/inner-frame';
        await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
        const inner = frame.contentWindow;
        const sawMarker = Object.prototype.hasOwnProperty.call(inner, '__NATIVE_SHELL__');
        // Try the channel from inside the frame, as its own scripts could.
        const reply = await new Promise((resolve) => {
            inner.document.addEventListener('tavro-shell:reply', (event) => resolve(JSON.parse(event.detail)));
            inner.document.dispatchEvent(new inner.CustomEvent('tavro-shell:call', {
                detail: JSON.stringify({ id: 3, call: JSON.stringify({ cmd: 'app|version' }) }),
            }));
            setTimeout(() => resolve('no answer'), 3000);
        });
        frame.remove();
        return JSON.stringify({ sawMarker, reply });
    )js");
    // The reply repeats the id 3 of the call, which shows that it answers this call and not
    // another one.
    EXPECT_EQ(answer,
              jsonQuote(R"({"sawMarker":false,"reply":{"error":"call refused: frames inside the page )"
                        R"(may not call native operations","ok":false,"id":3}})"));
}

TEST_F(BridgeTest, APageOfAnotherOriginHasTheMarkerFirstButIsRefused)
{
    navigate(*m_shell, s_site->origin() + "/first.html");
    // The marker is present on a page of another origin too, so it grants nothing by itself; the
    // calls below are refused by the shell.
    EXPECT_EQ(m_shell->evaluate("return JSON.stringify(window.firstScript);"),
              jsonQuote(R"({"sawMarker":true,"label":"main"})"));
    EXPECT_EQ(m_shell->evaluate("return Object.getOwnPropertyDescriptor(window, '__NATIVE_SHELL__').writable;"),
              "false");
    const std::string refused = "\"refused: call refused: only pages of app://localhost may call native operations\"";
    EXPECT_EQ(call("app|version"), refused);
    // That this refused toggle had no effect is checked at the end, once the app page is back,
    // because this page may not ask for the window's state.
    EXPECT_EQ(call("window|toggle_maximize"), refused);

    // A frame of yet another origin inside it: no marker, and refused.
    auto answer = m_shell->evaluate("const url = " + jsonQuote(s_site->otherOrigin() + "/frame.html") + R"js(;
        const report = new Promise((resolve) => addEventListener('message', (event) => resolve(event.data)));
        const frame = document.createElement('iframe');
        frame.src = url;
        document.body.appendChild(frame);
        const data = await report;
        return JSON.stringify({ sawMarker: data.sawMarker, reply: data.reply && JSON.parse(data.reply) });
    )js");
    // The error names frames, not the origin, although both rules are broken: a caller in a frame
    // is told about the frame.
    EXPECT_EQ(answer,
              jsonQuote(R"({"sawMarker":false,"reply":{"error":"call refused: frames inside the page )"
                        R"(may not call native operations","ok":false,"id":7}})"));

    // The window did not move into another state behind the page's back.
    m_shell->evaluate("history.back(); return null;");
    // `history.back()` returns before the navigation is done, so the test waits for the app's
    // origin and then for a call to be answered.
    EXPECT_EQ(evaluateUntil(*m_shell, "return location.origin;",
                            [](const std::string& json) { return json == "\"app://localhost\""; }),
              "\"app://localhost\"");
    EXPECT_EQ(evaluateUntil(*m_shell, "return await window.__NATIVE_SHELL__.invoke('app|version');",
                            [](const std::string& json) { return json == "\"0.1.0\""; }),
              "\"0.1.0\"");
    EXPECT_EQ(call("window|is_maximized"), "false");
}

// Goes to `url` from the current page and waits until a new document has
// loaded there; returns the address that document shows.
std::string leaveFor(ShellProcess& shell, const std::string& url)
{
    // The flag marks the old window object, and a new document gets a window without it. Without
    // the flag, the old page, which is already complete, would be taken for the new one. An
    // address that differs from the current one only in its fragment loads no new document, so it
    // cannot be used here.
    try {
        shell.evaluate("window.leaving = true; location.href = " + jsonQuote(url) + "; return null;");
    } catch (const HarnessError&) {
        // The page may go away before it answers.
    }
    // Waits past null and past results that start with "error". An address arrives as JSON text
    // beginning with a quote, so it cannot be mistaken for either.
    return unquote(evaluateUntil(
        shell, "return document.readyState === 'complete' && !window.leaving ? location.href : null;",
        [](const std::string& json) { return json != "null" && json.rfind("error", 0) != 0; }));
}

TEST_F(BridgeTest, EveryAddressOfTheAppOriginMayCallAndNoOtherMay)
{
    struct Row {
        const char* address;
        bool admitted;
    };
    // Upper case and a user part do not change the origin, but another host or a port does, and
    // "localhostx" shows that a matching beginning is not enough. Each row leaves from the page of
    // the row before it, so the last one also shows that access returns after refused pages.
    const Row rows[] = {
        {"app://LOCALHOST/", true},
        {"app://user@localhost/", true},
        {"app://other/", false},
        {"app://localhost:8080/", false},
        {"app://localhostx/", false},
        {"app://localhost/reports", true},
    };
    const std::string refused = "\"refused: call refused: only pages of app://localhost may call native operations\"";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        std::string shown = leaveFor(*m_shell, row.address);
        // The address shown is printed for the log but not compared; the row is decided by the two
        // calls below.
        std::cout << row.address << " shows " << shown << "\n";
        EXPECT_EQ(call("app|version"), row.admitted ? "\"0.1.0\"" : refused);
        // A second operation, so that the verdict is seen to depend on the page and not on the
        // command.
        EXPECT_EQ(call("window|is_maximized"), row.admitted ? "false" : refused);
    }
}

TEST_F(BridgeTest, APageThatKeepsCallingWhileGoingBackToTheAppGetsNoAnswer)
{
    auto window = m_shell->waitForWindow();
    struct Row {
        const char* name;
        std::function<void()> goBack;
    };
    // Two ways back to the app. The lambdas capture by reference, which works because they are run
    // in the loop below while `window` and the shell still exist.
    const Row rows[] = {
        {"history.back()",
         [&] {
             try {
                 m_shell->evaluate("history.back(); return null;");
             } catch (const HarnessError&) {
                 // The page went away before it could answer.
             }
         }},
        // The web view's address changes at once when the shell goes back.
        {"the mouse's back button",
         [&] {
             // The pointer is moved 200 pixels into the page area first, so that the click lands
             // on the web view. Button 8 is the usual back button under X11.
             auto inner = s_display->innerGeometry(window);
             xdotool(*s_display, "mousemove --sync " + std::to_string(inner.x + 200) + " " +
                                     std::to_string(inner.y + 200) + " click 8");
         }},
    };
    // The index becomes the query, ?0 or ?1, so that the reports of the two rows can be told apart
    // in the site's list of requests.
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        const std::string query = "?" + std::to_string(index);
        navigate(*m_shell, s_site->origin() + "/spam.html" + query);
        // Starts the calls before going back, so that they are still being sent while the pages
        // change.
        m_shell->evaluate("spam(); return null;");
        row.goBack();
        ASSERT_EQ(evaluateUntil(*m_shell, "return document.readyState === 'complete' && location.origin;",
                                [](const std::string& json) { return json == "\"app://localhost\""; }),
                  "\"app://localhost\"");
        // The app page itself is answered.
        EXPECT_EQ(call("app|version"), "\"0.1.0\"");
        // Reports sent while the old page went away have arrived by now.
        std::this_thread::sleep_for(1500ms);
        int refusals = 0;
        for (const auto& path : s_site->requestedPaths()) {
            // Adds 1 for each report of a refusal from this row, for example /answer?0-refused.
            // The check below is wider: a path containing "-value:" from any row means a call was
            // answered.
            refusals += path == "/answer" + query + "-refused";
            EXPECT_EQ(path.find("-value:"), std::string::npos) << "a page of another origin got " << path;
        }
        // Without at least one refusal, the absence of answers would prove nothing, since the page
        // might not have called at all.
        EXPECT_GE(refusals, 1) << "the page never called";
    }
}

TEST_F(BridgeTest, APageOfAnotherOriginCannotFrameTheApp)
{
    navigate(*m_shell, s_site->origin() + "/first.html");
    // A frame whose address the engine refuses gets no window at all.
    auto framed = [&](const std::string& address) {
        // Looks at the frame right after it is inserted and removes it again, so the addresses do
        // not affect one another.
        return m_shell->evaluate("const address = " + jsonQuote(address) + R"js(;
            const frame = document.createElement('iframe');
            frame.src = address;
            document.body.appendChild(frame);
            const framed = frame.contentWindow !== null;
            frame.remove();
            return framed;
        )js");
    };
    // The same check finds a frame of another origin that allows framing.
    EXPECT_EQ(framed(s_site->otherOrigin() + "/first.html"), "true");
    // The refusal must cover the whole origin: its root, another spelling of the host with a path
    // and query, and a plain image.
    EXPECT_EQ(framed("app://localhost/"), "false");
    EXPECT_EQ(framed("app://LOCALHOST/reports?x=1"), "false");
    EXPECT_EQ(framed("app://localhost/icon-192.png"), "false");
}

TEST_F(BridgeTest, ReloadsKeepTheMarker)
{
    // The page may be gone before it can answer, so the error is expected and ignored.
    try {
        m_shell->evaluate("location.reload(); return null;");
    } catch (const HarnessError&) {
    }
    // The old document would satisfy the condition below as well, since it is complete and may
    // call. The pause gives the reload time to replace it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(evaluateUntil(*m_shell,
                            "return document.readyState === 'complete' && "
                            "await window.__NATIVE_SHELL__.invoke('app|version');",
                            [](const std::string& json) { return json == "\"0.1.0\""; }),
              "\"0.1.0\"");
}

TEST_F(BridgeTest, ScriptsGetNoNewWindowAndNothingLoads)
{
    // The query appears in no other address of these tests, so a request for it can only come from
    // this `window.open`.
    auto target = s_site->origin() + "/first.html?from=window-open";
    EXPECT_EQ(m_shell->evaluate("return window.open(" + jsonQuote(target) + ") === null;"), "true");
    // Something that must not happen can only be checked after giving it time; a window or a
    // request would have shown up by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s_display->clientWindowsOf(m_shell->pid()).size(), 1u);
    EXPECT_EQ(m_shell->evaluate("return location.origin;"), "\"app://localhost\"");
    auto requested = s_site->requestedPaths();
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/first.html?from=window-open"), 0);
}

TEST_F(BridgeTest, ALinkAimedAtANewWindowOpensNothing)
{
    // A page of another origin is used here, where the test before it opens its window from the
    // app page.
    navigate(*m_shell, s_site->origin() + "/links.html");
    auto window = m_shell->waitForWindow();
    // The click goes 100 pixels into the page area, so the link in links.html has to cover that
    // point.
    auto inner = s_display->innerGeometry(window);
    // A real click, so the page acts on a user gesture.
    xdotool(*s_display,
            "mousemove --sync " + std::to_string(inner.x + 100) + " " + std::to_string(inner.y + 100) + " click 1");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s_display->clientWindowsOf(m_shell->pid()).size(), 1u);
    // The click must not open the target in the current window either, so the page stays where it
    // was.
    EXPECT_EQ(m_shell->evaluate("return location.pathname;"), "\"/links.html\"");
    auto requested = s_site->requestedPaths();
    // The query has to match the link in links.html. If the two drift apart, the count is 0
    // whatever the shell does.
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/first.html?from=blank-link"), 0);
}

} // namespace
} // namespace tavro::harness::bridge
