#pragma once

#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

#include "config/shell_config.hpp"
#include "window/web_view_setup.hpp"
#include "window/window_registry.hpp"

namespace tavro {

// Creates one window of the configuration with its web view and starts the
// first load; `attachLayers` gives the web view its page-facing layers just
// before. Returns the error text when it cannot. The window removes
// itself from the registry when destroyed; `onLastWindowGone` runs when that
// leaves the registry empty.
std::optional<std::string> createWindow(GtkApplication* application, WindowRegistry& registry,
                                        const WindowSpec& spec, const ShellContext& context,
                                        WebKitWebContext* webContext, AttachPageLayers attachLayers,
                                        void (*onLastWindowGone)(gpointer), gpointer userData);

} // namespace tavro
