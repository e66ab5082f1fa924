#include "window/close_path.hpp"

namespace tavro {

namespace {

constexpr const char* kLeavingKey = "tavro-page-leaving";

enum class LeavingStep { Hidden, LeavingPage, Destroyed };

// The closing of one window. Owned by its web view; every handler finds it
// through the web view, so none can outlive it.
struct PageLeaving {
    GtkWidget* window;
    LeavingStep step = LeavingStep::Hidden;
    int requestsInFlight = 0;
    bool requestStarted = false;
    bool requestCutOff = false;
    bool blankPageLoaded = false;
    guint quiet = 0;
    guint bound = 0;
};

PageLeaving* leavingOf(gpointer webView)
{
    return static_cast<PageLeaving*>(g_object_get_data(G_OBJECT(webView), kLeavingKey));
}

void removeSource(guint& source)
{
    if (source)
        g_source_remove(source);
    source = 0;
}

void destroyWindow(PageLeaving* leaving)
{
    if (leaving->step == LeavingStep::Destroyed)
        return;
    leaving->step = LeavingStep::Destroyed;
    removeSource(leaving->quiet);
    removeSource(leaving->bound);
    gtk_widget_destroy(leaving->window);
}

void leavePage(WebKitWebView* webView, PageLeaving* leaving)
{
    leaving->step = LeavingStep::LeavingPage;
    removeSource(leaving->quiet);
    // A blank page loads from nothing, so the web process has nothing else
    // to do on the way.
    webkit_web_view_load_uri(webView, "about:blank");
}

void takeNextStep(WebKitWebView* webView, PageLeaving* leaving)
{
    if (leaving->requestsInFlight > 0)
        return;
    if (leaving->step == LeavingStep::Hidden && leaving->requestStarted)
        leavePage(webView, leaving);
    else if (leaving->step == LeavingStep::LeavingPage && leaving->blankPageLoaded && !leaving->requestCutOff)
        destroyWindow(leaving);
}

void onResourceFailed(WebKitWebResource*, GError*, gpointer webView)
{
    // The page's side of a request ends when the page is left; a keepalive
    // request goes on in the network process, out of sight.
    auto* leaving = leavingOf(webView);
    if (leaving->step == LeavingStep::LeavingPage)
        leaving->requestCutOff = true;
}

// Emitted once per resource, after "failed" when it failed.
void onResourceFinished(WebKitWebResource*, gpointer webView)
{
    auto* leaving = leavingOf(webView);
    --leaving->requestsInFlight;
    takeNextStep(WEBKIT_WEB_VIEW(webView), leaving);
}

void onResourceLoadStarted(WebKitWebView* webView, WebKitWebResource* resource, WebKitURIRequest*, gpointer)
{
    auto* leaving = leavingOf(webView);
    ++leaving->requestsInFlight;
    leaving->requestStarted = true;
    g_signal_connect_object(resource, "failed", G_CALLBACK(onResourceFailed), webView, static_cast<GConnectFlags>(0));
    g_signal_connect_object(resource, "finished", G_CALLBACK(onResourceFinished), webView,
                            static_cast<GConnectFlags>(0));
}

void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer)
{
    auto* leaving = leavingOf(webView);
    if (event != WEBKIT_LOAD_FINISHED || leaving->step != LeavingStep::LeavingPage)
        return;
    leaving->blankPageLoaded = true;
    takeNextStep(webView, leaving);
}

gboolean onHiddenPageQuiet(gpointer webView)
{
    auto* leaving = leavingOf(webView);
    leaving->quiet = 0;
    if (leaving->step == LeavingStep::Hidden && leaving->requestsInFlight == 0)
        leavePage(WEBKIT_WEB_VIEW(webView), leaving);
    return G_SOURCE_REMOVE;
}

gboolean onBoundReached(gpointer webView)
{
    auto* leaving = leavingOf(webView);
    leaving->bound = 0;
    // The page has had its time. Requests of its that are still open would
    // each be written out as an engine fault when the network process goes
    // with the program, so the page's process goes first.
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(webView));
    destroyWindow(leaving);
    return G_SOURCE_REMOVE;
}

gboolean onCloseRequested(GtkWidget* window, GdkEvent*, gpointer webView)
{
    if (leavingOf(webView))
        return TRUE;
    auto* leaving = new PageLeaving{window};
    g_object_set_data_full(G_OBJECT(webView), kLeavingKey, leaving,
                           [](gpointer data) { delete static_cast<PageLeaving*>(data); });
    // Watch first: hiding alone may make the page send its lock request.
    g_signal_connect(webView, "resource-load-started", G_CALLBACK(onResourceLoadStarted), nullptr);
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    // The timeouts hold the web view, whose data they read.
    leaving->quiet = g_timeout_add_full(G_PRIORITY_DEFAULT, kHiddenPageQuietMs, onHiddenPageQuiet,
                                        g_object_ref(webView), g_object_unref);
    leaving->bound = g_timeout_add_full(G_PRIORITY_DEFAULT, kPageLeavingBoundMs, onBoundReached,
                                        g_object_ref(webView), g_object_unref);
    gtk_widget_hide(window);
    return TRUE;
}

} // namespace

void closeAfterPageLeaves(GtkWindow* window, WebKitWebView* webView)
{
    g_signal_connect_object(window, "delete-event", G_CALLBACK(onCloseRequested), webView,
                            static_cast<GConnectFlags>(0));
}

} // namespace tavro
