#include "window/file_drop.hpp"

#include <glib.h>

namespace tavro {

namespace {

// Whether a drag that offers addresses carries files is only known once its
// addresses have arrived; until then the engine does not see it.
enum class DragKind { Undecided, Files, Other };

struct DragState {
    DragKind kind = DragKind::Undecided;
    bool dropWaiting = false;
    gint x = 0;
    gint y = 0;
    guint time = 0;
};

constexpr char kStateKey[] = "tavro-drag-state";

GdkAtom uriListAtom()
{
    static const GdkAtom atom = gdk_atom_intern_static_string("text/uri-list");
    return atom;
}

bool offersAddresses(GdkDragContext* drag)
{
    for (GList* item = gdk_drag_context_list_targets(drag); item; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == uriListAtom())
            return true;
    }
    return false;
}

DragState* stateOf(GdkDragContext* drag)
{
    return static_cast<DragState*>(g_object_get_data(G_OBJECT(drag), kStateKey));
}

// A drag whose addresses could not be read is taken as files: nothing of it
// reaches the page, which is the safe side.
bool carriesLocalFiles(GtkSelectionData* data)
{
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris)
        return true;
    bool files = false;
    for (gchar** uri = uris; *uri; ++uri)
        files = files || g_strcmp0(g_uri_peek_scheme(*uri), "file") == 0;
    g_strfreev(uris);
    return files;
}

gboolean onDragMotion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer)
{
    if (!offersAddresses(drag))
        return FALSE;
    DragState* state = stateOf(drag);
    if (!state) {
        state = new DragState;
        g_object_set_data_full(G_OBJECT(drag), kStateKey, state,
                               [](gpointer data) { delete static_cast<DragState*>(data); });
        gtk_drag_get_data(widget, drag, uriListAtom(), time);
    }
    switch (state->kind) {
    case DragKind::Other:
        return FALSE;
    case DragKind::Files:
        gdk_drag_status(drag, GDK_ACTION_COPY, time);
        return TRUE;
    case DragKind::Undecided:
        state->x = x;
        state->y = y;
        state->time = time;
        gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }
    return FALSE;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                        gpointer)
{
    DragState* state = stateOf(drag);
    if (!state || state->kind != DragKind::Undecided || gtk_selection_data_get_target(data) != uriListAtom())
        return;
    // The addresses this shell asked for; the engine never asked.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    state->kind = carriesLocalFiles(data) ? DragKind::Files : DragKind::Other;
    if (state->kind == DragKind::Files) {
        if (state->dropWaiting)
            gtk_drag_finish(drag, TRUE, FALSE, state->time);
        else
            gdk_drag_status(drag, GDK_ACTION_COPY, state->time);
        return;
    }
    // Hand the drag to the engine as if it had only now arrived.
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "drag-motion", drag, state->x, state->y, state->time, &handled);
    if (state->dropWaiting)
        g_signal_emit_by_name(widget, "drag-drop", drag, state->x, state->y, state->time, &handled);
}

gboolean onDragDrop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time, gpointer)
{
    DragState* state = stateOf(drag);
    if (!state ? !offersAddresses(drag) : state->kind == DragKind::Other)
        return FALSE;
    if (state && state->kind == DragKind::Undecided) {
        state->dropWaiting = true;
        state->x = x;
        state->y = y;
        state->time = time;
        return TRUE;
    }
    // Report the drop as done without asking for its data.
    gtk_drag_finish(drag, TRUE, FALSE, time);
    return TRUE;
}

void onDragLeave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer)
{
    // The engine never saw this drag enter, so it must not see it leave.
    DragState* state = stateOf(drag);
    if (state && state->kind != DragKind::Other)
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

} // namespace

void takeFileDrops(GtkWidget* webView)
{
    g_signal_connect(webView, "drag-motion", G_CALLBACK(onDragMotion), nullptr);
    g_signal_connect(webView, "drag-data-received", G_CALLBACK(onDragDataReceived), nullptr);
    g_signal_connect(webView, "drag-drop", G_CALLBACK(onDragDrop), nullptr);
    g_signal_connect(webView, "drag-leave", G_CALLBACK(onDragLeave), nullptr);
}

} // namespace tavro
