/*
 * Maps a ColorScheme onto GTK's dark-theme property, with the value read in the constructor as the
 * fallback.
 */
#include "theme/dark_preference.hpp"

namespace tavro::theme {

DarkPreference::DarkPreference(GtkSettings* settings)
    : m_settings(settings)
{
    // Has to be read before the first apply, which overwrites the property.
    g_object_get(m_settings, "gtk-application-prefer-dark-theme", &m_initial, nullptr);
}

void DarkPreference::apply(ColorScheme scheme)
{
    gboolean preferDark = m_initial;
    if (scheme == ColorScheme::PreferDark)
        preferDark = TRUE;
    else if (scheme == ColorScheme::PreferLight)
        preferDark = FALSE;
    g_object_set(m_settings, "gtk-application-prefer-dark-theme", preferDark, nullptr);
}

} // namespace tavro::theme
