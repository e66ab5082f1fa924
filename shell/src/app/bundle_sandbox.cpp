#include "app/bundle_sandbox.hpp"

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tavro {

void addBundleToSandbox(WebKitWebContext* context)
{
    // APPDIR counts only when this executable lies inside it: the variable
    // alone, set by anyone, must not widen what the web process can read.
    const char* appdir = std::getenv("APPDIR");
    if (!appdir || appdir[0] != '/')
        return;
    char bundle[PATH_MAX];
    char executable[PATH_MAX];
    if (!realpath(appdir, bundle) || !realpath("/proc/self/exe", executable))
        return;
    std::string prefix = std::string(bundle) + "/";
    if (std::string(executable).rfind(prefix, 0) != 0 || prefix == "//")
        return;
    webkit_web_context_add_path_to_sandbox(context, bundle, TRUE);
}

} // namespace tavro
