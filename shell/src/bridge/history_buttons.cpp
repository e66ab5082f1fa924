/*
 * Passes the mouse's back and forward buttons to the page as DOM events, then moves through the
 * history unless the page cancels. A press only sends mousedown; a release sends mouseup and waits
 * for the script's result, since navigation depends on it. The GTK handlers cannot wait for that,
 * so they claim the event at once, and onMouseUpDispatched goes back or forward later.
 */
#include "bridge/history_buttons.hpp"

#include <memory>
#include <optional>
#include <string>

#include "bridge/page_scripts.hpp"
#include "glib/gobject_ptr.hpp"

namespace tavro::bridge {

namespace {

enum class HistoryDirection { Back, Forward };

// Carries a release across the asynchronous script run. Its reference keeps the web view alive
// until onMouseUpDispatched has used it.
struct PendingRelease {
    GRef<WebKitWebView> webView;
    HistoryDirection direction;
};

// Any other button gives nullopt, on which the handlers return FALSE and leave the event to the
// usual handling.
std::optional<HistoryDirection> directionOf(guint gdkButton)
{
    if (gdkButton == 8)
        return HistoryDirection::Back;
    if (gdkButton == 9)
        return HistoryDirection::Forward;
    return std::nullopt;
}

// DOM numbering: 3 is back, 4 is forward; in `buttons` they are bits 8 and 16.
int domButton(HistoryDirection direction)
{
    return direction == HistoryDirection::Back ? 3 : 4;
}
int domButtonsBit(HistoryDirection direction)
{
    return direction == HistoryDirection::Back ? 8 : 16;
}

struct PagePoint {
    double x;
    double y;
};

// The pointer in the page's CSS pixels, from the event's screen position.
PagePoint pagePoint(WebKitWebView* webView, const GdkEventButton* event)
{
    GtkWidget* widget = GTK_WIDGET(webView);
    int originX = 0;
    int originY = 0;
    if (GdkWindow* surface = gtk_widget_get_window(widget))
        gdk_window_get_origin(surface, &originX, &originY);
    // A widget without a GdkWindow of its own reports its parent's, so its offset inside that
    // window has to be added. One with its own window already starts at the origin found above.
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        originX += allocation.x;
        originY += allocation.y;
    }
    // Page zoom enlarges CSS pixels: at zoom 2, a pointer 300 pixels right of the view's edge is
    // at x 150 in the page. A value of zero or less is replaced to keep the division meaningful.
    double zoom = webkit_web_view_get_zoom_level(webView);
    if (zoom <= 0)
        zoom = 1;
    return {(event->x_root - originX) / zoom, (event->y_root - originY) / zoom};
}

struct HistoryButtonsData {
    std::string scriptWorld;
};

// The buttons argument is the set still held once the event has happened: the button's own bit for
// a press, 0 for a release. Passing no callback means that nobody waits for the result.
void dispatchToPage(WebKitWebView* webView, const HistoryButtonsData& data, const char* type,
                    HistoryDirection direction, int buttons, const GdkEventButton* event, GAsyncReadyCallback done,
                    gpointer doneData)
{
    PagePoint point = pagePoint(webView, event);
    GVariantDict arguments;
    // The dictionary lives on the stack and g_variant_dict_end below empties it, so it needs no
    // clearing. Its keys become the variables the script sees.
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "type", "s", type);
    g_variant_dict_insert(&arguments, "button", "i", domButton(direction));
    g_variant_dict_insert(&arguments, "buttons", "i", buttons);
    g_variant_dict_insert(&arguments, "x", "d", point.x);
    g_variant_dict_insert(&arguments, "y", "d", point.y);
    g_variant_dict_insert(&arguments, "screenX", "d", event->x_root);
    g_variant_dict_insert(&arguments, "screenY", "d", event->y_root);
    // Run in the shell's own script world, where page scripts cannot
    // replace the DOM functions used; the event itself reaches the page.
    webkit_web_view_call_async_javascript_function(
        webView, scripts::historyButton.data(), static_cast<gssize>(scripts::historyButton.size()),
        g_variant_dict_end(&arguments), data.scriptWorld.c_str(), nullptr, nullptr, done, doneData);
}

void onMouseUpDispatched(GObject* source, GAsyncResult* result, gpointer userData)
{
    // Takes ownership first, so the record and its web view reference are released on every path,
    // the early return included.
    std::unique_ptr<PendingRelease> pending(static_cast<PendingRelease*>(userData));
    GErrorPtr error;
    auto value = GRef<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, GErrorOut(error)));
    // Only a page that cancelled the event keeps the web view where it is;
    // a page whose script could not run has cancelled nothing.
    bool cancelled = value && jsc_value_is_boolean(value.get()) && !jsc_value_to_boolean(value.get());
    if (cancelled)
        return;
    if (pending->direction == HistoryDirection::Back)
        webkit_web_view_go_back(pending->webView.get());
    else
        webkit_web_view_go_forward(pending->webView.get());
}

gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer userData)
{
    auto direction = directionOf(event->button);
    if (!direction)
        return FALSE;
    // Double and triple presses repeat a press already passed on.
    if (event->type == GDK_BUTTON_PRESS) {
        dispatchToPage(WEBKIT_WEB_VIEW(widget), *static_cast<HistoryButtonsData*>(userData), "mousedown", *direction,
                       domButtonsBit(*direction), event, nullptr, nullptr);
    }
    // TRUE ends handling here for repeated presses too, so WebKit does not see a button that the
    // shell has taken over.
    return TRUE;
}

gboolean onButtonRelease(GtkWidget* widget, GdkEventButton* event, gpointer userData)
{
    auto direction = directionOf(event->button);
    if (!direction)
        return FALSE;
    auto* webView = WEBKIT_WEB_VIEW(widget);
    // Ownership passes through the callback's user data to onMouseUpDispatched, which deletes the
    // record.
    auto* pending = new PendingRelease{GRef<WebKitWebView>::retain(webView), *direction};
    dispatchToPage(webView, *static_cast<HistoryButtonsData*>(userData), "mouseup", *direction, 0, event,
                   onMouseUpDispatched, pending);
    return TRUE;
}

} // namespace

void handleHistoryButtons(WebKitWebView* webView, const char* scriptWorld)
{
    auto* data = new HistoryButtonsData{scriptWorld};
    // The web view owns the data, so it lasts as long as the handlers that point to it. Call this
    // once per web view: setting the key again deletes the earlier data.
    g_object_set_data_full(G_OBJECT(webView), "tavro-history-buttons", data,
                           [](gpointer pointer) { delete static_cast<HistoryButtonsData*>(pointer); });
    // GTK delivers button events to a widget only if its event mask asks for them.
    gtk_widget_add_events(GTK_WIDGET(webView), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(webView, "button-press-event", G_CALLBACK(onButtonPress), data);
    g_signal_connect(webView, "button-release-event", G_CALLBACK(onButtonRelease), data);
}

} // namespace tavro::bridge
