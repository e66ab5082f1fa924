/*
 * Builds small asset stores for tests and reads the fixture files they are compared with. Calls on
 * the builder chain and may come in any key order, since build() sorts before making the store.
 * Text passed in is kept by the builder, and the entries are made from views of it.
 */
#include "test_stores.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "embed_assets.hpp"

namespace tavro::testing {

// The view points into the stored string, so m_text must keep its elements in place as it grows,
// and the builder must outlive the views.
std::string_view StoreBuilder::keep(std::string text)
{
    m_text.push_back(std::move(text));
    return m_text.back();
}

StoreBuilder& StoreBuilder::file(std::string key, std::string_view bytes)
{
    return rawEntry(std::move(key), embed::brotliCompress(bytes));
}

// Takes the bytes as already compressed, so a test can also store data that is not valid Brotli.
StoreBuilder& StoreBuilder::rawEntry(std::string key, std::string compressed)
{
    auto keyView = keep(std::move(key));
    m_assets.push_back({keyView, keep(std::move(compressed))});
    return *this;
}

StoreBuilder& StoreBuilder::globalHash(CspHashKind kind, std::string source)
{
    m_global.push_back({kind, keep(std::move(source))});
    return *this;
}

StoreBuilder& StoreBuilder::pageHash(std::string key, CspHashKind kind, std::string source)
{
    // The key is moved from only after this search has finished with it.
    auto it = std::find_if(m_pageLists.begin(), m_pageLists.end(), [&](const auto& p) { return p.first == key; });
    if (it == m_pageLists.end()) {
        m_pageLists.emplace_back(keep(std::move(key)), std::vector<CspHashEntry>{});
        // The iterator still holds the old end, so it is set again to the new last element.
        it = std::prev(m_pageLists.end());
    }
    it->second.push_back({kind, keep(std::move(source))});
    return *this;
}

AssetStore StoreBuilder::build()
{
    std::sort(m_assets.begin(), m_assets.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    std::sort(m_pageLists.begin(), m_pageLists.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Cleared so that a second build() does not list the pages twice.
    m_pages.clear();
    for (const auto& [key, hashes] : m_pageLists)
        m_pages.push_back({key, hashes});
    return AssetStore(m_assets, m_global, m_pages);
}

std::string readFixture(std::string_view relativePath)
{
    // Binary mode keeps line endings as they are, which the hash and byte comparisons need. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(std::string(TAVRO_FIXTURE_SITE_DIR) + "/" + std::string(relativePath), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return std::move(buffer).str();
}

} // namespace tavro::testing
