// Passkeys kept in the computer's security chip, in the real shell: a swtpm
// on a UNIX socket stands in for the chip (TAVRO_TEST_TPM_TCTI). Enrolment
// through the PIN dialog, restart and unlock, a wrong PIN, the chip's
// lockout, and tavro-finance --reset-device. The tests build on each other
// and run in this order.

#include "shell_support.hpp"

#include "passkey/core/key_store.hpp"
#include "passkey/core/reset_command.hpp"
#include "passkey/core/store_format.hpp"
#include "software_tpm.hpp"

#include <gtest/gtest.h>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-483920";
constexpr const char* pin = "246810";

// The fixture's state is static, so the chip, home, server, display and running shell carry over
// from one test to the next. Each test starts from what the one before left behind, which is why
// the expected counts accumulate. Later tests begin by closing or using a shell that an earlier
// test launched, so none of them can run alone.
class TpmJourney : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_tpm = new testing::SoftwareTpm();
        s_home = new harness::TempDir("tavro-tpm-home");
        s_server = new FinanceServer(financePort(), pairingCode);
        // The suite owns these through raw pointers, so the display is released from its smart
        // pointer and deleted in TearDownTestSuite.
        s_display = harness::VirtualDisplay::start().release();
    }
    static void TearDownTestSuite()
    {
        // The shell goes first because it uses everything else here; the rest follow in reverse
        // order of creation.
        closeIfRunning(s_shell);
        delete s_shell;
        delete s_display;
        delete s_server;
        delete s_home;
        delete s_tpm;
    }

    // Starts a shell on the suite's one home and chip, so a relaunch finds the passkeys enrolled
    // earlier. It overwrites s_shell without deleting it, so any earlier shell must have gone
    // through close() first.
    static void launch()
    {
        harness::ShellOptions options;
        options.home = s_home->path();
        options.environment = { { "TAVRO_TEST_TPM_TCTI", s_tpm->tcti() } };
        s_shell = harness::ShellProcess::launch(s_display, options).release();
        s_shell->waitForWindow();
        s_shell->waitForPage();
    }

    static void close()
    {
        s_shell->closeWindow();
        EXPECT_EQ(s_shell->waitForExit(), 0);
        delete s_shell;
        // TearDownTestSuite deletes s_shell too, so a stale pointer here would be freed twice.
        s_shell = nullptr;
    }

    static std::filesystem::path storePath() { return s_home->path() / ".local/share/localhost/passkeys.store"; }
    // The member hides the free function of the same name, hence the shell:: qualifier.
    static StoreFile storeOnDisk() { return shell::storeOnDisk(storePath(), *s_display); }

    // The result is JSON text with its quotes, so callers compare it with jsonQuote(...). A page
    // without the message gives an empty string, not null.
    static std::string lockMessage() { return evaluateText(*s_shell, "document.querySelector('.lock-message')?.textContent ?? ''"); }

    // The dialog names where the passkeys are kept.
    static void expectTheChipNamed(const char* dialog)
    {
        std::string seen;
        EXPECT_EQ(findAccessibles(*s_display, { std::string("dialog|") + dialog, "label|They are kept in this computer's security chip." }, seen),
            std::vector<std::string> {})
            << seen;
    }

    // Needs a locked page. It returns when the dialog has gone, which says nothing of the outcome,
    // so callers then wait for the page to show it.
    static void unlockWith(const std::string& typed)
    {
        clickElement(*s_display, *s_shell, ".privacy-unlock");
        waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
        typeText(*s_display, typed);
        pressKey(*s_display, "Return");
        waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey");
    }

    // Needs the page of a device not yet enrolled, and returns only once the dashboard is up. The
    // screenshot comes before the PIN is chosen, while the dialog is still open.
    static void enrol(const char* shot)
    {
        waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
        typeInto(*s_display, *s_shell, ".gate-card input:not([type=password])", "Office desktop");
        typeInto(*s_display, *s_shell, ".gate-card input[type=password]", pairingCode);
        clickElement(*s_display, *s_shell, ".gate-card button");
        waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
        expectTheChipNamed("Create a passkey");
        screenshot(*s_display, *s_shell, shot);
        chooseNewPin(*s_display, pin);
        waitForDialogGone(*s_display, s_shell->pid(), "Create a passkey");
        waitForPage(*s_shell, dashboardShown);
    }

    static inline testing::SoftwareTpm* s_tpm = nullptr;
    static inline harness::TempDir* s_home = nullptr;
    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
};

TEST_F(TpmJourney, EnrolmentMakesThePasskeyInTheChip)
{
    // Beside the chip's own limit of 8 the store's count would never be reached here.
    s_tpm->setLockout(32, 600, 600);
    launch();
    enrol("tpm-01-choose-pin");
    screenshot(*s_display, *s_shell, "tpm-02-dashboard");
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 1);
    StoreFile stored = storeOnDisk();
    // Stops the test here if the count is wrong, since credentials[0] is read below.
    ASSERT_EQ(stored.credentials.size(), 1u);
    EXPECT_TRUE(stored.chipStorageKey);
    EXPECT_FALSE(stored.credentials[0].chipPrivate.empty());
    EXPECT_TRUE(stored.sealed.empty());
    // No key may stay loaded in the chip once enrolment is over.
    EXPECT_EQ(s_tpm->transientObjects(), 0u);
}

TEST_F(TpmJourney, AfterARestartOfShellAndChipThePinUnlocks)
{
    close();
    // Restarting the chip drops whatever was loaded in it, so the unlock has to work from what the
    // store on disk holds.
    s_tpm->stop();
    s_tpm->start();
    launch();
    waitForPage(*s_shell, lockedShown);
    // The steps of unlockWith() are written out because the dialog is examined before the PIN is
    // typed.
    clickElement(*s_display, *s_shell, ".privacy-unlock");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    expectTheChipNamed("Use a passkey");
    screenshot(*s_display, *s_shell, "tpm-03-unlock-pin");
    typeText(*s_display, pin);
    pressKey(*s_display, "Return");
    waitForPage(*s_shell, dashboardShown);
    EXPECT_EQ(s_server->count("POST /api/auth/authenticate/verify 200"), 1);
    EXPECT_EQ(storeOnDisk().credentials[0].signCount, 1u);
}

TEST_F(TpmJourney, AWrongPinIsFoundOutByTheChipAndCounted)
{
    close();
    launch();
    waitForPage(*s_shell, lockedShown);
    unlockWith("999999");
    waitForPage(*s_shell, "document.querySelector('.lock-message')");
    // One wrong PIN counted and 7 left make a limit of 8; the next test's wrong PIN leaves 6.
    EXPECT_EQ(lockMessage(), jsonQuote("Wrong PIN. 7 more wrong PINs erase the passkeys on this device."));
    screenshot(*s_display, *s_shell, "tpm-04-wrong-pin");
    EXPECT_EQ(storeOnDisk().failedPins, 1u);
    EXPECT_EQ(s_tpm->lockoutCounter(), 1u);
}

TEST_F(TpmJourney, TheChipsLockoutIsSaidAndNotCounted)
{
    // The chip's limit lowered, as a chip set up by its owner might have it.
    s_tpm->setLockout(1, 600, 600);
    // The shell from the previous test is still running and locked. This failure is counted as
    // usual, and leaves the chip refusing the next attempt.
    unlockWith("999999");
    // The previous test's message may still be on the page, so waiting for the element alone could
    // succeed too early.
    waitForPage(*s_shell, "document.querySelector('.lock-message')?.textContent.startsWith('Wrong PIN. 6 more')");
    const std::string before = harness::readFile(storePath());
    // Now even the right PIN meets the lockout.
    unlockWith(pin);
    waitForPage(*s_shell, "document.querySelector('.lock-message')?.textContent === " + jsonQuote(chipLockoutMessage(600)));
    screenshot(*s_display, *s_shell, "tpm-05-chip-lockout");
    // 600 seconds must read as 10 minutes; this checks the wording apart from
    // chipLockoutMessage(), which built the expected text above.
    EXPECT_NE(lockMessage().find("Try again in 10 minutes"), std::string::npos) << lockMessage();
    // The store must be byte for byte as it was, so the refused attempt left no trace. The count
    // of 2 comes from the two wrong PINs alone.
    EXPECT_EQ(harness::readFile(storePath()), before);
    EXPECT_EQ(storeOnDisk().failedPins, 2u);
}

TEST_F(TpmJourney, ResetDeviceRemovesTheChipBoundPasskeysAndTheDeviceEnrolsAgain)
{
    close();
    harness::TempDir scratch("tavro-tpm-reset");
    auto home = s_home->path();
    // HOME and the XDG directories point into the suite's home, so the command acts on the same
    // store that storePath() names.
    harness::ChildProcess reset({ harness::defaultShellExecutable().string(), "--reset-device", "--yes" },
        harness::environmentWith({ { "HOME", home.string() }, { "XDG_DATA_HOME", (home / ".local/share").string() },
            { "XDG_CONFIG_HOME", (home / ".config").string() }, { "XDG_CACHE_HOME", (home / ".cache").string() },
            { "TAVRO_TEST_TPM_TCTI", s_tpm->tcti() } },
            { "DISPLAY", "WAYLAND_DISPLAY" }),
        scratch.path() / "out", scratch.path() / "err");
    EXPECT_EQ(reset.waitForExit(60s), 0) << harness::readFile(scratch.path() / "err");
    std::string said = harness::readFile(scratch.path() / "out");
    EXPECT_NE(said.find("Removed " + storePath().string() + "\n"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(storePath()));
    // The chip kept nothing of them: their keys lived only in the store's blobs.
    EXPECT_EQ(s_tpm->persistentObjects(), 0u);
    EXPECT_EQ(s_tpm->transientObjects(), 0u);

    // Making a key needs no authorization the lockout counts.
    launch();
    // enrol() first waits for the setup form, so this also shows that the shell no longer takes
    // the device for enrolled.
    enrol("tpm-06-choose-pin-after-reset");
    screenshot(*s_display, *s_shell, "tpm-07-dashboard-after-reset");
    // The server has run since the suite began, so the first test's registration is counted as
    // well.
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 2);
    EXPECT_TRUE(storeOnDisk().chipStorageKey);
}

}
}
