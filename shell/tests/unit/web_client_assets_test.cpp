// The store compiled into tavro-finance: the web client output this build
// made, byte for byte, with one digest per script, and the window icon.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "assets/app_request.hpp"
#include "config/shell_config.hpp"
#include "embed_assets.hpp"
#include "embedded/embedded_tables.hpp"
#include "inline_scripts.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that no byte is changed on the way. A file that cannot be opened gives
// an empty string rather than a failure, so a missing file shows up below as a mismatch.
std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
}

TEST(WebClientAssetsTest, EveryFileIsEmbeddedUnchanged)
{
    const auto& store = embedded::webClientAssets();
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(TAVRO_WEB_CLIENT_DIR)) {
        if (!item.is_regular_file())
            continue;
        ++files;
        // The key is the path below the web client directory with forward slashes and a leading
        // one: assets/app.js there becomes /assets/app.js in the store.
        auto key = "/" + fs::relative(item.path(), TAVRO_WEB_CLIENT_DIR).generic_string();
        EXPECT_EQ(store.lookupAsset(key), readBytes(item.path())) << key;
    }
    // The loop proves that each file has its entry. The equal count proves the other direction,
    // that no entry is left without a file.
    EXPECT_EQ(store.entries().size(), files);
    for (auto key : {"/index.html", "/page-stopped.html", "/sw.js", "/manifest.webmanifest", "/icon-192.png", "/icon-512.png"})
        EXPECT_NE(store.findEntry(key), nullptr) << key;
}

TEST(WebClientAssetsTest, OneScriptDigestPerScriptWithTheWorkerFirst)
{
    const auto& store = embedded::webClientAssets();
    // The bundle is found by its place and extension, not by a fixed name. It must be found before
    // going on, because substr(1) of an empty string throws.
    std::string bundleKey;
    for (const auto& entry : store.entries()) {
        if (entry.key.starts_with("/assets/") && entry.key.ends_with(".js"))
            bundleKey = std::string(entry.key);
    }
    ASSERT_FALSE(bundleKey.empty());

    auto global = store.globalHashes();
    ASSERT_EQ(global.size(), 2u);
    EXPECT_EQ(global[0].source, embed::sha256Source(readBytes(fs::path(TAVRO_WEB_CLIENT_DIR) / "sw.js")));
    // The leading slash has to go: joining a directory with an absolute path would drop the
    // directory.
    EXPECT_EQ(global[1].source,
              embed::sha256Source(readBytes(fs::path(TAVRO_WEB_CLIENT_DIR) / bundleKey.substr(1))));
    for (const auto& hash : global) {
        EXPECT_EQ(hash.kind, CspHashKind::Script);
        // A SHA-256 digest is 32 bytes, which is 44 characters in base64. With 'sha256- before it
        // and the closing quote after it, that makes 8 + 44 + 1 = 53.
        EXPECT_EQ(hash.source.size(), 53u);
    }

    auto page = readBytes(fs::path(TAVRO_WEB_CLIENT_DIR) / "index.html");
    EXPECT_TRUE(embed::inlineScriptTexts(page).empty()) << "the page document has no inline script";
    EXPECT_EQ(store.pageHashes("/index.html").size(), 2u);
}

TEST(WebClientAssetsTest, ServesTheRealClientAsDescribed)
{
    auto config = makeShellConfig(BuildSettings{"https://finance.tavro.example", false, "0.1.0"});
    const auto& store = embedded::webClientAssets();

    auto page = answerAppRequest(store, config.cspSettings(), "app://localhost", "app://localhost");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html");
    auto manifest = answerAppRequest(store, config.cspSettings(), "app://localhost/manifest.webmanifest",
                                     "app://localhost");
    EXPECT_EQ(manifest.contentType, "text/html");
    EXPECT_EQ(manifest.headers.size(), 2u) << "no policy on the manifest";
    auto icon = answerAppRequest(store, config.cspSettings(), "app://localhost/icon-512.png", "app://localhost");
    EXPECT_EQ(icon.contentType, "image/png");
    auto worker = answerAppRequest(store, config.cspSettings(), "app://localhost/sw.js", "app://localhost");
    EXPECT_EQ(worker.contentType, "text/javascript");
}

TEST(WebClientAssetsTest, TheWindowIconIsTheDecoded512Icon)
{
    auto icon = embedded::windowIcon();
    EXPECT_EQ(icon.width, 512);
    EXPECT_EQ(icon.height, 512);
    // 512 * 512 pixels of four bytes each. This stops the test on a wrong size, since the reads
    // below index without a bounds check.
    ASSERT_EQ(icon.rgba.size(), 1048576u);
    auto pixel = [&](int x, int y) {
        // Rows lie one after another from the top, so pixel (150, 256) starts at (256 * 512 + 150)
        // * 4 = 524888.
        auto offset = (static_cast<std::size_t>(y) * 512 + static_cast<std::size_t>(x)) * 4;
        return std::vector<int>{icon.rgba[offset], icon.rgba[offset + 1], icon.rgba[offset + 2], icon.rgba[offset + 3]};
    };
    const std::vector<int> dark{0x11, 0x13, 0x18, 0xFF};
    const std::vector<int> light{0xF4, 0xF6, 0xFA, 0xFF};
    EXPECT_EQ(pixel(0, 0), dark);
    EXPECT_EQ(pixel(150, 256), light);
    EXPECT_EQ(pixel(256, 256), dark) << "the bar";
    // Columns 80 and 81 pin the left edge of the light shape to one pixel, so a shifted or
    // rescaled icon fails here.
    EXPECT_EQ(pixel(81, 256), light);
    EXPECT_EQ(pixel(80, 256), dark);
    EXPECT_EQ(pixel(511, 511), dark);
}

} // namespace
} // namespace tavro
