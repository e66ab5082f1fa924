#include "app/sandbox_paths.hpp"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace tavro {

std::vector<std::string> sandboxPathsForBundle()
{
    // The installed program uses the system's engine, whose paths the engine
    // binds itself. The AppImage's engine lives in the image: APPDIR counts
    // only when this executable lies inside it, since the variable alone,
    // set by anyone, must not widen what the web process can read.
    const char* appdir = std::getenv("APPDIR");
    if (!appdir || appdir[0] != '/')
        return {};
    char bundle[PATH_MAX];
    char executable[PATH_MAX];
    if (!realpath(appdir, bundle) || !realpath("/proc/self/exe", executable))
        return {};
    std::string prefix = std::string(bundle) + "/";
    if (prefix == "//" || std::string(executable).rfind(prefix, 0) != 0)
        return {};
    return { bundle };
}

} // namespace tavro
