/*
 * Finds the shortest command that starts this very executable from a terminal. It tries the
 * AppImage first, then the bare program name through the PATH, and last the full path. The
 * overload without arguments collects the inputs from the running process and passes them on.
 */
#include "main/runnable_command.hpp"

#include <algorithm>
#include <cstdlib>
#include <glib.h>
#include <sstream>

#include "config/program_name.hpp"
#include "reset/device_reset.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;

bool sameFile(const fs::path& one, const fs::path& other)
{
    std::error_code error;
    // Compares the files themselves, so a symbolic link on the PATH counts as a match. An error,
    // such as a missing file, means no match.
    return fs::equivalent(one, other, error) && !error;
}

std::string quotedForShell(const std::string& text)
{
    // Empty text is not plain, as it would vanish from a command line without quotes.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return g_ascii_isalnum(c) || std::string_view("_./+-:@%,=").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (plain)
        return text;
    char* quoted = g_shell_quote(text.c_str());
    std::string out = quoted;
    g_free(quoted);
    return out;
}

} // namespace

std::string runnableProgram(const fs::path& executable, const char* pathVariable, const char* appImage,
                            const char* appDirectory)
{
    // The image must hold this executable, so variables inherited from some other AppImage are
    // ignored.
    if (appImage && appDirectory && fs::path(appImage).is_absolute() && strictlyInside(executable, appDirectory))
        return quotedForShell(appImage);
    std::istringstream directories(pathVariable ? pathVariable : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        // Empty and relative entries are skipped, since what they find depends on the current
        // directory.
        if (fs::path(directory).is_absolute() && sameFile(fs::path(directory) / kProgramName, executable))
            return kProgramName;
    }
    return quotedForShell(executable.string());
}

std::string runnableProgram()
{
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // Without the link there is no path to compare, so the plain name has to do.
    if (error)
        return kProgramName;
    return runnableProgram(executable, std::getenv("PATH"), std::getenv("APPIMAGE"), std::getenv("APPDIR"));
}

} // namespace tavro
