#pragma once

#include <gtk/gtk.h>

#include "theme/color_scheme.hpp"

namespace tavro::theme {

// Applies the desktop's preference to GTK's dark-theme setting. "No
// preference" brings back the value GTK started with.
class DarkPreference {
public:
    explicit DarkPreference(GtkSettings* settings);

    void apply(ColorScheme scheme);

private:
    GtkSettings* m_settings;
    gboolean m_initial = FALSE;
};

} // namespace tavro::theme
