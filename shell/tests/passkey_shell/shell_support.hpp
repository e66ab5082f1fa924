#pragma once

// Helpers of the passkey tests in the real shell: the stand-in server, the
// user's keyboard and mouse through xdotool, the PIN dialog's window and the
// page's elements.

#include "harness.hpp"

#include "passkey/core/store_format.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::passkey::shell {

using namespace std::chrono_literals;

// The stand-in finance server on the port the shell was built for.
class FinanceServer {
public:
    // `extraArguments` go on the server's command line after the usual ones.
    FinanceServer(int port, std::string pairingCode, std::vector<std::string> extraArguments = {});
    ~FinanceServer();
    // Request lines the server logged so far ("POST /api/auth/lock 200 3ms").
    std::vector<std::string> requestLines() const;
    int count(std::string_view methodAndPath) const;
    // Where the server keeps its books and documents.
    std::filesystem::path dataDir() const { return m_dir.path() / "data"; }
    pid_t pid() const { return m_process->pid(); }

private:
    harness::TempDir m_dir { "tavro-passkey-server" };
    std::unique_ptr<harness::ChildProcess> m_process;
};

// Page conditions: the open dashboard with amounts, and the lock screen
// ready for an unlock.
inline constexpr const char* dashboardShown
    = "document.querySelector('section.metric-grid') && !document.querySelector('.security-gate')"
      " && /\\u00a3[0-9,]+\\.[0-9]{2}/.test(document.querySelector('section.metric-grid').innerText)";
inline constexpr const char* lockedShown = "document.querySelector('.privacy-unlock') && !document.querySelector('.privacy-unlock').disabled";

// Closes a suite's shared shell at the end, even one that a failed test
// left half-way, and deletes it; the server and the display go after it.
void closeAtSuiteEnd(harness::ShellProcess*& shell);

// Looks for accessible objects ("ROLE|NAME", e.g. "push button|Cancel") as a
// screen reader finds them over AT-SPI on the display's session bus, for up
// to 30 seconds. Returns the queries not found; `output` gets what was seen.
// Throws when the search itself fails (no accessibility bus, no pyatspi).
// find_accessibles.py's status when something is missing.
constexpr int findAccessiblesMissing = 3;
std::vector<std::string> findAccessibles(const harness::VirtualDisplay& display, const std::vector<std::string>& queries,
    std::string& output);

// The port of the finance origin this build embeds.
int financePort();

// Runs xdotool on the display and waits for it.
void xdotool(const harness::VirtualDisplay& display, const std::vector<std::string>& arguments);
void typeText(const harness::VirtualDisplay& display, std::string_view text);
void pressKey(const harness::VirtualDisplay& display, std::string_view key);

// A top-level window of the shell with this title, once the window manager has it.
unsigned long waitForDialog(const harness::VirtualDisplay& display, pid_t shell, std::string_view title,
    std::chrono::milliseconds timeout = 20s);
// Waits until no window of the shell has this title.
void waitForDialogGone(const harness::VirtualDisplay& display, pid_t shell, std::string_view title,
    std::chrono::milliseconds timeout = 20s);
bool hasDialog(const harness::VirtualDisplay& display, pid_t shell, std::string_view title);

// Presses Tab until the focused element of the page meets `condition` (an
// expression over `el`, the focused element), at most `presses` times.
void tabTo(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view condition, int presses = 30);

// Polls a page expression until it is true.
void waitForPage(harness::ShellProcess& shell, std::string_view condition, std::chrono::milliseconds timeout = 30s);
// Clicks the middle of the first element matching the selector, as a user does.
void clickElement(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view selector);
// Focuses an input field of the page and types into it, then checks what it holds.
void typeInto(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view selector, std::string_view text);
// Waits until the page has drawn two more frames and a moment more, then
// saves a screenshot of the display (when TAVRO_PASSKEY_SHOTS names a directory).
void screenshot(const harness::VirtualDisplay& display, harness::ShellProcess& shell, std::string_view name);

std::string evaluateText(harness::ShellProcess& shell, std::string_view expression);

// The lines of a program's standard error where GLib, GTK or another GLib
// library logged a warning or a critical.
std::vector<std::string> glibComplaints(std::string_view text);

// The key store as the shell reads it. The test desktop has a keyring, so
// the shell binds its store to a secret there, which this process reads on
// the desktop's session bus.
StoreFile storeOnDisk(const std::filesystem::path& store, const harness::VirtualDisplay& display);

// Puts the web client's own ceremony code into the page with small helpers:
// __register(change) and __authenticate(change) run a ceremony on made-up
// options; __enrol(code, name, change) and __unlock() run one on the stand-in
// server's options and send the result back to it. Each settles to
// ['done', credential id, server status] or ['failed', name, code, message].
void loadCeremonies(harness::ShellProcess& shell);
// Starts a page call without waiting for it; settle() awaits it.
void begin(harness::ShellProcess& shell, const std::string& call);
std::string settle(harness::ShellProcess& shell);
// In the dialog that asks for a new PIN: types it in both fields and confirms.
void chooseNewPin(const harness::VirtualDisplay& display, std::string_view pin);
// Closes the shell's window when the shell still runs; a fixture's tear-down
// must go on to stop the server and the display whatever happened.
void closeIfRunning(harness::ShellProcess* shell);
// What the page reports for a failed ceremony.
std::string failure(const char* name, const char* code, const std::string& message);

}
