#pragma once

// Drives the real tavro-finance executable under Xvfb with openbox.
//
//   auto display = VirtualDisplay::start();
//   auto shell = ShellProcess::launch(*display, ShellOptions{});
//   shell->waitForPage();
//   std::string json = shell->evaluate("return document.title;");
//
// The executable must be a test build (TAVRO_TEST_CONTROL=ON) for
// evaluate(); everything else works with any build.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tavro::harness {

using namespace std::chrono_literals;

struct HarnessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A script evaluated in the page threw, or its promise rejected.
struct ScriptError : HarnessError {
    using HarnessError::HarnessError;
};

// The command-line prefix that runs a program as `user` (setpriv), or
// nothing for no user.
std::vector<std::string> runAs(const std::optional<uid_t>& user);
// Gives a file, or a directory and everything in it, to `user`.
void giveTo(const std::filesystem::path& directory, uid_t user);

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tavro-harness");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A child process with its output in files.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::filesystem::path& stdoutFile, const std::filesystem::path& stderrFile,
                 int extraFd = -1);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Terminates the process when it still runs.
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    // The exit status, or nothing when it has not ended within `timeout`.
    // A process ended by a signal gives 128 + the signal number.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();
    void terminate(std::chrono::milliseconds grace = 3s);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

struct WindowGeometry {
    int x = 0; // inner area, relative to the screen
    int y = 0;
    int width = 0;
    int height = 0;
};

// A window's _NET_WM_ICON: the sizes of its images and the pixels of the
// largest (ARGB, rows top down).
struct WindowIconImage {
    std::vector<int> sizes; // widths, in the order the property lists them
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

struct SizeHints {
    std::optional<std::pair<int, int>> minSize;
    std::optional<std::pair<int, int>> maxSize;
    bool programPosition = false;
    bool userPosition = false;
};

// A small desktop session: Xvfb on a free display (chosen by Xvfb itself),
// a private session D-Bus (the accessibility bus starts on it as on a real
// desktop) and, optionally, openbox so that size hints are honoured and
// windows can be closed like a user does.
class VirtualDisplay {
public:
    struct Options {
        int width = 1600;
        int height = 1200;
        bool windowManager = true;
        // The desktop session's user: the bus and the keyring run as them,
        // and so does every shell launched on this display. Nothing: the
        // user the tests run as.
        std::optional<uid_t> sessionUser;
    };
    static std::unique_ptr<VirtualDisplay> start(Options options);
    static std::unique_ptr<VirtualDisplay> start() { return start(Options{}); }
    ~VirtualDisplay();

    const std::string& name() const { return m_name; } // ":93"
    // DBUS_SESSION_BUS_ADDRESS of the session's bus.
    const std::string& sessionBus() const { return m_sessionBus; }
    const std::optional<uid_t>& sessionUser() const { return m_sessionUser; }
    void screenshot(const std::filesystem::path& png) const;

    // Top-level client windows (as the window manager lists them) of a process.
    std::vector<unsigned long> clientWindowsOf(pid_t pid) const;
    std::string windowTitle(unsigned long window) const;
    WindowGeometry innerGeometry(unsigned long window) const;
    SizeHints sizeHints(unsigned long window) const;
    WindowIconImage windowIcon(unsigned long window) const;
    // Asks the window manager, as a pager would; it applies the window's hints.
    void requestResize(unsigned long window, int width, int height) const;
    void requestMaximise(unsigned long window) const;
    // The window manager's close: the client gets WM_DELETE_WINDOW.
    void requestClose(unsigned long window) const;
    // Minimises the window, as its title bar's button does.
    void requestIconify(unsigned long window) const;
    // The window that has the focus (_NET_ACTIVE_WINDOW), or 0.
    unsigned long activeWindow() const;

private:
    VirtualDisplay() = default;
    TempDir m_dir{"tavro-display"};
    std::string m_name;
    std::string m_sessionBus;
    std::optional<uid_t> m_sessionUser;
    std::unique_ptr<ChildProcess> m_server;
    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<ChildProcess> m_keyring;
    std::unique_ptr<ChildProcess> m_windowManager;
    void* m_x = nullptr; // Display*
};

// weston on its headless backend (no input devices), with a runtime
// directory of its own. It logs the protocol as it sees it: which app id
// and window geometry each client sets.
class WaylandCompositor {
public:
    static std::unique_ptr<WaylandCompositor> start();
    ~WaylandCompositor();
    // WAYLAND_DISPLAY, XDG_RUNTIME_DIR and GDK_BACKEND for a client.
    std::vector<std::pair<std::string, std::string>> clientEnvironment() const;
    // The compositor's log so far, protocol lines included:
    //   "[...][proto] client 0x55d0 rq xdg_toplevel@14.set_app_id("...")"
    std::string protocolLog() const;

private:
    WaylandCompositor() = default;
    TempDir m_runtimeDir{"tavro-wayland"};
    std::string m_socket = "tavro-wayland";
    std::filesystem::path m_log;
    std::unique_ptr<ChildProcess> m_process;
};

struct ShellOptions {
    std::filesystem::path executable; // empty: the build's tavro-finance
    // Where the web engine keeps its data (XDG_DATA_HOME and friends and
    // HOME live below it); empty: a fresh directory for this launch only.
    std::filesystem::path home;
    bool withDisplay = true;
    // The display's session bus; without it the shell runs as where no
    // desktop session is.
    bool sessionBus = true;
    std::vector<std::pair<std::string, std::string>> environment;
    // Put before the executable on the command line (a wrapper that ends
    // by running it, such as setpriv or unshare).
    std::vector<std::string> wrapper;
    // Run as this user: the home and the shell's run directory become
    // theirs, and `wrapper` should end in a switch to them.
    std::optional<uid_t> owner;
};

class ShellProcess {
public:
    static std::unique_ptr<ShellProcess> launch(const VirtualDisplay* display, ShellOptions options);
    ~ShellProcess();

    pid_t pid() const { return m_process->pid(); }
    // The shell's visible top-level window, once mapped by the window manager.
    unsigned long waitForWindow(std::chrono::milliseconds timeout = 30s);
    // Waits until the page at app://localhost has loaded.
    void waitForPage(std::chrono::milliseconds timeout = 30s);
    // Runs `asyncFunctionBody` in the page's main world; returns the JSON of
    // its (awaited) result.
    std::string evaluate(std::string_view asyncFunctionBody, std::chrono::milliseconds timeout = 30s);
    // Evaluates `expression` until it is truthy; throws when time runs out.
    void waitUntil(std::string_view expression, std::chrono::milliseconds timeout = 30s);
    void closeWindow();
    // Asks the shell itself to close its window (gtk_window_close, the path
    // of the window manager's close and of Ctrl+W); for Wayland, where the
    // tests have no window manager to ask.
    void closeWindowFromShell();
    // The web view's zoom level.
    double zoomLevel();
    // How long the page stays open behind the shell's file chooser (at most two minutes).
    void setChooserHold(std::chrono::milliseconds hold);
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s) { return m_process->waitForExit(timeout); }
    std::string stdoutText() const;
    std::string stderrText() const;
    const std::filesystem::path& home() const { return m_home; }

private:
    ShellProcess() = default;
    void connectControl(std::chrono::milliseconds timeout);
    std::string request(std::string_view command, std::string_view payload, std::chrono::milliseconds timeout);

    const VirtualDisplay* m_display = nullptr;
    std::unique_ptr<TempDir> m_runDir;
    std::unique_ptr<TempDir> m_ownHome;
    std::filesystem::path m_home;
    std::filesystem::path m_socketPath;
    std::unique_ptr<ChildProcess> m_process;
    int m_control = -1;
    unsigned long m_window = 0;
};

// The engine's web process below the process `root` (waits a while for it
// to start), or 0.
pid_t webProcessBelow(pid_t root);
// The short name of the process's parent ("bwrap" in the sandbox).
std::string parentNameOf(pid_t pid);
// The process's mount namespace ("mnt:[4026531840]"), or "" when unreadable.
std::string mountNamespaceOf(pid_t pid);
// Whether `path` exists as the process sees its file system.
bool visibleUnderRootOf(pid_t pid, const std::filesystem::path& path);

// The tavro-finance of the build these tests belong to.
std::filesystem::path defaultShellExecutable();
// The web client output that build embedded.
std::filesystem::path embeddedWebClientDir();

std::string readFile(const std::filesystem::path& path);
// This process's environment with some variables replaced or added and
// some removed.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides,
                                         const std::vector<std::string>& removed = {});
// A JSON string literal for `text`.
std::string jsonQuote(std::string_view text);

} // namespace tavro::harness
