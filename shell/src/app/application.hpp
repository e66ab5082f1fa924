#pragma once

#include <memory>

#include "config/shell_config.hpp"

namespace tavro {

inline constexpr int kStartupFailureStatus = 101;

// Starts GTK on the calling thread, opens the windows marked for start-up
// and runs the event loop. Returns the process exit status: the loop's (0
// once the last window is gone) or 101 after writing a failure to stderr.
// The context is shared with work that may outlive the event loop, such as
// asset requests still running on worker threads.
int runApplication(std::shared_ptr<const ShellContext> context);

} // namespace tavro
