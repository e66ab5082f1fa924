#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

struct ServerOrigin {
    std::string scheme; // "http" or "https"
    std::string host;
    std::optional<std::uint16_t> port;

    std::string text() const;
};

// Accepts "http(s)://host[:port]" with nothing after it: no path, no
// trailing slash, no user part. The host is letters, digits, "-" and ".".
std::optional<ServerOrigin> parseServerOrigin(std::string_view text);

// Why `text` cannot be the finance server origin of a build, or nothing when
// it can: it must parse and be written exactly as the shell writes it back
// (lower-case scheme and host, no leading zeros in the port), since the
// shell compares the two at start. CMake runs the same check when the build
// is configured (shell/build/origin_check.cpp).
std::optional<std::string> financeOriginProblem(std::string_view text);

// The origin a page URL gives its responses: scheme "://" host and ":port"
// when present; "null" for data: URLs and URLs without a host.
std::string windowOriginOf(std::string_view pageUrl);

// The host's labels in reverse order joined by ".":
// "finance.tavro.example" gives "example.tavro.finance".
std::string applicationIdentifierFor(std::string_view host);

} // namespace tavro
