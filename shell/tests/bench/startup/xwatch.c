/*
 * Window watcher for the start-up benchmark.
 *
 * Reports every top-level window that the window manager maps, with the pid
 * its client names in _NET_WM_PID, reports when such a client window leaves
 * the screen (unmapped or destroyed), and closes windows the way a window
 * manager's close button does. Times are CLOCK_MONOTONIC nanoseconds, the
 * clock the runner uses too.
 *
 * Output lines:
 *   ready
 *   map <pid> <ns> <client window id>      (pid 0 when no client names one)
 *   gone <ns> <client window id>           (unmapped or destroyed; may repeat)
 *   closing <ns> <client window id>
 *   error <text>
 * Input lines:
 *   close <client window id>
 */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

static Atom netWmPid;
static Atom netCloseWindow;

static unsigned long long monotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

/* Windows vanish while we look at them (a closing program); that is no error. */
static int ignoreXErrors(Display *display, XErrorEvent *event)
{
    (void)display;
    (void)event;
    return 0;
}

static unsigned long windowPid(Display *display, Window window)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = NULL;
    unsigned long pid = 0;
    if (XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL, &actualType, &format, &count,
                           &remaining, &data) == Success &&
        data != NULL && format == 32 && count == 1)
        pid = ((unsigned long *)data)[0];
    if (data != NULL)
        XFree(data);
    return pid;
}

/* The window manager reparents the client into its frame: search the frame's
 * subtree for the window that carries the client's pid. */
static int findClient(Display *display, Window window, int depth, Window *client, unsigned long *pid)
{
    unsigned long found = windowPid(display, window);
    if (found != 0) {
        *client = window;
        *pid = found;
        return 1;
    }
    if (depth > 4)
        return 0;
    Window root = None;
    Window parent = None;
    Window *children = NULL;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return 0;
    int done = 0;
    for (unsigned int i = 0; i < count && !done; ++i)
        done = findClient(display, children[i], depth + 1, client, pid);
    if (children != NULL)
        XFree(children);
    return done;
}

static void reportMap(Display *display, const XMapEvent *event, unsigned long long ns)
{
    /* Menus and tooltips map themselves without the window manager. */
    if (event->override_redirect)
        return;
    Window client = event->window;
    unsigned long pid = 0;
    findClient(display, event->window, 0, &client, &pid);
    /* The client's own unmap and destroy tell when it leaves the screen. */
    XSelectInput(display, client, StructureNotifyMask);
    printf("map %lu %llu %lu\n", pid, ns, (unsigned long)client);
    fflush(stdout);
}

static void reportGone(Window window, unsigned long long ns)
{
    printf("gone %llu %lu\n", ns, (unsigned long)window);
    fflush(stdout);
}

static void sendClose(Display *display, Window client)
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = netCloseWindow;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    /* Source indication 2: a pager or task bar, which the window manager obeys at once. */
    event.xclient.data.l[1] = 2;
    unsigned long long ns = monotonicNs();
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    printf("closing %llu %lu\n", ns, (unsigned long)client);
    fflush(stdout);
}

static void handleCommand(Display *display, const char *line)
{
    unsigned long window = 0;
    if (sscanf(line, "close %lu", &window) == 1 && window != 0)
        sendClose(display, (Window)window);
    else
        printf("error unknown command: %s\n", line);
    fflush(stdout);
}

int main(void)
{
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        printf("error cannot open display %s\n", getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
        return 1;
    }
    XSetErrorHandler(ignoreXErrors);
    netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    netCloseWindow = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    int xfd = ConnectionNumber(display);
    char input[4096];
    size_t used = 0;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            unsigned long long ns = monotonicNs();
            Window root = DefaultRootWindow(display);
            if (event.type == MapNotify && event.xmap.event == root)
                reportMap(display, &event.xmap, ns);
            else if (event.type == UnmapNotify && event.xunmap.event != root)
                reportGone(event.xunmap.window, ns);
            else if (event.type == DestroyNotify && event.xdestroywindow.event != root)
                reportGone(event.xdestroywindow.window, ns);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(xfd, &readable);
        FD_SET(STDIN_FILENO, &readable);
        if (select(xfd + 1, &readable, NULL, NULL, NULL) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (FD_ISSET(STDIN_FILENO, &readable)) {
            ssize_t got = read(STDIN_FILENO, input + used, sizeof input - 1 - used);
            if (got <= 0)
                break; /* the runner went away */
            used += (size_t)got;
            input[used] = '\0';
            char *start = input;
            char *end;
            while ((end = strchr(start, '\n')) != NULL) {
                *end = '\0';
                handleCommand(display, start);
                start = end + 1;
            }
            used = strlen(start);
            memmove(input, start, used);
            if (used == sizeof input - 1)
                used = 0; /* a line this long is no command; drop it */
        }
    }
    XCloseDisplay(display);
    return 0;
}
