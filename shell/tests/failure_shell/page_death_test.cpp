// The page's engine processes dying under a running shell, with the
// dashboard open: a killed web process must never leave the books on
// screen, one that keeps dying ends at a plain page that can try again, and
// a killed network process leaves a client that works after lock and unlock.

#include "client_journeys.hpp"
#include "process_tree.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace tavro::failure {
namespace {

constexpr const char* kReloadLine = "tavro-finance: the page's web process crashed or was killed; starting the page again";
constexpr const char* kStoppedLine =
    "tavro-finance: the page's web process crashed or was killed, 3 times within a minute; page stopped";
constexpr const char* kStoppedPageShown =
    "location.pathname === '/page-stopped.html' && document.readyState === 'complete'";

class PageDeath : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_device = new EnrolledDevice(); }
    static void TearDownTestSuite() { delete s_device; }

    void TearDown() override
    {
        if (!m_shell)
            return;
        m_shell->closeWindow();
        EXPECT_EQ(m_shell->waitForExit(), 0);
    }

    void startAtTheDashboard()
    {
        m_shell = launchShell(*s_device->display, s_device->home.path());
        unlockToDashboard(*s_device->display, *m_shell);
    }

    // Kills the shell's current web process and waits for its successor to
    // have loaded a page.
    pid_t killWebProcess()
    {
        pid_t victim = findInGroup(m_shell->pid(), "WebKitWebProces");
        if (victim == 0)
            throw harness::HarnessError("the shell has no web process");
        kill(victim, SIGKILL);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            pid_t next = findInGroup(m_shell->pid(), "WebKitWebProces");
            if (next != 0 && next != victim) {
                m_shell->waitForPage();
                return next;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                throw harness::HarnessError("no new web process after killing " + std::to_string(victim));
            std::this_thread::sleep_for(20ms);
        }
    }

    static inline EnrolledDevice* s_device = nullptr;
    std::unique_ptr<harness::ShellProcess> m_shell;
};

TEST_F(PageDeath, AKilledWebProcessBringsBackTheLockScreenWithOneLockRequest)
{
    startAtTheDashboard();
    const int locksBefore = s_device->locks();
    const auto killedAt = std::chrono::steady_clock::now();
    killWebProcess();
    shell::waitForPage(*m_shell, kLockedShown);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
    std::printf("lock screen back %lld ms after the kill\n", static_cast<long long>(took.count()));
    EXPECT_EQ(m_shell->evaluate("return " + std::string(kNoFinanceData) + ";"), "true");
    shell::screenshot(*s_device->display, *m_shell, "death-01-lock-screen-after-kill");

    // The restarted client locks the server session; give a second request
    // time to show up before counting.
    for (int i = 0; i < 100 && s_device->locks() == locksBefore; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s_device->locks(), locksBefore + 1);
    EXPECT_EQ(stderrLines(*m_shell), std::vector<std::string>{kReloadLine});

    // The client works on: the PIN opens the books again.
    unlockToDashboard(*s_device->display, *m_shell);
}

TEST_F(PageDeath, AWebProcessThatKeepsDyingStopsAtAPlainPageWhoseButtonTriesAgain)
{
    m_shell = launchShell(*s_device->display, s_device->home.path());
    shell::waitForPage(*m_shell, kLockedShown);
    killWebProcess();
    killWebProcess();
    killWebProcess();
    shell::waitForPage(*m_shell, kStoppedPageShown);
    EXPECT_EQ(shell::evaluateText(*m_shell, "document.querySelector('button').textContent"), harness::jsonQuote("Try again"));
    EXPECT_EQ(m_shell->evaluate("return " + std::string(kNoFinanceData) + ";"), "true");
    shell::screenshot(*s_device->display, *m_shell, "death-02-stopped-page");
    EXPECT_EQ(stderrLines(*m_shell), (std::vector<std::string>{kReloadLine, kReloadLine, kStoppedLine}));

    shell::clickElement(*s_device->display, *m_shell, "button");
    shell::waitForPage(*m_shell, kLockedShown);
    EXPECT_EQ(shell::evaluateText(*m_shell, "location.origin"), harness::jsonQuote("app://localhost"));
    shell::screenshot(*s_device->display, *m_shell, "death-03-try-again");

    // The count starts over: one more death reloads rather than stopping.
    killWebProcess();
    shell::waitForPage(*m_shell, kLockedShown);
    EXPECT_EQ(stderrLines(*m_shell).size(), 4u);
}

TEST_F(PageDeath, AfterAKilledNetworkProcessLockAndUnlockOpenTheDashboardAgain)
{
    startAtTheDashboard();
    pid_t network = findInGroup(m_shell->pid(), "WebKitNetworkPr");
    ASSERT_NE(network, 0) << "the shell has no network process";
    kill(network, SIGKILL);

    // The engine starts a new network process for the next request; the
    // session cookie died with the old one.
    lockByLeaving(*m_shell);
    unlockToDashboard(*s_device->display, *m_shell);
    shell::screenshot(*s_device->display, *m_shell, "death-04-dashboard-after-network-process");
    pid_t successor = findInGroup(m_shell->pid(), "WebKitNetworkPr");
    EXPECT_NE(successor, 0);
    EXPECT_NE(successor, network);
    // The web process is never lost on the way. (The engine's web process
    // itself reports, on the shared stderr, the loads that its network
    // process took with it; those lines are the engine's, not the shell's.)
    for (const auto& line : stderrLines(*m_shell))
        EXPECT_EQ(line.rfind("tavro-finance:", 0), std::string::npos) << line;
}

} // namespace
} // namespace tavro::failure
