// When the finance server gives the page no answer, the lock screen of the
// real shell says why: nothing listens, or the server refuses this client's
// origin. The page's engine gives one bare error for both; the shell finds
// out by asking the server itself.

#include "shell_support.hpp"

#include <gtest/gtest.h>
#include <thread>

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

// Nothing to wait for but time: a request that should not come.
void expectNoMoreRequests(const FinanceServer& server, const char* request, int expected)
{
    auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(server.count(request), expected);
        std::this_thread::sleep_for(50ms);
    }
}

constexpr const char* askFromTheDocument = R"JS(
    const taken = !document.dispatchEvent(new CustomEvent('tavro-finance-reach:ask', { cancelable: true }));
    return [taken, typeof window.webkit?.messageHandlers?.tavroReach];
)JS";

TEST_F(ReachFailure, OnlyTheAppPageAsksAndABurstMakesOneRequest)
{
    FinanceServer server(financePort(), "REACH-TEST");
    auto shell = harness::ShellProcess::launch(m_display.get(), {});
    shell->waitForWindow(20s);
    shell->waitForPage(20s);
    const char* setupShown = "document.querySelector('.gate-card input[type=password]') !== null";
    waitForPage(*shell, setupShown);
    int before = server.count("GET /api/health");

    // A frame inside the app page has no relay, and the page's own world no channel.
    std::string fromFrame = shell->evaluate(R"JS(
        const frame = document.createElement('iframe');
        document.body.append(frame);
        const inner = frame.contentWindow;
        const taken = !inner.document.dispatchEvent(new inner.CustomEvent('tavro-finance-reach:ask', { cancelable: true }));
        const result = [taken, typeof inner.webkit?.messageHandlers?.tavroReach, typeof window.webkit?.messageHandlers?.tavroReach];
        // Posting straight to a channel, as any script could if one were there.
        for (let i = 0; i < 100; i += 1) {
          inner.webkit?.messageHandlers?.tavroReach?.postMessage('');
          window.webkit?.messageHandlers?.tavroReach?.postMessage('app://localhost');
        }
        frame.remove();
        return result;
    )JS");
    EXPECT_EQ(fromFrame, "[false,\"undefined\",\"undefined\"]");
    expectNoMoreRequests(server, "GET /api/health", before);

    // Two bursts: the first makes one request, whose answer every question
    // hears; the second, right after, is answered again without one.
    std::string bursts = shell->evaluate(R"JS(
        let answers = 0;
        window.addEventListener('tavro-finance-reach', () => { answers += 1; });
        const burst = () => {
          let taken = 0;
          for (let i = 0; i < 100; i += 1)
            if (!document.dispatchEvent(new CustomEvent('tavro-finance-reach:ask', { cancelable: true }))) taken += 1;
          return taken;
        };
        const until = (count) => new Promise((resolve) => {
          const check = () => (answers >= count ? resolve() : setTimeout(check, 10));
          check();
        });
        const first = burst();
        await until(1);
        const second = burst();
        await until(2);
        return [first, second];
    )JS");
    EXPECT_EQ(bursts, "[100,100]");
    EXPECT_EQ(server.count("GET /api/health"), before + 1);
    expectNoMoreRequests(server, "GET /api/health", before + 1);
    shell->closeWindow();
    EXPECT_EQ(shell->waitForExit(10s), 0);

    // A page of another origin in the window, in a shell that has not probed yet.
    shell = harness::ShellProcess::launch(m_display.get(), {});
    shell->waitForWindow(20s);
    shell->waitForPage(20s);
    waitForPage(*shell, setupShown);
    std::string address = "http://localhost:" + std::to_string(financePort()) + "/api/auth/status";
    shell->evaluate("location.href = " + harness::jsonQuote(address) + "; return null;");
    waitForPage(*shell, "location.href === " + harness::jsonQuote(address) + " && document.readyState === 'complete'");
    before = server.count("GET /api/health");
    EXPECT_EQ(shell->evaluate(askFromTheDocument), "[false,\"undefined\"]");
    expectNoMoreRequests(server, "GET /api/health", before);
    shell->closeWindow();
    EXPECT_EQ(shell->waitForExit(10s), 0);
}

} // namespace
} // namespace tavro::passkey::shell
