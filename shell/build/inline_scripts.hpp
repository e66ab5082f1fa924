#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::embed {

// Texts of the script elements without a "src" attribute, in document
// order. Comments are skipped; attribute values may be quoted either way.
std::vector<std::string> inlineScriptTexts(std::string_view html);

} // namespace tavro::embed
