#pragma once

#include "window/web_view_setup.hpp"

namespace tavro::passkey {

// Offers passkeys to the app page of the window "main": registers the page
// scripts (app origin, top frame only) and the shell's passkey channel, and
// ties the authenticator's life to the web view. Other windows get nothing.
void attach(const WebViewSetup& setup);

}
