#pragma once

#include <webkit2/webkit2.h>

namespace tavro {

// Run from an AppImage, the engine's helper processes, its injected bundle,
// the libraries they load (LD_LIBRARY_PATH) and GIO's and GTK's modules all
// lie in the image's directory ($APPDIR: the FUSE mount or the unpacked
// copy in TMPDIR), which the web process's sandbox does not otherwise hold.
// Adds that directory read-only, at the same path, so that the sandboxed
// web process starts: bubblewrap keeps the working directory ($APPDIR/usr,
// where the helpers' relative paths resolve) when it exists inside. Does
// nothing outside an AppImage. Must run before the first web process starts;
// it has effect only where the sandbox is on.
void addBundleToSandbox(WebKitWebContext* context);

} // namespace tavro
