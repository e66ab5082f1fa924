#include "theme/attach.hpp"

#include "theme/dark_preference.hpp"
#include "theme/portal_settings.hpp"

namespace tavro::theme {

namespace {

// Lives for the rest of the process: the preference is the desktop's, not
// one window's.
struct DesktopThemeFollower {
    DarkPreference preference{gtk_settings_get_default()};
    std::unique_ptr<PortalSettingsListener> listener;
};

} // namespace

void attach(const WebViewSetup& setup)
{
    // A window that names its own theme keeps it.
    if (setup.window.theme != WindowTheme::FollowDesktop)
        return;
    static DesktopThemeFollower* follower = nullptr;
    if (follower)
        return;
    follower = new DesktopThemeFollower;
    follower->listener = PortalSettingsListener::start(
        [preference = &follower->preference](ColorScheme scheme) { preference->apply(scheme); });
}

} // namespace tavro::theme
