#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "app/sandbox_verdict.hpp"

namespace tavro {

// Where the engine looks for its sandbox helpers (the paths Debian's
// WebKitGTK is built with).
inline constexpr const char* kBubblewrapExecutable = "/usr/bin/bwrap";
inline constexpr const char* kDbusProxyExecutable = "/usr/bin/xdg-dbus-proxy";

// A quick run of bubblewrap with the namespaces the web process gets (user,
// mount, pid, network, uts, ipc), started early and looked at only when the
// web context is made, so it overlaps the toolkit's start-up.
class BubblewrapTrial {
public:
    // Looks at what can be seen at once, and starts bwrap when it is needed.
    static BubblewrapTrial start();
    BubblewrapTrial(BubblewrapTrial&& other) noexcept;
    BubblewrapTrial& operator=(BubblewrapTrial&&) = delete;
    BubblewrapTrial(const BubblewrapTrial&) = delete;
    ~BubblewrapTrial();

    // Waits for the run (once) and says why the sandbox cannot be had.
    std::optional<std::string> unavailable();

private:
    BubblewrapTrial() = default;
    void finish();
    SandboxFacts m_facts;
    pid_t m_child = -1;
    int m_stderr = -1;
};

} // namespace tavro
