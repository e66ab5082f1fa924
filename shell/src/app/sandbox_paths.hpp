#pragma once

#include <string>
#include <vector>

namespace tavro {

// Directories the web process needs inside its sandbox besides what the
// engine itself binds, given read-only: never a path of the person's home.
// A bundled engine (the AppImage) needs its own directory here, for its
// helper processes and injected bundle to start.
std::vector<std::string> sandboxPathsForBundle();

} // namespace tavro
