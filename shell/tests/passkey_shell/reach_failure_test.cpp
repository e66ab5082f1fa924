// When the finance server gives the page no answer, the lock screen of the
// real shell says why: nothing listens, or the server refuses this client's
// origin. The page's engine gives one bare error for both; the shell finds
// out by asking the server itself.

#include "shell_support.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey::shell {
namespace {

class ReachFailure : public ::testing::Test {
protected:
    void SetUp() override { m_display = harness::VirtualDisplay::start(); }

    // Starts the shell and returns the text under the unlock button.
    std::string lockMessage(const char* shotName)
    {
        auto shell = harness::ShellProcess::launch(m_display.get(), {});
        shell->waitForWindow(20s);
        shell->waitForPage(20s);
        waitForPage(*shell, "document.querySelector('.lock-message') !== null");
        std::string text = evaluateText(*shell, "document.querySelector('.lock-message').textContent");
        screenshot(*m_display, *shell, shotName);
        shell->closeWindow();
        EXPECT_EQ(shell->waitForExit(10s), 0);
        return text;
    }

    std::unique_ptr<harness::VirtualDisplay> m_display;
};

TEST_F(ReachFailure, ServerStopped)
{
    EXPECT_EQ(lockMessage("reach-server-stopped"), harness::jsonQuote("The finance server cannot be reached."));
}

TEST_F(ReachFailure, OriginNotAdmitted)
{
    FinanceServer server(financePort(), "REACH-TEST", {"--test-break-contract", "refuse-shell-origin"});
    EXPECT_EQ(lockMessage("reach-origin-refused"), harness::jsonQuote("The finance server refused this client's origin."));
    // The page's status check reached the server; its answer was not for this
    // origin. The health address was asked twice: by the page's own start-up
    // check and by the shell, to find out why.
    EXPECT_EQ(server.count("GET /api/auth/status"), 1);
    EXPECT_EQ(server.count("GET /api/health"), 2);
}

} // namespace
} // namespace tavro::passkey::shell
