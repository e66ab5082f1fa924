#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

enum class CspHashKind : std::uint8_t { Script, Style };

// One CSP source expression such as 'sha256-<44 base64 characters>'.
struct CspHashEntry {
    CspHashKind kind;
    std::string_view source;
};

// One embedded file: its key ("/assets/x.js") and its brotli stream.
struct AssetEntry {
    std::string_view key;
    std::string_view compressed;
};

struct PageHashList {
    std::string_view key;
    std::span<const CspHashEntry> hashes;
};

// The web client's build output, compiled into the program. Every table is
// static and read-only, so any thread may use the store without locking.
class AssetStore {
public:
    // `assets` and `pages` must be sorted by key, byte for byte.
    constexpr AssetStore(std::span<const AssetEntry> assets,
                         std::span<const CspHashEntry> globalHashes,
                         std::span<const PageHashList> pages)
        : m_assets(assets), m_globalHashes(globalHashes), m_pages(pages) {}

    // Decompressed bytes of the exact key; nothing when the key is absent or
    // its data does not decompress.
    std::optional<std::string> lookupAsset(std::string_view key) const;

    // Global hashes followed by the page's own.
    std::vector<CspHashEntry> pageHashes(std::string_view key) const;

    const AssetEntry* findEntry(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return m_assets; }
    std::span<const CspHashEntry> globalHashes() const { return m_globalHashes; }
    std::span<const PageHashList> pages() const { return m_pages; }

private:
    std::span<const AssetEntry> m_assets;
    std::span<const CspHashEntry> m_globalHashes;
    std::span<const PageHashList> m_pages;
};

// Decodes one brotli stream. The buffer starts at the compressed length and
// grows as needed; a truncated, corrupt or trailing-garbage stream gives
// nothing.
std::optional<std::string> decompressBrotli(std::string_view compressed);

} // namespace tavro
