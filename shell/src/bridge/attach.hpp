#pragma once

#include "window/web_view_setup.hpp"

namespace tavro::bridge {

// Puts the page bridge on a new web view before its first load: the page
// scripts (the marker first), the call channel to native operations, and
// what the shell decides about new windows and the mouse's history buttons.
void attach(const WebViewSetup& setup);

} // namespace tavro::bridge
