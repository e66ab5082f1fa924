// Asset requests of the app scheme still running on worker threads when the
// window closes: the process must end cleanly. Run under AddressSanitizer,
// a worker that reads the shell's context after it is gone is reported.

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
        // The largest embedded files, again and again, without waiting.
        shell->evaluate(R"JS(
            const keys = performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname)
                .filter((path) => path.startsWith('/assets/'));
            keys.push('/icon-512.png', '/icon-192.png');
            window.__inFlight = [];
            for (let i = 0; i < 2000; i++)
                window.__inFlight.push(fetch(keys[i % keys.length] + '?' + i).catch(() => null));
            return null;
        )JS");
        const auto closedAt = std::chrono::steady_clock::now();
        shell->closeWindow();
        EXPECT_EQ(shell->waitForExit(30s), 0) << shell->stderrText();
        // At the bound (one second) the window goes with requests still
        // queued for the workers.
        std::printf("round %d: the process ended %lld ms after the close request\n", round,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - closedAt)
                                               .count()));
        EXPECT_EQ(shell->stderrText(), "") << "round " << round;
    }
}

} // namespace
} // namespace tavro::failure
