/*
 * Looks up embedded files and page hashes by binary search over tables sorted by key, and unpacks
 * a file only when it is asked for. A lookup goes from key to table entry to the brotli decoder,
 * and nothing is cached, so each call decodes again and returns its own string. An absent key and
 * undecodable data give the caller the same empty result.
 */
#include "assets/asset_store.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <memory>

namespace tavro {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

} // namespace

std::optional<std::string> decompressBrotli(std::string_view compressed)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::string output;
    // The floor of 64 keeps the size above zero, so the doubling below always makes progress.
    output.resize(std::max<std::size_t>(compressed.size(), 64));
    std::size_t written = 0;

    auto availableIn = compressed.size();
    auto* nextIn = reinterpret_cast<const std::uint8_t*>(compressed.data());
    for (;;) {
        // Both are worked out afresh on each pass because the resize below may move the buffer.
        auto availableOut = output.size() - written;
        auto* nextOut = reinterpret_cast<std::uint8_t*>(output.data()) + written;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &availableIn, &nextIn, &availableOut,
                                                    &nextOut, nullptr);
        written = output.size() - availableOut;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is damaged.
            if (availableIn != 0)
                return std::nullopt;
            output.resize(written);
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // 100 compressed bytes that unpack to 350 take buffers of 100, 200 and 400, and the
            // success case then cuts the string to 350.
            output.resize(output.size() * 2);
            break;
        // The whole input was handed over at the start, so a wish for more means the stream is cut
        // short. Empty input ends here too.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

const AssetEntry* AssetStore::findEntry(std::string_view key) const
{
    auto it = std::lower_bound(m_assets.begin(), m_assets.end(), key,
                               [](const AssetEntry& entry, std::string_view wanted) { return entry.key < wanted; });
    // The search stops at the first key not less than the wanted one, which may be a later key, so
    // equality is still checked.
    if (it == m_assets.end() || it->key != key)
        return nullptr;
    return &*it;
}

std::optional<std::string> AssetStore::lookupAsset(std::string_view key) const
{
    const auto* entry = findEntry(key);
    if (!entry)
        return std::nullopt;
    return decompressBrotli(entry->compressed);
}

std::vector<CspHashEntry> AssetStore::pageHashes(std::string_view key) const
{
    std::vector<CspHashEntry> hashes(m_globalHashes.begin(), m_globalHashes.end());
    auto it = std::lower_bound(m_pages.begin(), m_pages.end(), key,
                               [](const PageHashList& page, std::string_view wanted) { return page.key < wanted; });
    // A page without a list of its own still gets the global hashes.
    if (it != m_pages.end() && it->key == key)
        hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
    return hashes;
}

} // namespace tavro
