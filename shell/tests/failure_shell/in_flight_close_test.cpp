// Asset requests of the app scheme still asked for while the window closes:
// the process must end cleanly. Run under AddressSanitizer, a worker that
// reads the shell's context after it is gone is reported. The engine hands
// such requests to the shell one or two at a time, so the moment when one is
// on a worker as the event loop ends is narrow: this is a regression guard,
// not a reliable reproduction.

#include "client_journeys.hpp"

#include <gtest/gtest.h>

namespace tavro::failure {
namespace {

TEST(InFlightClose, AssetRequestsStillRunningAtCloseEndCleanly)
{
    auto display = harness::VirtualDisplay::start();
    harness::TempDir home("tavro-in-flight-home");
    for (int round = 0; round < 3; ++round) {
        auto shell = launchShell(*display, home.path());
        // The page keeps five hundred requests for its own files open, each
        // answer asking again at once; the close path then ends at its bound
        // with the page still asking.
        shell->evaluate(R"JS(
            const keys = performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname)
                .filter((path) => path.startsWith('/assets/'));
            keys.push('/index.html', '/icon-512.png');
            let n = 0;
            const ask = () => fetch(keys[n % keys.length] + '?' + n++).then(ask, ask);
            for (let i = 0; i < 500; i++)
                ask();
            return null;
        )JS");
        const auto closedAt = std::chrono::steady_clock::now();
        shell->closeWindow();
        EXPECT_EQ(shell->waitForExit(30s), 0) << shell->stderrText();
        std::printf("round %d: the process ended %lld ms after the close request\n", round,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - closedAt)
                                               .count()));
        EXPECT_EQ(shell->stderrText(), "") << "round " << round;
    }
}

} // namespace
} // namespace tavro::failure
