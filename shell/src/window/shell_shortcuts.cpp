/*
 * Turns key presses on the window into closing it or zooming its page. onKeyPress first reads the
 * key as the active layout gives it; if that means nothing and Control is held, it collects the
 * key's characters in each layout and asks again. Zoom changes go through setZoom, which updates
 * the web view and then the zoom file. The web view holds the current level, so each step starts
 * from what it reports.
 */
#include "window/shell_shortcuts.hpp"

#include <cstdio>

#include "window/zoom_settings.hpp"
#include "window/zoom_steps.hpp"

namespace tavro {

namespace {

// Owned by the window's key handler, which deletes it when disconnected; the web view is only
// borrowed.
struct ShortcutTarget {
    WebKitWebView* webView;
    KeyboardZoom zoom;
    std::filesystem::path zoomFile;
};

void setZoom(const ShortcutTarget& target, double level)
{
    // A reset while already at the default level, for one, writes nothing to the file.
    if (level == webkit_web_view_get_zoom_level(target.webView))
        return;
    webkit_web_view_set_zoom_level(target.webView, level);
    if (auto error = writeZoomLevel(target.zoomFile, level))
        std::fprintf(stderr, "Tavro Finance: the zoom level is not kept: %s\n", error->c_str());
}

// The unshifted keyval of the pressed key in each layout of the keymap.
std::vector<guint> keyInEachLayout(GtkWidget* window, const GdkEventKey* event)
{
    std::vector<guint> byLayout;
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint count = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(window));
    if (!gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &count))
        return byLayout;
    for (gint i = 0; i < count; ++i) {
        if (keys[i].level != 0 || keys[i].group < 0)
            continue;
        auto group = static_cast<std::size_t>(keys[i].group);
        // Entries may skip a layout. One with entries only for groups 0 and 2 gives three
        // elements, the middle one VoidSymbol, which has no character and is passed over by
        // shortcutFor.
        if (byLayout.size() <= group)
            byLayout.resize(group + 1, GDK_KEY_VoidSymbol);
        byLayout[group] = keyvals[i];
    }
    g_free(keys);
    g_free(keyvals);
    return byLayout;
}

gboolean onKeyPress(GtkWidget* window, GdkEventKey* event, gpointer data)
{
    const auto& target = *static_cast<ShortcutTarget*>(data);
    auto state = static_cast<GdkModifierType>(event->state);
    auto shortcut = shortcutFor(event->keyval, state);
    if (shortcut == ShellShortcut::None && (state & GDK_CONTROL_MASK))
        shortcut = shortcutFor(event->keyval, state, keyInEachLayout(window, event));
    if (shortcut == ShellShortcut::None)
        return GDK_EVENT_PROPAGATE;
    if (shortcut == ShellShortcut::CloseWindow) {
        gtk_window_close(GTK_WINDOW(window));
        return GDK_EVENT_STOP;
    }
    // With zoom off these keys go on to the page; closing, handled above, works either way.
    if (target.zoom == KeyboardZoom::Off)
        return GDK_EVENT_PROPAGATE;
    double level = webkit_web_view_get_zoom_level(target.webView);
    if (shortcut == ShellShortcut::ZoomIn)
        setZoom(target, zoomedIn(level));
    else if (shortcut == ShellShortcut::ZoomOut)
        setZoom(target, zoomedOut(level));
    else
        setZoom(target, kDefaultZoomLevel);
    return GDK_EVENT_STOP;
}

} // namespace

ShellShortcut shortcutFor(guint keyval, GdkModifierType state)
{
    // Control, with Shift where the layout needs it for the character; Caps
    // Lock and Num Lock do not matter. Alt and the Super key (Mod4 on X11)
    // make it someone else's shortcut.
    constexpr unsigned others = GDK_MOD1_MASK | GDK_MOD4_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
    if (!(state & GDK_CONTROL_MASK) || (state & others))
        return ShellShortcut::None;
    bool shift = state & GDK_SHIFT_MASK;
    // Lower-casing makes Q and W match under Caps Lock too.
    switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_q:
    case GDK_KEY_w:
        // Ctrl+Shift+W is left to the page, while Ctrl+Shift+= still zooms in.
        return shift ? ShellShortcut::None : ShellShortcut::CloseWindow;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        return ShellShortcut::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
        return ShellShortcut::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    // The keypad's 0 key gives this keyval while Num Lock is off.
    case GDK_KEY_KP_Insert:
        return ShellShortcut::ZoomReset;
    default:
        return ShellShortcut::None;
    }
}

ShellShortcut shortcutFor(guint keyval, GdkModifierType state, const std::vector<guint>& keyInEachLayout)
{
    auto isAscii = [](guint value) {
        gunichar character = gdk_keyval_to_unicode(value);
        return character > 0x20 && character < 0x7f;
    };
    auto direct = shortcutFor(keyval, state);
    // Keys without a character, such as F5 or the arrows, stop here as well.
    if (direct != ShellShortcut::None || isAscii(keyval) || !gdk_keyval_to_unicode(keyval))
        return direct;
    for (guint other : keyInEachLayout) {
        // The first ASCII character decides, even if it is no shortcut. For the W key with layouts
        // Russian and English, the Cyrillic letter is skipped and w gives CloseWindow.
        if (isAscii(other))
            return shortcutFor(other, state);
    }
    return ShellShortcut::None;
}

void attachShellShortcuts(GtkWindow* window, WebKitWebView* webView, KeyboardZoom zoom,
                          std::filesystem::path zoomFile)
{
    if (zoom == KeyboardZoom::On)
        webkit_web_view_set_zoom_level(webView, readZoomLevel(zoomFile));
    auto* target = new ShortcutTarget{webView, zoom, std::move(zoomFile)};
    // Handlers connected here run before the window's own, which hands the
    // key to the focused web view; so the page cannot take these keys.
    g_signal_connect_data(window, "key-press-event", G_CALLBACK(onKeyPress), target,
                          [](gpointer data, GClosure*) { delete static_cast<ShortcutTarget*>(data); },
                          static_cast<GConnectFlags>(0));
}

} // namespace tavro
