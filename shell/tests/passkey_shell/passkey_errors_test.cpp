// The failures of the shell's Web Authentication layer as the web client
// sees them: each platform error, raised in the real shell, goes through the
// client's own ceremony code (its error mapping included) and must come out
// with the code and message the client shows. Last, frames and pages of
// other origins must find nothing of the layer.

#include "shell_support.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tavro::passkey::shell {
namespace {

using harness::jsonQuote;

// The first test sets this PIN in the create dialog. ThePickerChoosesAmongSeveralPasskeys types it
// again for its own registration and for its sign-ins, so both must use the same value.
constexpr const char* pin = "135790";

// One server, one display and one shell serve the whole suite, so the tests are not independent:
// passkeys registered early stay for the later tests, and every test has to end with its dialog
// closed. The last test moves the page away from the client, so a new test that calls __register
// or __authenticate has to stand before it.
class PasskeyErrors : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new FinanceServer(financePort(), "pair-777001");
        // The harness hands out a unique_ptr; release() passes ownership to the static pointer,
        // which TearDownTestSuite deletes.
        s_display = harness::VirtualDisplay::start().release();
        s_shell = harness::ShellProcess::launch(s_display, {}).release();
        s_shell->waitForWindow();
        s_shell->waitForPage();
        waitForPage(*s_shell, "document.querySelector('.gate-card')");
        // The ceremony helpers live in the loaded page, so this comes after the setup screen is
        // there. They are loaded only once here; a test that loads another page loses them and
        // would have to load them again.
        loadCeremonies(*s_shell);
    }
    static void TearDownTestSuite()
    {
        // The server and the display must go even when the shell is already gone.
        closeIfRunning(s_shell);
        // The shell goes before the display it was launched on. After a set-up that stopped
        // half-way the remaining pointers are still null, and deleting null does nothing.
        delete s_shell;
        delete s_display;
        delete s_server;
    }

    // Starts a ceremony without waiting for its end, so that the test can work the dialog in the
    // meantime. The promise stays in window.__pending, where settle() picks it up.
    static void begin(const std::string& call) { shell::begin(*s_shell, call); }
    static std::string settle() { return shell::settle(*s_shell); }

    static inline FinanceServer* s_server = nullptr;
    static inline harness::VirtualDisplay* s_display = nullptr;
    static inline harness::ShellProcess* s_shell = nullptr;
    // Kept as the JSON text that evaluate returns, quotes included, so it can be put straight into
    // a script or an expected answer without jsonQuote. It stays empty when the first test fails,
    // which is why the tests that use it assert on it first.
    static inline std::string s_credentialId;
};

TEST_F(PasskeyErrors, ARegistrationThroughTheClientCodeSucceeds)
{
    begin("__register()");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    chooseNewPin(*s_display, pin);
    std::string result = settle();
    // rfind with position 0 can match only at the start, so this is a prefix check; the id after
    // it differs on each run.
    ASSERT_EQ(result.rfind("[\"done\",", 0), 0u) << result;
    // Awaiting a promise that has already settled gives the same array again; element 1 is the
    // credential id.
    s_credentialId = s_shell->evaluate("return (await window.__pending)[1];");
    ASSERT_EQ(s_credentialId.size(), 45u) << s_credentialId; // 32 bytes: 43 base64url characters, quoted
}

// With two passkeys for the relying party the dialog offers a choice, and
// the one picked is the one that signs.
TEST_F(PasskeyErrors, ThePickerChoosesAmongSeveralPasskeys)
{
    ASSERT_FALSE(s_credentialId.empty()) << "needs the registration of the first test";
    // A second name and display name make this another account, so the picker has two passkeys to
    // offer.
    begin("__register((o) => { o.user.name = 'second'; o.user.displayName = 'Second account'; })");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    // The PIN is chosen already: one field only.
    typeText(*s_display, pin);
    pressKey(*s_display, "Return");
    std::string created = settle();
    ASSERT_EQ(created.rfind("[\"done\",", 0), 0u) << created;
    std::string secondId = s_shell->evaluate("return (await window.__pending)[1];");

    // Signs in with the keys given before the PIN; the dialog opens on the PIN field.
    auto signIn = [](const std::vector<std::string>& keys, bool look) {
        // The lambda captures nothing: all it uses is static in the fixture. It returns the page's
        // whole answer, so the caller can compare the id of the passkey that signed.
        begin("__authenticate()");
        waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
        if (look) {
            screenshot(*s_display, *s_shell, "21-picker");
            std::string seen;
            // An empty list means that nothing asked for was missing; the text gathered in `seen`
            // is printed only on failure.
            EXPECT_EQ(findAccessibles(*s_display, { "combo box|Passkey", "password text|PIN", "push button|Sign in" }, seen),
                std::vector<std::string> {})
                << seen;
        }
        // Each key sequence has to end with the focus back in the PIN field, or the PIN would be
        // typed into the choice.
        for (const auto& key : keys)
            pressKey(*s_display, key);
        typeText(*s_display, pin);
        pressKey(*s_display, "Return");
        return settle();
    };
    // From the PIN field back to the choice, one step down to the second passkey.
    EXPECT_EQ(signIn({ "shift+Tab", "Down", "Tab" }, true), "[\"done\"," + secondId + "]");
    // Without any key the first passkey is the one selected, even though the sign-in just before
    // used the second: the last pick is not carried over.
    EXPECT_EQ(signIn({}, false), "[\"done\"," + s_credentialId + "]");
    // The mnemonics: Alt+K to the choice, down to the second, Alt+P back to the PIN.
    EXPECT_EQ(signIn({ "alt+k", "Down", "alt+p" }, false), "[\"done\"," + secondId + "]");
}

TEST_F(PasskeyErrors, TheTableOfImmediateFailures)
{
    struct Row {
        const char* name;
        std::string call;
        std::string expected;
    };
    // The rows are built before the assertion below runs. With an empty s_credentialId the last
    // row would hold a broken script, but the assertion leaves the test before any row is
    // evaluated.
    const Row rows[] = {
        { "relying party of another site (create)", "__register((o) => { o.rp.id = 'finance.tavro.example'; })",
            failure("SecurityError", "ERROR_INVALID_RP_ID", "The RP ID \"finance.tavro.example\" is invalid for this domain") },
        { "relying party of another site (get)", "__authenticate((o) => { o.rpId = 'finance.tavro.example'; })",
            failure("SecurityError", "ERROR_INVALID_RP_ID", "The RP ID \"finance.tavro.example\" is invalid for this domain") },
        { "user id of 0 bytes", "__register((o) => { o.user.id = ''; })",
            failure("TypeError", "ERROR_INVALID_USER_ID_LENGTH", "User ID was not between 1 and 64 characters") },
        { "user id of 65 bytes", "__register((o) => { o.user.id = __b64(__random(65)); })",
            failure("TypeError", "ERROR_INVALID_USER_ID_LENGTH", "User ID was not between 1 and 64 characters") },
        { "no public-key entry", "__register((o) => { o.pubKeyCredParams = [{ type: 'public-key-x', alg: -7 }]; })",
            failure("NotSupportedError", "ERROR_MALFORMED_PUBKEYCREDPARAMS", "No entry in pubKeyCredParams was of type \"public-key\"") },
        { "no supported algorithm", "__register((o) => { o.pubKeyCredParams = [{ type: 'public-key', alg: -257 }, { type: 'public-key', alg: -8 }]; })",
            failure("NotSupportedError", "ERROR_AUTHENTICATOR_NO_SUPPORTED_PUBKEYCREDPARAMS_ALG",
                "No available authenticator supported any of the specified pubKeyCredParams algorithms") },
        { "excluded passkey held", "__register((o) => { o.excludeCredentials = [{ type: 'public-key', id: " + s_credentialId + " }]; })",
            failure("InvalidStateError", "ERROR_AUTHENTICATOR_PREVIOUSLY_REGISTERED", "The authenticator was previously registered") },
    };
    ASSERT_FALSE(s_credentialId.empty()) << "needs the registration of the first test";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Awaited directly instead of through begin and settle: these calls have to fail by
        // themselves, with no key pressed. Were one to open a dialog, the answer would wait on the
        // user.
        EXPECT_EQ(s_shell->evaluate("return await " + row.call + ";"), row.expected);
        // None of these may have opened a dialog.
        EXPECT_FALSE(hasDialog(*s_display, s_shell->pid(), "Create a passkey"));
        EXPECT_FALSE(hasDialog(*s_display, s_shell->pid(), "Use a passkey"));
    }
}

TEST_F(PasskeyErrors, AUserIdOf64BytesReachesTheDialogAndCancelIsNotAllowed)
{
    // 64 bytes is the longest user id allowed; the table above shows 65 being refused. The dialog
    // opening is the proof that this one passed the check, and Escape then ends the ceremony
    // without adding a passkey.
    begin("__register((o) => { o.user.id = __b64(__random(64)); })");
    waitForDialog(*s_display, s_shell->pid(), "Create a passkey");
    screenshot(*s_display, *s_shell, "20-create-dialog-64-byte-user");
    pressKey(*s_display, "Escape");
    EXPECT_EQ(settle(), failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", "The passkey request was cancelled."));
    waitForDialogGone(*s_display, s_shell->pid(), "Create a passkey");
}

TEST_F(PasskeyErrors, CancelOfAGetIsNotAllowed)
{
    begin("__authenticate()");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    // Alt+C is the mnemonic of the Cancel button, a different way out from the Escape used above;
    // the page must get the same answer from both.
    pressKey(*s_display, "alt+c");
    EXPECT_EQ(settle(), failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", "The passkey request was cancelled."));
    waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey");
}

TEST_F(PasskeyErrors, AnAbortBeforeTheDialogEndsTheCeremony)
{
    // The second ceremony aborts the first in the same turn, before the shell shows anything.
    std::string both = s_shell->evaluate(
        "const first = __register(); const second = __register((o) => { o.user.id = ''; });"
        "return [await first, await second];");
    // The second call has an empty user id, so it fails without a dialog of its own. Any dialog
    // seen below could therefore only belong to the aborted first call.
    EXPECT_EQ(both, "[" + failure("AbortError", "ERROR_CEREMONY_ABORTED", "Registration ceremony was sent an abort signal") + ","
            + failure("TypeError", "ERROR_INVALID_USER_ID_LENGTH", "User ID was not between 1 and 64 characters") + "]");
    // A dialog might come up late; checking at once could pass before it had time to appear.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(hasDialog(*s_display, s_shell->pid(), "Create a passkey"));

    // On the platform itself an aborted signal rejects with exactly its reason.
    EXPECT_EQ(s_shell->evaluate(
                  "const reason = new Error('stop'); const options = __registration();"
                  "const publicKey = { ...options, challenge: __random(32), user: { ...options.user, id: __random(16) } };"
                  "try { await navigator.credentials.create({ publicKey, signal: AbortSignal.abort(reason) }); return 'created'; }"
                  "catch (error) { return error === reason; }"),
        "true");
}

TEST_F(PasskeyErrors, AnAbortDuringTheDialogClosesItAndEndsTheCeremony)
{
    begin("__authenticate()");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    // A new ceremony aborts the waiting one, as the client does.
    std::string second = s_shell->evaluate("return await __register((o) => { o.user.id = ''; });");
    EXPECT_EQ(second, failure("TypeError", "ERROR_INVALID_USER_ID_LENGTH", "User ID was not between 1 and 64 characters"));
    // The second ceremony was awaited by evaluate and never put into __pending, so settle() still
    // reads the first one.
    EXPECT_EQ(settle(), failure("AbortError", "ERROR_CEREMONY_ABORTED", "Authentication ceremony was sent an abort signal"));
    waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey", 5s);

    // The platform call with a signal of its own ends with that signal's reason.
    s_shell->evaluate(
        "window.__controller = new AbortController(); window.__reason = new DOMException('page left', 'AbortError');"
        "const options = __authentication();"
        "window.__pending = navigator.credentials.get({ publicKey: { ...options, challenge: __random(32) }, signal: __controller.signal })"
        "  .then(() => 'resolved', (error) => error === __reason);"
        "return null;");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    s_shell->evaluate("__controller.abort(__reason); return null;");
    // The rejection handler compares by identity, so "true" means the very object given to abort()
    // came back, not a copy with the same name and message. Had the call succeeded, the answer
    // would be "resolved".
    EXPECT_EQ(settle(), "true");
    waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey", 5s);
}

TEST_F(PasskeyErrors, TheTimeoutEndsTheCeremonyAsNotAllowed)
{
    // The shortest time the shell allows is ten seconds.
    auto started = std::chrono::steady_clock::now();
    begin("__authenticate((o) => { o.timeout = 1; })");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    EXPECT_EQ(settle(), failure("NotAllowedError", "ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY", "The passkey request timed out."));
    // The page asked for 1 ms. Nine seconds is just under the shell's ten, which leaves some slack
    // for timers and still shows that the page's value was raised.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey", 5s);
}

TEST_F(PasskeyErrors, FramesFindNothingOfTheLayer)
{
    // Even the client's own page, where ceremonies work, cannot see the message handler from its
    // scripts.
    EXPECT_EQ(s_shell->evaluate("return typeof window.webkit?.messageHandlers?.tavroPasskey;"), "\"undefined\"");
    // The frame is of the page's own origin, otherwise the script could not reach inner.document.
    // It sends a well-formed request event by hand and counts replies for 1.5 seconds, so a layer
    // listening inside the frame would show up.
    std::string frame = s_shell->evaluate(R"JS(
        const frame = document.createElement('iframe');
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        frame.src = 'app://localhost/';
        document.body.append(frame);
        await loaded;
        const inner = frame.contentWindow;
        let replies = 0;
        inner.document.addEventListener('tavro-passkey:reply', () => { replies += 1; });
        inner.document.dispatchEvent(new inner.CustomEvent('tavro-passkey:request', {
          detail: JSON.stringify({ id: 1, type: 'get', options: { challenge: 'AAAAAAAAAAAAAAAAAAAAAA', rpId: 'localhost' } }) }));
        await new Promise((resolve) => setTimeout(resolve, 1500));
        const result = [typeof inner.PublicKeyCredential, typeof inner.navigator.credentials,
          typeof inner.webkit?.messageHandlers?.tavroPasskey, replies];
        frame.remove();
        return result;
    )JS");
    EXPECT_EQ(frame, "[\"undefined\",\"undefined\",\"undefined\",0]");
    // The reply count alone would miss a request that was taken up and was still waiting at its
    // dialog.
    EXPECT_FALSE(hasDialog(*s_display, s_shell->pid(), "Use a passkey"));
}

TEST_F(PasskeyErrors, PagesOfAnotherOriginFindNothingOfTheLayer)
{
    // Leaving the page while its dialog is open closes the dialog.
    begin("__authenticate()");
    waitForDialog(*s_display, s_shell->pid(), "Use a passkey");
    // The host is localhost here too, the same as the rpId in the request below, so a check of the
    // host name alone would not keep this page out.
    std::string address = "http://localhost:" + std::to_string(financePort()) + "/api/health";
    s_shell->evaluate("location.href = " + jsonQuote(address) + "; return null;");
    waitForDialogGone(*s_display, s_shell->pid(), "Use a passkey", 5s);
    // Both conditions matter: the script below has to run in the new document, not in the client
    // page that is being left.
    waitForPage(*s_shell, "location.href === " + jsonQuote(address) + " && document.readyState === 'complete'");
    std::string found = s_shell->evaluate(R"JS(
        let replies = 0;
        document.addEventListener('tavro-passkey:reply', () => { replies += 1; });
        document.dispatchEvent(new CustomEvent('tavro-passkey:request', {
          detail: JSON.stringify({ id: 1, type: 'get', options: { challenge: 'AAAAAAAAAAAAAAAAAAAAAA', rpId: 'localhost' } }) }));
        await new Promise((resolve) => setTimeout(resolve, 1500));
        return [typeof PublicKeyCredential, typeof navigator.credentials, typeof window.webkit?.messageHandlers?.tavroPasskey, replies];
    )JS");
    EXPECT_EQ(found, "[\"undefined\",\"undefined\",\"undefined\",0]");
    EXPECT_FALSE(hasDialog(*s_display, s_shell->pid(), "Use a passkey"));
}

}
}
