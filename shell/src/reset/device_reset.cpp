#include "reset/device_reset.hpp"

#include <algorithm>
#include <glib.h>
#include <istream>
#include <optional>
#include <ostream>
#include <string_view>

#include "config/program_name.hpp"
#include "passkey/core/display_path.hpp"
#include "passkey/core/file_io.hpp"
#include "passkey/core/store_format.hpp"
#include "reset/client_lock.hpp"
#include "window/zoom_settings.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;

fs::path withSuffix(fs::path path, std::string_view suffix)
{
    path += suffix;
    return path;
}

bool present(const fs::path& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The id of the device secret the store is bound to, when it is bound and
// can be read; a damaged store names no secret.
std::optional<passkey::Bytes> boundSecretOf(const fs::path& store)
{
    auto read = passkey::readWholeFile(store, passkey::maxStoreFileSize);
    auto* content = std::get_if<passkey::FileRead>(&read);
    if (!content || content->outcome != passkey::ReadOutcome::Read)
        return std::nullopt;
    auto id = passkey::readDeviceSecretId(content->bytes);
    auto* found = std::get_if<std::optional<passkey::Bytes>>(&id);
    return found ? *found : std::nullopt;
}

constexpr std::string_view kRunning = "Tavro Finance is running with this data: close its window and try again. "
                                      "Nothing was removed.\n";
constexpr std::string_view kAnotherReset = "Another reset of this device's Tavro Finance data is under way: let it "
                                           "finish first. Nothing was removed.\n";

} // namespace

DeviceData deviceDataFor(const std::string& applicationIdentifier)
{
    const fs::path dataHome = g_get_user_data_dir();
    const fs::path cacheHome = g_get_user_cache_dir();
    DeviceData data;
    // The web engine keeps the default data store under the running
    // program's name, which start-up fixes to the program's own name.
    data.webData = {dataHome / kProgramName, cacheHome / kProgramName};
    data.passkeyStore = dataHome / applicationIdentifier / "passkeys.store";
    data.zoomSettings = zoomSettingsFile(applicationIdentifier);
    data.baseDirectories = {dataHome, cacheHome, g_get_user_config_dir()};
    data.lockDirectory = dataHome / applicationIdentifier;
    return data;
}

bool strictlyInside(const fs::path& path, const fs::path& base)
{
    if (!path.is_absolute() || !base.is_absolute())
        return false;
    auto isStep = [](const fs::path& part) { return part == "." || part == ".."; };
    if (std::any_of(path.begin(), path.end(), isStep) || std::any_of(base.begin(), base.end(), isStep))
        return false;
    // Compared step by step, so "/home/a/share-x" is not inside "/home/a/share".
    auto trimmed = [](const fs::path& value) {
        std::vector<fs::path> parts;
        for (const auto& part : value) {
            if (!part.empty())
                parts.push_back(part);
        }
        return parts;
    };
    auto steps = trimmed(path);
    auto baseSteps = trimmed(base);
    return steps.size() > baseSteps.size() && std::equal(baseSteps.begin(), baseSteps.end(), steps.begin());
}

int resetDevice(const DeviceData& data, const ResetServices& services, bool confirmed, std::istream& in, std::ostream& out,
                std::ostream& err)
{
    std::vector<fs::path> named = data.webData;
    for (const auto& path : {data.passkeyStore, withSuffix(data.passkeyStore, ".lock"), data.zoomSettings})
        named.push_back(path);
    // However the directories were named, nothing outside this program's
    // own part of them is ever removed.
    for (const auto& path : named) {
        bool inside = std::any_of(data.baseDirectories.begin(), data.baseDirectories.end(),
                                  [&](const fs::path& base) { return strictlyInside(path, base); });
        if (!inside) {
            err << "Refusing to remove " << passkey::displayPath(path)
                << ": it is not inside the user's data, cache or configuration directory "
                   "(check XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME). Nothing was removed.\n";
            return 1;
        }
    }
    // Held from before the question to the last removal: a client that
    // starts meanwhile refuses, so nothing it made can be removed.
    auto hold = services.holdAgainstClients();
    if (auto* blocker = std::get_if<ResetBlocker>(&hold)) {
        err << (*blocker == ResetBlocker::ClientRuns ? kRunning : kAnotherReset);
        return 1;
    }
    if (auto* failed = std::get_if<ResetHoldFailed>(&hold)) {
        err << "Cannot tell whether Tavro Finance runs with this data (" << failed->reason << "). Nothing was removed.\n";
        return 1;
    }
    std::vector<fs::path> targets;
    std::copy_if(named.begin(), named.end(), std::back_inserter(targets), present);
    if (targets.empty()) {
        out << "Nothing to remove: this device holds no Tavro Finance data.\n";
        return 0;
    }

    if (!confirmed) {
        out << "This removes the web data (sign-in state, stored settings, caches), the zoom setting and the passkeys "
               "of Tavro Finance on this device, and the passkeys' secret in the keyring of your login:\n";
        for (const auto& target : targets)
            out << "  " << passkey::displayPath(target) << "\n";
        out << "The next start shows the setup screen, where this device is enrolled again.\n"
               "Type \"yes\" to remove them: "
            << std::flush;
        std::string answer;
        if (!std::getline(in, answer) || answer != "yes") {
            out << "\nNothing was removed.\n";
            return 1;
        }
    }

    // The secret goes first: a copy of the store put back later must not
    // find it. A locked keyring keeps it, so nothing is removed then.
    if (auto id = boundSecretOf(data.passkeyStore)) {
        auto forgotten = services.forgetSecret(*id);
        if (auto* unavailable = std::get_if<passkey::VaultUnavailable>(&forgotten)) {
            if (unavailable->locked) {
                err << "The keyring of your login is locked, so the passkeys' secret cannot be removed from it: "
                       "unlock the keyring and try again. Nothing was removed.\n";
                return 1;
            }
            err << "The keyring of your login cannot be reached (" << unavailable->reason
                << "), so the passkeys' secret stays in it.\n";
        } else if (std::get<bool>(forgotten)) {
            out << "Removed the passkeys' secret from the keyring of your login\n";
        }
    }

    int status = 0;
    for (const auto& target : targets) {
        std::error_code error;
        fs::remove_all(target, error);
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

ResetHold holdDataForReset(const DeviceData& data)
{
    auto held = ClientLock::holdForReset(data.lockDirectory);
    if (auto* holder = std::get_if<ClientLock::Holder>(&held))
        return *holder == ClientLock::Holder::Client ? ResetBlocker::ClientRuns : ResetBlocker::AnotherReset;
    if (auto* failure = std::get_if<ClientLock::Failure>(&held))
        return ResetHoldFailed{failure->reason};
    // A client of an older version locks the web data directory instead.
    if (!data.webData.empty() && !directoryFreeOfOldClients(data.webData.front()))
        return ResetBlocker::ClientRuns;
    return std::make_shared<ClientLock>(std::move(std::get<ClientLock>(held)));
}

} // namespace tavro
