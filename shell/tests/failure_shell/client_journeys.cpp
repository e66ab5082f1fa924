/*
 * Plays a user's steps in the real shell: enrol, unlock, lock. Each journey waits for the page or
 * dialog it needs before typing, and ends once the page shows the state the next step starts from.
 * Enrolment is kept in the home directory, so a later launchShell with the same home starts at the
 * lock screen.
 */
#include "client_journeys.hpp"

#include <sstream>

namespace tavro::failure {

std::unique_ptr<harness::ShellProcess> launchShell(const harness::VirtualDisplay& display,
                                                   const std::filesystem::path& home,
                                                   std::vector<std::pair<std::string, std::string>> environment)
{
    harness::ShellOptions options;
    options.home = home;
    options.environment = std::move(environment);
    auto launched = harness::ShellProcess::launch(&display, options);
    launched->waitForWindow();
    launched->waitForPage();
    return launched;
}

void enrolAndOpenDashboard(const harness::VirtualDisplay& display, harness::ShellProcess& shell)
{
    shell::waitForPage(shell, "document.querySelector('.gate-card input[type=password]')");
    shell::typeInto(display, shell, ".gate-card input:not([type=password])", "Stress desk");
    shell::typeInto(display, shell, ".gate-card input[type=password]", kPairingCode);
    shell::clickElement(display, shell, ".gate-card button");
    shell::waitForDialog(display, shell.pid(), "Create a passkey");
    // Typing names only the display, not a field, so the dialog must already be up. The PIN is
    // entered twice, with Tab moving on to the second entry.
    shell::typeText(display, kPin);
    shell::pressKey(display, "Tab");
    shell::typeText(display, kPin);
    shell::pressKey(display, "Return");
    shell::waitForDialogGone(display, shell.pid(), "Create a passkey");
    shell::waitForPage(shell, kDashboardShown);
}

EnrolledDevice::EnrolledDevice()
{
    // The home, server and display are initialised before this body runs, so the first launch can
    // use them.
    auto first = launchShell(*display, home.path());
    enrolAndOpenDashboard(*display, *first);
    first->closeWindow();
    if (first->waitForExit() != 0)
        throw harness::HarnessError("the first shell did not end cleanly: " + first->stderrText());
}

void unlockToDashboard(const harness::VirtualDisplay& display, harness::ShellProcess& shell)
{
    shell::waitForPage(shell, kLockedShown);
    // The button sits where the last unlock left the pointer, and a move to
    // where the pointer already is would never end; move it away first.
    shell::xdotool(display, {"mousemove", "0", "0"});
    shell::clickElement(display, shell, ".privacy-unlock");
    shell::waitForDialog(display, shell.pid(), "Use a passkey");
    shell::typeText(display, kPin);
    shell::pressKey(display, "Return");
    shell::waitForDialogGone(display, shell.pid(), "Use a passkey");
    shell::waitForPage(shell, kDashboardShown);
}

void lockByLeaving(harness::ShellProcess& shell)
{
    // Only the page gets this event; the real window focus is untouched, so unlockToDashboard can
    // follow directly.
    shell.evaluate("window.dispatchEvent(new FocusEvent('blur')); return null;");
    shell::waitForPage(shell, kLockedShown);
}

std::vector<std::string> stderrLines(const harness::ShellProcess& shell)
{
    std::istringstream text(shell.stderrText());
    std::vector<std::string> lines;
    // A final newline adds no empty entry: "a\nb\n" gives two lines, and empty output gives none,
    // so tests can compare whole lists.
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

} // namespace tavro::failure
