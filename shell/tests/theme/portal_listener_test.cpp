// The listener against a real, private dbus-daemon and a stand-in portal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dbus/dbus.h>
#include <fstream>
#include <functional>
#include <glib.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "theme/portal_settings.hpp"

using namespace tavro::theme;

#ifndef FAKE_PORTAL_SCRIPT
#error "FAKE_PORTAL_SCRIPT must name the stand-in portal"
#endif

namespace {

using namespace std::chrono_literals;

// A child process with its standard output readable line by line.
class Child {
public:
    // `Hidden` sends the child's standard error to /dev/null; standard output stays readable in
    // both cases.
    enum class Errors { Shown, Hidden };

    // `argv` is taken by value because `args` holds mutable pointers into its strings, which must
    // stay alive until the spawn call returns.
    explicit Child(std::vector<std::string> argv, Errors errors = Errors::Shown)
    {
        int quiet = errors == Errors::Hidden ? G_SPAWN_STDERR_TO_DEV_NULL : 0;
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        GError* error = nullptr;
        // Children end with the test process, even when it crashes.
        auto endWithParent = [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); };
        // DO_NOT_REAP_CHILD leaves the exit status for the destructor's `waitpid`, and SEARCH_PATH
        // lets a bare name such as "dbus-daemon" be found. `endWithParent` runs in the child just
        // before exec, so the death signal applies to the child and not to the test.
        bool started =
            g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | quiet),
                                     endWithParent, nullptr, &m_pid, nullptr, &m_stdout, nullptr, &error);
        if (!started) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
            g_error_free(error);
            // Zero marks "no child": `readLine` then returns at once and the destructor sends no
            // signal. That matters because `kill(0, ...)` would hit the test's own process group.
            m_pid = 0;
        }
    }
    ~Child()
    {
        if (m_pid) {
            // The wait has no time limit, so whatever is started here must end on SIGTERM.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            g_spawn_close_pid(m_pid);
        }
        if (m_stdout >= 0)
            close(m_stdout);
    }
    // A copy would signal the same process and close the same descriptor twice.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output, or empty after the deadline.
    std::string readLine(std::chrono::milliseconds limit = 5000ms)
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid && std::chrono::steady_clock::now() < deadline) {
            // Polls in steps of 100 ms so that the deadline is checked even while the child stays
            // silent.
            GPollFD poll{m_stdout, G_IO_IN, 0};
            if (g_poll(&poll, 1, 100) <= 0)
                continue;
            char c;
            // Reads one byte at a time so that nothing after the newline is consumed; the next
            // call starts at the next line. End of output leaves the loop, and an unfinished line
            // is dropped.
            if (read(m_stdout, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return {};
    }

private:
    GPid m_pid = 0;
    int m_stdout = -1;
};

// A private connection must be closed before its last reference goes; libdbus does not do that on
// unref.
struct ConnectionClose {
    void operator()(DBusConnection* connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionClose>;

class PortalListenerTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_directory = g_dir_make_tmp("tavro-theme-XXXXXX", nullptr);
        ASSERT_NE(m_directory, nullptr);
        std::string config = std::string(m_directory) + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << m_directory
                              << "/bus</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        // `--nofork` keeps the daemon as the direct child, so the destructor's signal reaches it.
        // `--print-address` writes the address to the pipe read next.
        m_bus = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"},
            Child::Errors::Hidden);
        m_address = m_bus->readLine();
        ASSERT_FALSE(m_address.empty()) << "the test bus did not start";
        // `listen` passes no address, so the listener has to find the test bus through the
        // environment.
        setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }

    void TearDown() override
    {
        // The portal goes first, while its bus is still there.
        m_portal.reset();
        m_bus.reset();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // TearDown runs even when an assertion in SetUp failed, so the directory may be null.
        // `rmdir` removes only an empty directory, hence the two unlinks before it.
        if (m_directory) {
            std::string socket = std::string(m_directory) + "/bus";
            unlink(socket.c_str());
            unlink((std::string(m_directory) + "/bus.conf").c_str());
            rmdir(m_directory);
            g_free(m_directory);
        }
    }

    void startPortal(std::vector<std::string> options = {})
    {
        std::vector<std::string> argv{"/usr/bin/python3", FAKE_PORTAL_SCRIPT};
        argv.insert(argv.end(), options.begin(), options.end());
        m_portal = std::make_unique<Child>(argv);
        // Waits for the script to report itself, so that later calls find the portal on the bus.
        ASSERT_EQ(m_portal->readLine(), "ready");
    }

    ConnectionPtr connect()
    {
        // A connection of its own can be closed freely and has its own unique name on the bus.
        // Opening by address does not introduce it to the bus, so `dbus_bus_register` must follow
        // before it sends anything.
        ConnectionPtr connection(dbus_connection_open_private(m_address.c_str(), nullptr));
        // The ASSERT macros need a function returning void, so this one records the failure and
        // lets the caller check for null.
        EXPECT_TRUE(connection);
        if (connection) {
            EXPECT_TRUE(dbus_bus_register(connection.get(), nullptr));
        }
        return connection;
    }

    // Calls the stand-in portal's control interface and waits for its answer.
    void control(const char* method, const std::function<void(DBusMessageIter*)>& fill)
    {
        // A failed assertion ends only this helper, not the test that called it.
        auto connection = connect();
        ASSERT_TRUE(connection);
        DBusMessage* call =
            dbus_message_new_method_call(kPortalService, kPortalPath, "org.tavro.test.FakePortal", method);
        DBusMessageIter iter;
        dbus_message_iter_init_append(call, &iter);
        fill(&iter);
        // Blocks for up to 5 seconds without turning the GLib main loop, so the listener's reports
        // appear only in a later `waitForValues`. Null stands for a timeout as well as an error
        // reply.
        DBusMessage* answer = dbus_connection_send_with_reply_and_block(connection.get(), call, 5000, nullptr);
        dbus_message_unref(call);
        ASSERT_NE(answer, nullptr);
        dbus_message_unref(answer);
    }

    void setScheme(dbus_uint32_t value)
    {
        control("SetColorScheme",
                [value](DBusMessageIter* iter) { dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &value); });
    }

    // Runs the main loop until `count` values arrived or the time is up.
    void waitForValues(std::size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        // Running out of time is not reported here; callers find out by comparing `m_seen`.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            // The iteration does not block, so the deadline stays in force. The 2 ms pause keeps
            // an idle loop from spinning.
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(2000);
        }
    }

    // SIZE_MAX values can never arrive, so only the time ends the wait. Tests use it to show that
    // nothing further comes in.
    void runFor(std::chrono::milliseconds duration) { waitForValues(SIZE_MAX, duration); }

    std::unique_ptr<PortalSettingsListener> listen()
    {
        // The callback holds `this`, so the listener must not outlive the fixture. Tests keep it
        // in a local variable, which is gone before TearDown stops the bus.
        return PortalSettingsListener::start([this](ColorScheme scheme) { m_seen.push_back(scheme); });
    }

    char* m_directory = nullptr;
    std::string m_address;
    std::unique_ptr<Child> m_bus;
    std::unique_ptr<Child> m_portal;
    // Reports in order of arrival, repeats included.
    std::vector<ColorScheme> m_seen;
};

TEST_F(PortalListenerTest, ReadsTheValueThenFollowsItsChanges)
{
    startPortal({"--scheme", "1"});
    auto listener = listen();
    ASSERT_TRUE(listener);
    waitForValues(1);
    ASSERT_EQ(m_seen, std::vector<ColorScheme>{ColorScheme::PreferDark});

    setScheme(2);
    waitForValues(2);
    setScheme(0);
    waitForValues(3);
    // 7 is out of range and maps to NoPreference, the same as the 0 before it. It is still
    // reported, so four values are expected, not three.
    setScheme(7);
    waitForValues(4);
    EXPECT_EQ(m_seen,
              (std::vector<ColorScheme>{ColorScheme::PreferDark, ColorScheme::PreferLight, ColorScheme::NoPreference,
                                        ColorScheme::NoPreference}));
}

TEST_F(PortalListenerTest, UsesTheOldReadMethodWhenReadOneIsMissing)
{
    // With the fallback in use, the first value must still arrive and later changes must still
    // follow it.
    startPortal({"--read-only-old", "--scheme", "2"});
    auto listener = listen();
    ASSERT_TRUE(listener);
    waitForValues(1);
    ASSERT_EQ(m_seen, std::vector<ColorScheme>{ColorScheme::PreferLight});
    setScheme(1);
    waitForValues(2);
    EXPECT_EQ(m_seen, (std::vector<ColorScheme>{ColorScheme::PreferLight, ColorScheme::PreferDark}));
}

TEST_F(PortalListenerTest, IgnoresChangesSentByAnyoneButThePortal)
{
    startPortal({"--scheme", "2"});
    auto listener = listen();
    ASSERT_TRUE(listener);
    waitForValues(1);
    ASSERT_EQ(m_seen, std::vector<ColorScheme>{ColorScheme::PreferLight});

    // Another peer sends the portal's signal straight to the listener.
    auto impostor = connect();
    ASSERT_TRUE(impostor);
    DBusMessage* forged = dbus_message_new_signal(kPortalPath, kSettingsInterface, "SettingChanged");
    // A message addressed to the listener's unique name is delivered without any match rule, so
    // the bus does not filter it out and the listener itself has to refuse it.
    dbus_message_set_destination(forged, listener->uniqueName().c_str());
    DBusMessageIter iter;
    dbus_message_iter_init_append(forged, &iter);
    const char* nameSpace = kAppearanceNamespace;
    const char* key = kColorSchemeKey;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &nameSpace);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &key);
    DBusMessageIter variant;
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
    dbus_uint32_t dark = 1;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &dark);
    dbus_message_iter_close_container(&iter, &variant);
    dbus_connection_send(impostor.get(), forged, nullptr);
    // `dbus_connection_send` only queues the message; the flush writes it out before the real
    // change is made.
    dbus_connection_flush(impostor.get());
    dbus_message_unref(forged);

    // The real portal's change comes after the forged one.
    setScheme(0);
    waitForValues(2);
    // Leaves time for a late report. Had the forged signal counted, PreferDark would stand in the
    // list beside the two expected values.
    runFor(200ms);
    EXPECT_EQ(m_seen, (std::vector<ColorScheme>{ColorScheme::PreferLight, ColorScheme::NoPreference}));
}

TEST_F(PortalListenerTest, SkipsValuesOfTheWrongType)
{
    startPortal({"--scheme", "1"});
    auto listener = listen();
    ASSERT_TRUE(listener);
    waitForValues(1);
    // Sends a string where a uint32 is expected. The valid change after it serves as a marker: if
    // the string were reported too, `m_seen` would hold three values instead of two.
    control("SetRaw", [](DBusMessageIter* iter) {
        DBusMessageIter variant;
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "s", &variant);
        const char* text = "dark";
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
        dbus_message_iter_close_container(iter, &variant);
    });
    setScheme(2);
    waitForValues(2);
    runFor(100ms);
    EXPECT_EQ(m_seen, (std::vector<ColorScheme>{ColorScheme::PreferDark, ColorScheme::PreferLight}));
}

TEST_F(PortalListenerTest, WaitsQuietlyForAPortalThatStartsLater)
{
    auto listener = listen();
    ASSERT_TRUE(listener);
    // A bus without a portal is enough for `listen` to succeed, but no value may be made up in the
    // meantime.
    runFor(300ms);
    EXPECT_TRUE(m_seen.empty());

    startPortal({"--scheme", "1"});
    // The listener from before must pick up the value by itself; nothing calls `listen` again.
    waitForValues(1);
    EXPECT_EQ(m_seen, std::vector<ColorScheme>{ColorScheme::PreferDark});
}

TEST_F(PortalListenerTest, StartsNothingWithoutASessionBus)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied because later changes to the environment may invalidate the pointer from `getenv`.
    // After this, `runtime` only tells whether the variable was set.
    std::string savedRuntime = runtime ? runtime : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // A runtime directory without a bus socket: no bus, and none started.
    std::string empty = std::string(m_directory) + "/empty";
    mkdir(empty.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
    EXPECT_EQ(sessionBusAddress(), std::nullopt);
    EXPECT_EQ(listen(), nullptr);
    // Second way to have no address: no runtime directory at all, as opposed to one without a
    // socket.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(sessionBusAddress(), std::nullopt);

    // The usual per-user socket is used when no address is set.
    setenv("XDG_RUNTIME_DIR", m_directory, 1);
    // The daemon from SetUp listens on "bus" in this directory, so the socket exists.
    EXPECT_EQ(sessionBusAddress(), "unix:path=" + std::string(m_directory) + "/bus");

    // TearDown can remove the parent directory only once this one is gone.
    rmdir(empty.c_str());
    if (runtime)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(PortalListenerTest, StartsNothingWhenTheBusIsGone)
{
    // Here an address is set but nothing listens on it, so the failure comes from connecting, not
    // from looking up the address.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + std::string(m_directory) + "/no-such-socket").c_str(), 1);
    EXPECT_EQ(listen(), nullptr);
}

} // namespace
