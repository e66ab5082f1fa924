#pragma once

#include <webkit2/webkit2.h>

namespace tavro::bridge {

// The mouse's back and forward buttons (8 and 9) reach the page as
// synthetic "mousedown"/"mouseup" events with button 3 or 4 at the pointer;
// the web view goes back or forward only when the page lets the "mouseup"
// through.
void handleHistoryButtons(WebKitWebView* webView, const char* scriptWorld);

} // namespace tavro::bridge
