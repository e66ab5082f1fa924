/*
 * Picks a MIME type for a body from its leading bytes and, failing that, from the extension of the
 * requested name. Byte signatures are tried first, then WebP, then HTML and XML after leading
 * whitespace. The name overrides the bytes only for SVG. The returned views point at string
 * literals, so they outlive the body and the name.
 */
#include "assets/content_type.hpp"

#include <array>

namespace tavro {

namespace {

bool isSniffWhitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The prefix must already be in upper case, since only the text is folded.
bool startsWithIgnoringCase(std::string_view text, std::string_view upperPrefix)
{
    if (text.size() < upperPrefix.size())
        return false;
    for (std::size_t i = 0; i < upperPrefix.size(); ++i) {
        if (asciiUpper(text[i]) != upperPrefix[i])
            return false;
    }
    return true;
}

// HTML start patterns; each must be followed by a space or ">" so that, for
// example, "<bold" is not taken for "<b".
constexpr std::array<std::string_view, 17> kHtmlOpenings = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

bool looksLikeHtml(std::string_view text)
{
    for (auto opening : kHtmlOpenings) {
        // The strict size test guarantees that there is a next character to read; a body that ends
        // right after "<html" is not recognized.
        if (startsWithIgnoringCase(text, opening) && text.size() > opening.size()) {
            char next = text[opening.size()];
            if (next == ' ' || next == '>')
                return true;
        }
    }
    return false;
}

// The byte patterns need the sv suffix because some contain zero bytes, where a view built from a
// plain literal would stop.
struct Signature {
    std::string_view bytes;
    std::string_view type;
};

using namespace std::string_view_literals;

// Exact byte signatures at the very start of the body.
constexpr std::array<Signature, 13> kSignatures = {{
    {"\x89PNG\r\n\x1A\n"sv, "image/png"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"PK\x03\x04"sv, "application/zip"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"OggS\x00"sv, "application/ogg"},
}};

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<ExtensionType, 16> kExtensions = {{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"bin", "application/octet-stream"},
}};

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::optional<std::string_view> sniffContentType(std::string_view body)
{
    for (const auto& signature : kSignatures) {
        if (body.substr(0, signature.bytes.size()) == signature.bytes)
            return signature.type;
    }
    // Bytes 4 to 7 of a RIFF file hold its length and vary, so the fixed parts on either side are
    // compared separately. The 14 bytes required are the 8 before the second part plus its 6.
    if (body.size() >= 14 && body.substr(0, 4) == "RIFF" && body.substr(8, 6) == "WEBPVP")
        return "image/webp";

    // Whitespace is skipped only for the text formats; the signatures above must sit at byte 0.
    std::size_t start = 0;
    while (start < body.size() && isSniffWhitespace(body[start]))
        ++start;
    auto text = body.substr(start);
    if (looksLikeHtml(text))
        return "text/html";
    if (text.substr(0, 5) == "<?xml")
        return "text/xml";
    return std::nullopt;
}

std::string_view contentTypeForExtension(std::string_view name)
{
    auto dot = name.rfind('.');
    // "assets/app.min.js" gives "js"; a name without a dot, such as "settings", is compared whole
    // and normally ends at the HTML default.
    auto extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    for (const auto& entry : kExtensions) {
        if (entry.extension == extension)
            return entry.type;
    }
    return "text/html";
}

std::string_view chooseContentType(std::string_view name, std::string_view body)
{
    // Checked before the bytes because an SVG file often opens with "<?xml", which would make it
    // text/xml.
    if (endsWith(name, ".svg"))
        return contentTypeForExtension(name);
    // The bytes win over other extensions: an HTML page served for the name "x.js" is still
    // labelled text/html.
    if (auto sniffed = sniffContentType(body); sniffed && *sniffed != "text/plain")
        return *sniffed;
    return contentTypeForExtension(name);
}

} // namespace tavro
