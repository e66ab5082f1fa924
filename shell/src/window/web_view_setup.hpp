#pragma once

#include <gtk/gtk.h>
#include <string_view>
#include <webkit2/webkit2.h>

#include "config/shell_config.hpp"

namespace tavro {

// What a page-facing layer (page bridge, theme, passkeys) gets when the
// shell creates a web view: everything is set up except the first load,
// which happens right after every layer has attached itself.
struct WebViewSetup {
    const ShellContext& context;
    const WindowSpec& window;
    GtkWindow* gtkWindow;
    WebKitWebView* webView;
    WebKitUserContentManager* contentManager;
    WebKitWebContext* webContext;
    std::string_view pageAddress; // what the web view is about to load
};

// What attaches the page-facing layers to a new web view, before its first
// load; start-up provides it (app/page_layers.hpp).
using AttachPageLayers = void (*)(const WebViewSetup& setup);

} // namespace tavro
