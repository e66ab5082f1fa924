#include "app/application.hpp"

#include <cstdio>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/bundle_sandbox.hpp"
#include "app/session_bus.hpp"
#include "config/origin.hpp"
#include "glib/gobject_ptr.hpp"
#include "timing/marks.hpp"
#include "scheme/app_scheme.hpp"
#include "window/main_window.hpp"
#include "window/render_device.hpp"
#include "window/window_registry.hpp"

namespace tavro {

namespace {

struct ApplicationState {
    std::shared_ptr<const ShellContext> context;
    GtkApplication* application;
    WindowRegistry registry;
    bool activated = false;
    bool failed = false;
};

void onLastWindowGone(gpointer data)
{
    auto* state = static_cast<ApplicationState*>(data);
    // The window is off the screen as far as the toolkit knows; tell the
    // display server now rather than when the process has wound down.
    gdk_display_flush(gdk_display_get_default());
    g_application_quit(G_APPLICATION(state->application));
}

void failSetup(ApplicationState& state, const std::string& message)
{
    std::fprintf(stderr, "Failed to setup app: %s\n", message.c_str());
    state.failed = true;
    g_application_quit(G_APPLICATION(state.application));
}

void onActivate(GApplication*, gpointer data)
{
    auto& state = *static_cast<ApplicationState*>(data);
    // Only the first activation is the readiness event.
    if (state.activated)
        return;
    state.activated = true;
    timingMark("activate");

    const auto& config = state.context->config;
    // The one persistent context with the engine's default data store.
    WebKitWebContext* webContext = webkit_web_context_get_default();
    // Scroll bars in the engine's own style. Engines that draw with Skia
    // always do; the property is set for those that do not.
    g_object_set(webContext, "use-system-appearance-for-scrollbars", FALSE, nullptr);
    addBundleToSandbox(webContext);
    std::string windowOrigin = config.windows.empty()
                                   ? std::string(kAppOrigin)
                                   : windowOriginOf(pageAddressFor(config.windows.front(), config));
    if (auto error = registerAppScheme(webContext, state.context, windowOrigin)) {
        failSetup(state, *error);
        return;
    }

    for (const auto& spec : config.windows) {
        if (!spec.createdAtStartup)
            continue;
        if (auto error = createWindow(state.application, state.registry, spec, *state.context, webContext,
                                      onLastWindowGone, &state)) {
            failSetup(state, *error);
            return;
        }
    }
}

} // namespace

int runApplication(std::shared_ptr<const ShellContext> context)
{
    // Without a GPU the page is drawn on the CPU (see the web view settings)
    // and its frames are best handed over in shared memory: the DMA-BUF path
    // would first load and set up a software GL in this process and the web
    // process, on the way to the first frame. A value the user set wins.
    if (!machineHasGpu())
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Without a session bus the toolkit and the engine would start one, and
    // an accessibility bus on it, that outlive the shell. A desktop has one;
    // where there is none, the shell goes without.
    keepSessionBusUnlaunched();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Failed to initialize gtk backend!: Failed to initialize GTK\n");
        return kStartupFailureStatus;
    }
    timingMark("gtk");

    // No application ID: nothing is registered with the desktop session, so
    // every launch is its own process with its own window.
    auto application = GRef<GtkApplication>::adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    ApplicationState state{std::move(context), application.get(), {}};
    g_signal_connect(application.get(), "activate", G_CALLBACK(onActivate), &state);

    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, GErrorOut(error))) {
        std::fprintf(stderr, "error while running Tavro Finance: %s\n",
                     error ? error->message : "the application could not be registered");
        return kStartupFailureStatus;
    }

    int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
    if (state.failed)
        return kStartupFailureStatus;
    return status;
}

} // namespace tavro
