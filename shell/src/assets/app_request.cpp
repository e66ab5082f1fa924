/*
 * Turns a request URI into a complete answer: the URI is cut down to a path, the path is resolved
 * against the asset store, and the result becomes status, headers and body. Both outcomes carry
 * the window's origin as the allowed origin.
 */
#include "assets/app_request.hpp"

#include <variant>

namespace tavro {

std::string_view appRequestPath(std::string_view uri)
{
    uri = uri.substr(0, uri.find_first_of("?#"));
    constexpr std::string_view kOrigin = "app://localhost";
    if (!uri.starts_with(kOrigin))
        return {};
    return uri.substr(kOrigin.size());
}

AppAnswer answerAppRequest(const AssetStore& store, const CspSettings& csp, std::string_view uri,
                           std::string_view windowOrigin)
{
    AppAnswer answer;
    auto resolution = resolveAsset(store, csp, appRequestPath(uri));
    if (auto* response = std::get_if<AssetResponse>(&resolution)) {
        answer.status = 200;
        answer.contentType = std::move(response->contentType);
        answer.headers.emplace_back("Access-Control-Allow-Origin", windowOrigin);
        // Reads the answer's copy because the response's own string has already been moved from.
        answer.headers.emplace_back("Content-Type", answer.contentType);
        if (response->contentSecurityPolicy)
            answer.headers.emplace_back("Content-Security-Policy", std::move(*response->contentSecurityPolicy));
        answer.body = std::move(response->bytes);
    } else {
        answer.status = 500;
        answer.contentType = "text/plain";
        answer.headers.emplace_back("Content-Type", "text/plain");
        answer.headers.emplace_back("Access-Control-Allow-Origin", windowOrigin);
        answer.body = std::move(std::get<AssetNotFound>(resolution).message);
    }
    return answer;
}

} // namespace tavro
