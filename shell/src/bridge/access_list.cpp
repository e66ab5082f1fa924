/*
 * Holds the fixed table of native operations that may be requested and translates between its
 * entries and command texts of the form "family|operation". A lookup splits the text at the bar,
 * turns the first part into a family and then scans the table for the pair. The table is constant
 * and built at compile time, so pointers and spans into it stay valid for the whole run. Finding
 * an entry does not check the window label or the scope; the entry carries both for the caller to
 * compare.
 */
#include "bridge/access_list.hpp"

namespace tavro::bridge {

namespace {

using enum OperationFamily;

constexpr std::string_view kMainWindow = "main";

// Fixes the window and scope in one place, so a table row can name only a family and an operation.
constexpr AccessEntry grant(OperationFamily family, std::string_view operation)
{
    return {family, operation, kMainWindow, ContentScope::Local};
}

// One capability grants the default set of each family to the window "main"
// for local content. Nothing here moves, resizes, closes or retitles a window.
constexpr std::array kAccessList{
    // app
    grant(App, "version"),
    grant(App, "name"),
    grant(App, "identifier"),
    grant(App, "runtime_version"),
    grant(App, "bundle_type"),
    grant(App, "register_listener"),
    grant(App, "remove_listener"),
    grant(App, "supports_multiple_windows"),
    // event
    grant(Event, "listen"),
    grant(Event, "unlisten"),
    grant(Event, "emit"),
    grant(Event, "emit_to"),
    // image
    grant(Image, "new"),
    grant(Image, "from_bytes"),
    grant(Image, "from_path"),
    grant(Image, "rgba"),
    grant(Image, "size"),
    // menu
    grant(Menu, "new"),
    grant(Menu, "create_default"),
    grant(Menu, "append"),
    grant(Menu, "prepend"),
    grant(Menu, "insert"),
    grant(Menu, "remove"),
    grant(Menu, "remove_at"),
    grant(Menu, "items"),
    grant(Menu, "get"),
    grant(Menu, "popup"),
    grant(Menu, "set_as_app_menu"),
    grant(Menu, "set_as_window_menu"),
    grant(Menu, "set_as_windows_menu_for_nsapp"),
    grant(Menu, "set_as_help_menu_for_nsapp"),
    grant(Menu, "text"),
    grant(Menu, "set_text"),
    grant(Menu, "is_enabled"),
    grant(Menu, "set_enabled"),
    grant(Menu, "set_accelerator"),
    grant(Menu, "is_checked"),
    grant(Menu, "set_checked"),
    grant(Menu, "set_icon"),
    // path
    grant(Path, "resolve_directory"),
    grant(Path, "resolve"),
    grant(Path, "normalize"),
    grant(Path, "join"),
    grant(Path, "dirname"),
    grant(Path, "extname"),
    grant(Path, "basename"),
    grant(Path, "is_absolute"),
    // resources
    grant(Resources, "close"),
    // tray
    grant(Tray, "new"),
    grant(Tray, "get_by_id"),
    grant(Tray, "remove_by_id"),
    grant(Tray, "set_icon"),
    grant(Tray, "set_menu"),
    grant(Tray, "set_tooltip"),
    grant(Tray, "set_title"),
    grant(Tray, "set_visible"),
    grant(Tray, "set_temp_dir_path"),
    grant(Tray, "set_icon_as_template"),
    grant(Tray, "set_icon_with_as_template"),
    grant(Tray, "set_show_menu_on_left_click"),
    // webview
    grant(Webview, "get_all_webviews"),
    grant(Webview, "webview_position"),
    grant(Webview, "webview_size"),
    grant(Webview, "internal_toggle_devtools"),
    // window
    grant(Window, "get_all_windows"),
    grant(Window, "scale_factor"),
    grant(Window, "inner_position"),
    grant(Window, "outer_position"),
    grant(Window, "inner_size"),
    grant(Window, "outer_size"),
    grant(Window, "is_fullscreen"),
    grant(Window, "is_minimized"),
    grant(Window, "is_maximized"),
    grant(Window, "is_focused"),
    grant(Window, "is_focusable"),
    grant(Window, "is_decorated"),
    grant(Window, "is_resizable"),
    grant(Window, "is_maximizable"),
    grant(Window, "is_minimizable"),
    grant(Window, "is_closable"),
    grant(Window, "is_visible"),
    grant(Window, "is_enabled"),
    grant(Window, "title"),
    grant(Window, "theme"),
    grant(Window, "is_always_on_top"),
    grant(Window, "current_monitor"),
    grant(Window, "primary_monitor"),
    grant(Window, "monitor_from_point"),
    grant(Window, "available_monitors"),
    grant(Window, "cursor_position"),
    grant(Window, "toggle_maximize"),
    grant(Window, "internal_toggle_maximize"),
};

// Adding or removing a row stops the build until this number is changed as well, so the list
// cannot grow or shrink unnoticed.
static_assert(kAccessList.size() == 92);

} // namespace

// These names form the first half of each command text, so changing one changes which commands are
// found.
std::string_view familyName(OperationFamily family)
{
    // Without a default case, compilers can warn when a new family is not handled here.
    switch (family) {
    case App:
        return "app";
    case Event:
        return "event";
    case Image:
        return "image";
    case Menu:
        return "menu";
    case Path:
        return "path";
    case Resources:
        return "resources";
    case Tray:
        return "tray";
    case Webview:
        return "webview";
    case Window:
        return "window";
    }
    // Reached only by a value outside the enumerators; the empty name matches no family.
    return {};
}

std::optional<OperationFamily> familyFromName(std::string_view name)
{
    // Searches through familyName, so both directions share one set of spellings. A new family
    // must also be added to this list, or its commands will never be found even with rows in the
    // table.
    for (auto family : {App, Event, Image, Menu, Path, Resources, Tray, Webview, Window}) {
        if (familyName(family) == name)
            return family;
    }
    return std::nullopt;
}

std::span<const AccessEntry> accessList()
{
    return kAccessList;
}

// The inverse of findAccessEntry: the entry for Window and "title" gives "window|title", and
// looking that text up leads back to the same row.
std::string commandName(const AccessEntry& entry)
{
    std::string name(familyName(entry.family));
    name += '|';
    name += entry.operation;
    return name;
}

const AccessEntry* findAccessEntry(std::string_view command)
{
    // Only the first bar separates. For "window|title" it is at index 6; in "window|title|x" the
    // operation would be "title|x", which is not listed.
    auto bar = command.find('|');
    if (bar == std::string_view::npos)
        return nullptr;
    auto family = familyFromName(command.substr(0, bar));
    // An unknown or empty family ends the search before the table is read.
    if (!family)
        return nullptr;
    auto operation = command.substr(bar + 1);
    for (const auto& entry : kAccessList) {
        // Both parts must match because operation names repeat across families: "set_icon" exists
        // for menu and tray, "is_enabled" for menu and window. The comparison is exact, including
        // case.
        if (entry.family == *family && entry.operation == operation)
            return &entry;
    }
    return nullptr;
}

} // namespace tavro::bridge
