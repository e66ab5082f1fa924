#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "assets/asset_store.hpp"

namespace tavro {

// The policy side of serving: the configured policy text (when any) and the
// directives that must be sent exactly as configured.
struct CspSettings {
    std::optional<std::string_view> policy;
    std::span<const std::string_view> exemptDirectives;
};

struct AssetResponse {
    std::string bytes;
    std::string contentType;
    std::optional<std::string> contentSecurityPolicy;
};

struct AssetNotFound {
    std::string message; // "asset not found: <name>"
};

using AssetResolution = std::variant<AssetResponse, AssetNotFound>;

// Maps a request path to a response: one trailing slash dropped, percent
// decoding, then the key, "<name>.html", "<name>/index.html" and finally
// "/index.html"; HTML answers carry the composed policy.
AssetResolution resolveAsset(const AssetStore& store, const CspSettings& csp, std::string_view path);

} // namespace tavro
