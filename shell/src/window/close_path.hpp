#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavro {

// How long a closed window waits for the requests its page sent on the way
// out (above all the lock request) before it is destroyed anyway.
inline constexpr guint kPageLeavingBoundMs = 1000;

// Every close request of the window (the window manager's, or one the shell
// raises itself through gtk_window_close) takes this path: the window hides at
// once, the page is left so its pagehide handler runs and sends the lock
// request, and the window is destroyed once the requests the page started
// since have finished, or after kPageLeavingBoundMs when the server does not
// answer. Nothing is asked and nothing is printed.
void closeAfterPageLeaves(GtkWindow* window, WebKitWebView* webView);

} // namespace tavro
