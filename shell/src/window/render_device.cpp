/*
 * Scans the DRI directory for a render node this process may use and keeps the first answer for
 * the whole run.
 */
#include "window/render_device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace tavro {

bool hasRenderNode(const std::string& driDirectory)
{
    DIR* directory = opendir(driDirectory.c_str());
    if (!directory)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(directory)) {
        if (!std::string_view(entry->d_name).starts_with("renderD"))
            continue;
        // The name is resolved against the open directory, since d_name carries no path.
        if (faccessat(dirfd(directory), entry->d_name, R_OK | W_OK, 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(directory);
    return found;
}

bool machineHasGpu()
{
    static const bool answer = hasRenderNode();
    return answer;
}

} // namespace tavro
