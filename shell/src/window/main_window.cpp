#include "window/main_window.hpp"

#include <algorithm>
#include <malloc.h>
#include <memory>
#include <utility>
#include <vector>

#include "config/origin.hpp"
#include "glib/gobject_ptr.hpp"
#include "timing/marks.hpp"
#include "window/close_path.hpp"
#include "window/file_chooser.hpp"
#include "window/file_drop.hpp"
#include "window/page_recovery.hpp"
#include "window/render_device.hpp"
#include "window/shell_shortcuts.hpp"
#include "window/wayland_app_id.hpp"
#include "window/web_view_setup.hpp"
#include "window/zoom_settings.hpp"

#if TAVRO_TEST_CONTROL
#include "testing/test_control.hpp"
#endif

namespace tavro {

namespace {

struct WindowLife {
    WindowRegistry& registry;
    std::string label;
    void (*onLastWindowGone)(gpointer);
    gpointer userData;
};

void onWindowDestroyed(GtkWidget*, gpointer data)
{
    auto* life = static_cast<WindowLife*>(data);
    life->registry.remove(life->label);
    if (life->registry.empty() && life->onLastWindowGone)
        life->onLastWindowGone(life->userData);
}

GRef<WebKitSettings> webViewSettings(const WindowSpec& spec)
{
    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), !spec.scriptsDisabled);
    webkit_settings_set_enable_webgl(settings.get(), TRUE);
    webkit_settings_set_enable_webaudio(settings.get(), TRUE);
    webkit_settings_set_enable_page_cache(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), spec.webInspector);
    // Without a GPU the engine's compositor renders through a software GL
    // (llvmpipe), which costs about 80 MiB and a fifth of the time to first
    // paint for nothing: the page is drawn on the CPU either way. WebGL still
    // works, in an offscreen context.
    if (!machineHasGpu())
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (spec.userAgent)
        webkit_settings_set_user_agent(settings.get(), spec.userAgent->c_str());
    return settings;
}

// GDK on X11 silently drops every icon from the first one that does not fit
// in one property request (a 512 x 512 image never does), so smaller copies
// of the icon go first and the full image last. The copies were scaled when
// the program was built; a size without one is scaled here.
void setWindowIcon(GtkWindow* window, const WindowIconPixels& icon)
{
    // The pixels are static data of the program, so the images borrow them.
    auto borrowed = [](const std::uint8_t* rgba, int width, int height) {
        return GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                                               width * 4, nullptr, nullptr));
    };
    auto full = borrowed(icon.rgba.data(), icon.width, icon.height);
    std::vector<GRef<GdkPixbuf>> images;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        if (size >= icon.width || size >= icon.height)
            continue;
        auto copy = std::find_if(icon.copies.begin(), icon.copies.end(), [size](const WindowIconCopy& c) {
            return c.size == size && c.rgba.size() == static_cast<std::size_t>(size) * size * 4;
        });
        images.push_back(copy != icon.copies.end()
                             ? borrowed(copy->rgba.data(), size, size)
                             : GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_HYPER)));
    }
    images.push_back(full);
    GList* list = nullptr;
    for (const auto& image : images)
        list = g_list_append(list, image.get());
    gtk_window_set_icon_list(window, list);
    g_list_free(list);
}

// Start-up leaves freed memory behind in the allocator's arenas (the scheme
// workers' answers, the toolkit's first layout); once the page has loaded it
// goes back to the system, in an idle moment of the main loop.
void releaseStartupMemory(WebKitWebView* webView, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(webView, reinterpret_cast<gpointer>(releaseStartupMemory), nullptr);
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
}

// Marks for the start-up benchmark: the page's first commit, load end and
// drawing. Each handler goes after its first mark.
void markLoad(WebKitWebView* webView, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        timingMark("committed");
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    timingMark("finished");
    g_signal_handlers_disconnect_by_func(webView, reinterpret_cast<gpointer>(markLoad), nullptr);
}

gboolean markDraw(GtkWidget* webView, cairo_t*, gpointer)
{
    timingMark("first-draw");
    g_signal_handlers_disconnect_by_func(webView, reinterpret_cast<gpointer>(markDraw), nullptr);
    return FALSE;
}

void markPageMilestones(WebKitWebView* webView)
{
    if (!timingMarksOn())
        return;
    g_signal_connect(webView, "load-changed", G_CALLBACK(markLoad), nullptr);
    g_signal_connect(webView, "draw", G_CALLBACK(markDraw), nullptr);
}

struct PendingIcon {
    GRef<GtkWindow> window;
    WindowIconPixels icon;
};

gboolean setPendingIcon(gpointer data)
{
    std::unique_ptr<PendingIcon> pending(static_cast<PendingIcon*>(data));
    setWindowIcon(pending->window.get(), pending->icon);
    return G_SOURCE_REMOVE;
}

gboolean onFirstMap(GtkWidget* widget, GdkEvent*, gpointer data)
{
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(onFirstMap), data);
    // After the first drawing, which the mapping asks for.
    auto* icon = static_cast<const WindowIconPixels*>(data);
    g_idle_add_full(G_PRIORITY_LOW, setPendingIcon, new PendingIcon{GRef<GtkWindow>::retain(GTK_WINDOW(widget)), *icon},
                    nullptr);
    return FALSE;
}

// The icon lives in the context, which outlives every window.
void setIconOnceMapped(GtkWindow* window, const WindowIconPixels& icon)
{
    g_signal_connect(window, "map-event", G_CALLBACK(onFirstMap), const_cast<WindowIconPixels*>(&icon));
}

void applyWindowSpec(GtkWindow* window, const WindowSpec& spec)
{
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.innerSize.width, spec.innerSize.height);
    if (spec.minInnerSize || spec.maxInnerSize) {
        GdkGeometry geometry{};
        int hints = 0;
        if (spec.minInnerSize) {
            geometry.min_width = spec.minInnerSize->width;
            geometry.min_height = spec.minInnerSize->height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (spec.maxInnerSize) {
            geometry.max_width = spec.maxInnerSize->width;
            geometry.max_height = spec.maxInnerSize->height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_deletable(window, spec.closable);
    gtk_window_set_decorated(window, spec.decorated);
    gtk_window_set_skip_taskbar_hint(window, spec.hiddenFromTaskbar);
    gtk_window_set_keep_above(window, spec.keptAbove);
    gtk_window_set_keep_below(window, spec.keptBelow);
    gtk_window_set_accept_focus(window, spec.focusable);
    gtk_window_set_focus_on_map(window, spec.focusedWhenShown);
    gtk_window_set_position(window, spec.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (spec.x && spec.y)
        gtk_window_move(window, *spec.x, *spec.y);
}

} // namespace

std::optional<std::string> createWindow(GtkApplication* application, WindowRegistry& registry,
                                        const WindowSpec& spec, const ShellContext& context,
                                        WebKitWebContext* webContext, AttachPageLayers attachLayers,
                                        void (*onLastWindowGone)(gpointer), gpointer userData)
{
    if (registry.contains(spec.label))
        return "a window labelled \"" + spec.label + "\" already exists";

    const auto pageAddress = pageAddressFor(spec, context.config);
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_application_add_window(application, window);
    applyWindowSpec(window, spec);
    useApplicationIdOnWayland(window, context.config.applicationIdentifier);

    auto contentManager = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto settings = webViewSettings(spec);
    auto* webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext,
                                                 "user-content-manager", contentManager.get(), "settings",
                                                 settings.get(), nullptr));
    if (auto* inputMethod = webkit_web_view_get_input_method_context(webView))
        webkit_input_method_context_set_enable_preedit(inputMethod, FALSE);
    if (spec.fileDropHandledByShell)
        takeFileDrops(GTK_WIDGET(webView));
    timingMark("view");
    markPageMilestones(webView);
    g_signal_connect(webView, "load-changed", G_CALLBACK(releaseStartupMemory), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));
    attachShellShortcuts(window, webView, spec.keyboardZoom ? KeyboardZoom::On : KeyboardZoom::Off,
                         zoomSettingsFile(context.config.applicationIdentifier));
    chooseFilesInShell(window, webView);

    registry.add(spec.label, window);
    auto* life = new WindowLife{registry, spec.label, onLastWindowGone, userData};
    g_signal_connect_data(window, "destroy", G_CALLBACK(onWindowDestroyed), life,
                          [](gpointer data, GClosure*) { delete static_cast<WindowLife*>(data); },
                          static_cast<GConnectFlags>(0));

    // The recovery must learn of a close request before the close path
    // takes it over.
    recoverFromWebProcessDeaths(window, webView, pageAddress, windowOriginOf(pageAddress) + kStoppedPagePath);
    closeAfterPageLeaves(window, webView);
    attachLayers(WebViewSetup{context, spec, window, webView, contentManager.get(), webContext, pageAddress});
    timingMark("layers");
#if TAVRO_TEST_CONTROL
    attachTestControl(window, webView);
#endif

    // The benchmark gives its floor program the same sandbox.
    if (webkit_web_context_get_sandbox_enabled(webContext))
        timingMark("sandboxed");
    webkit_web_view_load_uri(webView, pageAddress.c_str());
    timingMark("load");
    // Handing the icon to the window system takes milliseconds (near a
    // megabyte of property data on X11), so a window shown at start gets it
    // just after it is mapped, off the way to the first frame.
    if (spec.visible)
        setIconOnceMapped(window, context.defaultWindowIcon);
    else
        setWindowIcon(window, context.defaultWindowIcon);
    if (spec.visible) {
        gtk_widget_show_all(GTK_WIDGET(window));
        gtk_window_present(window);
        timingMark("shown");
    }
    return std::nullopt;
}

} // namespace tavro
