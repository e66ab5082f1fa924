#include "window/web_view_setup.hpp"

// Each layer is built as its own static library when its directory exists;
// shell/CMakeLists.txt then defines TAVRO_SHELL_WITH_<LAYER>.
#if TAVRO_SHELL_WITH_BRIDGE
#include "bridge/attach.hpp"
#endif
#if TAVRO_SHELL_WITH_PASSKEY
#include "passkey/attach.hpp"
#endif
#if TAVRO_SHELL_WITH_THEME
#include "theme/attach.hpp"
#endif

namespace tavro {

void attachPageLayers([[maybe_unused]] const WebViewSetup& setup)
{
#if TAVRO_SHELL_WITH_BRIDGE
    bridge::attach(setup);
#endif
#if TAVRO_SHELL_WITH_PASSKEY
    passkey::attach(setup);
#endif
#if TAVRO_SHELL_WITH_THEME
    theme::attach(setup);
#endif
}

} // namespace tavro
