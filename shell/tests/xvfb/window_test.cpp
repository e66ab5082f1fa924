// The real executable under Xvfb with openbox: window size and limits, the
// end of the process, start-up without a display, persistent local storage
// and one window per person.

#include <gtest/gtest.h>
#include <thread>

#include "harness.hpp"

namespace tavro::harness {
namespace {

// One virtual display serves every test in this suite, while each test launches its own shell
// processes on it. Whatever a test changes on the display itself, such as the keyboard layout,
// carries over to the tests that follow unless it is put back.
class ShellWindowTest : public ::testing::Test {
protected:
    // release() hands ownership to the raw static pointer, so TearDownTestSuite has to delete it.
    static void SetUpTestSuite() { s_display = VirtualDisplay::start().release(); }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }

    // Polls until the window's inner size equals the expected one or time runs out.
    static WindowGeometry settle(unsigned long window, int width, int height)
    {
        WindowGeometry geometry;
        // 100 rounds with 50 ms between them give the window manager about five seconds, since a
        // resize request takes effect asynchronously.
        for (int i = 0; i < 100; ++i) {
            geometry = s_display->innerGeometry(window);
            if (geometry.width == width && geometry.height == height)
                break;
            std::this_thread::sleep_for(50ms);
        }
        // On a timeout this is the last size read, not an error, so the caller's own expectations
        // decide and show the actual numbers.
        return geometry;
    }

    static VirtualDisplay* s_display;
};

VirtualDisplay* ShellWindowTest::s_display = nullptr;

TEST_F(ShellWindowTest, OpensAtItsInnerSizeAndKeepsItsSmallestSize)
{
    auto shell = ShellProcess::launch(s_display, {});
    auto window = shell->waitForWindow();
    shell->waitForPage();

    auto initial = settle(window, 1280, 900);
    EXPECT_EQ(initial.width, 1280);
    EXPECT_EQ(initial.height, 900);

    auto hints = s_display->sizeHints(window);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(hints.minSize.has_value());
    EXPECT_EQ(*hints.minSize, std::make_pair(420, 640));
    EXPECT_FALSE(hints.maxSize.has_value()) << "no largest size";
    // The shell leaves placement to the window manager.
    EXPECT_FALSE(hints.programPosition);
    EXPECT_FALSE(hints.userPosition);

    // The window icon is the app icon; X11 takes it up to 256 pixels wide.
    auto icon = s_display->windowIcon(window);
    EXPECT_EQ(icon.sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
    ASSERT_EQ(icon.width, 256);
    // Guards the indexing below: the highest index used is 128 * 256 + 128 = 32896, within the
    // 65536 pixels.
    ASSERT_EQ(icon.argb.size(), 256u * 256u);
    // Pixels are stored row by row, so an index is y * 256 + x: 128 * 256 + 75 is column 75 of row
    // 128. The leading FF byte is full opacity.
    EXPECT_EQ(icon.argb[0], 0xFF111318u) << "dark canvas";
    EXPECT_EQ(icon.argb[128 * 256 + 75], 0xFFF4F6FAu) << "light square";
    EXPECT_EQ(icon.argb[128 * 256 + 128], 0xFF111318u) << "dark bar";

    // Both sides are below the minimum, so the window should stop at 420 by 640 instead of
    // following the request.
    s_display->requestResize(window, 200, 300);
    auto shrunk = settle(window, 420, 640);
    EXPECT_EQ(shrunk.width, 420);
    EXPECT_EQ(shrunk.height, 640);

    s_display->requestResize(window, 1500, 1100);
    auto grown = settle(window, 1500, 1100);
    EXPECT_EQ(grown.width, 1500);
    EXPECT_EQ(grown.height, 1100);

    // Back to the starting size first, so that the width passing 1500 can only come from
    // maximising. The result is dropped because this call just waits.
    s_display->requestResize(window, 1280, 900);
    settle(window, 1280, 900);
    s_display->requestMaximise(window);
    WindowGeometry maximised;
    // The maximised size depends on the screen and the window manager, so the loop waits for a
    // width beyond the largest one requested so far, not for an exact value.
    for (int i = 0; i < 100 && maximised.width <= 1500; ++i) {
        std::this_thread::sleep_for(50ms);
        maximised = s_display->innerGeometry(window);
    }
    EXPECT_GT(maximised.width, 1500) << "the window can be maximised";
    EXPECT_GT(maximised.height, 1000);

    shell->closeWindow();
    EXPECT_EQ(shell->waitForExit(), 0);
}

TEST_F(ShellWindowTest, ClosingTheWindowEndsTheProcessWithStatusZeroAndPrintsNothing)
{
    auto shell = ShellProcess::launch(s_display, {});
    shell->waitForWindow();
    shell->waitForPage();
    // The client has mounted and drawn its first screen.
    shell->waitUntil("document.getElementById('root') && document.getElementById('root').childElementCount > 0");
    // Leaves time for drawing to finish before the screenshot, and for late output that the empty
    // stdout and stderr checks below would catch. The picture is only saved, not compared.
    std::this_thread::sleep_for(1s);
    s_display->screenshot(testing::TempDir() + "tavro-shell-window.png");

    shell->closeWindow();
    auto status = shell->waitForExit();
    ASSERT_TRUE(status.has_value()) << "the process did not end after its window closed";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(shell->stdoutText(), "");
    EXPECT_EQ(shell->stderrText(), "");
}

// With a Russian layout active and US second, Ctrl on the keys marked W and
// Q (Cyrillic tse and short i) closes the window as Ctrl+W and Ctrl+Q do.
TEST_F(ShellWindowTest, CtrlWAndCtrlQCloseTheWindowOnANonLatinLayout)
{
    TempDir logs("tavro-layout-test");
    // ASSERT_EQ returns from this lambda only: a failed command marks the test as failed, but the
    // test body carries on.
    auto run = [&](std::vector<std::string> argv) {
        ChildProcess child(argv, environmentWith({{"DISPLAY", s_display->name()}}), logs.path() / "out",
                           logs.path() / "err");
        ASSERT_EQ(child.waitForExit(10s), 0) << argv.front() << ": " << readFile(logs.path() / "err");
    };
    // Restores the layout in its destructor, so the shared display gets it back even when an
    // ASSERT leaves the test early. It is declared after logs and therefore destroyed before it,
    // while the directory its output goes to still exists.
    struct LayoutBack {
        const VirtualDisplay& display;
        const TempDir& logs;
        ~LayoutBack()
        {
            ChildProcess child({"setxkbmap", "-layout", "us"}, environmentWith({{"DISPLAY", display.name()}}),
                               logs.path() / "out", logs.path() / "err");
            child.waitForExit(10s);
        }
    } layoutBack{*s_display, logs};
    run({"setxkbmap", "-layout", "ru,us"});
    // Each shortcut ends the process, so each key needs a fresh launch.
    for (const char* key : {"ctrl+Cyrillic_tse", "ctrl+Cyrillic_shorti"}) {
        SCOPED_TRACE(key);
        auto shell = ShellProcess::launch(s_display, {});
        auto window = shell->waitForWindow();
        shell->waitForPage();
        // xdotool key without a window argument types into whatever has the focus, so the shell's
        // window must be active first; --sync waits until it is.
        run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
        run({"xdotool", "key", key});
        auto status = shell->waitForExit(10s);
        ASSERT_TRUE(status.has_value()) << "the window stayed open";
        EXPECT_EQ(*status, 0);
    }
}

TEST_F(ShellWindowTest, WithoutADisplayItReportsTheGtkFailureAndExits101)
{
    // No page or window is awaited here, as the process is expected to end during start-up.
    auto shell = ShellProcess::launch(nullptr, ShellOptions{.withDisplay = false});
    auto status = shell->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 101);
    EXPECT_EQ(shell->stderrText(), "Failed to initialize gtk backend!: Failed to initialize GTK\n");
    EXPECT_EQ(shell->stdoutText(), "");
}

TEST_F(ShellWindowTest, LocalStorageSurvivesARestart)
{
    TempDir home("tavro-persist");
    // The process id makes the value differ between runs, so the second launch cannot pass on a
    // fixed string.
    const std::string value = "device " + std::to_string(::getpid());
    {
        auto shell = ShellProcess::launch(s_display, ShellOptions{.home = home.path()});
        shell->waitForWindow();
        shell->waitForPage();
        // Reads the value back in the same script, which separates a failed write from a value
        // lost in the restart. evaluate returns JSON, hence the quoted expectation.
        EXPECT_EQ(shell->evaluate("localStorage.setItem('tavro-finance-device-name', " + jsonQuote(value) +
                                  "); return localStorage.getItem('tavro-finance-device-name');"),
                  jsonQuote(value));
        shell->closeWindow();
        // The second launch proves persistence only once the first process has ended, so a failure
        // here stops the test.
        ASSERT_EQ(shell->waitForExit(), 0);
    }
    {
        auto shell = ShellProcess::launch(s_display, ShellOptions{.home = home.path()});
        shell->waitForWindow();
        shell->waitForPage();
        EXPECT_EQ(shell->evaluate("return localStorage.getItem('tavro-finance-device-name');"), jsonQuote(value));
        shell->closeWindow();
        EXPECT_EQ(shell->waitForExit(), 0);
    }
}

// One window per person: a second start on the same data shows the window
// that is open (raised, with the focus) and ends with 0, through the
// session bus; where there is none, the data lock tells it, and it says so.
TEST_F(ShellWindowTest, ASecondStartShowsTheOpenWindowAndEnds)
{
    struct Row {
        const char* name;
        bool sessionBus;
        std::string said; // the second start's standard error
    };
    const Row rows[] = {
        {"session bus", true, ""},
        {"no session bus", false, "tavro-finance: Tavro Finance is already running with this data; use its open window.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home("tavro-shared");
        auto first = ShellProcess::launch(s_display, ShellOptions{.home = home.path(), .sessionBus = row.sessionBus});
        auto window = first->waitForWindow();
        first->waitForPage();
        // Out of the way, as a person leaves it before pressing the dock icon again.
        s_display->requestIconify(window);
        for (int i = 0; i < 100 && s_display->activeWindow() == window; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(s_display->activeWindow(), window);

        auto started = std::chrono::steady_clock::now();
        auto second = ShellProcess::launch(s_display, ShellOptions{.home = home.path(), .sessionBus = row.sessionBus});
        EXPECT_EQ(second->waitForExit(20s), 0);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("second start (%s) ended after %lld ms\n", row.name, static_cast<long long>(took.count()));
        EXPECT_EQ(second->stderrText(), row.said);
        EXPECT_TRUE(s_display->clientWindowsOf(second->pid()).empty()) << "no second window";

        if (row.sessionBus) {
            // Raised and focused: the page has the focus again.
            for (int i = 0; i < 100 && s_display->activeWindow() != window; ++i)
                std::this_thread::sleep_for(50ms);
            EXPECT_EQ(s_display->activeWindow(), window);
            first->waitUntil("document.hasFocus()", 10s);
        }
        EXPECT_EQ(first->evaluate("return location.origin;"), "\"app://localhost\"");
        first->closeWindow();
        EXPECT_EQ(first->waitForExit(), 0);
    }
}

TEST_F(ShellWindowTest, ClientsOnDataOfTheirOwnWithoutABusRunSideBySide)
{
    auto first = ShellProcess::launch(s_display, ShellOptions{.sessionBus = false});
    auto second = ShellProcess::launch(s_display, ShellOptions{.sessionBus = false});
    auto firstWindow = first->waitForWindow();
    auto secondWindow = second->waitForWindow();
    EXPECT_NE(firstWindow, secondWindow);
    first->waitForPage();
    second->waitForPage();
    first->closeWindow();
    EXPECT_EQ(first->waitForExit(), 0);
    EXPECT_EQ(second->evaluate("return location.origin;"), "\"app://localhost\"");
    second->closeWindow();
    EXPECT_EQ(second->waitForExit(), 0);
}

} // namespace
} // namespace tavro::harness
