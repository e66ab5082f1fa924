/*
 * Runs a D-Bus session bus of its own and, if asked, a gnome-keyring-daemon on it, so that tests
 * do not touch the user's session. Starting goes in a fixed order: make a temporary directory,
 * write the bus configuration, start the bus, read its address from a pipe, then start the keyring
 * with that address and wait until it owns its bus name. The session object owns both processes
 * and the directory, and its destructor takes them down in reverse.
 */
#include "private_session.hpp"

#include "glib/gobject_ptr.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gio/gio.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavro::passkey::testing {

namespace {

using namespace std::chrono_literals;

// The paths are absolute because execv does not search PATH.
const char* const busProgram = "/usr/bin/dbus-daemon";
const char* const keyringProgram = "/usr/bin/gnome-keyring-daemon";
const char* const testPassword = "tavro-test-login";

// Starts a program with stdin from a pipe (returned in input) and its output
// in a log file; environment changes apply to the child only.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
    const std::filesystem::path& log, int& input, int outputFd = -1)
{
    int pipeFds[2];
    // Close-on-exec keeps these ends out of programs started later. A stray copy of the write end
    // would keep the reader from ever seeing the end of its input.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(pipeFds[0], 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        // Descriptor 3 is where the bus is told to print its address, apart from the output that
        // goes to the log.
        if (outputFd >= 0)
            ::dup2(outputFd, 3);
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("DISPLAY");
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        // execv finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // The caller now owns the write end and has to close it, which is how the program sees the end
    // of its input.
    input = pipeFds[1];
    return child;
}

void stop(pid_t child)
{
    // kill() with 0 or -1 would signal a whole group of processes, so a child that was never
    // started must not get that far.
    if (child <= 0)
        return;
    ::kill(child, SIGTERM);
    // A hundred rounds of 50 ms give the program about five seconds to end by itself before it is
    // killed.
    for (int round = 0; round < 100; ++round) {
        // Ended, or already reaped when it was seen to end.
        if (::waitpid(child, nullptr, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

bool running(pid_t child)
{
    // waitpid returns 0 only while the child still runs. If it has ended, this call reaps it, and
    // a later stop() then gets an error from waitpid and returns at once.
    return ::waitpid(child, nullptr, WNOHANG) == 0;
}

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool hasOwner(GDBusConnection* connection, const char* name)
{
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, GErrorOut(error));
    // A failed call counts as "no owner", so the waiting loop simply asks again.
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}

std::vector<std::string> PrivateSession::missingPrograms(Keyring keyring)
{
    std::vector<std::string> missing;
    if (::access(busProgram, X_OK) != 0)
        missing.push_back(busProgram);
    // The keyring is required only by sessions that will run it.
    if (keyring == Keyring::Running && ::access(keyringProgram, X_OK) != 0)
        missing.push_back(keyringProgram);
    return missing;
}

std::variant<std::unique_ptr<PrivateSession>, std::string> PrivateSession::start(Keyring keyring)
{
    // The session owns its parts from the start, so every early return below runs the destructor
    // and cleans up what had been started.
    std::unique_ptr<PrivateSession> session(new PrivateSession());
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-secret-service-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::string("cannot make a directory for the session");
    session->m_directory = pattern;
    const auto& dir = session->m_directory;
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);

    // No service directories: nothing is started on demand, not even a
    // password dialog, so a missing keyring stays missing.
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:path="
                                    << (dir / "bus").string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>\n";
    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0)
        return std::string("cannot make a pipe");
    int input = -1;
    session->m_bus = spawn({ busProgram, "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile", "--print-address=3" },
        {}, dir / "bus.log", input, addressPipe[1]);
    ::close(input);
    ::close(addressPipe[1]);
    std::string address;
    char character = 0;
    // Reading stops at the newline, at the end of the pipe, or when 30 seconds pass without a
    // byte. The end of the pipe can be seen because the parent closed its write end above, so a
    // bus that dies at once does not cost the full wait.
    pollfd ready { addressPipe[0], POLLIN, 0 };
    while (::poll(&ready, 1, 30000) > 0 && ::read(addressPipe[0], &character, 1) == 1 && character != '\n')
        address.push_back(character);
    ::close(addressPipe[0]);
    if (address.empty())
        return "the private session bus did not start: " + readAll(dir / "bus.log");
    session->m_address = address;

    if (keyring == Keyring::Running) {
        // HOME and the XDG directories point into the temporary directory, so the daemon creates
        // its keyring there and leaves the user's own alone.
        session->m_keyring = spawn({ keyringProgram, "--unlock", "--foreground", "--components=secrets" },
            { { "HOME", dir.string() }, { "XDG_DATA_HOME", (dir / "data").string() }, { "XDG_RUNTIME_DIR", (dir / "runtime").string() },
                { "DBUS_SESSION_BUS_ADDRESS", address } },
            dir / "keyring.log", input);
        // The login password on standard input creates and unlocks the login keyring.
        [[maybe_unused]] auto written = ::write(input, testPassword, std::char_traits<char>::length(testPassword));
        ::close(input);
        GErrorPtr error;
        // Connects by address, because the shared session bus of GLib would be the one of the
        // test's own environment.
        GRef<GDBusConnection> connection = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, GErrorOut(error)));
        if (!connection)
            return std::string("cannot connect to the private session bus: ") + error->message;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!hasOwner(connection.get(), "org.freedesktop.secrets")) {
            // The daemon stays in the foreground, so its pid tells whether it is still alive. If
            // it has died, waiting out the 60 seconds would be pointless, and its log is returned
            // at once.
            if (std::chrono::steady_clock::now() > deadline || !running(session->m_keyring))
                return "gnome-keyring-daemon did not start: " + readAll(dir / "keyring.log");
            std::this_thread::sleep_for(50ms);
        }
    }
    return session;
}

PrivateSession::~PrivateSession()
{
    // The keyring goes first because it is a client of the bus. The directory goes last, since
    // both processes use files in it.
    stop(m_keyring);
    stop(m_bus);
    // With an error code remove_all does not throw on a file system error, which a destructor must
    // not let escape.
    std::error_code error;
    std::filesystem::remove_all(m_directory, error);
}

}
