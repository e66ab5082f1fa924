#pragma once

#include "window/web_view_setup.hpp"

namespace tavro::theme {

// Makes the shell's windows follow the desktop's light or dark preference.
// The first web view starts the listener; later ones share it.
void attach(const WebViewSetup& setup);

} // namespace tavro::theme
