#pragma once

#include "window/web_view_setup.hpp"

namespace tavro::reach {

// Lets the app page of the window "main" ask why the finance server could not
// be reached: the page dispatches "tavro-finance-reach:ask" on its document,
// the shell's relay (top frame of the app page only) posts to the
// "tavroReach" channel, the shell requests the server's health itself (one
// request in flight, one per few seconds) and answers with the event
// "tavro-finance-reach" whose detail is "answered", "unreachable" or "certificate".
void attach(const WebViewSetup& setup);

}
