#pragma once

#include <string>
#include <variant>

namespace tavro {

// What the command line asks for: the window, as always; the help or the
// version, as GNU programs answer them; or the reset, which erases this
// device's data so that the next start shows the setup screen again.
struct RunWindow {};
struct ResetDevice {
    bool confirmed = false; // --yes: no question on the terminal
};
struct CommandLineError {
    std::string message;
};
struct ShowHelp {};
struct ShowVersion {};
using CommandLine = std::variant<RunWindow, ResetDevice, CommandLineError, ShowHelp, ShowVersion>;

// --help (or -h) anywhere wins, then --version, so that asking for either
// never starts or removes anything.
CommandLine readCommandLine(int argc, const char* const* argv);

// The text --help prints, and what --version prints: the version, then the
// finance server origin the build is for, so a desk can tell one build for
// another server from the next.
std::string helpText();
std::string versionText(const std::string& version, const std::string& financeOrigin);

} // namespace tavro
