#pragma once

#include "window/web_view_setup.hpp"

namespace tavro::reach {

// Lets the app page of the window "main" ask why the finance server could not
// be reached: the page posts to the "tavroReach" channel, the shell requests
// the server's health itself and answers with the event "tavro-finance-reach"
// whose detail is "answered", "unreachable" or "certificate".
void attach(const WebViewSetup& setup);

}
