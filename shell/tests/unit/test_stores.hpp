#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_store.hpp"

namespace tavro::testing {

// The fixture web client output (tests/fixtures/site), embedded by the same
// build step as the real one.
const AssetStore& fixtureSiteAssets();

// Builds an AssetStore in memory, for cases the embedding step never makes
// (damaged entries, a missing page document, odd keys).
class StoreBuilder {
public:
    StoreBuilder& file(std::string key, std::string_view bytes);
    // Stored bytes that are not a valid brotli stream of anything.
    StoreBuilder& rawEntry(std::string key, std::string compressed);
    StoreBuilder& globalHash(CspHashKind kind, std::string source);
    StoreBuilder& pageHash(std::string key, CspHashKind kind, std::string source);
    // The store points into this builder, which must outlive it.
    AssetStore build();

private:
    std::deque<std::string> m_text; // stable storage for every view
    std::vector<AssetEntry> m_assets;
    std::vector<CspHashEntry> m_global;
    std::vector<std::pair<std::string_view, std::vector<CspHashEntry>>> m_pageLists;
    std::vector<PageHashList> m_pages;
    std::string_view keep(std::string text);
};

std::string readFixture(std::string_view relativePath);

} // namespace tavro::testing
