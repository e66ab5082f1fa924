// The web process in its sandbox, seen from /proc rather than asked of the
// engine: run as an ordinary user (root's namespaces are not what a
// person's login gets), its parent is bwrap, it has a mount namespace of its
// own, and a file in the home directory is not there under its root. Where
// bubblewrap cannot run, the window opens without it and says so in one
// line; the build that refuses ends with 101 instead.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "harness.hpp"

namespace tavro::harness {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// When the tests run as root, the shell runs as nobody through setpriv;
// an ordinary user runs it as themselves.
std::optional<uid_t> ordinaryOwner()
{
    if (geteuid() != 0)
        return std::nullopt;
    return kNobody;
}

std::vector<std::string> asOrdinaryUser()
{
    if (geteuid() != 0)
        return {};
    const std::string id = std::to_string(kNobody);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// A session bus of the ordinary user's own, as their login has.
class UserBus {
public:
    explicit UserBus(std::optional<uid_t> owner)
    {
        if (owner && chown(m_dir.path().c_str(), *owner, *owner) != 0)
            throw HarnessError("cannot give the bus directory away");
        auto socket = m_dir.path() / "bus";
        m_address = "unix:path=" + socket.string();
        auto argv = asOrdinaryUser();
        for (const char* arg : {"dbus-daemon", "--session", "--nofork", "--nopidfile"})
            argv.emplace_back(arg);
        argv.push_back("--address=" + m_address);
        m_daemon = std::make_unique<ChildProcess>(argv, environmentWith({}, {"DBUS_SESSION_BUS_ADDRESS"}),
                                                  m_dir.path() / "out", m_dir.path() / "err");
        for (int i = 0; i < 200 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(25ms);
        if (!fs::exists(socket))
            throw HarnessError("the user's bus did not start: " + readFile(m_dir.path() / "err"));
    }
    const std::string& address() const { return m_address; }

private:
    TempDir m_dir{"tavro-user-bus"};
    std::string m_address;
    std::unique_ptr<ChildProcess> m_daemon;
};

class SandboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_display = VirtualDisplay::start().release(); }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }

    // Opens the window, checks the page runs, closes it; returns the
    // shell's standard error.
    static std::string openAndClose(ShellOptions options)
    {
        auto shell = ShellProcess::launch(s_display, std::move(options));
        shell->waitForWindow(60s);
        shell->waitForPage(60s);
        // The bridge's page script and its message handler answer.
        EXPECT_EQ(shell->evaluate("return typeof window.__NATIVE_SHELL__;"), "\"object\"");
        shell->closeWindow();
        EXPECT_EQ(shell->waitForExit(), 0);
        return shell->stderrText();
    }

    static VirtualDisplay* s_display;
};

VirtualDisplay* SandboxTest::s_display = nullptr;

TEST_F(SandboxTest, TheWebProcessRunsInBubblewrapWithoutTheHome)
{
    UserBus bus(ordinaryOwner());
    ShellOptions options{.sessionBus = false, .environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                         .wrapper = asOrdinaryUser(), .owner = ordinaryOwner()};
    auto shell = ShellProcess::launch(s_display, std::move(options));
    const fs::path marker = shell->home() / "only-in-the-home.txt";
    std::ofstream(marker) << "the page must not read this";
    shell->waitForWindow(60s);
    shell->waitForPage(60s);

    pid_t web = webProcessBelow(shell->pid());
    ASSERT_NE(web, 0) << "no web process below the shell";
    EXPECT_EQ(parentNameOf(web), "bwrap");
    EXPECT_NE(mountNamespaceOf(web), "");
    EXPECT_NE(mountNamespaceOf(web), mountNamespaceOf(shell->pid()));
    // The check sees the file where it is; the web process does not.
    EXPECT_TRUE(visibleUnderRootOf(shell->pid(), marker));
    EXPECT_FALSE(visibleUnderRootOf(web, marker));

    // The app scheme, the page scripts and their message handlers still work.
    EXPECT_EQ(shell->evaluate("return location.origin;"), "\"app://localhost\"");
    EXPECT_EQ(shell->evaluate("return typeof window.__NATIVE_SHELL__;"), "\"object\"");
    EXPECT_EQ(shell->evaluate("return (await fetch('/manifest.webmanifest')).status;"), "200");
    shell->closeWindow();
    EXPECT_EQ(shell->waitForExit(), 0);
    EXPECT_EQ(shell->stderrText(), "") << "a sandboxed start says nothing";
}

// Where bubblewrap cannot make its namespaces the engine would end the
// program; the shell opens the window without the sandbox and says why.
TEST_F(SandboxTest, WithoutBubblewrapOrUserNamespacesTheWindowOpensAndSaysSoOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding bwrap needs a private mount namespace, made as root";
    auto user = asOrdinaryUser();
    std::string hideBwrap = "mount --bind /dev/null /usr/bin/bwrap && exec \"$@\"";
    struct Row {
        const char* name;
        std::vector<std::string> wrapper;
        std::string line;
    };
    std::vector<std::string> hidden = {"unshare", "--mount", "--", "sh", "-c", hideBwrap, "sh"};
    hidden.insert(hidden.end(), user.begin(), user.end());
    // An outer sandbox that lets nothing inside make a user namespace.
    std::vector<std::string> refused = user;
    for (const char* arg : {"bwrap", "--unshare-user", "--disable-userns", "--dev-bind", "/", "/", "--"})
        refused.emplace_back(arg);
    const Row rows[] = {
        {"bwrap hidden", hidden, "tavro-finance: the web page runs without its sandbox: bubblewrap (bwrap) is not installed"},
        {"user namespaces refused", refused,
         "tavro-finance: the web page runs without its sandbox: bubblewrap cannot create the namespaces it needs ("},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string said = openAndClose(ShellOptions{.sessionBus = false, .wrapper = row.wrapper, .owner = ordinaryOwner()});
        EXPECT_EQ(said.substr(0, row.line.size()), row.line) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

TEST_F(SandboxTest, TheBuildThatRequiresTheSandboxRefusesWith101)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "hiding bwrap needs a private mount namespace, made as root";
    TempDir cwd("tavro-core");
    std::vector<std::string> wrapper = {"sh", "-c", "cd \"$0\" && ulimit -c unlimited && exec unshare --mount -- sh -c "
                                        "'mount --bind /dev/null /usr/bin/bwrap && exec \"$@\"' sh \"$@\"",
                                        cwd.path().string()};
    auto shell = ShellProcess::launch(s_display, ShellOptions{.executable = TAVRO_SANDBOX_REQUIRED_EXECUTABLE,
                                                              .sessionBus = false, .wrapper = wrapper});
    EXPECT_EQ(shell->waitForExit(30s), 101);
    EXPECT_EQ(shell->stderrText(),
              "tavro-finance: not starting: the web page cannot run in its sandbox: bubblewrap (bwrap) is not installed\n");
    EXPECT_TRUE(s_display->clientWindowsOf(shell->pid()).empty());
    EXPECT_TRUE(fs::is_empty(cwd.path())) << "no core file";
}

} // namespace
} // namespace tavro::harness
