#pragma once

#include <optional>
#include <string>

#include "config/shell_config.hpp"

namespace tavro {

// What start-up found out before any web view exists. The engine ends the
// whole program when bubblewrap cannot start, and silently runs unsandboxed
// in a podman-like container, so both are looked at first.
struct SandboxFacts {
    bool insideContainer = false;        // /run/.containerenv exists
    bool disabledByEnvironment = false;  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set
    bool bubblewrapMissing = false;
    bool dbusProxyMissing = false;
    // The X display's socket, which the sandbox binds (it has no network,
    // so no abstract socket), is not in the file system: its path.
    std::optional<std::string> displaySocketMissing;
    // What the engine would bind for the sandbox but cannot name, because
    // it is not plain UTF-8 ("the runtime directory").
    std::optional<std::string> pathNotUtf8;
    std::optional<std::string> trialFailure; // bwrap ran and could not make its namespaces: its words
};

// Why the web process cannot run in its sandbox here, as a clause for the
// notice; nothing when it can.
std::optional<std::string> sandboxUnavailable(const SandboxFacts& facts);

// The file-system socket of a local X display (":1", ":1.0") that the web
// process reaches inside its sandbox; nothing for a display that is not local.
std::optional<std::string> x11SocketOf(const char* display);

// The one line on standard error (with its newline) for that reason.
std::string sandboxNotice(const std::string& reason, SandboxPolicy policy);

} // namespace tavro
