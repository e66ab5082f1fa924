#pragma once

namespace tavro {

// The executable's own name. The program runs under it whatever name it
// was started by (a symbolic link, `exec -a`), because the web engine
// names its data directories, and the toolkit the window's class, after
// the running program's name.
inline constexpr const char* kProgramName = "tavro-finance";

} // namespace tavro
