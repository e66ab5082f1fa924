// A window that offers one drag, for the file drop tests:
//   tavro-drag-source files <path>   drags the file as text/uri-list
//   tavro-drag-source text <words>   drags plain text
//   tavro-drag-source link <url>     drags a web link the way a browser does:
//                                    text/uri-list, _NETSCAPE_URL and text
// Prints "drag ended" when a drag finishes.

#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <string>

namespace {

// Both are set once in main before the main loop runs. The data handler reads them from here, as
// it is connected without user data.
std::string g_kind;
std::string g_value;

// These numbers go into the target entries, and GTK hands the matching one back as info when data
// is asked for.
enum Target : guint { UriList, NetscapeUrl, Text };

// Runs when the receiving side asks for the data, with info telling which of the offered formats
// it chose. A link drag can therefore arrive in any of the three branches.
void onDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint info, guint, gpointer)
{
    if (info == UriList) {
        gchar* uri = g_kind == "files" ? g_filename_to_uri(g_value.c_str(), nullptr, nullptr) : g_strdup(g_value.c_str());
        gchar* uris[] = {uri, nullptr};
        gtk_selection_data_set_uris(selection, uris);
        g_free(uri);
    } else if (info == NetscapeUrl) {
        // This format is the address, a newline and the link's title. The 8 below is the size of
        // one unit in bits, and the length leaves out the terminating null.
        std::string text = g_value + "\nA link";
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
    } else {
        gtk_selection_data_set_text(selection, g_value.c_str(), -1);
    }
}

void onDragEnd(GtkWidget*, GdkDragContext*, gpointer)
{
    std::printf("drag ended\n");
    // Output to a file is buffered, so without the flush the waiting test would not see the line
    // while this program still runs.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 ||
        (std::strcmp(argv[1], "files") != 0 && std::strcmp(argv[1], "text") != 0 && std::strcmp(argv[1], "link") != 0)) {
        std::fprintf(stderr, "usage: tavro-drag-source files|text|link <value>\n");
        return 2;
    }
    // The arguments are copied before gtk_init, which may take options out of argv.
    g_kind = argv[1];
    g_value = argv[2];
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    // The event box has a window of its own and so receives the button press that starts the drag.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkTargetEntry uriList{const_cast<gchar*>("text/uri-list"), 0, UriList};
    GtkTargetEntry netscapeUrl{const_cast<gchar*>("_NETSCAPE_URL"), 0, NetscapeUrl};
    GtkTargetEntry text{const_cast<gchar*>("text/plain"), 0, Text};
    GtkTargetEntry files[] = {uriList};
    GtkTargetEntry words[] = {text};
    GtkTargetEntry link[] = {uriList, netscapeUrl, text};
    if (g_kind == "files")
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, files, 1, GDK_ACTION_COPY);
    else if (g_kind == "text")
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, words, 1, GDK_ACTION_COPY);
    else
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, link, 3, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(onDragDataGet), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(onDragEnd), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
