#pragma once

#include "assets/asset_store.hpp"
#include "config/shell_config.hpp"

namespace tavro::embedded {

// Defined by sources that the build generates from the web client's output
// and from the window icon.
const AssetStore& webClientAssets();
WindowIconPixels windowIcon();

} // namespace tavro::embedded
