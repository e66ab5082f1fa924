#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::embed {

struct EmbeddedFile {
    std::string key;        // "/assets/index-x.js"
    std::string compressed; // one brotli stream
    std::size_t depth = 0;  // number of "/" in the key minus one
};

enum class HashKind { Script, Style };

struct HashSource {
    HashKind kind;
    std::string source; // 'sha256-<base64>'
};

struct PageHashes {
    std::string key;
    std::vector<HashSource> hashes;
};

struct AssetTables {
    std::vector<EmbeddedFile> files;       // sorted by key
    std::vector<HashSource> globalHashes;  // top-level files first, then by key
    std::vector<PageHashes> pages;         // sorted by key
};

// "'sha256-" + base64 of the SHA-256 digest of `bytes` + "'".
std::string sha256Source(std::string_view bytes);

std::string brotliCompress(std::string_view bytes);

// Reads every regular file under `root`. Throws std::runtime_error with a
// one-line message on any read failure.
AssetTables collectAssetTables(const std::filesystem::path& root);

// C++ source defining `const tavro::AssetStore& <ns>::<function>()`.
std::string assetStoreSource(const AssetTables& tables, std::string_view ns, std::string_view function);

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// C++ source defining `tavro::WindowIconPixels <ns>::<function>()`, with the
// square copies (each `width` by `width` pixels) as its smaller sizes.
std::string windowIconSource(const RgbaImage& image, const std::vector<RgbaImage>& copies, std::string_view ns,
                             std::string_view function);

// Appends `bytes` as one C++ string literal split over many lines.
void appendStringLiteral(std::string& out, std::string_view bytes);

// Writes through a temporary file and a rename, and leaves the file alone
// when its content is already the same (so nothing recompiles needlessly).
void writeFileIfChanged(const std::filesystem::path& path, std::string_view content);

} // namespace tavro::embed
