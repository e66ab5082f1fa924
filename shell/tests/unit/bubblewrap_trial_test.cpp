// The start-up trial of bubblewrap, given up before anyone asks for its
// answer (start-up stopped early): it must end with nothing left running.

#include "app/bubblewrap_trial.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Reaps every process this one adopted or started; false when some still
// run after the grace period.
bool allChildrenGone(std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == ECHILD)
            return true;
        if (pid == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
    }
}

TEST(BubblewrapTrialTest, ATrialGivenUpAtAnyMomentLeavesNothingRunning)
{
    // The control: on this machine the trial really runs and succeeds.
    ASSERT_EQ(BubblewrapTrial::start().unavailable(), std::nullopt);
    // Orphans of bwrap come here rather than to init, where they can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int step = 0; step < 200; ++step) {
        SCOPED_TRACE(step);
        // On a thread of its own, so that a trial that cannot end fails the
        // test instead of hanging it.
        auto ended = std::make_shared<std::promise<void>>();
        auto done = ended->get_future();
        std::thread([step, ended] {
            {
                auto trial = BubblewrapTrial::start();
                // From at once to well after bwrap has forked.
                std::this_thread::sleep_for(std::chrono::microseconds(step * 25));
            }
            ended->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "giving up the trial did not end it";
        ASSERT_TRUE(allChildrenGone(5s)) << "a process of the trial outlived it";
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
} // namespace tavro
