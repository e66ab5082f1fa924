#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "passkey/core/bytes.hpp"
#include "passkey/core/device_secret.hpp"

namespace tavro {

// Where this device's data lives: the web engine's data store for the
// program (local storage, cookies, caches), the passkey store and the kept
// zoom level; and the base directories (XDG data, cache, configuration)
// that every one of them must lie strictly inside.
struct DeviceData {
    std::vector<std::filesystem::path> webData;
    std::filesystem::path passkeyStore;
    std::filesystem::path zoomSettings;
    std::vector<std::filesystem::path> baseDirectories;
    // Where the client and the reset take their locks; never removed.
    std::filesystem::path lockDirectory;
};
// The directories the program itself uses, named after the program's own
// name and the passkey store's application identifier; never after how the
// program was started.
DeviceData deviceDataFor(const std::string& applicationIdentifier);

// Whether path lies strictly inside base: below it, not base itself, with
// no "." or ".." step that could lead out. Both must be absolute.
bool strictlyInside(const std::filesystem::path& path, const std::filesystem::path& base);

// Why the reset cannot have the data now.
enum class ResetBlocker {
    ClientRuns,
    AnotherReset,
};
struct ResetHoldFailed {
    std::string reason;
};
// The hold keeps every client from starting on the data while it lives.
using ResetHold = std::variant<std::shared_ptr<void>, ResetBlocker, ResetHoldFailed>;

// What the reset needs besides the files: a way to forget the store's
// device secret in the keyring, and a way to keep clients off the data
// from before the question until the last removal.
struct ResetServices {
    std::function<std::variant<bool, passkey::VaultUnavailable>(const passkey::Bytes& id)> forgetSecret;
    std::function<ResetHold()> holdAgainstClients;
};

// The reset's services for this machine: the keyring of the login and the
// lock files in data.lockDirectory.
ResetHold holdDataForReset(const DeviceData& data);

// Asks on the terminal unless confirmed, forgets the store's secret,
// removes what exists and says what it removed. Returns the exit status:
// 0 done, 1 refused or failed (nothing removed when refused).
int resetDevice(const DeviceData& data, const ResetServices& services, bool confirmed, std::istream& in, std::ostream& out,
                std::ostream& err);

} // namespace tavro
