#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::bridge {

// POSIX path text operations, the way page code expects them from
// JavaScript path libraries: purely textual, no file system access.
std::string normalizePath(std::string_view path);
std::string joinPaths(std::span<const std::string> parts);
// Resolves right to left until a part is absolute; relative results are
// taken against the given working directory (which must be absolute).
std::string resolvePaths(std::span<const std::string> parts, std::string_view workingDirectory);
std::string dirnameOf(std::string_view path);
std::string extnameOf(std::string_view path);
std::string basenameOf(std::string_view path, std::string_view suffix = {});
bool isAbsolutePath(std::string_view path);

enum class StandardDirectory {
    Home,
    Config,
    Data,
    LocalData,
    Cache,
    Runtime,
    Temp,
    Desktop,
    Document,
    Download,
    Audio,
    Picture,
    Video,
    Public,
    Template,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
};

std::optional<StandardDirectory> standardDirectoryFromName(std::string_view name);

// For the application's own directories: the base directory they live under.
// Others map to themselves.
StandardDirectory baseOf(StandardDirectory directory);

// The application directory below its base: "<identifier>", or
// "<identifier>/logs" for the log directory; empty for the others.
std::string applicationSubdirectory(StandardDirectory directory, std::string_view identifier);

} // namespace tavro::bridge
