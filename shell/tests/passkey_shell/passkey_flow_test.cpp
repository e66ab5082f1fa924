// Passkeys in the real shell, as a user meets them: enrolment with a new PIN,
// restart and unlock, the lock on leaving the window, a wrong PIN and a
// cancelled dialog, and the way back to setup after eight wrong PINs
// (tavro-finance --reset-device), against the stand-in server and its demo
// books.
// The tests build on each other and run in this order.

#include "shell_support.hpp"

#include "passkey/core/key_store.hpp"
#include "passkey/core/reset_command.hpp"
#include "passkey/core/store_format.hpp"

#include "glib/gobject_ptr.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

constexpr const char* pairingCode = "pair-483920";
constexpr const char* pin = "246810";

class PasskeyFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new harness::TempDir("tavro-passkey-home");
        s_server = new FinanceServer(financePort(), pairingCode);
        s_display = harness::VirtualDisplay::start().release();
    }
    static void TearDownTestSuite()
    {
        // The server and the display must go even when the shell is already gone.
        closeIfRunning(s_shell);
        delete s_shell;
        delete s_display;
        delete s_server;
        delete s_home;
    }

    static void launch()
    {
        harness::ShellOptions options;
        options.home = s_home->path();
        options.executable = executable();
        s_shell = harness::ShellProcess::launch(s_display, options).release();
        s_shell->waitForWindow();
        s_shell->waitForPage();
    }

    static std::filesystem::path executable()
    {
        if (const char* wrapper = std::getenv("TAVRO_PASSKEY_SHELL_WRAPPER"))
            return wrapper;
        return harness::defaultShellExecutable();
    }

    static void close()
    {
        s_shell->closeWindow();
        EXPECT_EQ(s_shell->waitForExit(), 0);
        delete s_shell;
        s_shell = nullptr;
    }

    static std::filesystem::path storePath() { return s_home->path() / ".local/share/localhost/passkeys.store"; }

    static StoreFile storeOnDisk() { return shell::storeOnDisk(storePath(), *s_display); }

    static void unlockWith(const std::string& typed)
    {
        clickElement(*s_display, *s_shell, ".privacy-unlock");
        try {
            waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
        } catch (const harness::HarnessError&) {
            ADD_FAILURE() << " server: " << s_server->requestLines().back() << " stderr: " << s_shell->stderrText()
                          << " exit: " << s_shell->waitForExit(1s).value_or(-1);
            throw;
        }
        typeText(*s_display, typed);
        pressKey(*s_display, "Return");
        waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey");
    }

    static std::string lockMessage()
    {
        return evaluateText(*s_shell, "document.querySelector('.lock-message')?.textContent ?? ''");
    }

    // Locks the login keyring of the display's session, as a screen lock does.
    static void lockTheKeyring()
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", s_display->sessionBus().c_str(), 1);
        GErrorPtr error;
        auto service = GRef<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, GErrorOut(error)));
        ASSERT_TRUE(service) << (error ? error->message : "");
        auto collection = GRef<SecretCollection>::adopt(
            secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, GErrorOut(error)));
        ASSERT_TRUE(collection) << (error ? error->message : "");
        GList* objects = g_list_append(nullptr, collection.get());
        EXPECT_EQ(secret_service_lock_sync(service.get(), objects, nullptr, nullptr, GErrorOut(error)), 1);
        g_list_free(objects);
    }

    // The keyring's own unlock prompt, a window of the desktop's prompter
    // (not of the shell), once it has the focus.
    static void waitForKeyringPrompt()
    {
        harness::TempDir scratch("tavro-keyring-prompt");
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            harness::ChildProcess search({ "/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Unlock Login Keyring$" },
                harness::environmentWith({ { "DISPLAY", s_display->name() } }), scratch.path() / "out", scratch.path() / "err");
            std::string found = search.waitForExit(10s) == 0 ? harness::readFile(scratch.path() / "out") : "";
            if (!found.empty()) {
                std::string window = found.substr(0, found.find('\n'));
                std::this_thread::sleep_for(300ms);
                xdotool(*s_display, { "windowactivate", "--sync", window });
                xdotool(*s_display, { "windowfocus", "--sync", window });
                std::this_thread::sleep_for(300ms);
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
        throw harness::HarnessError("the keyring's unlock prompt did not appear");
    }

    static inline harness::TempDir* s_home = nullptr;
    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
};

TEST_F(PasskeyFlow, FirstStartEnrolsWithANewPinAndOpensTheDemoBooks)
{
    launch();
    waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
    EXPECT_EQ(s_shell->evaluate("return typeof PublicKeyCredential;"), "\"function\"");
    screenshot(*s_display, *s_shell, "01-setup");

    typeInto(*s_display, *s_shell, ".gate-card input:not([type=password])", "Office desktop");
    typeInto(*s_display, *s_shell, ".gate-card input[type=password]", pairingCode);
    clickElement(*s_display, *s_shell, ".gate-card button");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    screenshot(*s_display, *s_shell, "02-choose-pin");

    // Too short first: the dialog stays and says why.
    typeText(*s_display, "12345");
    pressKey(*s_display, "Tab");
    typeText(*s_display, "12345");
    pressKey(*s_display, "Return");
    // Keys typed before the dialog has taken the short PIN would go into the
    // fields it is about to empty: wait for its answer, as a user reads it.
    std::string seen;
    ASSERT_EQ(findAccessibles(*s_display, { "label|The PIN needs at least 6 characters." }, seen), std::vector<std::string> {})
        << seen;
    screenshot(*s_display, *s_shell, "03-pin-too-short");
    ASSERT_TRUE(hasDialog(*s_display, s_shell->pid(), "Create a passkey"));
    EXPECT_FALSE(std::filesystem::exists(storePath()));

    // The dialog emptied both fields and put the focus back on the first.
    chooseNewPin(*s_display, pin);
    waitForDialogGone(*s_display, s_shell->pid(), "Create a passkey");
    waitForPage(*s_shell, dashboardShown);
    screenshot(*s_display, *s_shell, "04-dashboard");

    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 1);
    EXPECT_GE(s_server->count("GET /api/finance/dashboard 200"), 1);
    EXPECT_EQ(s_shell->evaluate("return localStorage.getItem('tavro-finance-passkey-enrolled');"), "\"1\"");
    struct stat info {};
    ASSERT_EQ(::stat(storePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    StoreFile stored = storeOnDisk();
    ASSERT_EQ(stored.credentials.size(), 1u);
    EXPECT_EQ(stored.credentials[0].rpId, "localhost");
}

TEST_F(PasskeyFlow, RestartShowsTheLockedScreenAndThePinUnlocks)
{
    close();
    launch();
    waitForPage(*s_shell, lockedShown);
    screenshot(*s_display, *s_shell, "05-locked-after-restart");

    clickElement(*s_display, *s_shell, ".privacy-unlock");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    screenshot(*s_display, *s_shell, "06-unlock-pin");
    typeText(*s_display, pin);
    pressKey(*s_display, "Return");
    waitForPage(*s_shell, dashboardShown);
    screenshot(*s_display, *s_shell, "07-dashboard-after-unlock");
    EXPECT_EQ(s_server->count("POST /api/auth/authenticate/verify 200"), 1);
}

TEST_F(PasskeyFlow, FocusingAnotherWindowLocksWithOneLockRequest)
{
    int locksBefore = s_server->count("POST /api/auth/lock");
    // The lock requests the page starts, and the focus events that could send
    // one, as the page meets them (after the client's own listeners).
    s_shell->evaluate(R"(
        window.__lockRequests = 0;
        window.__focusEvents = [];
        const fetch = window.fetch;
        window.fetch = function (input, init) {
            if (String(input instanceof Request ? input.url : input).includes('/api/auth/lock'))
                window.__lockRequests += 1;
            return fetch.call(this, input, init);
        };
        for (const type of ['blur', 'visibilitychange', 'pagehide'])
            addEventListener(type, () => window.__focusEvents.push(type), true);
        return true;)");
    harness::TempDir scratch("tavro-passkey-other");
    std::vector<std::string> environment { "DISPLAY=" + s_display->name(), "PATH=/usr/bin:/bin" };
    harness::ChildProcess other({ "/usr/bin/xmessage", "-geometry", "+40+40", "Another window" }, environment,
        scratch.path() / "out", scratch.path() / "err");
    xdotool(*s_display, { "search", "--sync", "--name", "^xmessage$", "windowactivate", "--sync" });
    waitForPage(*s_shell, lockedShown);
    // Once the page has had the blur, every trigger of this focus change has
    // run (the client's listeners run first) and started what it sends.
    waitForPage(*s_shell, "window.__focusEvents.includes('blur')");
    EXPECT_EQ(s_shell->evaluate("return window.__lockRequests;"), "1");
    auto answered = std::chrono::steady_clock::now() + 20s;
    while (s_server->count("POST /api/auth/lock") < locksBefore + 1 && std::chrono::steady_clock::now() < answered)
        std::this_thread::sleep_for(100ms);
    screenshot(*s_display, *s_shell, "08-locked-by-other-window");
    EXPECT_EQ(s_server->count("POST /api/auth/lock"), locksBefore + 1);
    EXPECT_EQ(s_shell->evaluate("return window.__lockRequests;"), "1")
        << s_shell->evaluate("return window.__focusEvents;");
    other.terminate();
}

TEST_F(PasskeyFlow, AWrongPinShowsItsMessageUnderTheUnlockButton)
{
    xdotool(*s_display, { "windowactivate", "--sync", std::to_string(s_shell->waitForWindow()) });
    unlockWith("999999");
    waitForPage(*s_shell, "document.querySelector('.lock-message')");
    EXPECT_EQ(lockMessage(), jsonQuote("Wrong PIN. 7 more wrong PINs erase the passkeys on this device."));
    screenshot(*s_display, *s_shell, "09-wrong-pin");
    EXPECT_EQ(storeOnDisk().failedPins, 1u);
}

TEST_F(PasskeyFlow, CancelShowsTheNotAllowedText)
{
    clickElement(*s_display, *s_shell, ".privacy-unlock");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    xdotool(*s_display, { "key", "Escape" });
    waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey");
    waitForPage(*s_shell, "document.querySelector('.lock-message')?.textContent === 'The passkey request was cancelled.'");
    screenshot(*s_display, *s_shell, "10-cancelled");
    EXPECT_FALSE(s_shell->evaluate("return document.body.innerText.includes('Dashboard');") == "true");
}

TEST_F(PasskeyFlow, TheRightPinAfterAWrongOneOpensAndClearsTheCount)
{
    unlockWith(pin);
    waitForPage(*s_shell, dashboardShown);
    StoreFile stored = storeOnDisk();
    EXPECT_EQ(stored.failedPins, 0u);
    ASSERT_EQ(stored.credentials.size(), 1u);
    EXPECT_EQ(stored.credentials[0].signCount, 2u);
}

// The keyring locked since the last start, and its unlock prompt dismissed:
// the secret is there, only locked away. The page says so, points nowhere
// near the reset, and the store stays as it was; unlocking it in the
// prompt then lets the PIN open the books.
TEST_F(PasskeyFlow, ADismissedKeyringPromptSaysUnlockTheKeyringAndKeepsTheStore)
{
    close();
    lockTheKeyring();
    const std::string before = harness::readFile(storePath());
    launch();
    waitForPage(*s_shell, lockedShown);
    clickElement(*s_display, *s_shell, ".privacy-unlock");
    waitForKeyringPrompt();
    screenshot(*s_display, *s_shell, "11-keyring-prompt");
    pressKey(*s_display, "Escape");
    waitForPage(*s_shell, "document.querySelector('.lock-message')?.textContent.includes('unlock the keyring and try again')");
    screenshot(*s_display, *s_shell, "11-keyring-prompt-dismissed");
    EXPECT_EQ(lockMessage().find("--reset-device"), std::string::npos) << lockMessage();
    EXPECT_EQ(harness::readFile(storePath()), before);

    clickElement(*s_display, *s_shell, ".privacy-unlock");
    waitForKeyringPrompt();
    typeText(*s_display, "tavro-test-login");
    pressKey(*s_display, "Return");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    typeText(*s_display, pin);
    pressKey(*s_display, "Return");
    waitForPage(*s_shell, dashboardShown);
}

TEST_F(PasskeyFlow, AfterEightWrongPinsResetDeviceLeadsBackToSetupWhereTheDeviceEnrolsAgain)
{
    // The build is on no PATH, so the messages name the reset by the program's path.
    setResetCommand(std::filesystem::canonical(harness::defaultShellExecutable()).string() + " --reset-device");
    close();
    launch();
    waitForPage(*s_shell, lockedShown);
    for (std::uint32_t attempt = 1; attempt <= maxWrongPins; ++attempt) {
        SCOPED_TRACE(attempt);
        unlockWith("999999");
        std::string expected = attempt < maxWrongPins ? wrongPinMessage(maxWrongPins - attempt) : erasedNowMessage();
        waitForPage(*s_shell, std::string(lockedShown) + " && document.querySelector('.lock-message')?.textContent === " + jsonQuote(expected));
    }
    EXPECT_NE(lockMessage().find("tavro-finance --reset-device"), std::string::npos);
    screenshot(*s_display, *s_shell, "12-erased-after-eight-wrong-pins");

    // A restart alone keeps the lock screen: the page's stored data says the device is enrolled.
    close();
    launch();
    waitForPage(*s_shell, lockedShown);
    close();

    harness::TempDir scratch("tavro-passkey-reset");
    auto home = s_home->path();
    harness::ChildProcess reset({ executable().string(), "--reset-device", "--yes" },
        harness::environmentWith({ { "HOME", home.string() }, { "XDG_DATA_HOME", (home / ".local/share").string() },
            { "XDG_CONFIG_HOME", (home / ".config").string() }, { "XDG_CACHE_HOME", (home / ".cache").string() } },
            { "DISPLAY", "WAYLAND_DISPLAY" }),
        scratch.path() / "out", scratch.path() / "err");
    EXPECT_EQ(reset.waitForExit(60s), 0) << harness::readFile(scratch.path() / "err");
    std::string said = harness::readFile(scratch.path() / "out");
    EXPECT_NE(said.find("Removed " + storePath().string() + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find("Removed " + (home / ".local/share" / executable().filename()).string() + "\n"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(storePath()));

    launch();
    waitForPage(*s_shell, "document.querySelector('.gate-card input[type=password]')");
    screenshot(*s_display, *s_shell, "13-setup-after-reset");
    typeInto(*s_display, *s_shell, ".gate-card input:not([type=password])", "Office desktop");
    typeInto(*s_display, *s_shell, ".gate-card input[type=password]", pairingCode);
    clickElement(*s_display, *s_shell, ".gate-card button");
    // The erased store is gone, so a new PIN is chosen.
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    chooseNewPin(*s_display, pin);
    waitForDialogGone(*s_display, s_shell->pid(), "Create a passkey");
    waitForPage(*s_shell, dashboardShown);
    screenshot(*s_display, *s_shell, "14-dashboard-after-enrolling-again");
    EXPECT_EQ(s_server->count("POST /api/auth/register/verify 200"), 2);
}

}
}
