#pragma once

#include <filesystem>
#include <string>

namespace tavro::passkey {

// A path as people read it in a message: always valid UTF-8, whatever bytes
// its name holds, so that a message naming it can travel to the page.
std::string displayPath(const std::filesystem::path& path);

}
