// Long use of the real shell against the stand-in server: many starts and
// closes, then many locks and unlocks in one process. No process of the tree
// (the shell, its web and network processes) may crash or leave a core
// file. Prints the tree's private memory after the first and the last
// lock/unlock cycle; the figures are for reading, never a failure.
//
// Also many passkey requests answered in one process, each after a trip to
// a worker thread: the answers once corrupted the JavaScript engine of the
// shell's process (a crash or a hang within some ten thousand answers).
//
// Sizes: TAVRO_STRESS_STARTS, TAVRO_STRESS_UNLOCKS and
// TAVRO_STRESS_PASSKEY_ANSWERS (small by default, for the test suite;
// scripts/stress-shell runs the full size).

#include "client_journeys.hpp"
#include "process_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tavro::failure {
namespace {

int sizeFromEnvironment(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::max(1, std::atoi(text)) : fallback;
}

double mebibytes(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

class Stress : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        becomeSubreaper();
        std::string pattern = std::filesystem::temp_directory_path() / "tavro-stress-cores-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw harness::HarnessError("cannot create the directory for core files");
        s_cores = new CoreFiles(CoreFiles::prepare(pattern));
        s_device = new EnrolledDevice();
    }
    static void TearDownTestSuite()
    {
        std::printf("stress: start/close cycles %d, lock/unlock cycles %d, passkey answers %d, crashes %d, core files %s\n",
                    s_starts, s_unlocks, s_answers, s_crashes.crashes(),
                    s_cores->inspectable ? std::to_string(s_cores->count()).c_str()
                                         : ("not inspectable (core pattern " + s_cores->pattern + ")").c_str());
        for (const auto& detail : s_crashes.details())
            std::printf("  crash: %s\n", detail.c_str());
        delete s_device;
        // Core files stay for a look with a debugger.
        if (s_cores->inspectable && s_cores->count() > 0)
            std::printf("core files kept in %s\n", s_cores->directory.c_str());
        else
            std::filesystem::remove_all(s_cores->directory);
        delete s_cores;
    }

    static void close(harness::ShellProcess& shell)
    {
        s_crashes.watch(shell.pid());
        shell.closeWindow();
        auto status = shell.waitForExit(30s);
        ASSERT_TRUE(status.has_value()) << "the shell did not end after its window closed";
        s_crashes.shellEnded(*status);
        EXPECT_EQ(*status, 0);
        // The engine's processes end on their own once the shell is gone.
        s_crashes.collect(10s);
        EXPECT_EQ(shell.stderrText(), "");
    }

    static void expectNoCrash()
    {
        EXPECT_EQ(s_crashes.crashes(), 0);
        if (s_cores->inspectable) {
            EXPECT_EQ(s_cores->count(), 0) << "core files in " << s_cores->directory;
        }
    }

    static inline CoreFiles* s_cores = nullptr;
    static inline EnrolledDevice* s_device = nullptr;
    static inline CrashCount s_crashes;
    static inline int s_starts = 0;
    static inline int s_unlocks = 0;
    static inline int s_answers = 0;
};

TEST_F(Stress, StartAndClose)
{
    const int cycles = sizeFromEnvironment("TAVRO_STRESS_STARTS", 5);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        auto shell = launchShell(*s_device->display, s_device->home.path());
        shell::waitForPage(*shell, kLockedShown);
        close(*shell);
        s_starts = cycle;
        if (HasFailure()) {
            ADD_FAILURE() << "start/close cycle " << cycle;
            break;
        }
    }
    expectNoCrash();
}

TEST_F(Stress, LockAndUnlockInOneProcess)
{
    const int cycles = sizeFromEnvironment("TAVRO_STRESS_UNLOCKS", 10);
    // Counted before the start: the client locks the server session as soon
    // as it starts, possibly before the page has finished loading.
    const int locksBefore = s_device->locks();
    auto shell = launchShell(*s_device->display, s_device->home.path());
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        try {
            unlockToDashboard(*s_device->display, *shell);
            lockByLeaving(*shell);
        } catch (const harness::HarnessError& error) {
            auto status = shell->waitForExit(5s);
            if (status)
                s_crashes.shellEnded(*status);
            expectNoCrash();
            FAIL() << "lock/unlock cycle " << cycle << ": " << error.what() << "; shell exit status "
                   << (status ? std::to_string(*status) : "none (still running)") << "; stderr: " << shell->stderrText();
        }
        s_unlocks = cycle;
        if (cycle == 1 || cycle == cycles) {
            // Let the page settle after the last request before reading.
            std::this_thread::sleep_for(2s);
            (cycle == 1 ? first : last) = privateBytesOfGroup(shell->pid());
        }
        ASSERT_TRUE(stderrLines(*shell).empty()) << "cycle " << cycle << ": " << shell->stderrText();
    }
    std::printf("memory: private memory of the tree after lock/unlock cycle 1: %.1f MiB, after cycle %d: %.1f MiB, "
                "ratio %.3f (target at most 1.1)\n",
                mebibytes(first), cycles, mebibytes(last), first ? static_cast<double>(last) / first : 0.0);
    // The start of the process sends one lock, then every cycle one more.
    for (int i = 0; i < 40 && s_device->locks() < locksBefore + 1 + cycles; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s_device->locks(), locksBefore + 1 + cycles);
    close(*shell);
    expectNoCrash();
}

TEST_F(Stress, ManyPasskeyAnswersInOneProcess)
{
    const int requests = sizeFromEnvironment("TAVRO_STRESS_PASSKEY_ANSWERS", 20000);
    auto shell = launchShell(*s_device->display, s_device->home.path());
    shell::waitForPage(*shell, kLockedShown);
    // A passkey this device does not hold, of another device's own
    // authenticator (so on no security key): the shell reads its store on a
    // worker and answers at once, with no dialog.
    std::string asking = "let answered = 0, names = {}; for (let i = 0; i < " + std::to_string(requests) +
        "; ++i) { try { await navigator.credentials.get({publicKey: {challenge: new Uint8Array(16), "
        "rpId: 'localhost', allowCredentials: [{type: 'public-key', id: new Uint8Array([7, i & 255]), transports: ['internal']}]}}); } "
        "catch (error) { names[error.name] = (names[error.name] || 0) + 1; } answered++; } "
        "return JSON.stringify({answered, names});";
    try {
        auto answer = shell->evaluate(asking, std::chrono::minutes(20));
        EXPECT_EQ(answer, harness::jsonQuote("{\"answered\":" + std::to_string(requests) +
                                             ",\"names\":{\"NotAllowedError\":" + std::to_string(requests) + "}}"));
        s_answers = requests;
    } catch (const harness::HarnessError& error) {
        auto status = shell->waitForExit(5s);
        if (status)
            s_crashes.shellEnded(*status);
        expectNoCrash();
        FAIL() << "passkey requests: " << error.what() << "; shell exit status "
               << (status ? std::to_string(*status) : "none (still running)") << "; stderr: " << shell->stderrText();
    }
    close(*shell);
    expectNoCrash();
}

} // namespace
} // namespace tavro::failure
