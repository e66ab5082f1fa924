// libFuzzer target: any request URI or path, and any configured policy,
// through resolveAsset, the request handler and the policy composition.
//
// Input: "<policy>\n<uri>" (no newline: the whole input is the URI and the
// shell's own policy applies).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assets/app_request.hpp"
#include "assets/content_security_policy.hpp"
#include "assets/percent_decode.hpp"
#include "assets/resolve_asset.hpp"

namespace tavro::testing {
const AssetStore& fixtureSiteAssets();
}

namespace {

using namespace tavro;

constexpr std::string_view kShellPolicy =
    "default-src 'self' https://finance.tavro.example; connect-src 'self' https://finance.tavro.example; "
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The fixture without its page document, so the chain can come up empty.
const AssetStore& storeWithoutPage()
{
    static const std::vector<AssetEntry> entries = [] {
        std::vector<AssetEntry> kept;
        for (const auto& entry : testing::fixtureSiteAssets().entries()) {
            if (entry.key != "/index.html")
                kept.push_back(entry);
        }
        return kept;
    }();
    static const AssetStore store(entries, testing::fixtureSiteAssets().globalHashes(),
                                  testing::fixtureSiteAssets().pages());
    return store;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkAnswer(const AppAnswer& answer)
{
    bool hasOrigin = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& header) {
        return header.first == "Access-Control-Allow-Origin" && header.second == "app://localhost";
    });
    require(hasOrigin);
    if (answer.status == 500) {
        require(answer.contentType == "text/plain");
        require(answer.body.starts_with("asset not found: "));
        // The name was repaired into valid UTF-8.
        require(utf8Lossy(answer.body) == answer.body);
    } else {
        require(answer.status == 200);
        require(!answer.contentType.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    std::string_view policy = newline == std::string_view::npos ? kShellPolicy : input.substr(0, newline);
    std::string_view uri = newline == std::string_view::npos ? input : input.substr(newline + 1);
    const CspSettings csp{policy, {}};

    const std::string appUri = "app://localhost" + std::string(uri);
    for (const auto* store : {&testing::fixtureSiteAssets(), &storeWithoutPage()}) {
        checkAnswer(answerAppRequest(*store, csp, uri, "app://localhost"));
        checkAnswer(answerAppRequest(*store, csp, appUri, "app://localhost"));
    }

    // With the page document present every path is answered with a body.
    auto resolved = resolveAsset(testing::fixtureSiteAssets(), csp, uri);
    require(std::holds_alternative<AssetResponse>(resolved));

    // Composition: hashes land in script-src after 'self', and rendering is
    // stable under a second parse.
    const CspHashEntry hashes[] = {{CspHashKind::Script, "'sha256-A'"}, {CspHashKind::Style, "'sha256-B'"}};
    auto composed = composeContentSecurityPolicy(policy, hashes, {});
    auto directives = parseContentSecurityPolicy(composed);
    require(renderContentSecurityPolicy(directives) == composed);
    auto scriptSrc = std::find_if(directives.begin(), directives.end(),
                                  [](const auto& d) { return d.first == "script-src"; });
    require(scriptSrc != directives.end());
    require(std::find(scriptSrc->second.begin(), scriptSrc->second.end(), "'self'") != scriptSrc->second.end());
    require(scriptSrc->second.back() == "'sha256-A'");
    return 0;
}
