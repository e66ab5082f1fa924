// USB security keys in the real shell, as a user meets them, against the
// stand-in server and the tests' software keys on sockets (four keys
// plugged in: "a" without a PIN, which gets one, "b" with the PIN 1234 that
// gets enrolled, "c" with the PIN 4321 whose PIN gets blocked, and "d"
// without a PIN that is never registered), listed after a device that takes
// the connection and never answers. After each journey this
// device's own passkey still unlocks. The tests build on each other and run
// in this order.

#include "shell_support.hpp"
#include "softkeys.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;
using passkey::testing::SoftKeys;

constexpr const char* pairingCode = "pair-771204";
constexpr const char* pin = "135790";
constexpr const char* keyDialog = "Security key";
constexpr const char* keyPinDialog = "Security key PIN";

class SecurityKeyJourneys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new harness::TempDir("tavro-key-home");
        s_server = new FinanceServer(financePort(), pairingCode);
        s_display = harness::VirtualDisplay::start().release();
        s_keys = new SoftKeys({ { "a", "touch=manual" }, { "b", "pin=1234,touch=manual" }, { "c", "pin=4321,touch=manual" }, { "d", "touch=manual" } });
        s_silent = new passkey::testing::SilentKey();
    }
    static void TearDownTestSuite()
    {
        closeIfRunning(s_shell);
        delete s_shell;
        delete s_keys;
        delete s_silent;
        delete s_display;
        delete s_server;
        delete s_home;
    }

    static void launch()
    {
        harness::ShellOptions options;
        options.home = s_home->path();
        options.environment = { { "TAVRO_TEST_FIDO_DEVICES", s_silent->socket().string() + ":" + s_keys->devicesVariable() } };
        s_shell = harness::ShellProcess::launch(s_display, options).release();
        s_shell->waitForWindow();
        s_shell->waitForPage();
    }

    static void restart()
    {
        if (s_shell) {
            s_shell->closeWindow();
            EXPECT_EQ(s_shell->waitForExit(), 0);
            delete s_shell;
            s_shell = nullptr;
        }
        launch();
    }

    static void waitUntilAskedForATouch(const std::string& key)
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (s_keys->ok("state " + key).find("\"waitingForTouch\": true") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << key << " was never asked for a touch";
            std::this_thread::sleep_for(50ms);
        }
    }

    // Waits until the key asks for a touch, then touches it.
    static void touchWhenAsked(const std::string& key)
    {
        ASSERT_NO_FATAL_FAILURE(waitUntilAskedForATouch(key));
        s_keys->ok("touch " + key);
    }

    static bool lastUserVerified() { return s_shell->evaluate("return window.__lastUserVerified === true;") == "true"; }

    static void chooseSecurityKey(const char* dialog)
    {
        waitForDialog(*s_display, s_shell->pid(), dialog);
        pressKey(*s_display, "alt+a");
        pressKey(*s_display, "Return");
        waitForDialog(*s_display, s_shell->pid(), keyDialog);
    }

    static void typePin(std::string_view typed)
    {
        waitForDialog(*s_display, s_shell->pid(), keyPinDialog);
        typeText(*s_display, typed);
        pressKey(*s_display, "Return");
    }

    static void waitForLockMessage(const std::string& message)
    {
        waitForPage(*s_shell, std::string(lockedShown) + " && document.querySelector('.lock-message')?.textContent === " + jsonQuote(message));
    }

    // A ceremony's dialog takes the focus from the window, which locks the
    // client; a call started from the page waits until that has settled, so
    // that the lock's own work does not meet it half-way.
    static void settledOnTheLockScreen()
    {
        waitForPage(*s_shell, lockedShown);
        loadCeremonies(*s_shell);
    }

    // The server's unlock ceremony, run from the page as it is: the dialog
    // offers this device first, and its PIN signs what the server verifies.
    static void thisDeviceStillUnlocks()
    {
        loadCeremonies(*s_shell);
        begin(*s_shell, "__unlock()");
        waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
        typeText(*s_display, pin);
        pressKey(*s_display, "Return");
        // Signed, and the server's verification answered 200.
        std::string result = settle(*s_shell);
        EXPECT_EQ(result.rfind("[\"done\",", 0), 0u) << result;
        EXPECT_EQ(result.substr(result.size() - 5), ",200]") << result;
    }

    static void startUnlockWithKey()
    {
        restart();
        waitForPage(*s_shell, lockedShown);
        clickElement(*s_display, *s_shell, ".privacy-unlock");
        chooseSecurityKey("Use a passkey");
    }

    static int credentialsOn(const std::string& key)
    {
        std::string state = s_keys->ok("state " + key);
        int count = 0;
        for (auto at = state.find("\"rpId\""); at != std::string::npos; at = state.find("\"rpId\"", at + 1))
            ++count;
        return count;
    }

    static inline harness::TempDir* s_home = nullptr;
    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline SoftKeys* s_keys = nullptr;
    static inline passkey::testing::SilentKey* s_silent = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
};

TEST_F(SecurityKeyJourneys, ThisDeviceEnrolsFirstWithTheChoiceOnItsDefault)
{
    launch();
    waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
    typeInto(*s_display, *s_shell, ".gate-card input:not([type=password])", "Office desktop");
    typeInto(*s_display, *s_shell, ".gate-card input[type=password]", pairingCode);
    clickElement(*s_display, *s_shell, ".gate-card button");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    screenshot(*s_display, *s_shell, "31-choice-this-device-or-a-key");
    chooseNewPin(*s_display, pin);
    waitForPage(*s_shell, dashboardShown);
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 1);
    // No key was used: none was touched, so none holds a credential.
    EXPECT_EQ(credentialsOn("a") + credentialsOn("b") + credentialsOn("c"), 0);
}

TEST_F(SecurityKeyJourneys, EnrolWithTheSecondOfTwoKeysTouchedAndItsPin)
{
    // The page forgets its enrolment, so the setup screen enrols again.
    s_shell->evaluate("localStorage.removeItem('tavro-finance-passkey-enrolled'); localStorage.removeItem('tavro-finance-device-name'); return true;");
    restart();
    waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
    typeInto(*s_display, *s_shell, ".gate-card input:not([type=password])", "Office key");
    typeInto(*s_display, *s_shell, ".gate-card input[type=password]", pairingCode);
    clickElement(*s_display, *s_shell, ".gate-card button");
    chooseSecurityKey("Create a passkey");
    screenshot(*s_display, *s_shell, "32-insert-and-touch");
    int cancelsOfA = s_keys->count("a", "cancel");
    touchWhenAsked("b");
    typePin("1234");
    touchWhenAsked("b");
    waitForPage(*s_shell, dashboardShown);
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 2);
    // The touched key holds the credential; the one not touched was cancelled.
    EXPECT_EQ(credentialsOn("b"), 1);
    EXPECT_EQ(credentialsOn("a"), 0);
    EXPECT_GT(s_keys->count("a", "cancel"), cancelsOfA);
    thisDeviceStillUnlocks();
}

TEST_F(SecurityKeyJourneys, AfterARestartTheKeyUnlocks)
{
    int before = s_server->count("POST /api/auth/authenticate/verify 200");
    startUnlockWithKey();
    touchWhenAsked("b");
    typePin("1234");
    touchWhenAsked("b");
    waitForPage(*s_shell, dashboardShown);
    EXPECT_EQ(s_server->count("POST /api/auth/authenticate/verify 200"), before + 1);
    EXPECT_NE(s_keys->ok("state b").find("\"signCount\": 1"), std::string::npos);
    thisDeviceStillUnlocks();
}

TEST_F(SecurityKeyJourneys, WrongPinsShowTriesThenAskToReinsertThenBlock)
{
    auto wrongPin = [](int expectedRetries) {
        typePin("0000");
        ASSERT_TRUE(s_keys->waitFor("c", "pin-wrong"));
        EXPECT_NE(s_keys->ok("state c").find("\"pinRetries\": " + std::to_string(expectedRetries)), std::string::npos);
    };
    // The server's unlock ceremony, run from the page three times over.
    auto unlockWithKeyC = [] {
        begin(*s_shell, "__unlock()");
        chooseSecurityKey("Use a passkey");
        touchWhenAsked("c");
    };
    auto ended = [](const std::string& message) { return failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", message); };
    const std::string reinsert = "Too many wrong PINs in a row. Remove and reinsert the security key, then try again.";
    settledOnTheLockScreen();

    // Three wrong in a row: the key wants to be reinserted.
    unlockWithKeyC();
    wrongPin(7);
    wrongPin(6);
    wrongPin(5);
    EXPECT_EQ(settle(*s_shell), ended(reinsert));
    s_keys->ok("replug c");

    unlockWithKeyC();
    wrongPin(4);
    wrongPin(3);
    waitForDialog(*s_display, s_shell->pid(), keyPinDialog);
    screenshot(*s_display, *s_shell, "33-pin-with-tries-left");
    wrongPin(2);
    EXPECT_EQ(settle(*s_shell), ended(reinsert));
    s_keys->ok("replug c");

    // Two tries left show before anything is typed; the eighth wrong PIN blocks it.
    unlockWithKeyC();
    waitForDialog(*s_display, s_shell->pid(), keyPinDialog);
    screenshot(*s_display, *s_shell, "34-two-tries-left");
    wrongPin(1);
    wrongPin(0);
    EXPECT_EQ(settle(*s_shell), ended("The security key's PIN is blocked after too many wrong PINs. The key must be reset before it can be used again."));
    thisDeviceStillUnlocks();
}

TEST_F(SecurityKeyJourneys, AKeyWithoutAPinGetsOneWhateverTheServerAsked)
{
    settledOnTheLockScreen();
    int before = s_server->count("POST /api/auth/register/verify 200");
    // "preferred" would let a key without a PIN make the credential on a touch alone.
    begin(*s_shell, "__enrol(" + jsonQuote(pairingCode) + ", 'Spare key', (o) => { o.authenticatorSelection = "
        "{ authenticatorAttachment: 'cross-platform', residentKey: 'discouraged', userVerification: 'preferred' }; })");
    // Only a key may make it, so its dialog comes at once.
    waitForDialog(*s_display, s_shell->pid(), keyDialog);
    touchWhenAsked("a");
    waitForDialog(*s_display, s_shell->pid(), "New security key PIN");
    screenshot(*s_display, *s_shell, "35-new-key-pin");
    chooseNewPin(*s_display, "5678");
    touchWhenAsked("a");
    std::string result = settle(*s_shell);
    EXPECT_EQ(result.rfind("[\"done\",", 0), 0u) << result;
    // The server's verification accepted it.
    EXPECT_NE(result.find(",200]"), std::string::npos) << result;
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), before + 1);
    std::string state = s_keys->ok("state a");
    EXPECT_NE(state.find("\"pinSet\": true"), std::string::npos) << state;
    EXPECT_EQ(credentialsOn("a"), 1);
    // The credential the server stored was made with the person verified.
    EXPECT_TRUE(lastUserVerified());
    EXPECT_NE(s_keys->ok("events a").find("\"uv\": true"), std::string::npos);

    // Signing in with it asks for the PIN just chosen, and what it signs says so.
    settledOnTheLockScreen();
    begin(*s_shell, "__unlock()");
    chooseSecurityKey("Use a passkey");
    touchWhenAsked("a");
    typePin("5678");
    touchWhenAsked("a");
    result = settle(*s_shell);
    EXPECT_EQ(result.rfind("[\"done\",", 0), 0u) << result;
    EXPECT_NE(result.find(",200]"), std::string::npos) << result;
    EXPECT_TRUE(lastUserVerified());
    thisDeviceStillUnlocks();
}

TEST_F(SecurityKeyJourneys, CancelWhileWaitingForTheTouchReachesTheKeyAndEndsAtOnce)
{
    settledOnTheLockScreen();
    int cancels = s_keys->count("b", "cancel");
    begin(*s_shell, "__authenticate((o) => { o.allowCredentials = [{ type: 'public-key', id: __b64(__random(32)), transports: ['usb'] }]; })");
    waitForDialog(*s_display, s_shell->pid(), keyDialog);
    for (const char* key : { "a", "b", "c", "d" })
        ASSERT_NO_FATAL_FAILURE(waitUntilAskedForATouch(key));
    s_shell->evaluate("window.__pending.then(() => { window.__settledAt = performance.now(); }); window.__cancelledAt = performance.now(); return 1;");
    pressKey(*s_display, "Escape");
    std::string result = settle(*s_shell);
    EXPECT_EQ(result, failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", "The passkey request was cancelled."));
    double took = std::stod(s_shell->evaluate("return window.__settledAt - window.__cancelledAt;"));
    std::printf("cancel: the page's promise settled %.0f ms after Escape was sent\n", took);
    // At once, not after the key's own touch time-out (30 s).
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(s_keys->waitFor("b", "cancel", 1s));
    EXPECT_GT(s_keys->count("b", "cancel"), cancels);
    // The silent device was given up, not left waiting on.
    EXPECT_EQ(s_silent->open(), 0);
    thisDeviceStillUnlocks();
}

TEST_F(SecurityKeyJourneys, AKeyPulledOutMidCeremonyGivesItsMessageAndTheShellRuns)
{
    settledOnTheLockScreen();
    begin(*s_shell, "__unlock()");
    chooseSecurityKey("Use a passkey");
    touchWhenAsked("b");
    typePin("1234");
    ASSERT_NO_FATAL_FAILURE(waitUntilAskedForATouch("b"));
    s_keys->ok("unplug b");
    std::string result = settle(*s_shell);
    EXPECT_EQ(result, failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", "The security key was removed before the request finished."));
    EXPECT_EQ(s_shell->evaluate("return 6 * 7;"), "42");
    s_keys->ok("plug b");
    thisDeviceStillUnlocks();
}

TEST_F(SecurityKeyJourneys, AKeyWithoutAPinAtSignInGetsOneAndThenSaysItHoldsNoCredential)
{
    startUnlockWithKey();
    touchWhenAsked("d");
    // Never signed with on the touch alone: a PIN is chosen first.
    waitForDialog(*s_display, s_shell->pid(), "New security key PIN");
    screenshot(*s_display, *s_shell, "37-new-key-pin-at-sign-in");
    EXPECT_EQ(s_keys->count("d", "assertion") + s_keys->count("d", "no-credentials"), 0);
    chooseNewPin(*s_display, "2468");
    ASSERT_TRUE(s_keys->waitFor("d", "pin-set"));
    // Touched again to sign; that touch comes at once.
    s_keys->ok("touch-mode d auto");
    waitForLockMessage("This security key is not registered for Tavro Finance.");
    screenshot(*s_display, *s_shell, "36-key-not-registered");
    EXPECT_TRUE(s_keys->waitFor("d", "no-credentials"));
    s_keys->ok("touch-mode d manual");
    thisDeviceStillUnlocks();
}

}
}
