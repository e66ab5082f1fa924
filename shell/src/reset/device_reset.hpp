#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

namespace tavro {

// What the command line asks for: the window, as always, or the one
// option, which erases this device's data so that the next start shows
// the setup screen again.
struct RunWindow {};
struct ResetDevice {
    bool confirmed = false; // --yes: no question on the terminal
};
struct CommandLineError {
    std::string message;
};
using CommandLine = std::variant<RunWindow, ResetDevice, CommandLineError>;
CommandLine readCommandLine(int argc, const char* const* argv);

// Where this device's data lives: the web engine's data store for the
// program (local storage, cookies, caches) and the passkey store.
struct DeviceData {
    std::vector<std::filesystem::path> webData;
    std::filesystem::path passkeyStore;
};
// programName: the name the program runs under, which the web engine uses
// for its directories; applicationIdentifier: the passkey store's directory.
DeviceData deviceDataFor(const std::string& programName, const std::string& applicationIdentifier);

// Asks on the terminal unless confirmed, removes what exists and says what
// it removed. Returns the exit status: 0 done, 1 refused or failed.
int resetDevice(const DeviceData& data, bool confirmed, std::istream& in, std::ostream& out, std::ostream& err);

} // namespace tavro
