#pragma once

#include <memory>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

#include "config/shell_config.hpp"

namespace tavro {

// Registers the app scheme on a web context with the handler that answers
// from the embedded store, and declares it secure so its pages are secure
// contexts. Registering twice on one context is an error; the message says
// so. `windowOrigin` goes into every answer's Access-Control-Allow-Origin.
std::optional<std::string> registerAppScheme(WebKitWebContext* context, std::shared_ptr<const ShellContext> shell,
                                             std::string windowOrigin);

// The handler: hands the request to a worker thread and returns at once;
// the answer completes the request on the main thread, exactly once. The
// worker holds its own reference to the shell's context, so a request still
// running when the last window closes never reads a context already gone.
void serveAppRequest(WebKitURISchemeRequest* request, std::shared_ptr<const ShellContext> shell,
                     const std::string& windowOrigin);

} // namespace tavro
