/*
 * Builds a private desktop session and lets tests inspect and steer its windows over one X
 * connection. VirtualDisplay::start brings up Xvfb, the session bus, the keyring where it is
 * installed, the X connection and, if wanted, openbox, each step waiting until the one it depends
 * on is ready. Queries read window properties and mostly give an empty result for a window that
 * has gone. Requests are messages to the root window that the window manager acts on later, so
 * they return before their effect shows.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "harness.hpp"

namespace tavro::harness {

namespace {

// The header stores the connection as void* so that its users need no Xlib headers.
Display* xdisplay(void* handle)
{
    return static_cast<Display*>(handle);
}

// Windows vanish under our feet (a closing shell); a failed query is not an
// error for the tests.
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

// Reads up to 4096 values of a 32-bit property. A missing property, another type or a vanished
// window gives an empty list, which the polling loops take as "not yet".
std::vector<unsigned long> cardinalProperty(Display* display, Window window, const char* name, Atom type)
{
    Atom atom = XInternAtom(display, name, False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, atom, 0, 4096, False, type, &actualType, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 32) {
        // Xlib delivers 32-bit items as C longs, which take eight bytes each on 64-bit Linux, so
        // the data must not be read as 32-bit integers.
        auto* longs = reinterpret_cast<unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data)
        XFree(data);
    return values;
}

void sendRootMessage(Display* display, Window window, const char* type, std::initializer_list<long> data)
{
    // The event goes to the root window, where the window manager listens, and names the window it
    // is about in its window field. It has room for five longs, so data must not hold more; those
    // not given stay zero.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    int i = 0;
    for (long value : data)
        event.xclient.data.l[i++] = value;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    // Without the flush the request could stay in Xlib's buffer until some later call.
    XFlush(display);
}

// Reads one line that a child writes to the pipe once it is ready.
std::string readReadyLine(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Gives the line without its newline, so "93\n" becomes "93". Time running out, a failed poll
    // and end of file all give an empty string, which callers treat as a failed start.
    while (line.empty() || line.back() != '\n') {
        pollfd entry{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char c = 0;
        if (read(fd, &c, 1) != 1)
            return {};
        line.push_back(c);
    }
    line.pop_back();
    return line;
}

bool nameHasOwner(const std::string& bus, const std::string& name, const std::filesystem::path& logs,
                  const std::optional<uid_t>& user)
{
    auto argv = runAs(user);
    const std::vector<std::string> query = {"dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus",
                                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name};
    argv.insert(argv.end(), query.begin(), query.end());
    ChildProcess asking(argv, environmentWith({}), logs / "name.out", logs / "name.err");
    // An empty optional does not equal 0, so a query that times out counts as "no owner", as does
    // one that fails. The output file is truncated for each query, so no earlier answer is read.
    return asking.waitForExit(10s) == 0 && readFile(logs / "name.out").find("boolean true") != std::string::npos;
}

// A desktop session has its login keyring unlocked; so has this one, with a
// keyring of its own in the display's directory. Without it the Secret
// Service would be started on demand with the real home and ask for a new
// keyring's password in a dialog that nobody answers.
std::unique_ptr<ChildProcess> startKeyring(const std::filesystem::path& dir, const std::string& bus,
                                          const std::optional<uid_t>& user)
{
    // Where the daemon is not installed the session goes on without a keyring, and m_keyring stays
    // null.
    if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0)
        return nullptr;
    std::filesystem::create_directories(dir / "keyring-runtime");
    std::filesystem::create_directories(dir / "keyring-data");
    std::filesystem::permissions(dir / "keyring-runtime", std::filesystem::perms::owner_all);
    // The temporary stream is closed at the end of this statement, so the password is on disk
    // before the daemon reads it.
    std::ofstream(dir / "keyring-password") << "tavro-test-login";
    if (user) {
        // Done after the files are made and before the daemon starts, which could not use them as
        // another user otherwise.
        for (const char* name : {"keyring-runtime", "keyring-data", "keyring-password"})
            giveTo(dir / name, *user);
    }
    auto argv = runAs(user);
    // ChildProcess connects standard input to /dev/null, so the shell redirects the password file
    // into it. The path arrives as $0, the argument after the script, and needs no quoting inside
    // it. exec puts the daemon in the place of sh, so the pid that ChildProcess holds is the
    // daemon's own.
    const std::vector<std::string> command = {
        "sh", "-c", "exec /usr/bin/gnome-keyring-daemon --unlock --foreground --components=secrets < \"$0\"",
        (dir / "keyring-password").string()};
    argv.insert(argv.end(), command.begin(), command.end());
    auto keyring = std::make_unique<ChildProcess>(
        argv,
        environmentWith({{"HOME", dir.string()},
                         {"XDG_DATA_HOME", (dir / "keyring-data").string()},
                         {"XDG_RUNTIME_DIR", (dir / "keyring-runtime").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", bus}},
                        {"DISPLAY"}),
        dir / "keyring.out", dir / "keyring.err");
    // The process running is not enough: clients need the Secret Service name on the bus. Throwing
    // destroys the local pointer, which ends the daemon.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!nameHasOwner(bus, "org.freedesktop.secrets", dir, user)) {
        if (std::chrono::steady_clock::now() > deadline || !keyring->running())
            throw HarnessError("the keyring did not start: " + readFile(dir / "keyring.err"));
        std::this_thread::sleep_for(50ms);
    }
    return keyring;
}

} // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(Options options)
{
    // An exception in any later step destroys this object, and its destructor ends whatever has
    // been started so far.
    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw HarnessError("pipe failed");

    auto env = environmentWith({});
    // Width, height and colour depth: the default options give "1600x1200x24".
    std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    // ChildProcess places the extra descriptor at number 9, which is why -displayfd says 9. With
    // -noreset the server keeps its state when its last client disconnects, as happens between
    // short-lived clients.
    display->m_server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "9", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        env, display->m_dir.path() / "xvfb.out", display->m_dir.path() / "xvfb.err", pipeFds[1]);
    // With this copy closed, an Xvfb that dies gives end of file at once; otherwise the read would
    // last its full 20 seconds.
    close(pipeFds[1]);

    // Xvfb picks a free display and writes its number once it accepts clients.
    auto number = readReadyLine(pipeFds[0], 20s);
    close(pipeFds[0]);
    if (number.empty())
        throw HarnessError("Xvfb did not start: " + readFile(display->m_dir.path() / "xvfb.err"));
    display->m_name = ":" + number;

    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw HarnessError("pipe failed");
    auto busAddress = "unix:path=" + (display->m_dir.path() / "bus").string();
    // ShellProcess::launch reads this to run its shells as the same user.
    display->m_sessionUser = options.sessionUser;
    // The session's own processes make their sockets and files here.
    if (options.sessionUser && chown(display->m_dir.path().c_str(), *options.sessionUser, *options.sessionUser) != 0)
        throw HarnessError("cannot give the session's directory to its user");
    auto busArgv = runAs(options.sessionUser);
    // --nofork keeps the daemon in the process that ChildProcess watches. Printing the address to
    // descriptor 9 doubles as the sign that the bus is listening.
    const std::vector<std::string> daemon = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                             "--address=" + busAddress, "--print-address=9"};
    busArgv.insert(busArgv.end(), daemon.begin(), daemon.end());
    // What the bus starts (the accessibility bus, dconf) keeps its sockets
    // and files in this session's own home and runtime directory, owned by
    // the session's user, never in the real home, where sessions running
    // side by side would take each other's.
    auto home = display->m_dir.path() / "session-home";
    auto runtime = display->m_dir.path() / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    if (options.sessionUser) {
        giveTo(home, *options.sessionUser);
        giveTo(runtime, *options.sessionUser);
    }
    // Services that the bus starts inherit this environment, so it names the virtual display and
    // the session's own directories. The inherited bus address is removed to keep them from
    // reaching the bus of the desktop the tests run on.
    display->m_bus = std::make_unique<ChildProcess>(
        busArgv,
        environmentWith({{"DISPLAY", display->m_name},
                         {"HOME", home.string()},
                         {"XDG_RUNTIME_DIR", runtime.string()},
                         {"XDG_CACHE_HOME", (home / ".cache").string()},
                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                         {"XDG_DATA_HOME", (home / ".local/share").string()}},
                        {"DBUS_SESSION_BUS_ADDRESS"}),
        display->m_dir.path() / "dbus.out", display->m_dir.path() / "dbus.err", pipeFds[1]);
    close(pipeFds[1]);
    // The address is taken from the daemon's answer, not from busAddress, since the daemon may add
    // to it, such as a guid. The keyring needs it next.
    display->m_sessionBus = readReadyLine(pipeFds[0], 20s);
    close(pipeFds[0]);
    if (display->m_sessionBus.empty())
        throw HarnessError("the session bus did not start: " + readFile(display->m_dir.path() / "dbus.err"));
    display->m_keyring = startKeyring(display->m_dir.path(), display->m_sessionBus, options.sessionUser);

    // The handler applies to the whole process. Xlib's default one ends the program on an error
    // such as a query for a closed window, so this has to be set before the first query.
    XSetErrorHandler(ignoreXErrors);
    display->m_x = XOpenDisplay(display->m_name.c_str());
    if (!display->m_x)
        throw HarnessError("cannot open " + display->m_name);

    // Without a window manager nothing keeps the root window's client list, so clientWindowsOf
    // finds no windows and the request methods have nobody to act on them.
    if (options.windowManager) {
        auto wmEnv = environmentWith({{"DISPLAY", display->m_name},
                                      {"HOME", display->m_dir.path().string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", display->m_sessionBus}});
        display->m_windowManager = std::make_unique<ChildProcess>(
            std::vector<std::string>{"openbox"}, wmEnv, display->m_dir.path() / "openbox.out",
            display->m_dir.path() / "openbox.err");
        auto* x = xdisplay(display->m_x);
        auto wmDeadline = std::chrono::steady_clock::now() + 20s;
        // The window manager sets this property on the root window once it has taken charge.
        // Requests sent before that would be lost.
        while (cardinalProperty(x, DefaultRootWindow(x), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) {
            if (std::chrono::steady_clock::now() > wmDeadline || !display->m_windowManager->running())
                throw HarnessError("openbox did not start: " + readFile(display->m_dir.path() / "openbox.err"));
            std::this_thread::sleep_for(50ms);
        }
    }
    return display;
}

VirtualDisplay::~VirtualDisplay()
{
    // The connection is closed while the server still runs, because Xlib ends the program when it
    // finds its connection broken. The processes then go in reverse order of their start, so each
    // one ends before the server or bus it uses.
    if (m_x)
        XCloseDisplay(xdisplay(m_x));
    m_windowManager.reset();
    m_keyring.reset();
    m_bus.reset();
    m_server.reset();
}

void VirtualDisplay::screenshot(const std::filesystem::path& png) const
{
    TempDir logs("tavro-shot");
    ChildProcess import({"import", "-display", m_name, "-window", "root", png.string()}, environmentWith({}),
                        logs.path() / "out", logs.path() / "err");
    auto status = import.waitForExit(30s);
    // An empty optional differs from 0, so running out of time throws just as a failing exit
    // status does.
    if (status != 0)
        throw HarnessError("screenshot failed: " + readFile(logs.path() / "err"));
}

std::vector<unsigned long> VirtualDisplay::clientWindowsOf(pid_t pid) const
{
    auto* x = xdisplay(m_x);
    // Has the server handle the requests sent earlier before the lists are read.
    XSync(x, False);
    std::vector<unsigned long> windows;
    for (auto window : cardinalProperty(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW)) {
        // ChildProcess makes its child the leader of a group, so the group id equals the launched
        // pid. If a wrapper has pid 500 and the shell under it is 512 in group 500,
        // clientWindowsOf(500) finds the shell's window. For a process that has gone getpgid gives
        // -1, which matches no launched pid.
        auto pids = cardinalProperty(x, window, "_NET_WM_PID", XA_CARDINAL);
        // The launched process itself, or one it runs in its process group
        // (a shell started through a wrapper that stays, such as bwrap).
        if (!pids.empty() && (static_cast<pid_t>(pids.front()) == pid || getpgid(static_cast<pid_t>(pids.front())) == pid))
            windows.push_back(window);
    }
    return windows;
}

std::string VirtualDisplay::windowTitle(unsigned long window) const
{
    auto* x = xdisplay(m_x);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so 1024 allows 4096 bytes of title, while count comes back
    // in bytes for this 8-bit property. A window that has gone or has no UTF-8 title gives an
    // empty string, so waitForWindow passes over it.
    if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(x, "UTF8_STRING", False), &actualType, &format, &count, &remaining,
                           &data) == Success &&
        data)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return title;
}

WindowGeometry VirtualDisplay::innerGeometry(unsigned long window) const
{
    auto* x = xdisplay(m_x);
    XSync(x, False);
    XWindowAttributes attributes{};
    // Unlike the property queries this one throws, as a zero geometry could be taken for a real
    // one.
    if (!XGetWindowAttributes(x, window, &attributes))
        throw HarnessError("the window is gone");
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    // The position in the attributes is relative to the parent, which is the window manager's
    // frame once the window has been reparented. The window's own origin is translated to the root
    // instead: with a frame at (100, 50) and the client at (1, 20) inside it, the attributes say
    // (1, 20) and the result is (101, 70).
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &rootX, &rootY, &child);
    return {rootX, rootY, attributes.width, attributes.height};
}

SizeHints VirtualDisplay::sizeHints(unsigned long window) const
{
    auto* x = xdisplay(m_x);
    XSizeHints hints{};
    long supplied = 0;
    SizeHints result;
    if (!XGetWMNormalHints(x, window, &hints, &supplied))
        return result;
    // The flags tell which fields the client filled in. An unset limit stays empty, so it cannot
    // be mistaken for a limit of 0.
    if (hints.flags & PMinSize)
        result.minSize = std::make_pair(hints.min_width, hints.min_height);
    if (hints.flags & PMaxSize)
        result.maxSize = std::make_pair(hints.max_width, hints.max_height);
    result.programPosition = hints.flags & PPosition;
    result.userPosition = hints.flags & USPosition;
    return result;
}

WindowIconImage VirtualDisplay::windowIcon(unsigned long window) const
{
    auto* x = xdisplay(m_x);
    Atom atom = XInternAtom(x, "_NET_WM_ICON", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    WindowIconImage icon;
    // Up to 8 MiB of CARDINALs: room for a few large images.
    if (XGetWindowProperty(x, window, atom, 0, 2 * 1024 * 1024, False, XA_CARDINAL, &actualType, &format, &count,
                           &remaining, &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit properties back as longs.
        auto* values = reinterpret_cast<unsigned long*>(data);
        // The property is a run of images, each a width, a height and then width * height pixels.
        // For 16x16 followed by 48x48 the count is 258 + 2306 = 2564, and the index goes 0, 258,
        // 2564, where the loop ends. The sizes are then {16, 48} and argb holds the 2304 pixels of
        // the second image.
        std::size_t at = 0;
        while (at + 2 <= count) {
            auto width = values[at];
            auto height = values[at + 1];
            // An empty image or one that runs past the data ends the walk; the images read before
            // it are kept.
            if (width == 0 || height == 0 || at + 2 + width * height > count)
                break;
            icon.sizes.push_back(static_cast<int>(width));
            // Largest means widest here, and of two images with equal width the first one stays.
            if (static_cast<int>(width) > icon.width) {
                icon.width = static_cast<int>(width);
                icon.height = static_cast<int>(height);
                icon.argb.clear();
                for (std::size_t i = 0; i < width * height; ++i)
                    icon.argb.push_back(static_cast<std::uint32_t>(values[at + 2 + i]));
            }
            at += 2 + width * height;
        }
    }
    if (data)
        XFree(data);
    return icon;
}

void VirtualDisplay::requestResize(unsigned long window, int width, int height) const
{
    // Width and height present (bits 10 and 11), sent as a pager (2 << 12).
    long flags = (1L << 10) | (1L << 11) | (2L << 12);
    // The flags come to 1024 + 2048 + 8192 = 11264. The bits for x and y are not set, so the two
    // zeros leave the position alone, and the zero low byte selects the window's own gravity.
    sendRootMessage(xdisplay(m_x), window, "_NET_MOVERESIZE_WINDOW", {flags, 0, 0, width, height});
}

void VirtualDisplay::requestMaximise(unsigned long window) const
{
    auto* x = xdisplay(m_x);
    // The leading 1 adds the states and the closing 2 marks the sender as a pager. Both directions
    // travel in one message, so the window is maximised in one step and not first in height and
    // then in width.
    sendRootMessage(x, window, "_NET_WM_STATE",
                    {1, static_cast<long>(XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                     static_cast<long>(XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2});
}

void VirtualDisplay::requestClose(unsigned long window) const
{
    // The message asks and does not wait: the client may still be running when this returns, so a
    // test that needs it gone follows with ShellProcess::waitForExit.
    sendRootMessage(xdisplay(m_x), window, "_NET_CLOSE_WINDOW", {CurrentTime, 2});
}

} // namespace tavro::harness

namespace tavro::harness {

void VirtualDisplay::requestIconify(unsigned long window) const
{
    auto* x = xdisplay(m_x);
    XIconifyWindow(x, window, DefaultScreen(x));
    // XIconifyWindow queues a message to the window manager, and no reply is awaited that would
    // send it on, so it is flushed here.
    XFlush(x);
}

unsigned long VirtualDisplay::activeWindow() const
{
    auto* x = xdisplay(m_x);
    XSync(x, False);
    auto active = cardinalProperty(x, DefaultRootWindow(x), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // The property is missing until a window manager sets it, and it may itself hold 0 while no
    // window has the focus; both give 0.
    return active.empty() ? 0 : active.front();
}

} // namespace tavro::harness
