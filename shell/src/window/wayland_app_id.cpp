#include "window/wayland_app_id.hpp"

#include <gdk/gdkwayland.h>

namespace tavro {

namespace {

void onMapped(GtkWidget* widget, gpointer data)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window && GDK_IS_WAYLAND_WINDOW(window))
        gdk_wayland_window_set_application_id(window, static_cast<const char*>(data));
}

} // namespace

void useApplicationIdOnWayland(GtkWindow* window, const std::string& applicationIdentifier)
{
    // GTK gives the window its toplevel role, and with it the program name as
    // app id, while it maps the window; only then can the id be replaced.
    g_signal_connect_data(window, "map", G_CALLBACK(onMapped), g_strdup(applicationIdentifier.c_str()),
                          [](gpointer data, GClosure*) { g_free(data); }, G_CONNECT_AFTER);
}

} // namespace tavro
