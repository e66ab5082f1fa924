/*
 * Starts a Python process that serves fake security keys on UNIX sockets, and plays, on a thread
 * of the test itself, a key that accepts connections and stays mute. SoftKeys makes a private
 * directory, forks the server and returns from its constructor only after the child's ready line.
 * From then on each command or query goes over a fresh connection to the control socket, and the
 * destructor ends the child before it deletes the directory. SilentKey shares its list of open
 * connections between its poll thread and the test under a mutex, and a pipe tells that thread to
 * stop.
 */
#include "softkeys.hpp"

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro::passkey::testing {

namespace {

// Reads one byte at a time, so nothing after the newline is taken from the descriptor. End of file
// and errors also end the line: a caller then sees a short or empty string.
std::string readLine(int fd)
{
    std::string line;
    char character = 0;
    while (read(fd, &character, 1) == 1 && character != '\n')
        line += character;
    return line;
}

// Counts matches that do not overlap, going on after the end of each. The text in what must not be
// empty, or the search would never advance.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

}

SoftKeys::SoftKeys(std::initializer_list<std::pair<std::string, std::string>> keys)
{
    // A writable array, because mkdtemp fills in the X's in place. The path is kept short since
    // socket paths must fit in sun_path.
    char pattern[] = "/tmp/tavro-softkeys-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a directory for the software keys");
    m_dir = pattern;
    std::vector<std::string> arguments { "/usr/bin/python3", TAVRO_SOFTKEY, "serve", "--control", (m_dir / "control.sock").string(), "--log",
        (m_dir / "keys.jsonl").string() };
    for (const auto& [name, fields] : keys) {
        m_names.push_back(name);
        arguments.push_back("--key");
        // {"a", "pin=1234"} becomes "name=a,socket=<dir>/a.sock,pin=1234"; with empty fields the
        // last comma is left out.
        arguments.push_back("name=" + name + ",socket=" + socket(name).string() + (fields.empty() ? "" : "," + fields));
    }
    int ready[2];
    if (pipe(ready) != 0)
        throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        close(ready[0]);
        std::vector<char*> argv;
        // The pointers refer into arguments, which must stay unchanged until execv.
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers copied from the test
        // process.
        _exit(127);
    }
    // The parent has to drop its write end first; otherwise a child that dies early would never
    // produce end of file and the read below would hang.
    close(ready[1]);
    std::string line = readLine(ready[0]);
    close(ready[0]);
    if (line != "ready")
        throw std::runtime_error("the software keys did not start: " + line);
}

// The child is reaped before its directory goes, so it can no longer create files there. The error
// code overload keeps the removal from throwing out of a destructor.
SoftKeys::~SoftKeys()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

std::filesystem::path SoftKeys::socket(std::string_view key) const
{
    return m_dir / (std::string(key) + ".sock");
}

// Paths in the order the keys were given, as in "<dir>/a.sock:<dir>/b.sock", whether or not a key
// is plugged in at the moment.
std::string SoftKeys::devicesVariable() const
{
    std::string value;
    for (const auto& name : m_names)
        value += (value.empty() ? "" : ":") + socket(name).string();
    return value;
}

std::string SoftKeys::control(std::string_view command) const
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, (m_dir / "control.sock").c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the software keys' control socket");
    }
    std::string line = std::string(command) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        throw std::runtime_error("cannot send a control command");
    }
    std::string reply = readLine(fd);
    close(fd);
    return reply;
}

std::string SoftKeys::ok(std::string_view command) const
{
    std::string reply = control(command);
    if (reply.rfind("ok", 0) != 0)
        throw std::runtime_error("control command \"" + std::string(command) + "\" failed: " + reply);
    return reply;
}

// The waiting is done by the key process, which gets the limit in milliseconds, as in "wait a
// touch-wanted 5000". An error reply gives false just like a timeout.
bool SoftKeys::waitFor(std::string_view key, std::string_view event, std::chrono::milliseconds timeout) const
{
    return control("wait " + std::string(key) + " " + std::string(event) + " " + std::to_string(timeout.count())).rfind("ok", 0) == 0;
}

// Matches the log as text, so the space after the colon matters. The closing quote keeps "touch"
// from also counting "touch-wanted".
int SoftKeys::count(std::string_view key, std::string_view event) const
{
    return static_cast<int>(occurrences(ok("events " + std::string(key)), "\"event\": \"" + std::string(event) + "\""));
}

SilentKey::SilentKey()
{
    char pattern[] = "/tmp/tavro-silent-key-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a directory for the silent key");
    m_dir = pattern;
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_listener, 16) != 0 || pipe(m_stop) != 0)
        throw std::runtime_error("cannot listen on the silent key's socket");
    // Started last, once the listener and the stop pipe that serve() polls are ready.
    m_thread = std::thread([this] { serve(); });
}

// The byte wakes the poll thread; if it cannot be sent, join() would wait forever, hence the
// abort. The descriptors are closed only after the join, because the thread uses them until then.
SilentKey::~SilentKey()
{
    if (write(m_stop[1], "x", 1) != 1)
        std::abort();
    m_thread.join();
    for (int fd : m_open)
        close(fd);
    close(m_listener);
    close(m_stop[0]);
    close(m_stop[1]);
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

int SilentKey::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

int SilentKey::open() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_open.size());
}

// Reads and drops what the host sends; a read of nothing is the host closing.
void SilentKey::serve()
{
    for (;;) {
        // Rebuilt for each round: index 0 is the stop pipe, 1 the listener, and connections start
        // at 2. The lock covers only the copying, so the test can read the counters while poll
        // blocks.
        std::vector<pollfd> watched { { m_stop[0], POLLIN, 0 }, { m_listener, POLLIN, 0 } };
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_open)
                watched.push_back({ fd, POLLIN, 0 });
        }
        if (poll(watched.data(), watched.size(), -1) < 0)
            continue;
        if (watched[0].revents)
            return;
        if (watched[1].revents & POLLIN) {
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(m_mutex);
                m_open.push_back(fd);
                ++m_connections;
            }
        }
        for (std::size_t index = 2; index < watched.size(); ++index) {
            if (!watched[index].revents)
                continue;
            char buffer[256];
            // Draining the bytes matters, since unread data would make poll return at once, over
            // and over.
            if (read(watched[index].fd, buffer, sizeof(buffer)) > 0)
                continue;
            std::lock_guard lock(m_mutex);
            close(watched[index].fd);
            m_open.erase(std::remove(m_open.begin(), m_open.end(), watched[index].fd), m_open.end());
        }
    }
}

}
