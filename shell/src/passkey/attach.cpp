#include "passkey/attach.hpp"

#include "passkey/gtk/passkey_service.hpp"
#include "passkey/page_scripts.hpp"

namespace tavro::passkey {

namespace {

constexpr const char* channelName = "tavroPasskey";
constexpr const char* serviceKey = "tavro-passkey-service";

// Owns the service and its signal connection; goes away with the web view.
struct Attachment {
    WebKitUserContentManager* manager;
    gulong handler;
    PasskeyService service;
};

gboolean onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    return static_cast<Attachment*>(data)->service.handleMessage(message, reply);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_STARTED)
        static_cast<Attachment*>(data)->service.pageLeft();
}

void addScript(WebKitUserContentManager* manager, const char* source, const char* world)
{
    // Top frame only. An allow list cannot name the bare origin (its address
    // has an empty path, which no pattern matches), so each script checks the
    // page's origin itself before it does anything.
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
        : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}

void attach(const WebViewSetup& setup)
{
    if (setup.window.label != "main")
        return;
    WebKitUserContentManager* manager = setup.contentManager;
    addScript(manager, scripts::webauthn, nullptr);
    addScript(manager, scripts::relay, relayWorld);
    // Registered for the shell's passkey world only: page scripts and frames
    // have no handle on this channel.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, channelName, relayWorld))
        return;

    auto* attachment = new Attachment { manager, 0,
        PasskeyService(setup.webView, setup.gtkWindow, setup.context.config.productName,
            keyStorePath(setup.context.config.applicationIdentifier)) };
    attachment->handler = g_signal_connect(manager, "script-message-with-reply-received::tavroPasskey", G_CALLBACK(onMessage), attachment);
    // The web view's own handlers go with it before its data, so this one
    // never outlives the attachment.
    g_signal_connect(setup.webView, "load-changed", G_CALLBACK(onLoadChanged), attachment);
    g_object_ref(manager);
    g_object_set_data_full(G_OBJECT(setup.webView), serviceKey, attachment, [](gpointer data) {
        auto* owned = static_cast<Attachment*>(data);
        g_signal_handler_disconnect(owned->manager, owned->handler);
        webkit_user_content_manager_unregister_script_message_handler_in_world(owned->manager, channelName, relayWorld);
        g_object_unref(owned->manager);
        delete owned;
    });
}

}
