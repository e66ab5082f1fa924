/*
 * Turns argv into one CommandLine alternative and builds the texts for help and version. Parsing
 * takes two passes: the first looks for help and version, and the second reads the reset options
 * and rejects the rest. Nothing here prints or exits; a wrong line comes back as a
 * CommandLineError that already carries the usage text.
 */
#include "main/command_line.hpp"

#include <string_view>

#include "config/program_name.hpp"
#include "passkey/core/display_path.hpp"

namespace tavro {

namespace {

constexpr std::string_view kUsage = "usage: tavro-finance [--reset-device [--yes]]";

CommandLineError misuse(const std::string& what)
{
    // The quotation marks are written as UTF-8 bytes. A hex escape runs on through hex digits, so
    // the character after \x9c must not be one; the t here ends it.
    return CommandLineError{what + "\n" + std::string(kUsage) + "\nTry \xe2\x80\x9ctavro-finance --help\xe2\x80\x9d for more information."};
}

} // namespace

CommandLine readCommandLine(int argc, const char* const* argv)
{
    bool version = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--help" || argument == "-h")
            return ShowHelp{};
        // Remembered rather than returned, since a later help option still wins: "--version
        // --help" gives ShowHelp.
        version = version || argument == "--version";
    }
    if (version)
        return ShowVersion{};
    if (argc <= 1)
        return RunWindow{};

    ResetDevice reset;
    bool resetAsked = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--reset-device")
            resetAsked = true;
        else if (argument == "--yes")
            reset.confirmed = true;
        else
            return misuse("unknown option " + passkey::displayPath(argv[index]));
    }
    // Any other option has returned by now, so only --yes was given, once or repeated.
    if (!resetAsked)
        return misuse("--yes goes with --reset-device");
    return reset;
}

std::string helpText()
{
    return "Usage: tavro-finance [--reset-device [--yes]]\n"
           "Opens the window of Tavro Finance, the finance control client.\n"
           "\n"
           "  --reset-device  remove this device's data of Tavro Finance (sign-in state,\n"
           "                  stored settings, zoom, passkeys and their secret in the\n"
           "                  keyring) after asking, so that the next start shows the\n"
           "                  setup screen; refused while Tavro Finance runs\n"
           "  --yes           with --reset-device: remove without asking\n"
           "  -h, --help      show this help and exit\n"
           "  --version       show the version and the finance server, and exit\n"
           "\n"
           "Exit status: 0 done; 1 a reset refused or failed; 2 a wrong command line;\n"
           "101 the window could not start (no display, say).\n"
           "See the manual page: man tavro-finance\n";
}

std::string versionText(const std::string& version, const std::string& financeOrigin)
{
    return std::string(kProgramName) + " " + version + "\nfinance server: " + financeOrigin + "\n";
}

} // namespace tavro
