// Closing the window as the window manager does, with the dashboard open:
// the page's lock request reaches the server before the process ends, and a
// server that never answers holds the process for about a second at most.

#include "client_journeys.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace tavro::failure {
namespace {

class CloseWithDashboardOpen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_device = new EnrolledDevice(); }
    static void TearDownTestSuite() { delete s_device; }

    // Closes as the window manager does; the exit status, and the time
    // from the request to the end of the process is printed.
    static std::optional<int> closeAndTime(harness::ShellProcess& shell)
    {
        const auto closedAt = std::chrono::steady_clock::now();
        shell.closeWindow();
        auto status = shell.waitForExit(10s);
        s_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closedAt);
        std::printf("the process ended %lld ms after the close request\n", static_cast<long long>(s_took.count()));
        return status;
    }

    static inline EnrolledDevice* s_device = nullptr;
    static inline std::chrono::milliseconds s_took{};
    // Without the test above (a filter), as if that close took no time.
    static inline std::chrono::milliseconds s_answeredClose{};
};

TEST_F(CloseWithDashboardOpen, TheLockRequestReachesTheServerBeforeTheProcessEnds)
{
    auto shell = launchShell(*s_device->display, s_device->home.path());
    unlockToDashboard(*s_device->display, *shell);
    const int locksBefore = s_device->locks();

    ASSERT_EQ(closeAndTime(*shell), 0);
    s_answeredClose = s_took;
    // Counted at once: the server logs a request when it has answered it.
    EXPECT_EQ(s_device->locks(), locksBefore + 1);
    EXPECT_EQ(shell->stdoutText(), "");
    EXPECT_EQ(shell->stderrText(), "");
}

TEST_F(CloseWithDashboardOpen, AServerThatNeverAnswersHoldsTheProcessForAboutASecond)
{
    auto shell = launchShell(*s_device->display, s_device->home.path());
    unlockToDashboard(*s_device->display, *shell);

    // The server still takes connections but answers nothing.
    kill(s_device->server.pid(), SIGSTOP);
    auto status = closeAndTime(*shell);
    kill(s_device->server.pid(), SIGCONT);
    // The bound is one second, on top of what a close takes when the server
    // answers (measured above, on this machine under its present load).
    EXPECT_LT(s_took, 1s + s_answeredClose + 500ms) << "an answered close took " << s_answeredClose.count() << " ms";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shell->stdoutText(), "");
    EXPECT_EQ(shell->stderrText(), "");
}

} // namespace
} // namespace tavro::failure
