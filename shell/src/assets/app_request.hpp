#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_store.hpp"
#include "assets/resolve_asset.hpp"

namespace tavro {

// The complete answer to one app:// request, ready to hand to the web view.
struct AppAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;
    std::string body;
};

// The path of a request URI: cut at the first "?" or "#", then whatever
// follows "app://localhost"; empty for any other URI.
std::string_view appRequestPath(std::string_view uri);

// Answers a request URI from the store. Method, headers and body of the
// request play no part, so they are not taken.
AppAnswer answerAppRequest(const AssetStore& store, const CspSettings& csp, std::string_view uri,
                           std::string_view windowOrigin);

} // namespace tavro
