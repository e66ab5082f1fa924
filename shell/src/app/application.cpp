#include "app/application.hpp"

#include <cstdio>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/bubblewrap_trial.hpp"
#include "app/page_layers.hpp"
#include "app/sandbox_paths.hpp"
#include "app/session_bus.hpp"
#include "config/origin.hpp"
#include "glib/gobject_ptr.hpp"
#include "reset/client_lock.hpp"
#include "reset/device_reset.hpp"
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
    BubblewrapTrial& sandboxTrial;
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

// Later activations come from a second start of the program (through the
// session bus): it shows this window instead of opening its own.
void presentExistingWindow(ApplicationState& state)
{
    const auto& windows = state.context->config.windows;
    GtkWindow* window = windows.empty() ? nullptr : state.registry.find(windows.front().label);
    if (window)
        gtk_window_present(window);
}

// Before any web process exists: the web process goes into bubblewrap
// wherever bubblewrap can make its namespaces. Where it cannot, the engine
// would end the whole program, so the window opens without the sandbox (or,
// as the build chose, not at all). False when start-up must stop.
bool chooseWebSandbox(ApplicationState& state, WebKitWebContext* webContext)
{
    auto reason = state.sandboxTrial.unavailable();
    const auto policy = state.context->config.webSandbox;
    if (reason) {
        std::fputs(sandboxNotice(*reason, policy).c_str(), stderr);
        return policy != SandboxPolicy::Refuse;
    }
    webkit_web_context_set_sandbox_enabled(webContext, TRUE);
    // Nothing of the person's home goes in: the page needs no file of its
    // own. Paths a bundled engine needs (its helpers, its injected bundle)
    // are added here, read-only, with webkit_web_context_add_path_to_sandbox.
    for (const auto& path : sandboxPathsForBundle())
        webkit_web_context_add_path_to_sandbox(webContext, path.c_str(), TRUE);
    return true;
}

void onActivate(GApplication*, gpointer data)
{
    auto& state = *static_cast<ApplicationState*>(data);
    // Only the first activation is the readiness event.
    if (state.activated) {
        presentExistingWindow(state);
        return;
    }
    state.activated = true;
    timingMark("activate");

    const auto& config = state.context->config;
    // The one persistent context with the engine's default data store.
    WebKitWebContext* webContext = webkit_web_context_get_default();
    if (!chooseWebSandbox(state, webContext)) {
        state.failed = true;
        g_application_quit(G_APPLICATION(state.application));
        return;
    }
    // Scroll bars in the engine's own style. Engines that draw with Skia
    // always do; the property is set for those that do not.
    g_object_set(webContext, "use-system-appearance-for-scrollbars", FALSE, nullptr);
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
                                      attachPageLayers, onLastWindowGone, &state)) {
            failSetup(state, *error);
            return;
        }
    }
}

// The data-in-use lock, held for the life of the process. Where no
// session bus told a second start about the first, the lock does: the
// second says so and ends. Nothing when the window may open; else the exit status.
std::optional<int> holdTheData(const ShellConfig& config, std::optional<ClientLock>& held)
{
    auto outcome = ClientLock::holdForClient(deviceDataFor(config.applicationIdentifier).lockDirectory);
    if (auto* lock = std::get_if<ClientLock>(&outcome)) {
        held.emplace(std::move(*lock));
        return std::nullopt;
    }
    if (auto* holder = std::get_if<ClientLock::Holder>(&outcome)) {
        if (*holder == ClientLock::Holder::Client) {
            std::fputs("tavro-finance: Tavro Finance is already running with this data; use its open window.\n",
                       stderr);
            return 0;
        }
        std::fputs("tavro-finance: a reset of this device's Tavro Finance data is under way: start Tavro Finance "
                   "again when it has finished.\n",
                   stderr);
        return kStartupFailureStatus;
    }
    // The client still runs; only a reset cannot see it.
    std::fprintf(stderr, "tavro-finance: cannot mark the data as in use: %s\n",
                 std::get<ClientLock::Failure>(outcome).reason.c_str());
    return std::nullopt;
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
    // bwrap runs while the toolkit starts; its answer is needed only when
    // the web context is made.
    auto sandboxTrial = BubblewrapTrial::start();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Failed to initialize gtk backend!: Failed to initialize GTK\n");
        return kStartupFailureStatus;
    }
    timingMark("gtk");

    // Registered under the application identifier on the session bus: a
    // second start of the program activates this one, which raises its
    // window, and ends. The Wayland app id and the desktop file's name are
    // the same identifier.
    const auto& config = context->config;
    auto busName = config.registerApplicationId ? applicationBusName(config.applicationIdentifier) : std::nullopt;
    auto application = GRef<GtkApplication>::adopt(gtk_application_new(
        busName ? busName->c_str() : nullptr, busName ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE));
    ApplicationState state{std::move(context), application.get(), sandboxTrial, {}};
    g_signal_connect(application.get(), "activate", G_CALLBACK(onActivate), &state);

    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, GErrorOut(error))) {
        std::fprintf(stderr, "error while running Tavro Finance: %s\n",
                     error ? error->message : "the application could not be registered");
        return kStartupFailureStatus;
    }

    // A second start only activates the first (the run below does that)
    // and ends with its status, 0.
    std::optional<ClientLock> dataLock;
    if (!g_application_get_is_remote(G_APPLICATION(application.get()))) {
        if (auto status = holdTheData(state.context->config, dataLock))
            return *status;
    }

    int status = g_application_run(G_APPLICATION(application.get()), 0, nullptr);
    if (state.failed)
        return kStartupFailureStatus;
    return status;
}

} // namespace tavro
