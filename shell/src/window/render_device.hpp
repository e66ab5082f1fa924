#pragma once

#include <string>

namespace tavro {

// Whether a GPU render node (renderD*) under `driDirectory` can be opened
// for reading and writing. Without one, every GL context is a software one.
bool hasRenderNode(const std::string& driDirectory = "/dev/dri");

} // namespace tavro
