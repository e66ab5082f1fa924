#pragma once

#include <filesystem>
#include <string>

namespace tavro {

// How the person can start this program from a terminal, for messages that
// tell them to: its name when the PATH (pathVariable) finds this very
// executable; its AppImage (appImage, when the executable lies inside the
// mounted image appDirectory); else the executable's own path. Quoted for
// the shell where it needs to be.
std::string runnableProgram(const std::filesystem::path& executable, const char* pathVariable, const char* appImage,
                            const char* appDirectory);

// The same for this process, from /proc/self/exe and its environment.
std::string runnableProgram();

} // namespace tavro
