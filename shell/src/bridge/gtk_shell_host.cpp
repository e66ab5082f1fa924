/*
 * Answers questions about the window, web view, monitors, pointer and standard directories by
 * asking GTK, GDK and GLib at the time of the call. GDK works in logical pixels, so positions and
 * sizes are multiplied by a scale factor on the way out, and monitorAt divides on the way in.
 * Several answers need the window's GdkWindow, which exists only once the widget is realized;
 * before that they fall back to a default value, an empty optional or a nearby measure.
 */
#include "bridge/gtk_shell_host.hpp"

#include <cmath>

#include "glib/gobject_ptr.hpp"

namespace tavro::bridge {

namespace {

// Converts with the monitor's own scale factor: a 1920x1080 logical area at x 1920 with scale 2 is
// reported as 3840x2160 at x 3840. The model can be null and then becomes an empty name.
MonitorInfo monitorInfo(GdkMonitor* monitor)
{
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return MonitorInfo{model ? model : "",
                       {geometry.x * scale, geometry.y * scale},
                       {geometry.width * scale, geometry.height * scale},
                       static_cast<double>(scale)};
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

GtkShellHost::GtkShellHost(GtkWindow* window, WebKitWebView* webView, std::string label)
    : m_window(window)
    , m_webView(webView)
    , m_label(std::move(label))
{
}

// GTK 3 scale factors are whole numbers, so multiplying a logical coordinate by this stays exact
// in integers.
int GtkShellHost::scale() const
{
    return gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
}

// This host stands for one window, so the list has a single entry, the same label that windowLabel
// gives.
std::vector<std::string> GtkShellHost::windowLabels() const
{
    return {m_label};
}

std::string GtkShellHost::windowLabel() const
{
    return m_label;
}

double GtkShellHost::scaleFactor() const
{
    return scale();
}

Point GtkShellHost::innerPosition() const
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!surface)
        return {};
    int x = 0;
    int y = 0;
    // This is the origin of the window's own GdkWindow in root coordinates; outerPosition asks for
    // the frame extents instead, which include the window manager's decorations.
    gdk_window_get_origin(surface, &x, &y);
    return {x * scale(), y * scale()};
}

Point GtkShellHost::outerPosition() const
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!surface)
        return {};
    GdkRectangle frame;
    // The extents are in root coordinates and take in the title bar and borders, so this point can
    // lie above and to the left of innerPosition.
    gdk_window_get_frame_extents(surface, &frame);
    return {frame.x * scale(), frame.y * scale()};
}

Size GtkShellHost::innerSize() const
{
    int width = 0;
    int height = 0;
    // GtkWindow can answer this before it is realized, so no surface check is needed, and
    // outerSize can use the result as its fallback.
    gtk_window_get_size(m_window, &width, &height);
    return {width * scale(), height * scale()};
}

Size GtkShellHost::outerSize() const
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_window));
    // Without a surface there is no frame to measure, so the inner size is the closest answer.
    if (!surface)
        return innerSize();
    GdkRectangle frame;
    gdk_window_get_frame_extents(surface, &frame);
    return {frame.width * scale(), frame.height * scale()};
}

WindowState GtkShellHost::state() const
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_window));
    // With no surface the flags are zero, so fullscreen, minimized and alwaysOnTop read as false;
    // the other fields come from the widget and do not depend on the flags.
    GdkWindowState flags = surface ? gdk_window_get_state(surface) : static_cast<GdkWindowState>(0);
    WindowState state;
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.maximized = gtk_window_is_maximized(m_window);
    state.focused = gtk_window_is_active(m_window);
    state.focusable = gtk_window_get_accept_focus(m_window);
    state.decorated = gtk_window_get_decorated(m_window);
    state.resizable = gtk_window_get_resizable(m_window);
    // GTK 3 has no separate maximise switch: a resizable window can be
    // maximised. Every normal window can be minimised.
    state.maximizable = state.resizable;
    state.minimizable = true;
    state.closable = gtk_window_get_deletable(m_window);
    state.visible = gtk_widget_is_visible(GTK_WIDGET(m_window));
    state.enabled = gtk_widget_is_sensitive(GTK_WIDGET(m_window));
    state.alwaysOnTop = flags & GDK_WINDOW_STATE_ABOVE;
    return state;
}

std::string GtkShellHost::title() const
{
    const char* text = gtk_window_get_title(m_window);
    // An unset title is null, and building a std::string from null is undefined behaviour.
    return text ? text : "";
}

WindowTheme GtkShellHost::theme() const
{
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(m_window));
    gboolean preferDark = FALSE;
    GCharPtr themeName;
    char* name = nullptr;
    // For a string property, g_object_get hands out a newly allocated copy, which themeName takes
    // over and frees. The final nullptr ends the argument list.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &name, nullptr);
    themeName.reset(name);
    // Either sign is enough: the preference switch, or a theme name with a dark suffix.
    // "Adwaita-dark" gives Dark even with the switch off.
    if (preferDark || (themeName && (endsWith(themeName.get(), "-dark") || endsWith(themeName.get(), ":dark"))))
        return WindowTheme::Dark;
    return WindowTheme::Light;
}

std::optional<MonitorInfo> GtkShellHost::currentMonitor() const
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!surface)
        return std::nullopt;
    // GDK picks the monitor for the window, and the result is borrowed from the display, so it is
    // not released here.
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (!monitor)
        return std::nullopt;
    return monitorInfo(monitor);
}

std::optional<MonitorInfo> GtkShellHost::primaryMonitor() const
{
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(m_window)));
    // A display may have no primary monitor set, and the caller then gets an empty optional and
    // not a guess.
    if (!monitor)
        return std::nullopt;
    return monitorInfo(monitor);
}

std::optional<MonitorInfo> GtkShellHost::monitorAt(Point point) const
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    // The point is in physical pixels; GDK wants logical ones.
    int logicalX = static_cast<int>(std::floor(point.x / static_cast<double>(scale())));
    // Floor matters left of or above the origin: -1 at scale 2 is -0.5, which floors to -1, while
    // a plain cast would give 0 and hit a monitor that starts there.
    int logicalY = static_cast<int>(std::floor(point.y / static_cast<double>(scale())));
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);
        // The right and bottom edges are exclusive, so a shared edge belongs to one monitor: with
        // two side by side, each 1920 wide, x 1919 is on the first and x 1920 on the second.
        if (logicalX >= geometry.x && logicalX < geometry.x + geometry.width && logicalY >= geometry.y &&
            logicalY < geometry.y + geometry.height)
            return monitorInfo(monitor);
    }
    return std::nullopt;
}

std::vector<MonitorInfo> GtkShellHost::monitors() const
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    std::vector<MonitorInfo> list;
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index)
        list.push_back(monitorInfo(gdk_display_get_monitor(display, index)));
    return list;
}

Point GtkShellHost::cursorPosition() const
{
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(m_window)));
    // A display without a seat or pointer yields a default Point.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return {};
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x * scale(), y * scale()};
}

void GtkShellHost::toggleMaximize()
{
    // GTK passes these on as requests to the window manager, so state() may still show the old
    // value right after this returns.
    if (gtk_window_is_maximized(m_window))
        gtk_window_unmaximize(m_window);
    else
        gtk_window_maximize(m_window);
}

Point GtkShellHost::webviewPosition() const
{
    int x = 0;
    int y = 0;
    // Maps the web view's top left corner into the window's coordinates. If the widgets are not
    // realized, nothing is stored and the zeros above stand.
    gtk_widget_translate_coordinates(GTK_WIDGET(m_webView), GTK_WIDGET(m_window), 0, 0, &x, &y);
    return {x * scale(), y * scale()};
}

Size GtkShellHost::webviewSize() const
{
    GtkWidget* widget = GTK_WIDGET(m_webView);
    return {gtk_widget_get_allocated_width(widget) * scale(), gtk_widget_get_allocated_height(widget) * scale()};
}

std::optional<std::string> GtkShellHost::directory(StandardDirectory base) const
{
    // GLib owns the returned path, so it is copied, and gives null for a directory the user has
    // not configured.
    auto special = [](GUserDirectory kind) -> std::optional<std::string> {
        const char* path = g_get_user_special_dir(kind);
        if (!path)
            return std::nullopt;
        return std::string(path);
    };
    switch (base) {
    case StandardDirectory::Home:
        return std::string(g_get_home_dir());
    case StandardDirectory::Config:
        return std::string(g_get_user_config_dir());
    // GLib knows one user data directory, so both kinds give the same path.
    case StandardDirectory::Data:
    case StandardDirectory::LocalData:
        return std::string(g_get_user_data_dir());
    case StandardDirectory::Cache:
        return std::string(g_get_user_cache_dir());
    case StandardDirectory::Runtime:
        return std::string(g_get_user_runtime_dir());
    case StandardDirectory::Temp:
        return std::string(g_get_tmp_dir());
    case StandardDirectory::Desktop:
        return special(G_USER_DIRECTORY_DESKTOP);
    case StandardDirectory::Document:
        return special(G_USER_DIRECTORY_DOCUMENTS);
    case StandardDirectory::Download:
        return special(G_USER_DIRECTORY_DOWNLOAD);
    case StandardDirectory::Audio:
        return special(G_USER_DIRECTORY_MUSIC);
    case StandardDirectory::Picture:
        return special(G_USER_DIRECTORY_PICTURES);
    case StandardDirectory::Video:
        return special(G_USER_DIRECTORY_VIDEOS);
    case StandardDirectory::Public:
        return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case StandardDirectory::Template:
        return special(G_USER_DIRECTORY_TEMPLATES);
    default:
        // Application directories are resolved from their base directory.
        return std::nullopt;
    }
}

std::string GtkShellHost::workingDirectory() const
{
    // GLib allocates this string; the holder frees it after the return value has been copied from
    // it.
    GCharPtr directory(g_get_current_dir());
    return directory.get();
}

} // namespace tavro::bridge
