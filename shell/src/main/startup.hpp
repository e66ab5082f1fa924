#pragma once

#include "config/shell_config.hpp"

namespace tavro {

// The whole life of the process: builds the context on the thread
// "generated context creation" (8 MiB stack), then runs the application on
// the calling thread. Returns the exit status.
int runShell(const EmbeddedTables& tables, const BuildSettings& settings);

} // namespace tavro
