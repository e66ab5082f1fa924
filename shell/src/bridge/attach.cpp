#include "bridge/attach.hpp"

#include <string>

#include "bridge/gtk_shell_host.hpp"
#include "bridge/history_buttons.hpp"
#include "bridge/channel.hpp"
#include "bridge/page_scripts.hpp"
#include "glib/gobject_ptr.hpp"
#include "json/json_text.hpp"

namespace tavro::bridge {

namespace {

// The shell's own script world: page scripts cannot enter it.
constexpr char kScriptWorld[] = "tavro-shell";
constexpr char kChannelName[] = "tavroShell";

AppInfo appInfoOf(const ShellContext& context)
{
    std::string runtime = "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
        std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
    // Set by a packaging build; a plain build does not know how it ships.
    std::optional<std::string> packageType;
    constexpr std::string_view builtPackageType = TAVRO_PACKAGE_TYPE;
    if (!builtPackageType.empty())
        packageType = std::string(builtPackageType);
    return AppInfo{context.config.productName, context.config.version, context.config.applicationIdentifier,
                   std::move(runtime), std::move(packageType)};
}

// One per web view; lives as long as the web view.
class PageBridge {
public:
    explicit PageBridge(const WebViewSetup& setup)
        : m_webView(setup.webView)
        , m_contentManager(GRef<WebKitUserContentManager>::retain(setup.contentManager))
        , m_label(setup.window.label)
        , m_host(setup.gtkWindow, setup.webView, setup.window.label)
        , m_app(appInfoOf(setup.context))
    {
    }

    ~PageBridge()
    {
        if (m_messageHandler)
            g_signal_handler_disconnect(m_contentManager.get(), m_messageHandler);
        webkit_user_content_manager_unregister_script_message_handler_in_world(m_contentManager.get(), kChannelName,
                                                                               kScriptWorld);
    }

    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    void install()
    {
        addPageScripts();
        webkit_user_content_manager_register_script_message_handler_with_reply(m_contentManager.get(), kChannelName,
                                                                               kScriptWorld);
        m_messageHandler = g_signal_connect(m_contentManager.get(), "script-message-with-reply-received::tavroShell",
                                            G_CALLBACK(onChannelMessage), this);
        // The bridge lives as long as the web view, so this handler needs no
        // disconnecting.
        g_signal_connect(m_webView, "load-changed", G_CALLBACK(onLoadChanged), this);
    }

private:
    void addPageScripts()
    {
        // The marker lives in the page's own world so page scripts see it;
        // top frame only, before any page script, on every load.
        std::string marker = std::string(scripts::marker) + "(" + json::quote(m_label) + ");";
        auto* markerScript = webkit_user_script_new(marker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_contentManager.get(), markerScript);
        webkit_user_script_unref(markerScript);

        // The channel runs in every frame so that a frame's attempt is
        // answered with a refusal instead of silence.
        std::string channel(scripts::channel);
        auto* channelScript = webkit_user_script_new_for_world(channel.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                               kScriptWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_contentManager.get(), channelScript);
        webkit_user_script_unref(channelScript);
    }

    // The web view's address changes as soon as a load starts, while the
    // old document can still send calls; only a committed load says which
    // document is shown.
    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer userData)
    {
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        auto* self = static_cast<PageBridge*>(userData);
        const char* uri = webkit_web_view_get_uri(webView);
        self->m_committedPage = uri && isLocalOrigin(uri) ? CommittedPage::App : CommittedPage::Other;
    }

    static gboolean onChannelMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer userData)
    {
        auto* self = static_cast<PageBridge*>(userData);
        std::string answer =
            answerChannelMessage(message, WebViewState{self->m_committedPage, self->m_label}, self->m_host, self->m_app);
        auto value = GRef<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(message), answer.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        return TRUE;
    }

    WebKitWebView* m_webView;
    GRef<WebKitUserContentManager> m_contentManager;
    std::string m_label;
    GtkShellHost m_host;
    AppInfo m_app;
    gulong m_messageHandler = 0;
    CommittedPage m_committedPage = CommittedPage::Other;
};

// A request for a new window creates none and loads nothing.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Main-frame navigation to any address is allowed.
    return FALSE;
}

} // namespace

void attach(const WebViewSetup& setup)
{
    auto* bridge = new PageBridge(setup);
    bridge->install();
    g_object_set_data_full(G_OBJECT(setup.webView), "tavro-page-bridge", bridge,
                           [](gpointer data) { delete static_cast<PageBridge*>(data); });

    g_signal_connect(setup.webView, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(setup.webView, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    handleHistoryButtons(setup.webView, kScriptWorld);
}

} // namespace tavro::bridge
