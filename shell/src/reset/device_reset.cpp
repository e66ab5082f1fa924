#include "reset/device_reset.hpp"

#include <glib.h>
#include <istream>
#include <ostream>
#include <string_view>

#include "passkey/core/display_path.hpp"
#include "passkey/core/file_io.hpp"

namespace tavro {

namespace {

constexpr std::string_view kUsage = "usage: tavro-finance [--reset-device [--yes]]";

std::filesystem::path withSuffix(std::filesystem::path path, std::string_view suffix)
{
    path += suffix;
    return path;
}

bool present(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

} // namespace

CommandLine readCommandLine(int argc, const char* const* argv)
{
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
            return CommandLineError{"unknown option " + passkey::displayPath(argv[index]) + "\n" + std::string(kUsage)};
    }
    if (!resetAsked)
        return CommandLineError{"--yes goes with --reset-device\n" + std::string(kUsage)};
    return reset;
}

DeviceData deviceDataFor(const std::string& programName, const std::string& applicationIdentifier)
{
    DeviceData data;
    // The web engine keeps a persistent context's data under the program's
    // name in the user's data and cache directories.
    if (!programName.empty() && programName != "." && programName != "..") {
        data.webData.push_back(std::filesystem::path(g_get_user_data_dir()) / programName);
        data.webData.push_back(std::filesystem::path(g_get_user_cache_dir()) / programName);
    }
    data.passkeyStore = std::filesystem::path(g_get_user_data_dir()) / applicationIdentifier / "passkeys.store";
    return data;
}

int resetDevice(const DeviceData& data, bool confirmed, std::istream& in, std::ostream& out, std::ostream& err)
{
    std::vector<std::filesystem::path> targets;
    for (const auto& directory : data.webData) {
        if (present(directory))
            targets.push_back(directory);
    }
    for (auto path : {data.passkeyStore, withSuffix(data.passkeyStore, ".lock")}) {
        if (present(path))
            targets.push_back(path);
    }
    if (targets.empty()) {
        out << "Nothing to remove: this device holds no Tavro Finance data.\n";
        return 0;
    }

    if (!confirmed) {
        out << "This removes the web data (sign-in state, stored settings, caches) and the passkeys of Tavro Finance "
               "on this device:\n";
        for (const auto& target : targets)
            out << "  " << passkey::displayPath(target) << "\n";
        out << "Close Tavro Finance first. The next start shows the setup screen, where the device is enrolled again "
               "with a new pairing code.\nType \"yes\" to remove them: "
            << std::flush;
        std::string answer;
        if (!std::getline(in, answer) || answer != "yes") {
            out << "\nNothing was removed.\n";
            return 1;
        }
    }

    int status = 0;
    for (const auto& target : targets) {
        std::error_code error;
        std::filesystem::remove_all(target, error);
        if (error) {
            err << "Could not remove " << passkey::displayPath(target) << ": " << error.message() << "\n";
            status = 1;
        } else {
            out << "Removed " << passkey::displayPath(target) << "\n";
        }
    }
    // Temporary files of a store write that was cut short go with the store.
    passkey::removeStaleTemporaries(data.passkeyStore);
    if (status == 0)
        out << "The next start of Tavro Finance shows the setup screen.\n";
    return status;
}

} // namespace tavro
