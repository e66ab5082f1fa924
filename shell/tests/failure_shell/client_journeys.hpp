#pragma once

// What a user of the finance client does in the real shell, as steps the
// failure tests build on: enrol this device, unlock with the PIN, leave.

#include "../passkey_shell/shell_support.hpp"

namespace tavro::failure {

using namespace std::chrono_literals;
namespace shell = passkey::shell;

inline constexpr const char* kPairingCode = "pair-550713";
inline constexpr const char* kPin = "314159";
inline constexpr const char* kDashboardShown =
    "document.querySelector('section.metric-grid') && !document.querySelector('.security-gate')"
    " && /\\u00a3[0-9,]+\\.[0-9]{2}/.test(document.querySelector('section.metric-grid').innerText)";
inline constexpr const char* kLockedShown =
    "document.querySelector('.privacy-unlock') && !document.querySelector('.privacy-unlock').disabled";
// No amount and no company fact anywhere on the page.
inline constexpr const char* kNoFinanceData =
    "!/\\u00a3\\s?[0-9]/.test(document.body.innerText) && !document.querySelector('section.metric-grid')";

// A finance server, a display and a home whose device is enrolled: the
// first shell paired it, chose the PIN, saw the dashboard and was closed.
struct EnrolledDevice {
    harness::TempDir home{"tavro-failure-home"};
    shell::FinanceServer server{shell::financePort(), kPairingCode};
    std::unique_ptr<harness::VirtualDisplay> display = harness::VirtualDisplay::start();

    EnrolledDevice();
    int locks() const { return server.count("POST /api/auth/lock 200"); }
};

// A shell on the display, sharing `home` with earlier launches.
std::unique_ptr<harness::ShellProcess> launchShell(const harness::VirtualDisplay& display,
                                                   const std::filesystem::path& home,
                                                   std::vector<std::pair<std::string, std::string>> environment = {});

// First start of a fresh home: names the device, pairs with the server and
// chooses the PIN; ends with the dashboard shown.
void enrolAndOpenDashboard(const harness::VirtualDisplay& display, harness::ShellProcess& shell);
// From the lock screen: the PIN dialog, then the dashboard.
void unlockToDashboard(const harness::VirtualDisplay& display, harness::ShellProcess& shell);
// Leaves the client the way a click into another window does: the page's
// window loses the focus, and the client's own trigger locks it.
void lockByLeaving(harness::ShellProcess& shell);

// The lines the shell wrote to stderr.
std::vector<std::string> stderrLines(const harness::ShellProcess& shell);

} // namespace tavro::failure
