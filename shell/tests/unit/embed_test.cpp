// The embedding build step: digests, inline scripts, the tables it builds
// from a directory, and the source it writes.

#include <gtest/gtest.h>

#include "assets/asset_store.hpp"
#include "embed_assets.hpp"
#include "inline_scripts.hpp"
#include "test_stores.hpp"

namespace tavro::embed {
namespace {

// The length is fixed: 8 characters for the opening quote and "sha256-", 44 for the Base64 of a
// 32-byte digest with its padding, and 1 for the closing quote, so 53 in total. The single quotes
// are part of the source, as a content security policy needs them there.
TEST(EmbedTest, HashSourcesAreFiftyThreeCharacterSha256Expressions)
{
    EXPECT_EQ(sha256Source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(sha256Source("window.first = 1;"), "'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A='");
    EXPECT_EQ(sha256Source("abc").size(), 53u);
}

TEST(EmbedTest, FindsInlineScriptsOnly)
{
    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> scripts;
    };
    // A src attribute, quoted or not, makes a script external and drops its text, while data-src
    // does not count. A ">" inside a quoted attribute value must not end the tag. An empty inline
    // script still yields one empty string, and an unterminated one runs to the end of the input.
    // Whitespace is kept because the hash covers the exact text between the tags.
    const std::vector<Case> cases = {
        {"none", "<html><body><p>hi</p></body></html>", {}},
        {"external only", "<script type=module crossorigin src=\"/assets/a.js\"></script>", {}},
        {"inline", "<script>a()</script>", {"a()"}},
        {"upper case", "<SCRIPT>b()</SCRIPT>", {"b()"}},
        {"attributes", "<script type=\"module\" nonce='x>y'>c()</script>", {"c()"}},
        {"src in single quotes", "<script src='/x.js'>ignored</script><script>d()</script>", {"d()"}},
        {"unquoted src", "<script src=/x.js></script>", {}},
        {"data-src is not src", "<script data-src=\"/x.js\">e()</script>", {"e()"}},
        {"commented out", "<!-- <script>f()</script> --><script>g()</script>", {"g()"}},
        {"scripts element lookalike", "<scripts>h()</scripts><scriptx>", {}},
        {"empty inline", "<script></script>", {""}},
        {"unterminated", "<script>i()", {"i()"}},
        {"two in order", "<script>1</script><p></p><script>2</script>", {"1", "2"}},
        {"whitespace kept", "<script>\n  j()\n</script>", {"\n  j()\n"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inlineScriptTexts(c.html), c.scripts) << c.name;
}

TEST(EmbedTest, CollectsTheFixtureSite)
{
    auto tables = collectAssetTables(TAVRO_FIXTURE_SITE_DIR);
    std::vector<std::string> keys;
    for (const auto& file : tables.files)
        keys.push_back(file.key);
    // Comparing whole vectors checks the order too: keys start with a slash and run in byte order,
    // so "/about.html" comes before "/assets/..." because 'b' sorts before 's'.
    EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/assets/index-Fx1.css", "/assets/index-Fx1.js",
                                              "/data.json", "/fragment.js", "/guide/index.html", "/icon-192.png",
                                              "/index.html", "/inline.html", "/logo.svg", "/manifest.webmanifest",
                                              "/notes.txt", "/sw.js"}));

    // The global hashes cover script files as a whole, while the hashes of inline scripts are kept
    // with their page. /data.json is embedded but adds no hash.
    std::vector<std::string> global;
    for (const auto& hash : tables.globalHashes) {
        EXPECT_EQ(hash.kind, HashKind::Script);
        global.push_back(hash.source);
    }
    // Top-level scripts before those under /assets/.
    EXPECT_EQ(global, (std::vector<std::string>{sha256Source(testing::readFixture("fragment.js")),
                                                sha256Source(testing::readFixture("sw.js")),
                                                sha256Source(testing::readFixture("assets/index-Fx1.js"))}));

    // The count is asserted first because the lines below index into the list. An HTML file gets a
    // page entry even without inline scripts, as the empty list of /index.html shows.
    ASSERT_EQ(tables.pages.size(), 4u);
    EXPECT_EQ(tables.pages[0].key, "/about.html");
    EXPECT_EQ(tables.pages[1].key, "/guide/index.html");
    EXPECT_EQ(tables.pages[2].key, "/index.html");
    EXPECT_TRUE(tables.pages[2].hashes.empty());
    EXPECT_EQ(tables.pages[3].key, "/inline.html");
    ASSERT_EQ(tables.pages[3].hashes.size(), 2u);
    // The hashes follow the order of the scripts in the page.
    EXPECT_EQ(tables.pages[3].hashes[0].source, sha256Source("window.first = 1;"));
    EXPECT_EQ(tables.pages[3].hashes[1].source, sha256Source("window.second = 2;"));

    for (const auto& file : tables.files) {
        // Decompressing each entry shows that the build step lost nothing. Dropping the key's
        // leading slash gives the path relative to the fixture directory.
        auto restored = decompressBrotli(file.compressed);
        ASSERT_TRUE(restored.has_value()) << file.key;
        EXPECT_EQ(*restored, testing::readFixture(file.key.substr(1))) << file.key;
    }
}

// Compares the store compiled into the test binary with tables collected afresh from the same
// directory, so the two differ if the files changed without a rebuild.
TEST(EmbedTest, TheCompiledFixtureStoreMatchesTheFiles)
{
    const auto& store = testing::fixtureSiteAssets();
    auto tables = collectAssetTables(TAVRO_FIXTURE_SITE_DIR);
    // The loop below walks only the collected files, so an extra entry in the store would show up
    // only in this count.
    ASSERT_EQ(store.entries().size(), tables.files.size());
    for (const auto& file : tables.files)
        EXPECT_EQ(store.lookupAsset(file.key), testing::readFixture(file.key.substr(1))) << file.key;
    // Equal sizes also keep the index below within range of both lists.
    ASSERT_EQ(store.globalHashes().size(), tables.globalHashes.size());
    for (std::size_t i = 0; i < tables.globalHashes.size(); ++i)
        EXPECT_EQ(store.globalHashes()[i].source, tables.globalHashes[i].source);
}

TEST(EmbedTest, StringLiteralsEscapeEveryAwkwardByte)
{
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    std::string literal;
    // The two question marks are split in this source so that they form no trigraph here either.
    // The quote, backslash and digit 0 that follow test escapes standing next to a digit, and the
    // 300 letters test a long run.
    appendStringLiteral(literal, bytes + "?" "?=\"\\0" + std::string(300, 'x'));
    // Nothing that could end the literal, start a trigraph or run an escape on.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        auto c = static_cast<unsigned char>(literal[i]);
        ASSERT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << "raw byte " << int(c) << " at " << i;
        ASSERT_NE(literal[i], '?');
    }
    // Octal escapes end after three digits, so a digit that follows in the data cannot join them,
    // whereas a hex escape has no such limit.
    EXPECT_NE(literal.find("\\000\\001"), std::string::npos);
    // A quote is 042 and a backslash 134 in octal. They stand side by side only in the suffix
    // added above, since among the 256 bytes a quote is followed by '#'.
    EXPECT_NE(literal.find("\\042\\134"), std::string::npos) << "quote and backslash escaped";
}

TEST(EmbedTest, RefusesAMissingDirectory)
{
    // A missing directory must fail the build step instead of giving empty tables. Any exception
    // derived from std::runtime_error passes, std::filesystem::filesystem_error included.
    EXPECT_THROW(collectAssetTables("/nonexistent/tavro/dist"), std::runtime_error);
}

} // namespace
} // namespace tavro::embed
