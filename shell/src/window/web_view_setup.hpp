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

// Called once per web view, before its first load. Layers attach in a fixed
// order: the page bridge first, so its marker script runs before any other.
void attachPageLayers(const WebViewSetup& setup);

} // namespace tavro
