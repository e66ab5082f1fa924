/*
 * Handles slash-separated paths as text and maps directory names to enum values. normalizePath and
 * resolvePaths both rely on collapse, which uses the kept segments as a stack; joinPaths only
 * glues its parts together and leaves the rest to normalizePath. dirnameOf, basenameOf and
 * extnameOf cut at the last slash and do not collapse "." or "..". The functions at the end split
 * an application directory into a base and a subdirectory below it. No state is kept and the file
 * system is not consulted, so symbolic links play no part in the results.
 */
#include "bridge/path_ops.hpp"

#include <array>
#include <utility>
#include <vector>

namespace tavro::bridge {

namespace {

// The views point into the characters of `path` and are valid only as long as those are. "/a//b"
// gives "", "a", "" and "b".
std::vector<std::string_view> splitSegments(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // With `<=` a trailing slash still gets its empty last segment: for "a/" the second pass
    // starts at 2, the size. The pass after the last slash moves start to size + 1, which ends the
    // loop.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

// Collapses empty, "." and ".." segments. ".." above the root is dropped;
// above a relative start it is kept.
std::string collapse(std::string_view path, bool absolute)
{
    std::vector<std::string_view> kept;
    for (auto segment : splitSegments(path)) {
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            // Only a real name can be cancelled. In the relative path "../../a" the second ".."
            // must not remove the first, or one level would be lost.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(segment);
            }
            continue;
        }
        kept.push_back(segment);
    }
    // The result has neither a leading nor a trailing slash; callers put those back.
    std::string out;
    for (auto segment : kept) {
        if (!out.empty())
            out.push_back('/');
        out.append(segment);
    }
    return out;
}

// Trailing slashes do not count as part of the last segment.
std::string_view withoutTrailingSlashes(std::string_view path)
{
    // Stopping at one character keeps the root: "//" ends as "/", not as an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

bool isAbsolutePath(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

std::string normalizePath(std::string_view path)
{
    if (path.empty())
        return ".";
    bool absolute = isAbsolutePath(path);
    // Noted now because collapse drops it; "a//b/" becomes "a/b/".
    bool trailingSlash = path.back() == '/';
    std::string body = collapse(path, absolute);
    // A relative path that cancels out, such as "a/..", becomes ".", and "a/../" becomes "./". An
    // absolute one keeps its empty body, so the last line gives a single "/".
    if (body.empty() && !absolute)
        body = ".";
    if (!body.empty() && trailingSlash)
        body.push_back('/');
    return absolute ? "/" + body : body;
}

// An absolute part does not start the path afresh: "/a" and "/b" give "/a/b", where resolvePaths
// gives "/b". Without any non-empty part the result is ".".
std::string joinPaths(std::span<const std::string> parts)
{
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined.push_back('/');
        joined += part;
    }
    return normalizePath(joined);
}

std::string resolvePaths(std::span<const std::string> parts, std::string_view workingDirectory)
{
    std::string resolved;
    bool absolute = false;
    // Each part goes in front of what has been gathered, and the first absolute one ends the loop:
    // "/a", "/b", "c" grows from "c" to "/b/c" without looking at "/a".
    for (auto part = parts.rbegin(); part != parts.rend() && !absolute; ++part) {
        if (part->empty())
            continue;
        resolved = resolved.empty() ? *part : *part + "/" + resolved;
        absolute = isAbsolutePath(*part);
    }
    if (!absolute)
        resolved = resolved.empty() ? std::string(workingDirectory) : std::string(workingDirectory) + "/" + resolved;
    // A trailing slash is lost here, unlike in normalizePath: "/a/" resolves to "/a".
    return "/" + collapse(resolved, true);
}

std::string dirnameOf(std::string_view path)
{
    if (path.empty())
        return ".";
    path = withoutTrailingSlashes(path);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // The second stripping handles doubled slashes, so "a//b" gives "a". For "/a" nothing is left
    // before the slash, which means the root.
    auto parent = withoutTrailingSlashes(path.substr(0, slash));
    if (parent.empty() || parent == "/")
        return "/";
    return std::string(parent);
}

std::string basenameOf(std::string_view path, std::string_view suffix)
{
    path = withoutTrailingSlashes(path);
    if (path == "/")
        return "";
    auto slash = path.rfind('/');
    auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The suffix must be shorter than the name: with ".txt", "a.txt" becomes "a" but a file called
    // ".txt" keeps its name.
    if (!suffix.empty() && base.size() > suffix.size() && base.substr(base.size() - suffix.size()) == suffix) {
        base.remove_suffix(suffix.size());
    }
    return std::string(base);
}

std::string extnameOf(std::string_view path)
{
    std::string base = basenameOf(path);
    // The search below would find the second dot of ".." and report "." as an extension.
    if (base == "..")
        return "";
    auto dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0)
        return "";
    // The dot is included, and only the last one counts: "a.tar.gz" gives ".gz" and "a." gives
    // ".".
    return base.substr(dot);
}

namespace {

// Names match exactly, including case. A new row needs a larger count; a count above the number of
// rows would leave an empty name that maps to Home, the first enum value.
constexpr std::array<std::pair<std::string_view, StandardDirectory>, 20> kDirectoryNames{{
    {"home", StandardDirectory::Home},         {"config", StandardDirectory::Config},
    {"data", StandardDirectory::Data},         {"localData", StandardDirectory::LocalData},
    {"cache", StandardDirectory::Cache},       {"runtime", StandardDirectory::Runtime},
    {"temp", StandardDirectory::Temp},         {"desktop", StandardDirectory::Desktop},
    {"document", StandardDirectory::Document}, {"download", StandardDirectory::Download},
    {"audio", StandardDirectory::Audio},       {"picture", StandardDirectory::Picture},
    {"video", StandardDirectory::Video},       {"public", StandardDirectory::Public},
    {"template", StandardDirectory::Template}, {"appConfig", StandardDirectory::AppConfig},
    {"appData", StandardDirectory::AppData},   {"appLocalData", StandardDirectory::AppLocalData},
    {"appCache", StandardDirectory::AppCache}, {"appLog", StandardDirectory::AppLog},
}};

} // namespace

std::optional<StandardDirectory> standardDirectoryFromName(std::string_view name)
{
    for (const auto& [text, directory] : kDirectoryNames) {
        if (text == name)
            return directory;
    }
    return std::nullopt;
}

StandardDirectory baseOf(StandardDirectory directory)
{
    switch (directory) {
    case StandardDirectory::AppConfig:
        return StandardDirectory::Config;
    case StandardDirectory::AppData:
        return StandardDirectory::Data;
    case StandardDirectory::AppLocalData:
        return StandardDirectory::LocalData;
    case StandardDirectory::AppCache:
        return StandardDirectory::Cache;
    // Logs share the base of AppLocalData, so their directory lies inside that one.
    case StandardDirectory::AppLog:
        return StandardDirectory::LocalData;
    default:
        return directory;
    }
}

std::string applicationSubdirectory(StandardDirectory directory, std::string_view identifier)
{
    switch (directory) {
    case StandardDirectory::AppConfig:
    case StandardDirectory::AppData:
    case StandardDirectory::AppLocalData:
    case StandardDirectory::AppCache:
        return std::string(identifier);
    case StandardDirectory::AppLog:
        return std::string(identifier) + "/logs";
    // Goes with the default of baseOf: such a directory is its own base, with nothing to append.
    default:
        return {};
    }
}

} // namespace tavro::bridge
