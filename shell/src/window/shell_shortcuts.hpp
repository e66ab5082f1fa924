#pragma once

#include <filesystem>
#include <vector>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavro {

enum class ShellShortcut { None, CloseWindow, ZoomIn, ZoomOut, ZoomReset };

// What a key press means to the shell: Ctrl+Q and Ctrl+W close the window,
// Ctrl+plus (or =, or keypad plus), Ctrl+minus and Ctrl+0 zoom the page.
// Every other key, and these with Alt or Super, belongs to the page.
ShellShortcut shortcutFor(guint keyval, GdkModifierType state);

// The same, for a key whose character in the active layout is not ASCII
// (a Cyrillic or Greek layout, say): it then means what it means in the
// first layout where that key gives an ASCII character, as in browsers, so
// Ctrl+W closes on the key marked W. `keyInEachLayout` holds the unshifted
// keyval of the pressed key in each layout, in layout order.
ShellShortcut shortcutFor(guint keyval, GdkModifierType state, const std::vector<guint>& keyInEachLayout);

enum class KeyboardZoom { Off, On };

// Handles the shell's shortcuts on the window before the web view sees the
// key. Closing goes through gtk_window_close, the window manager's path.
// With zoom on, the page starts at the level kept in `zoomFile` and every
// change is written back there.
void attachShellShortcuts(GtkWindow* window, WebKitWebView* webView, KeyboardZoom zoom,
                          std::filesystem::path zoomFile);

} // namespace tavro
