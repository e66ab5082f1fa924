/*
 * Checks the three steps that give a response its content type: sniffing the body, looking up the
 * extension, and choosing between the two. The first two are tested alone through tables, with no
 * value meaning that sniffing recognised nothing. The last test uses bodies and names that
 * disagree, to fix which one wins.
 */
#include <gtest/gtest.h>

#include "assets/content_type.hpp"

namespace tavro {
namespace {

using namespace std::string_view_literals;

TEST(ContentTypeTest, SniffsSignatures)
{
    // The sv suffix keeps the embedded NULs; without it the icon row, which starts with one, would
    // be an empty body. A tag counts only when its name is complete and something ends it, so
    // "<b>" matches while "<bold>", "<htmlx>" and the unfinished "<html" don't. Six of the eight
    // PNG signature bytes aren't enough either.
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"<!doctype html><html>"sv, "text/html"},
        {"<!DOCTYPE HTML>"sv, "text/html"},
        {" \t\r\n<html lang=\"en\">"sv, "text/html"},
        {"<HeAd>"sv, "text/html"},
        {"<p>text"sv, "text/html"},
        {"<b>bold"sv, "text/html"},
        {"<!-- note -->"sv, "text/html"},
        {"<br>"sv, "text/html"},
        {"<bold>"sv, std::nullopt},
        {"<html"sv, std::nullopt},
        {"<htmlx>"sv, std::nullopt},
        {"<?xml version=\"1.0\"?>"sv, "text/xml"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
        {"\x89PNG\r\n"sv, std::nullopt},
        {"GIF89a..."sv, "image/gif"},
        {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
        {"\0\0\1\0\1\0"sv, "image/x-icon"},
        {"%PDF-1.7"sv, "application/pdf"},
        {"wOF2...."sv, "font/woff2"},
        {"{\"name\":\"x\"}"sv, std::nullopt},
        {"self.addEventListener('push', () => {});"sv, std::nullopt},
        {"body { color: red }"sv, std::nullopt},
        {""sv, std::nullopt},
        {"   "sv, std::nullopt},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(sniffContentType(body), expected) << body;
}

TEST(ContentTypeTest, ExtensionTable)
{
    // What follows the last dot decides, or the whole name if there is no dot, which is why "js"
    // alone gives text/javascript. Matching is case-sensitive, and whatever the table lacks,
    // "a.JS" and "a.png" included, falls back to text/html.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"a.js", "text/javascript"},     {"a.mjs", "text/javascript"},  {"a.css", "text/css"},
        {"a.less", "text/css"},          {"a.sass", "text/css"},        {"a.styl", "text/css"},
        {"a.html", "text/html"},         {"a.json", "application/json"}, {"a.jsonld", "application/ld+json"},
        {"a.csv", "text/csv"},           {"a.txt", "text/plain"},       {"a.svg", "image/svg+xml"},
        {"a.ico", "image/vnd.microsoft.icon"}, {"a.mp4", "video/mp4"}, {"a.rtf", "application/rtf"},
        {"a.bin", "application/octet-stream"}, {"a.webmanifest", "text/html"}, {"a.JS", "text/html"},
        {"a.png", "text/html"},          {"js", "text/javascript"},     {"noextension", "text/html"},
        {"dir.v2/file", "text/html"},    {"a.tar.json", "application/json"}, {"", "text/html"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(contentTypeForExtension(name), expected) << name;
}

TEST(ContentTypeTest, ChoosesSvgByExtensionThenSignatureThenExtension)
{
    // Only the svg extension beats the signature: this body opens with a comment, which alone
    // would be sniffed as text/html.
    EXPECT_EQ(chooseContentType("logo.svg", "<!-- x --><svg/>"), "image/svg+xml");
    EXPECT_EQ(chooseContentType("index.html", "<!doctype html>"), "text/html");
    EXPECT_EQ(chooseContentType("reports", "<!doctype html>"), "text/html");
    EXPECT_EQ(chooseContentType("missing.js", "<!doctype html>"), "text/html");
    EXPECT_EQ(chooseContentType("icon.png", "\x89PNG\r\n\x1A\n"), "image/png");
    EXPECT_EQ(chooseContentType("icon.ico", "\x89PNG\r\n\x1A\n"), "image/png");
    EXPECT_EQ(chooseContentType("app.js", "console.log(1)"), "text/javascript");
    // Neither step recognises this one: JSON has no signature and the extension isn't in the
    // table, so the fallback applies.
    EXPECT_EQ(chooseContentType("manifest.webmanifest", "{\"name\":1}"), "text/html");
    EXPECT_EQ(chooseContentType("notes.txt", "<?xml version='1.0'?>"), "text/xml");
}

} // namespace
} // namespace tavro
