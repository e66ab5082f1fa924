/*
 * Serves a small command protocol on a Unix socket so that tests can drive one window.
 * attachTestControl opens the socket; each connection runs onConnection on its own thread, which
 * reads a command, places it in a PendingCommand on its stack and sleeps. runOnMainThread carries
 * the command out where GTK and WebKit may be used, and finish wakes the connection thread, which
 * writes the answer. Every command must reach finish exactly once, since the waiting thread has no
 * timeout.
 */
#include "testing/test_control.hpp"

#include <condition_variable>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <mutex>
#include <string>

#include "glib/gobject_ptr.hpp"
#include "window/file_chooser.hpp"

namespace tavro {

namespace {

// Checked before the payload buffer is sized, so a bad count cannot ask for more than 64 MiB.
constexpr gsize kMaxRequestBytes = 64 * 1024 * 1024;

struct ControlTarget {
    GRef<GtkWindow> window;
    GRef<WebKitWebView> webView;
};

// One command handed from a connection thread to the main thread.
struct PendingCommand {
    ControlTarget* target;
    std::string command;
    std::string payload;

    // Guards finished, ok and answer, which are written by finish and read by the connection
    // thread.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::string answer;

    void finish(bool success, std::string text)
    {
        std::lock_guard lock(mutex);
        ok = success;
        answer = std::move(text);
        finished = true;
        // Notified with the mutex still held: the waiter cannot return and destroy this object,
        // condition variable included, until finish has let go of it.
        done.notify_one();
    }
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingCommand*>(data);
    GErrorPtr error;
    auto value = GRef<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, GErrorOut(error)));
    if (!value) {
        pending->finish(false, error ? error->message : "evaluation failed");
        return;
    }
    if (jsc_value_is_undefined(value.get())) {
        pending->finish(true, "null");
        return;
    }
    // Values that JSON cannot express give no text and also answer "null".
    GCharPtr json(jsc_value_to_json(value.get(), 0));
    pending->finish(true, json ? json.get() : "null");
}

gboolean runOnMainThread(gpointer data)
{
    auto* pending = static_cast<PendingCommand*>(data);
    if (pending->command == "eval") {
        // The only command that ends later: pending goes on to onEvaluated, which finishes it once
        // the script has settled.
        webkit_web_view_call_async_javascript_function(pending->target->webView.get(), pending->payload.c_str(),
                                                       static_cast<gssize>(pending->payload.size()), nullptr,
                                                       nullptr, nullptr, nullptr, onEvaluated, pending);
    } else if (pending->command == "xid") {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(pending->target->window.get()));
        if (window && GDK_IS_X11_WINDOW(window))
            pending->finish(true, std::to_string(gdk_x11_window_get_xid(window)));
        else
            pending->finish(false, "the window has no X11 window");
    } else if (pending->command == "zoom") {
        GCharPtr level(g_strdup_printf("%.4f", webkit_web_view_get_zoom_level(pending->target->webView.get())));
        pending->finish(true, level.get());
    } else if (pending->command == "chooser-hold") {
        char* end = nullptr;
        auto milliseconds = std::strtoll(pending->payload.c_str(), &end, 10);
        // strtoll stops at the first character it cannot use, so "250" passes while "250ms" leaves
        // end at the "m" and is refused. Empty text needs its own test, because end then points at
        // the terminator too.
        if (pending->payload.empty() || *end != '\0' || milliseconds < 0) {
            pending->finish(false, "chooser-hold takes milliseconds");
        } else {
            setChooserHoldForTests(std::chrono::milliseconds(milliseconds));
            pending->finish(true, "null");
        }
    } else if (pending->command == "close") {
        // The window manager's close and Ctrl+W take this path too; the
        // tests use it where no input can reach the window (weston headless).
        gtk_window_close(pending->target->window.get());
        pending->finish(true, "null");
    } else {
        pending->finish(false, "unknown command: " + pending->command);
    }
    return G_SOURCE_REMOVE;
}

// Reads byte by byte so that nothing of the payload behind the newline is consumed. At most 255
// characters may precede the newline; at 256, or at the end of the stream, the read fails and the
// connection ends.
bool readLine(GInputStream* input, std::string& line)
{
    line.clear();
    char c = 0;
    while (line.size() < 256) {
        gsize read = 0;
        if (!g_input_stream_read_all(input, &c, 1, &read, nullptr, nullptr) || read != 1)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
    return false;
}

bool writeAnswer(GOutputStream* output, bool ok, const std::string& text)
{
    // The length goes first, so text with newlines in it needs no escaping.
    std::string head = std::string(ok ? "ok " : "error ") + std::to_string(text.size()) + "\n";
    return g_output_stream_write_all(output, head.data(), head.size(), nullptr, nullptr, nullptr) &&
           g_output_stream_write_all(output, text.data(), text.size(), nullptr, nullptr, nullptr);
}

// Runs on a thread of the threaded socket service, one per connection.
gboolean onConnection(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data)
{
    auto* target = static_cast<ControlTarget*>(data);
    GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    std::string line;
    while (readLine(input, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos)
            return TRUE;
        char* end = nullptr;
        // For "eval 12" the space is at index 4, so parsing starts at 5 and gives 12. A malformed
        // head ends the connection without an answer, as the start of the next request could no
        // longer be found.
        auto size = std::strtoull(line.c_str() + space + 1, &end, 10);
        if (*end != '\0' || size > kMaxRequestBytes)
            return TRUE;

        PendingCommand pending;
        pending.target = target;
        pending.command = line.substr(0, space);
        pending.payload.resize(size);
        gsize read = 0;
        if (size && (!g_input_stream_read_all(input, pending.payload.data(), size, &read, nullptr, nullptr) ||
                     read != size))
            return TRUE;

        // Passes a pointer into this thread's stack, which is valid only because the wait below
        // does not end before finish has run.
        g_main_context_invoke(nullptr, runOnMainThread, &pending);
        std::unique_lock lock(pending.mutex);
        // The predicate covers a finish that ran before the wait began, whose notification would
        // otherwise be missed.
        pending.done.wait(lock, [&] { return pending.finished; });
        if (!writeAnswer(output, pending.ok, pending.answer))
            return TRUE;
    }
    return TRUE;
}

} // namespace

void attachTestControl(GtkWindow* window, WebKitWebView* webView)
{
    const char* path = std::getenv("TAVRO_TEST_CONTROL_SOCKET");
    if (!path || !*path)
        return;

    // Lives as long as the process: connections may outlast the window.
    auto* target = new ControlTarget{GRef<GtkWindow>::retain(window), GRef<WebKitWebView>::retain(webView)};
    // No limit: a harness may give up on a request that never ends and open
    // a new connection while the old one still waits.
    GSocketService* service = g_threaded_socket_service_new(-1);
    auto address = GRef<GSocketAddress>::adopt(g_unix_socket_address_new(path));
    GErrorPtr error;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, GErrorOut(error))) {
        g_printerr("test control: cannot listen on %s: %s\n", path, error ? error->message : "unknown error");
        return;
    }
    g_signal_connect(service, "run", G_CALLBACK(onConnection), target);
    g_socket_service_start(service);
}

} // namespace tavro
