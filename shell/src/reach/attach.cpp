#include "reach/attach.hpp"

#include <libsoup/soup.h>
#include <string>

#include "glib/gobject_ptr.hpp"
#include "reach/health_probe.hpp"

namespace tavro::reach {

namespace {

constexpr const char* channelName = "tavroReach";
constexpr const char* attachmentKey = "tavro-reach";
// A server that takes the connection and never answers counts as unreachable.
constexpr guint probeTimeoutSeconds = 15;

// One per web view of the window "main"; goes away with the web view and
// cancels a probe still under way.
struct Attachment {
    WebKitWebView* webView;
    WebKitUserContentManager* manager;
    gulong handler = 0;
    std::string healthAddress;
    GRef<SoupSession> session = GRef<SoupSession>::adopt(soup_session_new_with_options("timeout", probeTimeoutSeconds, nullptr));
    GRef<GCancellable> cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
};

// The answer goes to the page's own world as an event. Only words made here
// go into the script, and only an app page gets it.
void deliver(WebKitWebView* webView, ReachOutcome outcome)
{
    std::string script =
        "if (location.protocol === 'app:' && location.host === 'localhost')\n"
        "  window.dispatchEvent(new CustomEvent('tavro-finance-reach', { detail: '" +
        std::string(outcomeWord(outcome)) + "' }));";
    webkit_web_view_evaluate_javascript(webView, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The message itself carries nothing the shell uses.
void onMessage(WebKitUserContentManager*, gpointer, gpointer data)
{
    auto* owner = static_cast<Attachment*>(data);
    WebKitWebView* webView = owner->webView;
    // The attachment cancels the probe when it goes, so the web view outlives it.
    probeHealth(owner->session.get(), owner->healthAddress, owner->cancellable.get(),
                [webView](ReachOutcome outcome) { deliver(webView, outcome); });
}

}

void attach(const WebViewSetup& setup)
{
    if (setup.window.label != "main")
        return;
    // Registered in the page's own world: asking can do no more than start one
    // request to the configured server's health address.
    if (!webkit_user_content_manager_register_script_message_handler(setup.contentManager, channelName))
        return;
    std::string origin = setup.context.config.financeOrigin;
    if (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    auto* attachment = new Attachment{setup.webView, setup.contentManager, 0, origin + "/api/health"};
    attachment->handler = g_signal_connect(setup.contentManager, "script-message-received::tavroReach",
                                           G_CALLBACK(onMessage), attachment);
    g_object_ref(setup.contentManager);
    g_object_set_data_full(G_OBJECT(setup.webView), attachmentKey, attachment, [](gpointer data) {
        auto* owned = static_cast<Attachment*>(data);
        g_cancellable_cancel(owned->cancellable.get());
        g_signal_handler_disconnect(owned->manager, owned->handler);
        webkit_user_content_manager_unregister_script_message_handler(owned->manager, channelName);
        g_object_unref(owned->manager);
        delete owned;
    });
}

}
