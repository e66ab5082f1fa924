/*
 * Turns a request path into a name, tries up to four store keys for it, and builds the response
 * from the first one that yields bytes. Unknown routes thus end at "/index.html", and not-found is
 * returned only when that fails too.
 */
#include "assets/resolve_asset.hpp"

#include <array>

#include "assets/content_security_policy.hpp"
#include "assets/content_type.hpp"
#include "assets/percent_decode.hpp"

namespace tavro {

namespace {

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

AssetResolution resolveAsset(const AssetStore& store, const CspSettings& csp, std::string_view path)
{
    // Runs before decoding, so an escaped "%2F" at the end is not dropped.
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);

    std::string decoded = percentDecodeUtf8Lossy(path);
    std::string name;
    if (decoded.empty())
        name = "index.html";
    else if (decoded.front() == '/')
        name = decoded.substr(1);
    else
        name = std::move(decoded);

    std::string key = name.starts_with('/') ? name : "/" + name;
    // For "/about/" these are "/about", "/about.html", "/about/index.html" and "/index.html".
    const std::array<std::string, 4> candidates = {
        std::move(key),
        "/" + name + ".html",
        "/" + name + "/index.html",
        "/index.html",
    };

    for (const auto& candidate : candidates) {
        auto bytes = store.lookupAsset(candidate);
        if (!bytes)
            continue;

        AssetResponse response;
        // Tests the key that matched, not the requested name, so "about" served from "/about.html"
        // gets the policy with that page's hashes.
        if (csp.policy && endsWith(candidate, ".html")) {
            auto hashes = store.pageHashes(candidate);
            response.contentSecurityPolicy = composeContentSecurityPolicy(*csp.policy, hashes, csp.exemptDirectives);
        }
        // Must come before the bytes are moved out on the next line, as it reads them.
        response.contentType = chooseContentType(name, *bytes);
        response.bytes = std::move(*bytes);
        return response;
    }
    return AssetNotFound{"asset not found: " + name};
}

} // namespace tavro
