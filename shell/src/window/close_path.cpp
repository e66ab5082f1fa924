#include "window/close_path.hpp"

namespace tavro {

namespace {

constexpr const char* kLeavingKey = "tavro-page-leaving";

// The closing of one window. Owned by its web view; every handler finds it
// through the web view, so none can outlive it.
struct PageLeaving {
    GtkWidget* window;
    int requestsInFlight = 0;
    bool blankPageLoaded = false;
    bool windowDestroyed = false;
    guint bound = 0;
};

PageLeaving* leavingOf(gpointer webView)
{
    return static_cast<PageLeaving*>(g_object_get_data(G_OBJECT(webView), kLeavingKey));
}

void destroyWindow(PageLeaving* leaving)
{
    if (leaving->windowDestroyed)
        return;
    leaving->windowDestroyed = true;
    if (leaving->bound)
        g_source_remove(leaving->bound);
    leaving->bound = 0;
    gtk_widget_destroy(leaving->window);
}

void destroyWhenPageLeft(PageLeaving* leaving)
{
    if (leaving->blankPageLoaded && leaving->requestsInFlight == 0)
        destroyWindow(leaving);
}

void onResourceDone(WebKitWebResource*, gpointer webView)
{
    auto* leaving = leavingOf(webView);
    --leaving->requestsInFlight;
    destroyWhenPageLeft(leaving);
}

void onResourceFailed(WebKitWebResource* resource, GError*, gpointer webView)
{
    onResourceDone(resource, webView);
}

void onResourceLoadStarted(WebKitWebView* webView, WebKitWebResource* resource, WebKitURIRequest*, gpointer)
{
    ++leavingOf(webView)->requestsInFlight;
    g_signal_connect_object(resource, "finished", G_CALLBACK(onResourceDone), webView, static_cast<GConnectFlags>(0));
    g_signal_connect_object(resource, "failed", G_CALLBACK(onResourceFailed), webView, static_cast<GConnectFlags>(0));
}

void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto* leaving = leavingOf(webView);
    leaving->blankPageLoaded = true;
    destroyWhenPageLeft(leaving);
}

gboolean onBoundReached(gpointer webView)
{
    auto* leaving = leavingOf(webView);
    leaving->bound = 0;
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
    // Watch first: hiding alone may already make the page lock.
    g_signal_connect(webView, "resource-load-started", G_CALLBACK(onResourceLoadStarted), nullptr);
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    leaving->bound = g_timeout_add_full(G_PRIORITY_DEFAULT, kPageLeavingBoundMs, onBoundReached,
                                        g_object_ref(webView), g_object_unref);
    gtk_widget_hide(window);
    // Leaving the page runs its pagehide handler; a blank page loads from
    // nothing, so the web process has nothing else to do on the way.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webView), "about:blank");
    return TRUE;
}

} // namespace

void closeAfterPageLeaves(GtkWindow* window, WebKitWebView* webView)
{
    g_signal_connect_object(window, "delete-event", G_CALLBACK(onCloseRequested), webView,
                            static_cast<GConnectFlags>(0));
}

} // namespace tavro
