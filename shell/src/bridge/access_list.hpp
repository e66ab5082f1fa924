#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::bridge {

enum class OperationFamily { App, Event, Image, Menu, Path, Resources, Tray, Webview, Window };

// Where a page must come from for an entry to apply.
enum class ContentScope { Local };

struct AccessEntry {
    OperationFamily family;
    std::string_view operation; // e.g. "is_maximized"
    std::string_view windowLabel; // the window the grant is bound to
    ContentScope scope;
};

std::string_view familyName(OperationFamily family);
std::optional<OperationFamily> familyFromName(std::string_view name);

// The compiled-in allow-list: every native operation a page may ask for.
std::span<const AccessEntry> accessList();

// The full command text a page sends: "<family>|<operation>".
std::string commandName(const AccessEntry& entry);

// The entry for a command text, or nothing when the command is not listed.
const AccessEntry* findAccessEntry(std::string_view command);

} // namespace tavro::bridge
