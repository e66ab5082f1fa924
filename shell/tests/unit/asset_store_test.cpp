/*
 * Builds asset stores with StoreBuilder and checks what comes back: the original bytes under an
 * exact key, no value for an unknown key or damaged data, and the CSP hashes that belong to a
 * page. Each store has a builder of its own, filled before build(), so no state passes from one to
 * the next. One test leaves the store out and feeds the output of embed::brotliCompress straight
 * to decompressBrotli.
 */
#include <gtest/gtest.h>

#include "assets/asset_store.hpp"
#include "embed_assets.hpp"
#include "test_stores.hpp"

namespace tavro {
namespace {

using testing::StoreBuilder;

TEST(AssetStoreTest, LookupIsByExactKeyAndRestoresTheBytes)
{
    // The length is spelled out because the bytes contain NULs: built from the bare literal, the
    // string would end after the 8 signature bytes instead of holding all 16.
    std::string binary("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
    StoreBuilder builder;
    builder.file("/index.html", "<!doctype html>page").file("/Sw.js", "upper").file("/bin.dat", binary).file(
        "/empty.txt", "");
    auto store = builder.build();

    EXPECT_EQ(store.lookupAsset("/index.html"), "<!doctype html>page");
    EXPECT_EQ(store.lookupAsset("/bin.dat"), binary);
    EXPECT_EQ(store.lookupAsset("/empty.txt"), "");
    EXPECT_EQ(store.lookupAsset("/Sw.js"), "upper");
    EXPECT_FALSE(store.lookupAsset("/sw.js")) << "keys are case-sensitive";
    EXPECT_FALSE(store.lookupAsset("index.html")) << "no leading slash, no match";
    EXPECT_FALSE(store.lookupAsset("/index.html/"));
    EXPECT_FALSE(store.lookupAsset(""));
}

TEST(AssetStoreTest, DamagedEntriesCountAsAbsent)
{
    auto good = embed::brotliCompress(std::string(5000, 'x') + "tail");
    struct Case {
        const char* name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"empty data", ""},
        {"random bytes", std::string("\xDE\xAD\xBE\xEF\x01\x02\x03", 7)},
        {"truncated stream", good.substr(0, good.size() / 2)},
        {"trailing garbage", good + "zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreBuilder builder;
        builder.rawEntry("/broken.js", c.data);
        auto store = builder.build();
        // Absent means no value at all, which differs from the empty string that "/empty.txt"
        // gives above. Even a complete stream followed by "zz" must be rejected.
        EXPECT_FALSE(store.lookupAsset("/broken.js").has_value());
    }
}

TEST(AssetStoreTest, DecompressionGrowsPastTheCompressedSize)
{
    // Compresses about a thousandfold, so the buffer must double many times.
    std::string big(4 * 1024 * 1024, 'a');
    big[123456] = 'b';
    auto compressed = embed::brotliCompress(big);
    // Guards the premise of the test: the 4,194,304 bytes must shrink below 41,944, or the growth
    // of the buffer would hardly be exercised.
    ASSERT_LT(compressed.size() * 100, big.size());
    EXPECT_EQ(decompressBrotli(compressed), big);
}

TEST(AssetStoreTest, PageHashesAreTheGlobalOnesThenThePagesOwn)
{
    StoreBuilder builder;
    builder.file("/index.html", "<html>")
        .file("/other.html", "<html>")
        .globalHash(CspHashKind::Script, "'sha256-sw'")
        .globalHash(CspHashKind::Script, "'sha256-bundle'")
        .pageHash("/other.html", CspHashKind::Script, "'sha256-inline'")
        .pageHash("/other.html", CspHashKind::Style, "'sha256-style'");
    auto store = builder.build();

    auto sources = [](const std::vector<CspHashEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(std::string(e.kind == CspHashKind::Script ? "script " : "style ") + std::string(e.source));
        return out;
    };
    EXPECT_EQ(sources(store.pageHashes("/index.html")),
              (std::vector<std::string>{"script 'sha256-sw'", "script 'sha256-bundle'"}));
    EXPECT_EQ(sources(store.pageHashes("/other.html")),
              (std::vector<std::string>{"script 'sha256-sw'", "script 'sha256-bundle'", "script 'sha256-inline'",
                                        "style 'sha256-style'"}));
    // A page the store doesn't know still gets the two global hashes, not an empty list.
    EXPECT_EQ(sources(store.pageHashes("/missing.html")).size(), 2u);
}

} // namespace
} // namespace tavro
