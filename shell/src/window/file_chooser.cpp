#include "window/file_chooser.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "config/shell_config.hpp"
#include "glib/gobject_ptr.hpp"
#include "window/chooser_presence.hpp"

namespace tavro {

namespace {

using namespace std::chrono_literals;

// A world of the shell's own: page scripts cannot reach into it, and only
// documents of the app origin hear from it.
constexpr char kNoticeWorld[] = "tavro-shell";
constexpr char kNoticeScript[] = R"js(
if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
document.dispatchEvent(new CustomEvent('tavro-shell:file-chooser', { detail: JSON.stringify({ state: state, ms: ms }) }));
)js";

// The focus passes from the window to its chooser, and back, in several steps
// of the window system; what counts is where it rests.
constexpr std::chrono::milliseconds kFocusSettles = 150ms;
// After the chooser answers, the window gets the focus back within this time
// unless the person went elsewhere.
constexpr std::chrono::milliseconds kFocusComesBack = 1s;

std::chrono::milliseconds g_hold = kLongestChooserHold;

struct ChooserSession {
    GRef<GtkWindow> window;
    GRef<WebKitWebView> webView;
    GRef<WebKitFileChooserRequest> request;
    GtkWidget* dialog = nullptr;
    bool pageHears = false;
    ChooserPresence presence;
    GRef<GCancellable> cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
    guint settleSource = 0;
    guint giveUpSource = 0;
    std::vector<std::pair<gpointer, gulong>> handlers;

    ~ChooserSession()
    {
        g_cancellable_cancel(cancellable.get());
        for (guint source : {settleSource, giveUpSource}) {
            if (source)
                g_source_remove(source);
        }
        for (auto [instance, handler] : handlers)
            g_signal_handler_disconnect(instance, handler);
        if (dialog)
            gtk_widget_destroy(dialog);
    }

    void connect(gpointer instance, const char* signal, GCallback callback)
    {
        handlers.emplace_back(instance, g_signal_connect_swapped(instance, signal, callback, this));
    }
};

const char* noticeState(ChooserNotice notice)
{
    switch (notice) {
    case ChooserNotice::Open:
        return "open";
    case ChooserNotice::Closed:
        return "closed";
    case ChooserNotice::Left:
        return "left";
    case ChooserNotice::None:
        break;
    }
    return nullptr;
}

void showDialog(ChooserSession* session)
{
    if (session->dialog)
        gtk_window_present(GTK_WINDOW(session->dialog));
}

void onOpenNoticeDelivered(GObject* source, GAsyncResult* result, gpointer data)
{
    GErrorPtr error;
    auto value = GRef<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, GErrorOut(error)));
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    // The page hears of the chooser before the window's focus leaves for it.
    // A page that could not be told locks on the blur, as a browser does.
    showDialog(static_cast<ChooserSession*>(data));
}

// Tells the page; the chooser opens once the page has heard of it.
void tellPage(ChooserSession* session, ChooserNotice notice)
{
    const char* state = noticeState(notice);
    if (!state || !session->pageHears)
        return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "state", "s", state);
    g_variant_dict_insert(&arguments, "ms", "d", static_cast<double>(g_hold.count()));
    bool opening = notice == ChooserNotice::Open;
    webkit_web_view_call_async_javascript_function(session->webView.get(), kNoticeScript, -1,
                                                   g_variant_dict_end(&arguments), kNoticeWorld, nullptr,
                                                   opening ? session->cancellable.get() : nullptr,
                                                   opening ? onOpenNoticeDelivered : nullptr, session);
}

WindowFocus focusOf(const ChooserSession& session)
{
    WindowFocus focus;
    focus.windowActive = gtk_window_is_active(session.window.get());
    focus.chooserActive = session.dialog && gtk_window_is_active(GTK_WINDOW(session.dialog));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(session.window.get()));
    focus.windowMinimised = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
    return focus;
}

// A session ends once the page has heard how its chooser ended and the chooser is gone.
void endIfDone(ChooserSession* session)
{
    if (session->presence.finished() && !session->dialog)
        delete session;
}

gboolean onFocusSettled(gpointer data)
{
    auto* session = static_cast<ChooserSession*>(data);
    session->settleSource = 0;
    tellPage(session, session->presence.settled(focusOf(*session)));
    endIfDone(session);
    return G_SOURCE_REMOVE;
}

void onFocusMoved(ChooserSession* session)
{
    if (session->settleSource)
        g_source_remove(session->settleSource);
    session->settleSource = g_timeout_add(static_cast<guint>(kFocusSettles.count()), onFocusSettled, session);
}

gboolean onWindowStateChanged(ChooserSession* session)
{
    onFocusMoved(session);
    return FALSE;
}

gboolean onFocusNeverCameBack(gpointer data)
{
    auto* session = static_cast<ChooserSession*>(data);
    session->giveUpSource = 0;
    tellPage(session, session->presence.focusNeverCameBack());
    endIfDone(session);
    return G_SOURCE_REMOVE;
}

// The chooser has answered or is going: from now on only the window can hold the person.
void forgetDialog(ChooserSession* session, GtkWidget* dialog)
{
    session->dialog = nullptr;
    // Its handlers go with it; none of them may run for a dialog that is gone.
    std::erase_if(session->handlers, [dialog](const auto& handler) {
        if (handler.first != dialog)
            return false;
        g_signal_handler_disconnect(handler.first, handler.second);
        return true;
    });
    session->presence.answered();
    session->giveUpSource =
        g_timeout_add(static_cast<guint>(kFocusComesBack.count()), onFocusNeverCameBack, session);
    onFocusMoved(session);
}

// Hands the choice to the page, or a cancel for anything but Open, and lets the chooser go.
void onResponse(ChooserSession* session, gint response)
{
    GtkWidget* dialog = session->dialog;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<const gchar*> files;
        for (GSList* item = names; item; item = item->next)
            files.push_back(static_cast<const gchar*>(item->data));
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(session->request.get(), files.data());
        g_slist_free_full(names, g_free);
    } else {
        webkit_file_chooser_request_cancel(session->request.get());
    }
    forgetDialog(session, dialog);
    gtk_widget_destroy(dialog);
}

// A chooser destroyed without an answer (its window went first) answers with a cancel.
void onDialogDestroyed(ChooserSession* session)
{
    GtkWidget* dialog = session->dialog;
    webkit_file_chooser_request_cancel(session->request.get());
    forgetDialog(session, dialog);
}

void onWindowGone(ChooserSession* session)
{
    delete session;
}

// Ctrl+L puts the chooser's location entry in focus before its row has been
// laid out and realized, so the release of Ctrl and L, and the first key typed
// after them, would reach a widget with no window of its own (GTK says so on
// standard error, and the key is lost). Such a focus is realized first: it is
// shown already, and only waits for the next layout to get its window.
gboolean realizeFocusBeforeKey(GtkWidget* dialog, GdkEvent*, gpointer)
{
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus && gtk_widget_get_realized(dialog) && gtk_widget_is_visible(focus) && !gtk_widget_get_realized(focus))
        gtk_widget_realize(focus);
    return FALSE;
}

GtkWidget* newDialog(GtkWindow* window, WebKitFileChooserRequest* request)
{
    bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(multiple ? "Select Files" : "Select File", window,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dialog), filter);
    if (const gchar* const* selected = webkit_file_chooser_request_get_selected_files(request); selected && *selected)
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), *selected);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(realizeFocusBeforeKey), nullptr);
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(realizeFocusBeforeKey), nullptr);
    return dialog;
}

gboolean onRunFileChooser(WebKitWebView* webView, WebKitFileChooserRequest* request, gpointer data)
{
    auto* window = GTK_WINDOW(data);
    auto* session = new ChooserSession;
    session->window = GRef<GtkWindow>::retain(window);
    session->webView = GRef<WebKitWebView>::retain(webView);
    session->request = GRef<WebKitFileChooserRequest>::retain(request);
    session->dialog = newDialog(window, request);
    const gchar* address = webkit_web_view_get_uri(webView);
    session->pageHears = address && isAppPageAddress(address);

    session->connect(session->dialog, "response", G_CALLBACK(onResponse));
    session->connect(session->dialog, "destroy", G_CALLBACK(onDialogDestroyed));
    session->connect(session->dialog, "notify::is-active", G_CALLBACK(onFocusMoved));
    session->connect(window, "notify::is-active", G_CALLBACK(onFocusMoved));
    session->connect(window, "window-state-event", G_CALLBACK(onWindowStateChanged));
    session->connect(window, "destroy", G_CALLBACK(onWindowGone));

    ChooserNotice notice = session->presence.opened();
    if (session->pageHears)
        tellPage(session, notice);
    else
        showDialog(session);
    return TRUE;
}

} // namespace

void chooseFilesInShell(GtkWindow* window, WebKitWebView* webView)
{
    g_signal_connect(webView, "run-file-chooser", G_CALLBACK(onRunFileChooser), window);
}

#if TAVRO_TEST_CONTROL
void setChooserHoldForTests(std::chrono::milliseconds hold)
{
    g_hold = std::clamp(hold, std::chrono::milliseconds(0), kLongestChooserHold);
}
#endif

} // namespace tavro
