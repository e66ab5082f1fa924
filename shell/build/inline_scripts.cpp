/*
 * Scans HTML from left to right and collects the raw text of script elements that have no src
 * attribute. The main loop hops from one "<" to the next, steps over comments and hands each
 * script tag to the attribute reader, which reports where the tag ends and whether it saw src. A
 * comment or tag that is never closed ends the scan, and the scripts found so far are returned.
 */
#include "inline_scripts.hpp"

#include <cctype>

namespace tavro::embed {

namespace {

char lower(char c)
{
    // std::tolower() is undefined for negative values other than EOF, and a plain char from
    // non-ASCII text can be negative.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0C';
}

// Case-insensitive search for an ASCII lower-case needle.
std::size_t findIgnoringCase(std::string_view haystack, std::string_view needle, std::size_t from)
{
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(haystack[i + j]) == needle[j])
            ++j;
        if (j == needle.size())
            return i;
    }
    return std::string_view::npos;
}

struct OpenTag {
    std::size_t end = std::string_view::npos; // index just after ">"
    bool hasSrc = false;
};

// Reads the attributes of a tag whose name ends at `pos`.
OpenTag readAttributes(std::string_view html, std::size_t pos)
{
    OpenTag tag;
    while (pos < html.size()) {
        // A slash separates attributes just as a space does, so "<script/src=x>" still yields the
        // name "src".
        while (pos < html.size() && (isSpace(html[pos]) || html[pos] == '/'))
            ++pos;
        if (pos >= html.size())
            return tag;
        if (html[pos] == '>') {
            tag.end = pos + 1;
            return tag;
        }
        auto nameStart = pos;
        // The name is empty when the attribute starts with "="; the branch for "=" below then
        // moves pos on, so the loop cannot stall.
        while (pos < html.size() && !isSpace(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/')
            ++pos;
        std::string name;
        for (auto i = nameStart; i < pos; ++i)
            name.push_back(lower(html[i]));
        if (name == "src")
            tag.hasSrc = true;
        while (pos < html.size() && isSpace(html[pos]))
            ++pos;
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && isSpace(html[pos]))
                ++pos;
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                // Jumping to the matching quote keeps a ">" inside the value from ending the tag.
                // Without a closing quote, end stays npos.
                auto close = html.find(html[pos], pos + 1);
                if (close == std::string_view::npos)
                    return tag;
                pos = close + 1;
            } else {
                // A slash does not end an unquoted value, so src=/a.js is read as one piece.
                while (pos < html.size() && !isSpace(html[pos]) && html[pos] != '>')
                    ++pos;
            }
        }
    }
    return tag;
}

} // namespace

std::vector<std::string> inlineScriptTexts(std::string_view html)
{
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while (pos < html.size()) {
        auto lt = html.find('<', pos);
        if (lt == std::string_view::npos)
            break;
        if (html.substr(lt, 4) == "<!--") {
            auto close = html.find("-->", lt + 4);
            if (close == std::string_view::npos)
                break;
            pos = close + 3;
            continue;
        }
        // "<script" is 7 characters long. The character after it must end the name, or "<scripts>"
        // would match too.
        auto afterName = lt + 7;
        bool isScript = findIgnoringCase(html.substr(lt, 7), "<script", 0) == 0 &&
                        (afterName >= html.size() || isSpace(html[afterName]) || html[afterName] == '>' ||
                         html[afterName] == '/');
        if (!isScript) {
            pos = lt + 1;
            continue;
        }
        auto tag = readAttributes(html, afterName);
        if (tag.end == std::string_view::npos)
            break;
        // Searching from the tag's end keeps a "<" in the code from being taken for a tag. In
        // "<script>a<b</script>" tag.end is 8 and close is 11, giving "a<b". With no end tag the
        // text runs to the end of the input.
        auto close = findIgnoringCase(html, "</script", tag.end);
        auto textEnd = close == std::string_view::npos ? html.size() : close;
        if (!tag.hasSrc)
            scripts.emplace_back(html.substr(tag.end, textEnd - tag.end));
        if (close == std::string_view::npos)
            break;
        auto closeEnd = html.find('>', close);
        pos = closeEnd == std::string_view::npos ? html.size() : closeEnd + 1;
    }
    return scripts;
}

} // namespace tavro::embed
