#include "display_path.hpp"

#include <cerrno>
#include <glib.h>

namespace tavro::passkey {

std::string displayPath(const std::filesystem::path& path)
{
    // Messages name a path before they read errno; keep it for them.
    int saved = errno;
    char* shown = g_filename_display_name(path.c_str());
    std::string out(shown);
    g_free(shown);
    errno = saved;
    return out;
}

}
