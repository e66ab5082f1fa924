#include "window/file_drop.hpp"

namespace tavro {

namespace {

bool carriesFiles(GdkDragContext* drag)
{
    static const GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
    for (GList* item = gdk_drag_context_list_targets(drag); item; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == uriList)
            return true;
    }
    return false;
}

gboolean onDragMotion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer)
{
    if (!carriesFiles(drag))
        return FALSE;
    gdk_drag_status(drag, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean onDragDrop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer)
{
    if (!carriesFiles(drag))
        return FALSE;
    // Report the drop as done without asking for its data.
    gtk_drag_finish(drag, TRUE, FALSE, time);
    return TRUE;
}

void onDragLeave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer)
{
    // The engine never saw this drag enter, so it must not see it leave.
    if (carriesFiles(drag))
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

} // namespace

void takeFileDrops(GtkWidget* webView)
{
    g_signal_connect(webView, "drag-motion", G_CALLBACK(onDragMotion), nullptr);
    g_signal_connect(webView, "drag-drop", G_CALLBACK(onDragDrop), nullptr);
    g_signal_connect(webView, "drag-leave", G_CALLBACK(onDragLeave), nullptr);
}

} // namespace tavro
