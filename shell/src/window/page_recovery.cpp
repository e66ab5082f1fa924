/*
 * Ties the web view's termination signal to a choice between two loads: the page again, or the
 * stopped page once deaths come too fast. One PageRecovery per web view carries both addresses,
 * the recent deaths and the closing flag; the termination handler gets it as user data, while the
 * window's close handler looks it up on the web view. That close handler must be connected before
 * any delete-event handler that returns TRUE, since such a handler ends the emission and the flag
 * would stay unset.
 */
#include "window/page_recovery.hpp"

#include <cstdio>

#include "window/web_process_deaths.hpp"

namespace tavro {

namespace {

struct PageRecovery {
    std::string pageAddress;
    std::string stoppedPageAddress;
    WebProcessDeaths deaths;
    // Set by the first delete-event and not cleared afterwards.
    bool closing = false;
};

const char* reasonText(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended by the shell";
    }
    return "ended for an unknown reason";
}

void onWebProcessTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* recovery = static_cast<PageRecovery*>(data);
    if (recovery->closing)
        return;
    if (recovery->deaths.record(WebProcessDeaths::Clock::now()) == AfterWebProcessDeath::ReloadPage) {
        std::fprintf(stderr, "tavro-finance: the page's web process %s; starting the page again\n",
                     reasonText(reason));
        webkit_web_view_load_uri(webView, recovery->pageAddress.c_str());
        return;
    }
    // record() has already emptied its list here, so the constant is printed; it equals the count
    // that was reached.
    std::fprintf(stderr, "tavro-finance: the page's web process %s, %d times within a minute; page stopped\n",
                 reasonText(reason), WebProcessDeaths::kDeathsThatStop);
    webkit_web_view_load_uri(webView, recovery->stoppedPageAddress.c_str());
}

constexpr const char* kRecoveryKey = "tavro-page-recovery";

gboolean onCloseRequested(GtkWidget*, GdkEvent*, gpointer webView)
{
    static_cast<PageRecovery*>(g_object_get_data(G_OBJECT(webView), kRecoveryKey))->closing = true;
    // FALSE lets the handlers connected later, and GTK's default, still act on the request.
    return FALSE;
}

} // namespace

void recoverFromWebProcessDeaths(GtkWindow* window, WebKitWebView* webView, std::string pageAddress,
                                 std::string stoppedPageAddress)
{
    auto* recovery = new PageRecovery{std::move(pageAddress), std::move(stoppedPageAddress), {}};
    // The web view owns the state, and the window's handler goes when the
    // web view does.
    g_object_set_data_full(G_OBJECT(webView), kRecoveryKey, recovery,
                           [](gpointer data) { delete static_cast<PageRecovery*>(data); });
    g_signal_connect(webView, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), recovery);
    g_signal_connect_object(window, "delete-event", G_CALLBACK(onCloseRequested), webView,
                            static_cast<GConnectFlags>(0));
}

} // namespace tavro
