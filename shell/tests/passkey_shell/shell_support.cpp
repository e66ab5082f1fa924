#include "shell_support.hpp"

#include "passkey/keyring/secret_service_vault.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tavro::passkey::shell {

namespace {

// Copies this process's environment with DISPLAY replaced. The old entry is dropped rather than
// followed by a second one, since with duplicates it is up to the child which value it sees.
std::vector<std::string> environmentWithDisplay(const std::string& display)
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // rfind with position 0 matches only at the start, so this is a prefix test. The "=" in it
        // keeps other variables whose names merely begin with DISPLAY.
        if (text.rfind("DISPLAY=", 0) != 0)
            out.emplace_back(text);
    }
    out.push_back("DISPLAY=" + display);
    return out;
}

// The directory is a function-local static, created on the first call and shared by later ones.
// Every xdotool run therefore uses the same two file names, which works because the runs follow
// one another.
std::filesystem::path scratchFile(std::string_view name)
{
    static harness::TempDir directory("tavro-passkey-tools");
    return directory.path() / name;
}

}

void closeAtSuiteEnd(harness::ShellProcess*& shell)
{
    // The pointer is taken by reference so the caller's copy ends up null. A second call then does
    // nothing, as both closeIfRunning() and delete accept null.
    closeIfRunning(shell);
    delete shell;
    shell = nullptr;
}

std::vector<std::string> findAccessibles(const harness::VirtualDisplay& display, const std::vector<std::string>& queries,
    std::string& output)
{
    harness::TempDir scratch("tavro-atspi");
    std::vector<std::string> argv { "/usr/bin/python3", TAVRO_FIND_ACCESSIBLES, "30" };
    argv.insert(argv.end(), queries.begin(), queries.end());
    harness::ChildProcess finder(argv,
        harness::environmentWith({ { "DISPLAY", display.name() }, { "DBUS_SESSION_BUS_ADDRESS", display.sessionBus() } }),
        scratch.path() / "out", scratch.path() / "err");
    // The limit is twice the 30 seconds given to the script, so the script can finish and name
    // what is missing before it counts as hung.
    auto status = finder.waitForExit(60s);
    // Filled in before any of the throws below, so the caller has the text even when the search
    // fails.
    output = harness::readFile(scratch.path() / "out") + harness::readFile(scratch.path() / "err");
    // Status 3 lists what is missing. Anything else but 0 (Python's 1 for an
    // uncaught error such as no pyatspi or no accessibility bus, a signal, a
    // hang) means the search itself failed, which finds nothing.
    if (status == 0)
        return {};
    // A hang leaves status empty, and an empty optional equals no number, so it passes the test
    // for 0 above and ends up here.
    if (status != findAccessiblesMissing)
        throw harness::HarnessError("the accessibility search failed (status "
            + (status ? std::to_string(*status) : std::string("none: it hung")) + "): " + output);
    std::vector<std::string> missing;
    for (const auto& query : queries) {
        // The closing newline makes the match cover the whole name: "missing push button|Cancel
        // all" does not count as a miss of "push button|Cancel".
        if (output.find("missing " + query + "\n") != std::string::npos)
            missing.push_back(query);
    }
    // An empty list means that everything was found, so returning it here would turn a failed
    // search into a success.
    if (missing.empty())
        throw harness::HarnessError("the accessibility search gave status 3 but named nothing missing: " + output);
    return missing;
}

int financePort()
{
    std::string origin = TAVRO_FINANCE_ORIGIN;
    auto colon = origin.rfind(':');
    if (origin.rfind("http://localhost:", 0) != 0 || colon == std::string::npos)
        throw harness::HarnessError("these tests need a build for http://localhost:<port>, not " + origin);
    return std::stoi(origin.substr(colon + 1));
}

// Returns only once the server has logged that it listens, so a test can connect straight away. If
// it throws, ~FinanceServer() does not run; the members alone are destroyed, m_process before
// m_dir.
FinanceServer::FinanceServer(int port, std::string pairingCode, std::vector<std::string> extraArguments)
{
    std::vector<std::string> argv { "/usr/bin/node", TAVRO_DEVSERVER_CLI, "--port", std::to_string(port), "--data-dir",
        (m_dir.path() / "data").string(), "--pairing-code", std::move(pairingCode) };
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // The logs live in m_dir, which is declared before m_process and so outlives it. stdout.log
    // serves both the readiness check below and requestLines().
    m_process = std::make_unique<harness::ChildProcess>(argv, environmentWithDisplay(""), m_dir.path() / "stdout.log",
        m_dir.path() / "stderr.log");
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (harness::readFile(m_dir.path() / "stdout.log").find("listening on") != std::string::npos)
            return;
        // A server that has exited will never log the line, so stop at once and report its
        // standard error instead of using up the 30 seconds.
        if (!m_process->running())
            break;
        std::this_thread::sleep_for(100ms);
    }
    throw harness::HarnessError("the stand-in server did not start: " + harness::readFile(m_dir.path() / "stderr.log"));
}

FinanceServer::~FinanceServer()
{
    m_process->terminate();
}

// Reads the log afresh on each call, so the result is a snapshot. It holds every line of standard
// output, including the start-up line the constructor waited for; count() picks out requests by
// their prefix.
std::vector<std::string> FinanceServer::requestLines() const
{
    std::istringstream text(harness::readFile(m_dir.path() / "stdout.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

int FinanceServer::count(std::string_view methodAndPath) const
{
    int total = 0;
    // The added space ends the path: "POST /api/auth/lock" counts "POST /api/auth/lock 200 3ms"
    // but not a longer path that starts the same way.
    std::string prefix = std::string(methodAndPath) + " ";
    for (const auto& line : requestLines())
        total += line.rfind(prefix, 0) == 0;
    return total;
}

void xdotool(const harness::VirtualDisplay& display, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv { "/usr/bin/xdotool" };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    harness::ChildProcess tool(argv, environmentWithDisplay(display.name()), scratchFile("xdotool.out"), scratchFile("xdotool.err"));
    // Blocks until the tool has exited, which keeps successive key presses and clicks in order. No
    // status within 20 seconds is treated like a failing one.
    auto status = tool.waitForExit(20s);
    if (!status || *status != 0)
        throw harness::HarnessError("xdotool failed: " + harness::readFile(scratchFile("xdotool.err")));
}

void typeText(const harness::VirtualDisplay& display, std::string_view text)
{
    // No window is named, so the keys go to whichever has the focus. At 60 ms a key, the 20 second
    // limit in xdotool() leaves room for roughly 330 characters.
    xdotool(display, { "type", "--delay", "60", std::string(text) });
}

void pressKey(const harness::VirtualDisplay& display, std::string_view key)
{
    xdotool(display, { "key", std::string(key) });
}

// Looks once, without waiting, and compares the whole title.
bool hasDialog(const harness::VirtualDisplay& display, pid_t shell, std::string_view title)
{
    for (unsigned long window : display.clientWindowsOf(shell)) {
        if (display.windowTitle(window) == title)
            return true;
    }
    return false;
}

// The deadline is checked between rounds only, so the pauses and focus calls after a match can run
// past it. With a timeout of zero the loop is never entered and this throws without looking.
unsigned long waitForDialog(const harness::VirtualDisplay& display, pid_t shell, std::string_view title, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        for (unsigned long window : display.clientWindowsOf(shell)) {
            if (display.windowTitle(window) == title) {
                // Keys must reach the dialog and nothing else: make sure the
                // window manager has given it the focus before anything is typed.
                std::this_thread::sleep_for(300ms);
                // windowactivate asks the window manager to activate the window, while windowfocus
                // sets the X input focus directly. With --sync each waits for its effect before
                // the next step.
                xdotool(display, { "windowactivate", "--sync", std::to_string(window) });
                xdotool(display, { "windowfocus", "--sync", std::to_string(window) });
                std::this_thread::sleep_for(300ms);
                return window;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    throw harness::HarnessError("no window titled \"" + std::string(title) + "\" appeared");
}

// A dialog that has not opened yet also counts as gone, so call this only after the dialog has
// been seen, for example by waitForDialog().
void waitForDialogGone(const harness::VirtualDisplay& display, pid_t shell, std::string_view title, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (!hasDialog(display, shell, title))
            return;
        std::this_thread::sleep_for(100ms);
    }
    throw harness::HarnessError("the window titled \"" + std::string(title) + "\" stayed open");
}

void waitForPage(harness::ShellProcess& shell, std::string_view condition, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
        try {
            // Boolean() reduces any value to true or false, so a condition may end in an element
            // or null, as lockedShown can.
            last = shell.evaluate("return Boolean(" + std::string(condition) + ");");
            if (last == "true")
                return;
        } catch (const harness::ScriptError& error) {
            // A condition may throw while the page is still loading, for example by reading a
            // property of an element not there yet. That counts as not met and is tried again; the
            // text is kept for the final message.
            last = error.what();
        }
        std::this_thread::sleep_for(200ms);
    }
    throw harness::HarnessError("the page never met " + std::string(condition) + " (last: " + last + ")");
}

void clickElement(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view selector)
{
    // getBoundingClientRect() measures from the top left of the viewport. The element must already
    // be in view, as nothing here scrolls to it.
    std::string json = shell.evaluate("const r = document.querySelector(" + harness::jsonQuote(selector)
        + ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    int x = 0;
    int y = 0;
    if (std::sscanf(json.c_str(), "[%d,%d]", &x, &y) != 2)
        throw harness::HarnessError("cannot place " + std::string(selector) + ": " + json);
    auto inner = display.innerGeometry(shell.waitForWindow());
    // Adds the page position to the screen position of the window's content, taking one page pixel
    // as one screen pixel. With content at x 100 and an element at left 40, 80 wide, the pointer
    // goes to 100 + 80 = 180.
    xdotool(display, { "mousemove", "--sync", std::to_string(inner.x + x), std::to_string(inner.y + y) });
    xdotool(display, { "click", "1" });
}

void typeInto(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view selector, std::string_view text)
{
    // This moves the focus within the page only; the shell's window must already have the
    // keyboard. The final check compares the field's whole value, so the field has to be empty
    // beforehand.
    shell.evaluate("document.querySelector(" + harness::jsonQuote(selector) + ").focus(); return null;");
    typeText(display, text);
    // Key events reach the page asynchronously; wait until all have landed.
    waitForPage(shell, "document.querySelector(" + harness::jsonQuote(selector) + ").value === " + harness::jsonQuote(text), 10s);
}

void screenshot(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view name)
{
    const char* directory = std::getenv("TAVRO_PASSKEY_SHOTS");
    if (!directory)
        return;
    // A frame callback runs before its frame is painted, so the second, nested one shows that the
    // first frame has been dealt with.
    shell.evaluate("await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))); return null;");
    std::this_thread::sleep_for(1500ms);
    std::filesystem::create_directories(directory);
    display.screenshot(std::filesystem::path(directory) / (std::string(name) + ".png"));
}

std::string evaluateText(harness::ShellProcess& shell, std::string_view expression)
{
    return shell.evaluate("return String(" + std::string(expression) + ");");
}

void tabTo(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view condition, int presses)
{
    // Wrapped in a function called on the spot so that `el` is defined for the condition. The test
    // for null comes first because a document can have no active element.
    std::string test = "(() => { const el = document.activeElement; return Boolean(el && (" + std::string(condition) + ")); })()";
    for (int pressed = 0;; ++pressed) {
        if (shell.evaluate("return " + test + ";") == "true")
            return;
        // Checked after the condition, so the last press is still followed by a look: 30 presses
        // allow 31 checks, and 0 presses only test the current focus.
        if (pressed == presses)
            break;
        pressKey(display, "Tab");
        // Keys reach the page asynchronously.
        std::this_thread::sleep_for(150ms);
    }
    // Records a failure without throwing, unlike the wait functions, so the test carries on after
    // this returns.
    ADD_FAILURE() << "Tab never reached " << condition << "; focus is on "
                  << evaluateText(shell, "document.activeElement?.outerHTML.slice(0, 120)");
}

std::vector<std::string> glibComplaints(std::string_view text)
{
    // GLib writes "(program:pid): Gtk-CRITICAL **: …", "(program:pid):
    // GLib-GIO-WARNING **: …" or, without a domain, "** (program:pid): WARNING **: …".
    std::vector<std::string> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.find("WARNING **") != std::string_view::npos || line.find("CRITICAL **") != std::string_view::npos)
            found.emplace_back(line);
        // A last line without a newline gives npos; it has been examined by then, so the empty
        // view ends the loop. The views point into the caller's text, but the strings in `found`
        // are copies.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return found;
}

namespace {

// Helpers put into the page next to the client's ceremony code.
constexpr const char* pageHelpers = R"JS(
window.__b64 = (bytes) => __tavroCeremonies.bufferToBase64Url(bytes);
window.__random = (size) => crypto.getRandomValues(new Uint8Array(size));
window.__settle = (promise) => promise.then(
  (value) => ['done', value.id],
  (error) => ['failed', error?.name ?? null, error?.code ?? null, error?.message ?? String(error)]);
window.__registration = (change) => {
  const options = {
    challenge: __b64(__random(32)),
    rp: { id: 'localhost', name: 'Tavro Finance' },
    user: { id: __b64(__random(16)), name: 'finance', displayName: 'Finance' },
    pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
    timeout: 60000,
    attestation: 'none',
    authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
  };
  if (change) change(options);
  return options;
};
window.__authentication = (change) => {
  const options = { challenge: __b64(__random(32)), rpId: 'localhost', timeout: 60000, userVerification: 'required' };
  if (change) change(options);
  return options;
};
window.__register = (change) => __settle(__tavroCeremonies.startRegistration({ optionsJSON: __registration(change) }));
window.__authenticate = (change) => __settle(__tavroCeremonies.startAuthentication({ optionsJSON: __authentication(change) }));
window.__post = async (path, body) => {
  const response = await fetch(__financeOrigin + path, {
    method: 'POST', credentials: 'include', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return [response.status, await response.json()];
};
window.__serverCeremony = async (start, finish, body, run, change) => {
  const [status, answer] = await __post(start, body);
  if (status !== 200) throw new Error(start + ': ' + status + ' ' + JSON.stringify(answer));
  if (change) change(answer.options);
  const credential = await run({ optionsJSON: answer.options });
  // The user verified flag of what the authenticator signed, as the server reads it.
  window.__lastUserVerified = (new Uint8Array(__tavroCeremonies.base64UrlToBuffer(credential.response.authenticatorData))[32] & 4) !== 0;
  const [verified] = await __post(finish, { ceremony_id: answer.ceremonyId, credential });
  return { id: credential.id, verified };
};
window.__onServer = (promise) => promise.then(
  (value) => ['done', value.id, value.verified],
  (error) => ['failed', error?.name ?? null, error?.code ?? null, error?.message ?? String(error)]);
window.__enrol = (code, name, change) => __onServer(__serverCeremony('/api/auth/register/options', '/api/auth/register/verify',
  { pairing_code: code, device_name: name }, __tavroCeremonies.startRegistration, change));
window.__unlock = () => __onServer(__serverCeremony('/api/auth/authenticate/options', '/api/auth/authenticate/verify',
  {}, __tavroCeremonies.startAuthentication));
return true;
)JS";

} // namespace

// Reading takes two passes because the key that checks the file depends on the file: the first
// gets the id of the device secret, the keyring gives the secret for that id, and the second
// parses with the tag key derived from it.
StoreFile storeOnDisk(const std::filesystem::path& store, const harness::VirtualDisplay& display)
{
    Bytes bytes = bytesOf(harness::readFile(store));
    auto id = std::get<std::optional<Bytes>>(readDeviceSecretId(bytes));
    EXPECT_TRUE(id.has_value());
    SecretBytes tagKey;
    // The bus address is set before the vault is used, so that the lookup goes to the test
    // desktop's keyring. It changes the environment of the whole test process and stays set.
    // std::get throws if the lookup yields anything but a kept secret.
    if (id) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", display.sessionBus().c_str(), 1);
        tagKey = storeTagKey(std::get<KeptSecret>(SecretServiceVault().find(*id)).secret);
    }
    auto parsed = parseStoreFile(bytes, tagKey);
    EXPECT_TRUE(std::holds_alternative<StoreFile>(parsed));
    // The EXPECT above has already recorded a failed parse, so the default value only lets the
    // test go on.
    return std::holds_alternative<StoreFile>(parsed) ? std::get<StoreFile>(parsed) : StoreFile {};
}

// All of this lives on the page's window object, so it is gone after a reload or navigation and
// must be loaded again. The helpers find the bundle and the origin through that object when they
// are called. The one that records user verification tests bit 4 of byte 32 because authenticator
// data starts with a 32-byte hash, followed by the flags.
void loadCeremonies(harness::ShellProcess& shell)
{
    std::string bundle = harness::readFile(TAVRO_CEREMONIES_BUNDLE);
    // The bundle declares its global with var, which inside the evaluated
    // function would stay local; hand it to the window explicitly.
    shell.evaluate(bundle + "\nwindow.__tavroCeremonies = __tavroCeremonies; return true;");
    shell.evaluate("window.__financeOrigin = " + harness::jsonQuote(TAVRO_FINANCE_ORIGIN) + "; return true;");
    shell.evaluate(pageHelpers);
}

void begin(harness::ShellProcess& shell, const std::string& call)
{
    // Returning null instead of the promise lets the test go on to the dialog while the ceremony
    // is pending. There is one slot, so a second begin() before settle() drops the first promise.
    shell.evaluate("window.__pending = " + call + "; return null;");
}

std::string settle(harness::ShellProcess& shell)
{
    // The page helpers turn a rejection into a ['failed', ...] array, so a refused ceremony comes
    // back as a result to compare.
    return shell.evaluate("return await window.__pending;", 60s);
}

// Expects the dialog to have the keyboard with its first field focused, so waitForDialog() comes
// first. Tab must lead straight to the second field.
void chooseNewPin(const harness::VirtualDisplay& display, std::string_view pin)
{
    typeText(display, pin);
    pressKey(display, "Tab");
    typeText(display, pin);
    pressKey(display, "Return");
}

void closeIfRunning(harness::ShellProcess* shell)
{
    // Only HarnessError is swallowed; any other exception still reaches the caller. The shell is
    // not deleted here, which closeAtSuiteEnd() does for a shared one.
    try {
        if (shell) {
            shell->closeWindow();
            shell->waitForExit();
        }
    } catch (const harness::HarnessError&) {
    }
}

std::string failure(const char* name, const char* code, const std::string& message)
{
    // Written without spaces because it is compared as text with what settle() returns: name "A",
    // code "B" and message "c" give ["failed","A","B","c"].
    return "[\"failed\"," + harness::jsonQuote(name) + "," + harness::jsonQuote(code) + "," + harness::jsonQuote(message) + "]";
}

}
