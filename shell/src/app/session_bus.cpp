#include "app/session_bus.hpp"

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

namespace {

// D-Bus address values keep [-0-9A-Za-z_/.\*] as they are; every other
// byte is written %XX.
std::string escapeAddressValue(const std::string& value)
{
    std::string escaped;
    for (unsigned char c : value) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
            c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            escaped += hex;
        }
    }
    return escaped;
}

} // namespace

std::optional<std::string> absentSessionBusAddress(const char* busAddress, const char* runtimeDir, unsigned uid,
                                                   const std::string& fallbackDirectory)
{
    if (busAddress && *busAddress)
        return std::nullopt;
    // The same directory GLib and libdbus look in when no address is set.
    std::string directory = runtimeDir && runtimeDir[0] == '/' ? runtimeDir : "/run/user/" + std::to_string(uid);
    std::string socket = directory + "/bus";
    struct stat status {};
    if (stat(socket.c_str(), &status) == 0)
        return std::nullopt;
    if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        socket = fallbackDirectory + "/bus";
    return "unix:path=" + escapeAddressValue(socket);
}

std::optional<std::string> applicationBusName(const std::string& applicationIdentifier)
{
    for (std::string name : {applicationIdentifier, applicationIdentifier + ".tavro_finance"}) {
        if (g_application_id_is_valid(name.c_str()))
            return name;
    }
    return std::nullopt;
}

void keepSessionBusUnlaunched()
{
    // The user's cache directory, where GLib itself looks when there is no
    // runtime directory; private to the user, so no one else can put a bus there.
    std::string fallback = g_get_user_cache_dir();
    g_mkdir_with_parents(fallback.c_str(), 0700);
    auto address = absentSessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"),
                                           static_cast<unsigned>(getuid()), fallback);
    if (address)
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

} // namespace tavro
