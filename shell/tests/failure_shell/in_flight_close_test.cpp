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
            for (let i = 0; i < 300; i++)
                window.__inFlight.push(fetch(keys[i % keys.length] + '?' + i).catch(() => null));
            return null;
        )JS");
        shell->closeWindow();
        EXPECT_EQ(shell->waitForExit(30s), 0) << shell->stderrText();
        EXPECT_EQ(shell->stderrText(), "") << "round " << round;
    }
}

} // namespace
} // namespace tavro::failure
