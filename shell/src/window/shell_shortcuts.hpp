#pragma once

#include <filesystem>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavro {

enum class ShellShortcut { None, CloseWindow, ZoomIn, ZoomOut, ZoomReset };

// What a key press means to the shell: Ctrl+Q and Ctrl+W close the window,
// Ctrl+plus (or =, or keypad plus), Ctrl+minus and Ctrl+0 zoom the page.
// Every other key, and these with Alt or Super, belongs to the page.
ShellShortcut shortcutFor(guint keyval, GdkModifierType state);

enum class KeyboardZoom { Off, On };

// Handles the shell's shortcuts on the window before the web view sees the
// key. Closing goes through gtk_window_close, the window manager's path.
// With zoom on, the page starts at the level kept in `zoomFile` and every
// change is written back there.
void attachShellShortcuts(GtkWindow* window, WebKitWebView* webView, KeyboardZoom zoom,
                          std::filesystem::path zoomFile);

} // namespace tavro
