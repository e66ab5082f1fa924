#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavro {

// How long a closed window waits at most for the requests its page sends on
// the way out (above all the lock request) before it is destroyed anyway.
inline constexpr guint kPageLeavingBoundMs = 1000;
// How long a hidden page may take to start its requests before it is left.
inline constexpr guint kHiddenPageQuietMs = 200;

// Every close request of the window (the window manager's, or one the shell
// raises itself through gtk_window_close) takes this path, and nothing is
// asked or printed on it:
//   1. The window hides at once. A client that locks when hidden sends its
//      lock request now, while the page can still see it through.
//   2. Once the requests the page started have finished (or none started
//      for kHiddenPageQuietMs), the page is left for a blank one, so its
//      pagehide handler runs.
//   3. The window is destroyed once the blank page has loaded and every
//      request has finished. A request the leaving cut off on the page's
//      side (a keepalive request, which the engine carries on without
//      telling) holds the window until the bound.
// After kPageLeavingBoundMs the window is destroyed whatever is left.
void closeAfterPageLeaves(GtkWindow* window, WebKitWebView* webView);

} // namespace tavro
