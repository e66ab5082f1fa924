#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro {

// The page zoom level is kept between runs in a small key file in the
// user's configuration directory of the application:
//   <config>/<application identifier>/settings.ini, [window] zoom-level=1.5
std::filesystem::path zoomSettingsFile(const std::string& applicationIdentifier);

// The kept level; the default level when the file is missing, unreadable,
// damaged or holds a level the keyboard could not reach.
double readZoomLevel(const std::filesystem::path& file);

// Replaces the file in one step (a new file renamed over the old), so a
// crash never leaves half of it. Returns the error text when it cannot.
std::optional<std::string> writeZoomLevel(const std::filesystem::path& file, double level);

} // namespace tavro
