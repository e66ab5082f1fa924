#include "app/sandbox_paths.hpp"

namespace tavro {

std::vector<std::string> sandboxPathsForBundle()
{
    // The installed program uses the system's engine, whose paths the
    // engine binds itself.
    return {};
}

} // namespace tavro
