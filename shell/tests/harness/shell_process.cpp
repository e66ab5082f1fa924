/*
 * Launches the shell with a home and a run directory of its own and drives it over a Unix socket
 * in that run directory. launch builds the environment and command line and starts the process
 * without waiting for it to be ready. Page and control calls go through request, which connects on
 * first use, sends a command and reads its framed answer. Window calls go through the
 * VirtualDisplay instead, which is held as a plain pointer and so must outlive them.
 */
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "harness.hpp"

namespace tavro::harness {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end.
int millisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // send may accept just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error here, where SIGPIPE would end the whole test process.
        auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw HarnessError("the shell's control channel closed");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

char readByte(int fd, Clock::time_point deadline)
{
    // The deadline is a fixed point in time, so the bytes of one answer share it and do not
    // restart the clock. Reading single bytes also leaves whatever follows the answer in the
    // socket.
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, millisecondsLeft(deadline));
    if (ready == 0)
        throw HarnessError("the shell did not answer in time");
    char c = 0;
    if (ready < 0 || ::read(fd, &c, 1) != 1)
        throw HarnessError("the shell's control channel closed");
    return c;
}

} // namespace

fs::path defaultShellExecutable()
{
    // The build supplies this path as a macro, so it is fixed when the harness is compiled.
    return TAVRO_SHELL_EXECUTABLE;
}

fs::path embeddedWebClientDir()
{
    return TAVRO_WEB_CLIENT_DIR;
}

std::unique_ptr<ShellProcess> ShellProcess::launch(const VirtualDisplay* display, ShellOptions options)
{
    std::unique_ptr<ShellProcess> shell(new ShellProcess());
    shell->m_display = display;
    shell->m_runDir = std::make_unique<TempDir>("tavro-shell");
    // A home given by the caller is kept after the shell ends, so a second launch can find the
    // same data; the temporary one goes with this object.
    if (options.home.empty()) {
        shell->m_ownHome = std::make_unique<TempDir>("tavro-home");
        shell->m_home = shell->m_ownHome->path();
    } else {
        shell->m_home = options.home;
        fs::create_directories(shell->m_home);
    }
    shell->m_socketPath = shell->m_runDir->path() / "control.sock";

    std::vector<std::pair<std::string, std::string>> overrides = {
        {"HOME", shell->m_home.string()},
        {"XDG_DATA_HOME", (shell->m_home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (shell->m_home / ".config").string()},
        {"XDG_CACHE_HOME", (shell->m_home / ".cache").string()},
        {"TAVRO_TEST_CONTROL_SOCKET", shell->m_socketPath.string()},
    };
    // Keeps the shell off a Wayland session the tests may have been started from. A test that
    // wants Wayland passes the variable in options.environment, and environmentWith sets it in
    // spite of this removal.
    std::vector<std::string> removed = {"WAYLAND_DISPLAY"};
    if (options.withDisplay && display) {
        overrides.emplace_back("DISPLAY", display->name());
        if (options.sessionBus)
            overrides.emplace_back("DBUS_SESSION_BUS_ADDRESS", display->sessionBus());
        else
            removed.emplace_back("DBUS_SESSION_BUS_ADDRESS");
    } else {
        removed.emplace_back("DISPLAY");
        removed.emplace_back("DBUS_SESSION_BUS_ADDRESS");
    }
    for (auto& entry : options.environment)
        overrides.push_back(std::move(entry));

    // On a display whose session is another user's, the shell is theirs too.
    if (!options.owner && display && display->sessionUser()) {
        // The user switch goes in front of the caller's wrapper, so the wrapper already runs as
        // the session's user. When the caller names an owner, this block is skipped and the
        // wrapper has to do the switch itself.
        options.owner = display->sessionUser();
        auto wrapper = runAs(options.owner);
        wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
        options.wrapper = std::move(wrapper);
    }
    if (options.owner) {
        // Ownership changes after both directories exist and before the process starts, as the
        // shell must create its data and its control socket there under the other user. The
        // inherited XDG_RUNTIME_DIR is dropped because it belongs to the user running the tests.
        giveTo(shell->m_home, *options.owner);
        giveTo(shell->m_runDir->path(), *options.owner);
        removed.emplace_back("XDG_RUNTIME_DIR");
    }
    auto executable = options.executable.empty() ? defaultShellExecutable() : options.executable;
    auto argv = options.wrapper;
    argv.push_back(executable.string());
    shell->m_process = std::make_unique<ChildProcess>(
        argv, environmentWith(overrides, removed),
        shell->m_runDir->path() / "stdout", shell->m_runDir->path() / "stderr");
    return shell;
}

ShellProcess::~ShellProcess()
{
    // Closes the channel, then ends the process while its run directory and home still exist; the
    // members holding those are destroyed afterwards.
    if (m_control >= 0)
        close(m_control);
    m_process.reset();
}

std::string ShellProcess::stdoutText() const
{
    return readFile(m_runDir->path() / "stdout");
}

std::string ShellProcess::stderrText() const
{
    return readFile(m_runDir->path() / "stderr");
}

unsigned long ShellProcess::waitForWindow(std::chrono::milliseconds timeout)
{
    if (!m_display)
        throw HarnessError("no display");
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Windows are looked for before the process is checked, and both before the deadline, so
        // even a zero timeout gets one full look. The window found is remembered for closeWindow.
        for (auto window : m_display->clientWindowsOf(pid())) {
            if (m_display->windowTitle(window) == "Tavro Finance") {
                m_window = window;
                return window;
            }
        }
        if (!m_process->running())
            throw HarnessError("the shell ended before its window appeared: " + stderrText());
        if (Clock::now() >= deadline)
            throw HarnessError("the shell's window did not appear");
        std::this_thread::sleep_for(50ms);
    }
}

void ShellProcess::connectControl(std::chrono::milliseconds timeout)
{
    if (m_control >= 0)
        return;
    auto deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, m_socketPath.c_str(), sizeof address.sun_path - 1);
    for (;;) {
        // The socket file appears only once the shell listens, so early attempts fail as a matter
        // of course. Each attempt uses a new socket, because one whose connect failed cannot be
        // relied on for another try.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            m_control = fd;
            return;
        }
        if (fd >= 0)
            close(fd);
        if (!m_process->running())
            throw HarnessError("the shell ended: " + stderrText());
        if (Clock::now() >= deadline)
            throw HarnessError("the shell's control channel did not open (is this a TAVRO_TEST_CONTROL build?)");
        std::this_thread::sleep_for(50ms);
    }
}

std::string ShellProcess::request(std::string_view command, std::string_view payload,
                                  std::chrono::milliseconds timeout)
{
    // One deadline covers connecting and answering. The header carries the payload's length in
    // bytes: evaluate("return 1;") sends "eval 9", a newline and the nine bytes. The answer has
    // the same form, such as "ok 1", a newline and "1".
    auto deadline = Clock::now() + timeout;
    connectControl(timeout);
    writeAll(m_control, std::string(command) + " " + std::to_string(payload.size()) + "\n");
    writeAll(m_control, payload);

    std::string head;
    std::string body;
    std::size_t space = std::string::npos;
    try {
        for (char c = readByte(m_control, deadline); c != '\n'; c = readByte(m_control, deadline))
            head.push_back(c);
        space = head.find(' ');
        if (space == std::string::npos)
            throw HarnessError("malformed answer from the shell: " + head);
        auto size = std::stoull(head.substr(space + 1));
        body.reserve(size);
        // The body is read by count, not up to a delimiter, so it may contain newlines.
        while (body.size() < size)
            body.push_back(readByte(m_control, deadline));
    } catch (const HarnessError&) {
        // An evaluation that never ends (one that reached a page on its way
        // into the back/forward cache) would hold up every later request on
        // this connection, so the next request opens a new one.
        close(m_control);
        m_control = -1;
        throw;
    }
    // By now the whole answer has been read, so the connection stays usable for the next request
    // after a ScriptError.
    if (head.substr(0, space) != "ok")
        throw ScriptError(body);
    return body;
}

std::string ShellProcess::evaluate(std::string_view asyncFunctionBody, std::chrono::milliseconds timeout)
{
    return request("eval", asyncFunctionBody, timeout);
}

void ShellProcess::waitForPage(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string last;
    for (;;) {
        try {
            // The origin is checked too, since a different document shown earlier could also be
            // complete. The added millisecond keeps the timeout above zero for a last attempt at
            // the deadline. Only ScriptError is retried; a timeout or a closed channel leaves the
            // loop.
            last = evaluate("return document.readyState === 'complete' && location.origin === 'app://localhost';",
                            std::chrono::milliseconds(millisecondsLeft(deadline) + 1));
            if (last == "true")
                return;
        } catch (const ScriptError& error) {
            // A page still being replaced cannot run script yet.
            last = error.what();
        }
        if (Clock::now() >= deadline)
            throw HarnessError("the page did not load: " + last);
        std::this_thread::sleep_for(50ms);
    }
}

void ShellProcess::waitUntil(std::string_view expression, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // The double negation turns the result into a plain boolean, so 3 or "abc" also arrives as the
    // JSON text true. Unlike in waitForPage, an expression that throws ends the wait at once.
    const std::string body = "return !!(" + std::string(expression) + ");";
    for (;;) {
        if (evaluate(body, std::chrono::milliseconds(millisecondsLeft(deadline) + 1)) == "true")
            return;
        if (Clock::now() >= deadline)
            throw HarnessError("timed out waiting for " + std::string(expression));
        std::this_thread::sleep_for(50ms);
    }
}

void ShellProcess::closeWindow()
{
    if (!m_display)
        throw HarnessError("no display");
    // Uses the window found earlier, or else waits for it with the default timeout.
    m_display->requestClose(m_window ? m_window : waitForWindow());
}

void ShellProcess::closeWindowFromShell()
{
    request("close", "", 10s);
}

double ShellProcess::zoomLevel()
{
    return std::stod(request("zoom", "", 10s));
}

void ShellProcess::setChooserHold(std::chrono::milliseconds hold)
{
    // Sent as a decimal count of milliseconds: a hold of 2s goes out as "2000".
    request("chooser-hold", std::to_string(hold.count()), 10s);
}

} // namespace tavro::harness
