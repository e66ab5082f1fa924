#pragma once

#include <gtk/gtk.h>
#include <string>

namespace tavro {

// On Wayland a compositor finds the desktop entry (icon, task bar grouping)
// by the window's app id, which must equal the desktop file's name. GTK
// would use the program name. Setting it on the window alone leaves the
// program name, and with it every directory derived from it, as it was.
// On X11 nothing changes.
void useApplicationIdOnWayland(GtkWindow* window, const std::string& applicationIdentifier);

} // namespace tavro
