// The real executable's command line: --help, -h and --version with and
// without a display, wrong options, and --reset-device however the program
// was started (its own name, a symbolic link with another name, `exec -a /`)
// and while a window runs on the same data; a window started during a reset.

#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config/origin.hpp"
#include "harness.hpp"

namespace tavro::harness {
namespace {

namespace fs = std::filesystem;

// The outcome of one run. A status of -1 means that no exit status came within the time limit, so
// it matches none of the expected values.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// All tests share one virtual display, which is costly to start, while each makes its own home
// directories so that no data passes between them.
class CommandLineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_display = VirtualDisplay::start().release(); }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }

    // Runs the program as `name` (the argv[0] it sees) with `answer` on its
    // standard input, on a home of the test's own.
    static Finished run(const fs::path& home, const std::string& name, const std::vector<std::string>& arguments,
                        bool withDisplay, const std::string& answer = "")
    {
        TempDir scratch("tavro-command-line");
        // The temporary stream is closed at the end of this statement, so the answer is on disk
        // before the program opens it.
        std::ofstream(scratch.path() / "answer") << answer;
        // After -c and the script, bash takes the next argument as $0 and the rest as $@. For the
        // name "/" and --reset-device this becomes exec -a "/" <executable> "--reset-device". The
        // exec replaces bash, so the exit status is the program's own. The answer's path travels
        // in the environment and needs no quoting in the script.
        std::vector<std::string> argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\" < \"$ANSWER\"", name,
                                         defaultShellExecutable().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The XDG variables are set along with HOME because they take precedence over it:
        // inherited values would lead the program to the data of whoever runs the tests.
        std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"ANSWER", (scratch.path() / "answer").string()},
        };
        // Removed in both cases: an inherited Wayland session would give the program a display in
        // the runs meant to have none, and a different one in the others.
        std::vector<std::string> removed = {"WAYLAND_DISPLAY"};
        if (withDisplay) {
            environment.emplace_back("DISPLAY", s_display->name());
            environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", s_display->sessionBus());
        } else {
            removed.emplace_back("DISPLAY");
            removed.emplace_back("DBUS_SESSION_BUS_ADDRESS");
        }
        ChildProcess child(argv, environmentWith(environment, removed), scratch.path() / "out", scratch.path() / "err");
        Finished finished;
        finished.status = child.waitForExit(60s).value_or(-1);
        // Both outputs are read after the wait, when they are complete, and before the scratch
        // directory goes away with this call.
        finished.out = readFile(scratch.path() / "out");
        finished.err = readFile(scratch.path() / "err");
        return finished;
    }

    // The passkey store's and the settings' directory name: the application
    // identifier of the build's finance server.
    static std::string application() { return applicationIdentifierFor(parseServerOrigin(TAVRO_FINANCE_ORIGIN)->host); }

    // The data of an enrolled device, and a directory of another program
    // named like the link the program may be started through.
    static void fill(const fs::path& home)
    {
        // The directories come first because opening a stream for writing does not create them.
        // Those named tf are bait: a reset that went by the name it was started with would pick
        // them.
        for (const std::string& directory : std::vector<std::string>{".local/share/tavro-finance/localstorage", ".cache/tavro-finance/WebKitCache",
                                            ".local/share/" + application(), ".config/" + application(), ".local/share/tf",
                                            ".cache/tf"})
            fs::create_directories(home / directory);
        std::ofstream(home / ".local/share/tavro-finance/localstorage/app_localhost_0.localstorage") << "enrolled";
        std::ofstream(home / ".local/share" / application() / "passkeys.store") << "store";
        std::ofstream(home / ".config" / application() / "settings.ini") << "[window]\nzoom-level=1.5\n";
        std::ofstream(home / ".local/share/tf/notes") << "another program's";
    }
    // The order counts, because the reset test compares this list with the printed one element by
    // element. For the passkey store and the settings the target is the single file, not its
    // directory.
    static std::vector<fs::path> ownData(const fs::path& home)
    {
        return {home / ".local/share/tavro-finance", home / ".cache/tavro-finance",
                home / ".local/share" / application() / "passkeys.store", home / ".config" / application() / "settings.ini"};
    }

    static VirtualDisplay* s_display;
};

VirtualDisplay* CommandLineTest::s_display = nullptr;

TEST_F(CommandLineTest, HelpVersionAndWrongOptionsAnswerWithOrWithoutADisplay)
{
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string outStart; // what standard output starts with
        std::string errStart; // what standard error starts with
    };
    const Row rows[] = {
        {{"--help"}, 0, "Usage: tavro-finance [--reset-device [--yes]]\n", ""},
        {{"-h"}, 0, "Usage: tavro-finance [--reset-device [--yes]]\n", ""},
        {{"--reset-device", "--yes", "--help"}, 0, "Usage: tavro-finance", ""},
        {{"--version"}, 0, "tavro-finance " TAVRO_VERSION "\nfinance server: " TAVRO_FINANCE_ORIGIN "\n", ""},
        {{"--bogus"}, 2, "", "tavro-finance: unknown option --bogus\nusage: tavro-finance [--reset-device [--yes]]\n"},
        {{"-v"}, 2, "", "tavro-finance: unknown option -v\n"},
        {{"--yes"}, 2, "", "tavro-finance: --yes goes with --reset-device\n"},
    };
    TempDir home("tavro-command-line-home");
    fill(home.path());
    for (bool withDisplay : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.arguments.front() + (withDisplay ? " with a display" : " without a display"));
            auto finished = run(home.path(), "tavro-finance", row.arguments, withDisplay);
            EXPECT_EQ(finished.status, row.status) << finished.out << finished.err;
            EXPECT_EQ(finished.out.substr(0, row.outStart.size()), row.outStart) << finished.out;
            EXPECT_EQ(finished.err.substr(0, row.errStart.size()), row.errStart) << finished.err;
            if (row.outStart == "tavro-finance 0.1.0\n") {
                EXPECT_EQ(finished.out, row.outStart);
            }
            if (row.status == 2) {
                EXPECT_EQ(finished.out, "");
            } else {
                EXPECT_EQ(finished.err, "");
            }
        }
    }
    // Nothing of that touched the data.
    for (const auto& path : ownData(home.path()))
        EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(CommandLineTest, TheResetNamesOnlyItsOwnDataHoweverTheProgramWasStarted)
{
    TempDir links("tavro-command-line-links");
    fs::create_symlink(defaultShellExecutable(), links.path() / "tf");
    // These are only values for argv[0]; the file that runs is the same each time. The start
    // through a real link is covered by the last test.
    const std::vector<std::string> names = {"tavro-finance", "/", (links.path() / "tf").string(), "tf", ".."};
    for (const auto& name : names) {
        SCOPED_TRACE("started as " + name);
        TempDir home("tavro-command-line-home");
        fill(home.path());
        // Answering "no" makes the program list its targets and then end with status 1, so the
        // list can be examined with all data still in place.
        auto finished = run(home.path(), name, {"--reset-device"}, false, "no\n");
        EXPECT_EQ(finished.status, 1) << finished.out << finished.err;
        EXPECT_NE(finished.out.find("Nothing was removed."), std::string::npos) << finished.out;
        // Every target listed is one of its own, all of them are listed.
        std::vector<fs::path> listed;
        std::istringstream lines(finished.out);
        for (std::string line; std::getline(lines, line);) {
            // Targets are the lines indented by two spaces. Finding the indent at position 0 is a
            // test of the prefix, and substr(2) leaves the bare path.
            if (line.rfind("  ", 0) == 0)
                listed.emplace_back(line.substr(2));
        }
        // Equal vectors mean the same targets in the same order, with none added and none left
        // out.
        EXPECT_EQ(listed, ownData(home.path())) << finished.out;
        for (const auto& path : ownData(home.path()))
            EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(home.path() / ".local/share/tf/notes"));
    }
}

TEST_F(CommandLineTest, TheResetRefusesWhileAWindowRunsOnTheSameData)
{
    TempDir home("tavro-command-line-running");
    fill(home.path());
    // Another home's window does not count (it has no bus: on the same bus
    // it would hand over to the first).
    auto elsewhere = ShellProcess::launch(s_display, ShellOptions{.sessionBus = false});
    elsewhere->waitForPage();
    {
        auto shell = ShellProcess::launch(s_display, ShellOptions{.home = home.path()});
        shell->waitForPage();
        for (const char* answer : {"", "yes\n"}) {
            SCOPED_TRACE(answer);
            auto finished = run(home.path(), "tavro-finance",
                                answer[0] ? std::vector<std::string>{"--reset-device"}
                                          : std::vector<std::string>{"--reset-device", "--yes"},
                                false, answer);
            EXPECT_EQ(finished.status, 1) << finished.out << finished.err;
            EXPECT_EQ(finished.err,
                      "Tavro Finance is running with this data: close its window and try again. Nothing was removed.\n");
            EXPECT_EQ(finished.out.find("Type \"yes\""), std::string::npos) << "refused before asking";
            for (const auto& path : ownData(home.path()))
                EXPECT_TRUE(fs::exists(path)) << path;
        }
        EXPECT_EQ(shell->evaluate("return document.readyState;"), "\"complete\"");
        shell->closeWindow();
        ASSERT_EQ(shell->waitForExit(), 0);
    }
    auto finished = run(home.path(), "tavro-finance", {"--reset-device", "--yes"}, false);
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
    for (const auto& path : ownData(home.path()))
        EXPECT_FALSE(fs::exists(path)) << path;
    elsewhere->closeWindow();
    EXPECT_EQ(elsewhere->waitForExit(), 0);
}

// A reset waiting at its question holds the data: a window started then
// refuses (and makes nothing the reset would remove), and so does a second
// reset; once the first has ended, the window starts.
TEST_F(CommandLineTest, AWindowStartedDuringAResetRefusesAndStartsAfterIt)
{
    TempDir home("tavro-command-line-during");
    fill(home.path());
    TempDir scratch("tavro-command-line-question");
    const auto question = scratch.path() / "question";
    ASSERT_EQ(mkfifo(question.c_str(), 0600), 0);
    // Held open for writing, so the reset reads nothing until it is closed.
    int answer = ::open(question.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(answer, 0);
    const std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
        {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
    };
    ChildProcess reset({"/bin/sh", "-c", "exec \"$1\" --reset-device < \"$0\"", question.string(),
                        defaultShellExecutable().string()},
                       environmentWith(environment, {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}), scratch.path() / "out",
                       scratch.path() / "err");
    for (int i = 0; i < 400 && readFile(scratch.path() / "out").find("Type \"yes\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_NE(readFile(scratch.path() / "out").find("Type \"yes\""), std::string::npos) << readFile(scratch.path() / "err");

    auto during = ShellProcess::launch(s_display, ShellOptions{.home = home.path()});
    EXPECT_EQ(during->waitForExit(30s), 101);
    EXPECT_EQ(during->stderrText(), "tavro-finance: a reset of this device's Tavro Finance data is under way: start "
                                    "Tavro Finance again when it has finished.\n");
    auto second = run(home.path(), "tavro-finance", {"--reset-device", "--yes"}, false);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Another reset of this device's Tavro Finance data is under way: let it finish first. "
                          "Nothing was removed.\n");

    ASSERT_EQ(::write(answer, "yes\n", 4), 4);
    ::close(answer);
    EXPECT_EQ(reset.waitForExit(30s), 0) << readFile(scratch.path() / "err");
    for (const auto& path : ownData(home.path()))
        EXPECT_FALSE(fs::exists(path)) << path;

    auto after = ShellProcess::launch(s_display, ShellOptions{.home = home.path()});
    after->waitForPage();
    after->closeWindow();
    EXPECT_EQ(after->waitForExit(), 0);
}

// The web engine names its data store after the running program's name,
// which the program fixes to its own: started through a link named "tf" or
// as "/", it keeps its data where the reset looks for it.
TEST_F(CommandLineTest, TheWebDataGoesToTheProgramsOwnDirectoriesHoweverItWasStarted)
{
    TempDir links("tavro-command-line-links");
    fs::create_symlink(defaultShellExecutable(), links.path() / "tf");
    std::ofstream(links.path() / "as-root") << "#!/bin/bash\nexec -a / " << defaultShellExecutable().string() << "\n";
    fs::permissions(links.path() / "as-root", fs::perms::owner_all);
    for (const auto& executable : {links.path() / "tf", links.path() / "as-root"}) {
        SCOPED_TRACE(executable.filename().string());
        TempDir home("tavro-command-line-engine");
        auto shell = ShellProcess::launch(s_display, ShellOptions{.executable = executable, .home = home.path()});
        shell->waitForPage();
        shell->evaluate("localStorage.setItem('tavro-finance-device-name', 'probe'); return true;");
        shell->closeWindow();
        ASSERT_EQ(shell->waitForExit(), 0);
        EXPECT_TRUE(fs::exists(home.path() / ".local/share/tavro-finance/localstorage"));
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(home.path() / ".local/share"))
            entries.push_back(entry.path().filename());
        std::sort(entries.begin(), entries.end());
        // Beside the engine's store, the application's own directory, which
        // holds the data-in-use lock.
        std::vector<fs::path> expected{"tavro-finance", application()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);
    }
}

} // namespace
} // namespace tavro::harness
