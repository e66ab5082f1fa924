#include "reach/attach.hpp"

#include <libsoup/soup.h>
#include <chrono>
#include <string>
#include <string_view>

#include "config/shell_config.hpp"
#include "glib/gobject_ptr.hpp"
#include "reach/health_probe.hpp"
#include "reach/probe_gate.hpp"

namespace tavro::reach {

namespace {

constexpr const char* channelName = "tavroReach";
// The relay's own script world: page scripts cannot enter it, and it runs
// in the top frame only, so neither they nor frames can post to the channel.
constexpr const char* relayWorld = "tavro-reach";
constexpr const char* attachmentKey = "tavro-reach";
// A server that takes the connection and never answers counts as unreachable.
constexpr guint probeTimeoutSeconds = 15;
constexpr auto probeInterval = std::chrono::seconds(5);

// Takes the app page's question (by cancelling its event, so the page knows
// it was heard) and posts the document's origin as this world sees it.
constexpr const char* relayScript = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavroReach;
  if (!channel) return;
  document.addEventListener('tavro-finance-reach:ask', function (event) {
    event.preventDefault();
    channel.postMessage(self.origin);
  });
})();)JS";

// One per web view of the window "main"; goes away with the web view and
// cancels a probe still under way.
struct Attachment {
    WebKitWebView* webView;
    WebKitUserContentManager* manager;
    gulong handler = 0;
    std::string healthAddress;
    GRef<SoupSession> session = GRef<SoupSession>::adopt(soup_session_new_with_options("timeout", probeTimeoutSeconds, nullptr));
    GRef<GCancellable> cancellable = GRef<GCancellable>::adopt(g_cancellable_new());
    // Whether the last committed main-frame load was the app page: the web
    // view's address changes when a load starts, while the old document can still post.
    bool appCommitted = false;
    ProbeGate gate{probeInterval};
};

// The answer goes to the page's own world as an event. Only words made here
// go into the script, and only an app page gets it.
void deliver(Attachment* owner, ReachOutcome outcome)
{
    if (!owner->appCommitted)
        return;
    std::string script =
        "if (window.top === window && location.protocol === 'app:' && location.host === 'localhost')\n"
        "  window.dispatchEvent(new CustomEvent('tavro-finance-reach', { detail: '" +
        std::string(outcomeWord(outcome)) + "' }));";
    webkit_web_view_evaluate_javascript(owner->webView, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    const char* uri = webkit_web_view_get_uri(webView);
    static_cast<Attachment*>(data)->appCommitted = uri && isAppPageAddress(uri);
}

// The message is the sender's origin as the relay's world sees it.
void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* owner = static_cast<Attachment*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!owner->appCommitted || !jsc_value_is_string(message))
        return;
    GCharPtr origin(jsc_value_to_string(message));
    if (!origin || std::string_view(origin.get()) != kAppOrigin)
        return;
    switch (owner->gate.ask(ProbeGate::Clock::now())) {
    case ProbeGate::Answer::Join:
        return;
    case ProbeGate::Answer::Repeat:
        deliver(owner, owner->gate.last());
        return;
    case ProbeGate::Answer::Start:
        break;
    }
    // The attachment cancels the probe when it goes, so it outlives the probe.
    probeHealth(owner->session.get(), owner->healthAddress, owner->cancellable.get(), [owner](ReachOutcome outcome) {
        owner->gate.finished(outcome);
        deliver(owner, outcome);
    });
}

}

void attach(const WebViewSetup& setup)
{
    if (setup.window.label != "main")
        return;
    // Asking can do no more than start one request to the configured
    // server's health address, and not more often than the gate lets it.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(setup.contentManager, channelName, relayWorld))
        return;
    WebKitUserScript* relay = webkit_user_script_new_for_world(relayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, relayWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(setup.contentManager, relay);
    webkit_user_script_unref(relay);
    std::string origin = setup.context.config.financeOrigin;
    if (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    auto* attachment = new Attachment{setup.webView, setup.contentManager, 0, origin + "/api/health"};
    attachment->handler = g_signal_connect(setup.contentManager, "script-message-received::tavroReach",
                                           G_CALLBACK(onMessage), attachment);
    // The attachment lives as long as the web view, so this handler needs no disconnecting.
    g_signal_connect(setup.webView, "load-changed", G_CALLBACK(onLoadChanged), attachment);
    g_object_ref(setup.contentManager);
    g_object_set_data_full(G_OBJECT(setup.webView), attachmentKey, attachment, [](gpointer data) {
        auto* owned = static_cast<Attachment*>(data);
        g_cancellable_cancel(owned->cancellable.get());
        g_signal_handler_disconnect(owned->manager, owned->handler);
        webkit_user_content_manager_unregister_script_message_handler_in_world(owned->manager, channelName, relayWorld);
        g_object_unref(owned->manager);
        delete owned;
    });
}

}
