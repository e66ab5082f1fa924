#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavro {

// Test builds only (TAVRO_TEST_CONTROL): when the environment names a Unix
// socket in TAVRO_TEST_CONTROL_SOCKET, the shell listens there so the Xvfb
// harness can evaluate script in this web view and read the result back.
//
// Protocol, one request at a time per connection:
//   request:  "<command> <byte count>\n" then that many bytes
//   response: "ok <byte count>\n<bytes>" or "error <byte count>\n<message>"
// Commands: "eval" (the bytes are the body of an async function; the answer
// is the JSON of its result, "null" for undefined), "xid" (the X window
// of the GTK window, decimal), "zoom" (the page's zoom level), "chooser-hold"
// (the bytes are milliseconds: how long the page stays open behind the file
// chooser) and "close" (gtk_window_close, as the window manager's close).
void attachTestControl(GtkWindow* window, WebKitWebView* webView);

} // namespace tavro
