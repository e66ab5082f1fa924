#pragma once

#include <string>

namespace tavro {

// Whether a GPU render node (renderD*) under `driDirectory` can be opened
// for reading and writing. Without one, every GL context is a software one.
bool hasRenderNode(const std::string& driDirectory = "/dev/dri");

// hasRenderNode() for this machine, asked once: start-up and every web view
// must agree on how the page is drawn.
bool machineHasGpu();

} // namespace tavro
