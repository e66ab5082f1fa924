/*
 * Keeps the page zoom in a key file that reading and writing reach through the same path, group
 * and key; a failed read quietly gives the default level, a failed write returns its error text.
 */
#include "window/zoom_settings.hpp"

#include <glib.h>
#include <system_error>

#include "glib/gobject_ptr.hpp"
#include "window/zoom_steps.hpp"

namespace tavro {

namespace {

constexpr const char* kGroup = "window";
constexpr const char* kZoomKey = "zoom-level";

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

} // namespace

std::filesystem::path zoomSettingsFile(const std::string& applicationIdentifier)
{
    return std::filesystem::path(g_get_user_config_dir()) / applicationIdentifier / "settings.ini";
}

double readZoomLevel(const std::filesystem::path& file)
{
    KeyFilePtr keys(g_key_file_new());
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr))
        return kDefaultZoomLevel;
    GErrorPtr error;
    double level = g_key_file_get_double(keys.get(), kGroup, kZoomKey, GErrorOut(error));
    // A missing or malformed number sets the error; one that parses can still be refused as a
    // level.
    if (error || !isUsableZoomLevel(level))
        return kDefaultZoomLevel;
    return level;
}

std::optional<std::string> writeZoomLevel(const std::filesystem::path& file, double level)
{
    std::error_code made;
    std::filesystem::create_directories(file.parent_path(), made);
    // A directory that already exists is no error, so later saves pass here too.
    if (made)
        return "cannot create " + file.parent_path().string() + ": " + made.message();
    // Starts empty, so the saved file holds this one key and nothing from the old file.
    KeyFilePtr keys(g_key_file_new());
    g_key_file_set_double(keys.get(), kGroup, kZoomKey, level);
    // g_key_file_save_to_file writes a temporary file and renames it over the old one.
    GErrorPtr error;
    // The message is copied into the returned string before the error is freed.
    if (!g_key_file_save_to_file(keys.get(), file.c_str(), GErrorOut(error)))
        return error ? error->message : "cannot write " + file.string();
    return std::nullopt;
}

} // namespace tavro
