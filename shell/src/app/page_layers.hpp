#pragma once

#include "window/web_view_setup.hpp"

namespace tavro {

// Called once per web view, before its first load. Layers attach in a fixed
// order: the page bridge first, so its marker script runs before any other.
// It lives here, above the layers and the window they build on, and reaches
// the window through createWindow's hook.
void attachPageLayers(const WebViewSetup& setup);

} // namespace tavro
