#pragma once

#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace tavro {

// The address, under the shell's own origin, of the embedded page shown when
// the web process keeps dying.
inline constexpr const char* kStoppedPagePath = "/page-stopped.html";

// When the web view's web process dies (crash, memory limit, killed), the
// window must not keep showing the dead page's last frame, which may hold
// finance figures: the shell loads `pageAddress` again at once, so the client
// starts over at its gate, and writes one line naming the reason to stderr.
// After three deaths within a minute it shows `stoppedPageAddress` instead.
// Once the window is asked to close, a dead page stays dead.
void recoverFromWebProcessDeaths(GtkWindow* window, WebKitWebView* webView, std::string pageAddress,
                                 std::string stoppedPageAddress);

} // namespace tavro
