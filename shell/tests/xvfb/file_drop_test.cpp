// Dragging onto the real shell: a drag that carries files is taken by the
// shell (the page sees nothing and the web view stays on its page), while
// other drags still reach the page.

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "harness.hpp"

namespace tavro::harness {
namespace {

// Each test gets a fresh display and shell, because the page's record of drags must start empty.
class FileDropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_display = VirtualDisplay::start();
        m_shell = ShellProcess::launch(m_display.get(), {});
        m_shellWindow = m_shell->waitForWindow();
        m_shell->waitForPage();
        // The listeners go in after the page has loaded, since a load would discard them. A
        // dragover repeats as long as the pointer stays, so it is recorded once for each list of
        // types. The dropped address is read inside the handler because drag data is readable only
        // during the drop event. Preventing the default also keeps a dropped link from being
        // opened.
        m_shell->evaluate(R"js(
            window.seenDrags = [];
            for (const type of ['dragenter', 'dragover', 'drop']) {
                document.addEventListener(type, (event) => {
                    // Accepting the drag is what makes a page receive the drop.
                    event.preventDefault();
                    const types = event.dataTransfer ? [...event.dataTransfer.types].join(',') : '';
                    if (type !== 'dragover' || !window.seenDrags.includes('dragover ' + types))
                        window.seenDrags.push(type + ' ' + types);
                    if (type === 'drop' && event.dataTransfer)
                        window.droppedAddress = event.dataTransfer.getData('text/uri-list').trim();
                });
            }
        )js");
    }

    // Drags from the middle of the source window to the middle of the shell's.
    void dragOntoShell(const std::string& kind, const std::string& value)
    {
        TempDir logs("tavro-drag");
        ChildProcess source({TAVRO_DRAG_SOURCE, kind, value},
                            environmentWith({{"DISPLAY", m_display->name()},
                                             {"DBUS_SESSION_BUS_ADDRESS", m_display->sessionBus()}}),
                            logs.path() / "out", logs.path() / "err");
        unsigned long sourceWindow = 0;
        // Waits up to 200 * 50 ms = 10 seconds for the source's window to appear.
        for (int i = 0; i < 200 && !sourceWindow; ++i) {
            auto windows = m_display->clientWindowsOf(source.pid());
            if (!windows.empty())
                sourceWindow = windows.front();
            else
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(sourceWindow, 0u) << readFile(logs.path() / "err");
        // Gives the new window time to settle, as its position is read next and the pointer is
        // aimed by it.
        std::this_thread::sleep_for(300ms);

        auto from = m_display->innerGeometry(sourceWindow);
        auto to = m_display->innerGeometry(m_shellWindow);
        int fromX = from.x + from.width / 2;
        int fromY = from.y + from.height / 2;
        int toX = to.x + to.width / 2;
        int toY = to.y + to.height / 2;

        // Each step is a process of its own, awaited so that the steps stay in order. The X server
        // keeps the button pressed between them. A failed ASSERT in here leaves only this lambda.
        auto xdotool = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            ChildProcess run(args, environmentWith({{"DISPLAY", m_display->name()}}), logs.path() / "xdo.out",
                             logs.path() / "xdo.err");
            ASSERT_EQ(run.waitForExit(10s), 0) << readFile(logs.path() / "xdo.err");
        };
        // Waits until the pointer has arrived, so that the press lands inside the source window.
        xdotool({"mousemove", "--sync", std::to_string(fromX), std::to_string(fromY)});
        xdotool({"mousedown", "1"});
        // Small steps so the toolkit sees a drag start, then motion over the target.
        for (int step = 1; step <= 20; ++step) {
            // Multiplying before dividing makes step 20 land exactly on the target. Over a
            // distance of 50, step 7 gives 17, while dividing first would give 2 per step and end
            // at 40.
            int x = fromX + (toX - fromX) * step / 20;
            int y = fromY + (toY - fromY) * step / 20;
            xdotool({"mousemove", std::to_string(x), std::to_string(y)});
            std::this_thread::sleep_for(60ms);
        }
        // The position changes by one pixel each time, because moving to the same place would
        // cause no motion event.
        for (int wiggle = 0; wiggle < 5; ++wiggle) {
            xdotool({"mousemove", std::to_string(toX + wiggle), std::to_string(toY)});
            std::this_thread::sleep_for(100ms);
        }
        xdotool({"mouseup", "1"});
        // The source reports the end of a refused drag as well, so this works for either outcome.
        // The wait is at most about 5 seconds.
        for (int i = 0; i < 100 && readFile(logs.path() / "out").find("drag ended") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(readFile(logs.path() / "out").find("drag ended"), std::string::npos) << "the drag did not finish";
        // The page may handle the drop after the source has finished. Without this pause an empty
        // record would prove little.
        std::this_thread::sleep_for(500ms);
    }

    // Declared before the shell and so destroyed after it: the shell needs its display until it is
    // gone.
    std::unique_ptr<VirtualDisplay> m_display;
    std::unique_ptr<ShellProcess> m_shell;
    unsigned long m_shellWindow = 0;
};

TEST_F(FileDropTest, ADroppedFileChangesNothingInThePage)
{
    TempDir files("tavro-dropped");
    // A text file keeps the drag an ordinary one; if the web view opened it, location.href would
    // no longer be the app's address.
    auto file = files.path() / "receipt.txt";
    {
        std::ofstream out(file);
        out << "<html><body>dropped file</body></html>\n";
    }
    dragOntoShell("files", file.string());
    // The empty list means that not even a dragenter reached the page.
    EXPECT_EQ(m_shell->evaluate("return [location.href, window.seenDrags];"), "[\"app://localhost\",[]]");
}

TEST_F(FileDropTest, OtherDragsStillReachThePage)
{
    dragOntoShell("text", "plain words");
    auto seen = m_shell->evaluate("return window.seenDrags;");
    // The quotes enclose the whole record, so text/plain must be the only type the page saw.
    EXPECT_NE(seen.find("\"drop text/plain\""), std::string::npos) << seen;
    EXPECT_EQ(m_shell->evaluate("return location.href;"), "\"app://localhost\"");
}

TEST_F(FileDropTest, AWebLinkDragReachesThePage)
{
    dragOntoShell("link", "https://example.com/statements/march");
    auto seen = m_shell->evaluate("return window.seenDrags;");
    // Each pattern has the opening quote and the space after the event's name but leaves the types
    // open, as a link offers several.
    for (const char* event : {"\"dragenter ", "\"dragover ", "\"drop "})
        EXPECT_NE(seen.find(event), std::string::npos) << event << " missing in " << seen;
    EXPECT_NE(seen.find("text/uri-list"), std::string::npos) << seen;
    EXPECT_EQ(m_shell->evaluate("return [location.href, window.droppedAddress];"),
              "[\"app://localhost\",\"https://example.com/statements/march\"]");
}

} // namespace
} // namespace tavro::harness
