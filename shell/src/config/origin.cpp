/*
 * Splits, checks and rewrites web origins purely as text. parseServerOrigin yields nothing at the
 * first part it can't accept, while financeOriginProblem runs the same tests one by one so that it
 * can name the reason, then parses and compares the result of ServerOrigin::text with the input.
 * windowOriginOf stands apart: it takes whole page URLs and doesn't limit the host's characters.
 * applicationIdentifierFor only reorders labels and checks nothing.
 */
#include "config/origin.hpp"

#include <charconv>
#include <vector>

namespace tavro {

namespace {

bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::uint16_t> parsePort(std::string_view digits)
{
    // Five digits make at most 99999, so the value can't overflow before the range test. Leading
    // zeros pass ("00080" gives 80); the end check refuses "80a".
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::string ServerOrigin::text() const
{
    std::string out = scheme + "://" + host;
    if (port)
        out += ":" + std::to_string(*port);
    return out;
}

std::optional<ServerOrigin> parseServerOrigin(std::string_view text)
{
    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    ServerOrigin origin;
    origin.scheme = asciiLower(text.substr(0, separator));
    if (origin.scheme != "http" && origin.scheme != "https")
        return std::nullopt;

    auto authority = text.substr(separator + 3);
    auto colon = authority.find(':');
    auto host = authority.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return std::nullopt;
    // This also keeps out paths and user names, since '/' and '@' are not host characters; after a
    // colon, parsePort refuses them.
    for (char c : host) {
        if (!isHostCharacter(c))
            return std::nullopt;
    }
    origin.host = asciiLower(host);
    if (colon != std::string_view::npos) {
        origin.port = parsePort(authority.substr(colon + 1));
        if (!origin.port)
            return std::nullopt;
    }
    return origin;
}

std::optional<std::string> financeOriginProblem(std::string_view text)
{
    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return "it has no scheme: write http:// or https:// before the host";
    auto scheme = asciiLower(text.substr(0, separator));
    if (scheme != "http" && scheme != "https")
        return "the scheme must be http or https";
    auto authority = text.substr(separator + 3);
    if (authority.find_first_of("/?#") != std::string_view::npos)
        return "it has a path, query or fragment: give scheme://host[:port] alone";
    if (authority.find('@') != std::string_view::npos)
        return "it names a user: give scheme://host[:port] alone";
    auto host = authority.substr(0, authority.find(':'));
    if (host.empty())
        return "it has no host";
    for (char c : host) {
        if (!isHostCharacter(c))
            return "the host may hold only letters, digits, '-' and '.'";
    }
    if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return "the host has an empty label";
    auto origin = parseServerOrigin(text);
    // Scheme and host have already passed the tests parseServerOrigin applies, so only the port
    // can fail here. A new refusal there needs its own check above, or this message would be
    // wrong.
    if (!origin)
        return "the port must be a number from 1 to 65535";
    if (origin->text() != text)
        return "write it as " + origin->text() + " (lower-case scheme and host, the port without leading zeros)";
    return std::nullopt;
}

std::string windowOriginOf(std::string_view pageUrl)
{
    auto colon = pageUrl.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return "null";
    auto scheme = asciiLower(pageUrl.substr(0, colon));
    if (scheme == "data")
        return "null";
    auto rest = pageUrl.substr(colon + 1);
    if (!rest.starts_with("//"))
        return "null";
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // User info goes first, so that the colon in "user:pw@host" isn't taken for the start of a
    // port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':')
        return "null";
    // Keep an IPv6 literal whole; only a colon after it starts a port.
    auto hostEnd = authority.front() == '[' ? authority.find(']') : std::string_view::npos;
    // In "[::1]:8080" the search starts at the ']' at index 4 and finds the colon at 5, past those
    // inside the brackets.
    auto portColon = authority.find(':', hostEnd == std::string_view::npos ? 0 : hostEnd);
    auto host = authority.substr(0, portColon);
    std::string origin = scheme + "://" + asciiLower(host);
    // A colon with nothing after it is dropped; a port is copied as written, so ":443" stays on an
    // https origin.
    if (portColon != std::string_view::npos && portColon + 1 < authority.size())
        origin += authority.substr(portColon);
    return origin;
}

std::string applicationIdentifierFor(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string_view::npos)
            end = host.size();
        labels.push_back(host.substr(start, end - start));
        // After the last label, end is host.size(), so start passes the size and the loop stops.
        start = end + 1;
    }
    std::string identifier;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        if (!identifier.empty())
            identifier += '.';
        identifier += *it;
    }
    return identifier;
}

} // namespace tavro
