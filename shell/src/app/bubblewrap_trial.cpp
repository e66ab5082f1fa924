#include "app/bubblewrap_trial.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavro {

namespace {

bool executable(const char* path)
{
    return ::access(path, X_OK) == 0;
}

// What the child wrote before it ended, up to a few lines' worth.
std::string drain(int descriptor)
{
    std::string text;
    char buffer[512];
    while (text.size() < 4096) {
        ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

BubblewrapTrial BubblewrapTrial::start()
{
    BubblewrapTrial trial;
    auto& facts = trial.m_facts;
    facts.disabledByEnvironment = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") != nullptr;
    facts.insideContainer = ::access("/run/.containerenv", F_OK) == 0;
    facts.bubblewrapMissing = !executable(kBubblewrapExecutable);
    facts.dbusProxyMissing = !executable(kDbusProxyExecutable);
    // The engine makes its bus proxies' sockets in the runtime directory
    // and binds the bus socket's directory; it names neither right when it
    // is not UTF-8 (an escaped byte in the address is one such).
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!g_utf8_validate(g_get_user_runtime_dir(), -1, nullptr))
        facts.pathNotUtf8 = "the runtime directory";
    else if (bus && (!g_utf8_validate(bus, -1, nullptr) || std::strchr(bus, '%')))
        facts.pathNotUtf8 = "the session bus address";
    // On X11 the web process reaches the display only through its socket
    // file (GDK takes Wayland first when it is there).
    const char* backend = std::getenv("GDK_BACKEND");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool onWayland = wayland && *wayland && !(backend && std::string_view(backend).starts_with("x11"));
    if (!onWayland) {
        auto socket = x11SocketOf(std::getenv("DISPLAY"));
        struct stat status {};
        if (socket && (::stat(socket->c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)))
            facts.displaySocketMissing = socket;
    }
    if (sandboxUnavailable(facts))
        return trial;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        facts.trialFailure = "no pipe for the trial run";
        return trial;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // A group of its own, so that a trial given up can be ended whole: bwrap
    // forks before it arms --die-with-parent, and a child killed in that
    // window would go on holding the pipe.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {kBubblewrapExecutable, "--die-with-parent", "--unshare-user-try", "--unshare-pid",
                          "--unshare-uts", "--unshare-net", "--unshare-ipc", "--ro-bind", "/", "/", "--dev", "/dev",
                          "--proc", "/proc", "--", "true", nullptr};
    pid_t child = -1;
    int status =
        posix_spawn(&child, kBubblewrapExecutable, &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (status != 0) {
        ::close(pipeFds[0]);
        facts.trialFailure = std::string("bwrap could not be started: ") + std::strerror(status);
        return trial;
    }
    trial.m_child = child;
    trial.m_stderr = pipeFds[0];
    return trial;
}

BubblewrapTrial::BubblewrapTrial(BubblewrapTrial&& other) noexcept
    : m_facts(std::move(other.m_facts)), m_child(other.m_child), m_stderr(other.m_stderr)
{
    other.m_child = -1;
    other.m_stderr = -1;
}

BubblewrapTrial::~BubblewrapTrial()
{
    // Nobody asked for the answer (start-up stopped before the web context):
    // end the run and everything it started, and wait for bwrap alone.
    if (m_child <= 0)
        return;
    ::kill(-m_child, SIGKILL);
    ::close(m_stderr);
    while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void BubblewrapTrial::finish()
{
    if (m_child <= 0)
        return;
    // The pipe ends when bwrap and what it ran are gone; its words come first.
    std::string said = drain(m_stderr);
    ::close(m_stderr);
    m_stderr = -1;
    int status = 0;
    while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
    }
    m_child = -1;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        m_facts.trialFailure = said.empty() ? "bwrap ended with status " + std::to_string(WEXITSTATUS(status)) : said;
}

std::optional<std::string> BubblewrapTrial::unavailable()
{
    finish();
    return sandboxUnavailable(m_facts);
}

} // namespace tavro
