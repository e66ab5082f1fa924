#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_store.hpp"

namespace tavro {

// Directives in the order first seen; each holds its sources in order.
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Splits at ";", trims each piece and splits it at spaces: the first token
// names the directive, the rest are its sources. A repeated name replaces the
// earlier sources. Empty pieces and empty tokens are skipped.
CspDirectives parseContentSecurityPolicy(std::string_view policy);

std::string renderContentSecurityPolicy(const CspDirectives& directives);

// The configured policy with the stored hashes added: script hashes to
// "script-src" and style hashes to "style-src", each after "'self'" (added
// when missing), unless the directive is exempt from modification.
std::string composeContentSecurityPolicy(std::string_view configuredPolicy,
                                         std::span<const CspHashEntry> hashes,
                                         std::span<const std::string_view> exemptDirectives);

} // namespace tavro
