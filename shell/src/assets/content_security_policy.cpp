/*
 * Turns a policy text into an ordered list of directives, adds hash sources to the script and
 * style directives, and writes the list back as text. Composing runs those three steps in that
 * order on a local list, so no state is kept between calls. Even when no hash is added, the result
 * is the normalized rendering and not the configured text byte for byte.
 */
#include "assets/content_security_policy.hpp"

#include <algorithm>

namespace tavro {

namespace {

bool isPolicyWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0C';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isPolicyWhitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isPolicyWhitespace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Runs of spaces give no empty tokens, because a token is taken only when its end lies past its
// start. Only the space character separates; a tab inside the piece stays part of its token.
std::vector<std::string> splitAtSpaces(std::string_view piece)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // Reaching the size exactly is allowed: that pass finds an empty rest, moves start past the
    // end and stops the loop.
    while (start <= piece.size()) {
        auto end = piece.find(' ', start);
        if (end == std::string_view::npos)
            end = piece.size();
        if (end > start)
            tokens.emplace_back(piece.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

void addHashes(CspDirectives& directives, std::string_view name, const std::vector<std::string_view>& hashes)
{
    // With no hashes the directive is neither created nor given 'self', so the configured sources
    // stay as they are.
    if (hashes.empty())
        return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
        directives.emplace_back(std::string(name), std::vector<std::string>{});
        // Appending may move the vector's storage, so the iterator is taken again from the new
        // end.
        it = std::prev(directives.end());
    }
    auto& sources = it->second;
    // Sources "https:" plus one hash become "https: 'self' <hash>"; a 'self' already present is
    // not repeated.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
        sources.emplace_back("'self'");
    for (auto hash : hashes)
        sources.emplace_back(hash);
}

} // namespace

CspDirectives parseContentSecurityPolicy(std::string_view policy)
{
    CspDirectives directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        auto tokens = splitAtSpaces(trim(policy.substr(start, end - start)));
        // Advanced before the skip below; otherwise an empty piece such as the one in "a;;b" would
        // be read forever.
        start = end + 1;
        if (tokens.empty())
            continue;
        std::string name = std::move(tokens.front());
        tokens.erase(tokens.begin());
        auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
        // A repeated directive keeps its first position but takes the last sources: "a x; b y; a
        // z" renders as "a z; b y".
        if (it != directives.end())
            it->second = std::move(tokens);
        else
            directives.emplace_back(std::move(name), std::move(tokens));
    }
    return directives;
}

std::string renderContentSecurityPolicy(const CspDirectives& directives)
{
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty())
            out += "; ";
        out += name;
        for (const auto& source : sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::string composeContentSecurityPolicy(std::string_view configuredPolicy,
                                         std::span<const CspHashEntry> hashes,
                                         std::span<const std::string_view> exemptDirectives)
{
    auto directives = parseContentSecurityPolicy(configuredPolicy);
    std::vector<std::string_view> scriptHashes;
    std::vector<std::string_view> styleHashes;
    // The views still point at the hash text of the entries; it is copied into strings only when
    // added to a directive.
    for (const auto& entry : hashes)
        (entry.kind == CspHashKind::Script ? scriptHashes : styleHashes).push_back(entry.source);

    // Names are compared exactly, including case, here and in the directive search.
    auto isExempt = [&](std::string_view name) {
        return std::find(exemptDirectives.begin(), exemptDirectives.end(), name) != exemptDirectives.end();
    };
    if (!isExempt("script-src"))
        addHashes(directives, "script-src", scriptHashes);
    if (!isExempt("style-src"))
        addHashes(directives, "style-src", styleHashes);
    return renderContentSecurityPolicy(directives);
}

} // namespace tavro
