/*
 * Hands one web view's setup to the page layers in turn: bridge, passkey, theme, then reach.
 */
#include "app/page_layers.hpp"

#include "bridge/attach.hpp"
#include "passkey/attach.hpp"
#include "reach/attach.hpp"
#include "theme/attach.hpp"

namespace tavro {

void attachPageLayers(const WebViewSetup& setup)
{
    bridge::attach(setup);
    passkey::attach(setup);
    theme::attach(setup);
    reach::attach(setup);
}

} // namespace tavro
