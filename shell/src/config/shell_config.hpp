#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assets/asset_store.hpp"
#include "assets/resolve_asset.hpp"

namespace tavro {

struct LogicalSize {
    int width;
    int height;
};

enum class WindowTheme : std::uint8_t { FollowDesktop, Light, Dark };

// One window of the configuration. Sizes are inner sizes in logical pixels.
struct WindowSpec {
    std::string label;
    bool createdAtStartup = true;
    std::string pageAddress; // relative names resolve against app://localhost
    std::optional<std::string> userAgent;
    bool fileDropHandledByShell = true;
    bool centred = false;
    std::optional<int> x;
    std::optional<int> y;
    LogicalSize innerSize{800, 600};
    std::optional<LogicalSize> minInnerSize;
    std::optional<LogicalSize> maxInnerSize;
    bool resizable = true;
    bool maximisable = true;
    bool minimisable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool maximised = false;
    bool focusedWhenShown = true;
    bool focusable = true;
    bool transparent = false;
    bool visible = true;
    bool decorated = true;
    bool keptBelow = false;
    bool keptAbove = false;
    bool onAllWorkspaces = false;
    bool contentProtected = false;
    bool hiddenFromTaskbar = false;
    WindowTheme theme = WindowTheme::FollowDesktop;
    bool shadow = true;
    bool privateWebView = false;
    bool keyboardZoom = false;
    bool webInspector = false;
    bool scriptsDisabled = false;
    std::optional<std::string> webDataDirectory;
    std::optional<std::string> proxy;
};

// What a build does where the web process cannot run in its sandbox: open
// the window without it, saying so on standard error, or refuse to start.
enum class SandboxPolicy {
    OpenWithout,
    Refuse,
};

struct ShellConfig {
    std::string productName;
    std::string version;
    std::string applicationIdentifier;
    std::optional<std::string> mainExecutableName;

    std::vector<WindowSpec> windows;
    std::string contentSecurityPolicy;
    std::optional<std::string> developmentContentSecurityPolicy;
    std::vector<std::string_view> cspExemptDirectives;
    bool globalShellObject = false;
    // One window per person: a second start hands over to the first
    // through the session bus, under the application identifier.
    bool registerApplicationId = true;
    SandboxPolicy webSandbox = SandboxPolicy::OpenWithout;

    std::string financeOrigin;
    std::string developmentServerAddress;
    std::string builtWebClient;
    bool useDevelopmentServer = false;

    bool packagingActive = true;
    std::vector<std::string> packageIcons;

    CspSettings cspSettings() const
    {
        return CspSettings{std::string_view(contentSecurityPolicy), cspExemptDirectives};
    }
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string preRelease;
    std::string build;

    bool operator==(const SemanticVersion&) const = default;
};

struct PackageMetadata {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string packageName;
};

// A smaller copy of the window icon, scaled when the program was built.
struct WindowIconCopy {
    int size;
    std::span<const std::uint8_t> rgba;
};

// Pixels of the default window icon: 8-bit RGBA, rows top to bottom, no
// padding; with the square copies the window system is given beside it.
struct WindowIconPixels {
    int width;
    int height;
    std::span<const std::uint8_t> rgba;
    std::span<const WindowIconCopy> copies = {};
};

// Everything start-up hands the context builder.
struct EmbeddedTables {
    const AssetStore& assets;
    WindowIconPixels windowIcon;
};

// Settings fixed by the build system rather than written here.
struct BuildSettings {
    std::string_view financeOrigin;
    bool useDevelopmentServer = false;
    std::string_view version; // TAVRO_VERSION, the packages' version too
    SandboxPolicy webSandbox = SandboxPolicy::OpenWithout;
};

struct ShellContext {
    ShellConfig config;
    PackageMetadata package;
    WindowIconPixels defaultWindowIcon;
    const AssetStore& assets;
};

struct ContextError {
    std::string message;
};

std::optional<SemanticVersion> parseSemanticVersion(std::string_view text);

// True when `text` is an absolute http(s) URL with a host.
bool isAbsoluteHttpUrl(std::string_view text);

// The configuration of this program for the given build settings. Nothing
// checks the origin or the version here; the context builder does.
ShellConfig makeShellConfig(const BuildSettings& settings);

// Builds the application context; fails when a build setting is malformed.
std::variant<ShellContext, ContextError> buildShellContext(const EmbeddedTables& tables, const BuildSettings& settings);

// The address a window's web view loads: the development server in a
// development build, else the shell's own origin ("index.html" is the bare
// origin; other relative names join it).
std::string pageAddressFor(const WindowSpec& window, const ShellConfig& config);

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Whether a web view's address is the shell's own page: the bare origin, or
// the origin followed by a path, a query or a fragment.
inline bool isAppPageAddress(std::string_view uri)
{
    if (!uri.starts_with(kAppOrigin))
        return false;
    std::string_view rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

} // namespace tavro
