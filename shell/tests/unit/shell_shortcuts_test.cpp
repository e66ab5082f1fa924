#include <gtest/gtest.h>

#include "window/shell_shortcuts.hpp"

namespace tavro {
namespace {

TEST(ShellShortcuts, KeysAndModifiers)
{
    struct Row {
        const char* name;
        guint keyval;
        unsigned state;
        ShellShortcut expected;
    };
    constexpr unsigned ctrl = GDK_CONTROL_MASK;
    constexpr unsigned shift = GDK_SHIFT_MASK;
    const Row rows[] = {
        {"Ctrl+W", GDK_KEY_w, ctrl, ShellShortcut::CloseWindow},
        {"Ctrl+Q", GDK_KEY_q, ctrl, ShellShortcut::CloseWindow},
        {"Ctrl+W with Caps Lock", GDK_KEY_W, ctrl | GDK_LOCK_MASK, ShellShortcut::CloseWindow},
        {"Ctrl+W with Num Lock", GDK_KEY_w, ctrl | GDK_MOD2_MASK, ShellShortcut::CloseWindow},
        {"Ctrl+Shift+W is not close", GDK_KEY_W, ctrl | shift, ShellShortcut::None},
        {"Ctrl+plus (Shift on the key)", GDK_KEY_plus, ctrl | shift, ShellShortcut::ZoomIn},
        {"Ctrl+plus on its own key", GDK_KEY_plus, ctrl, ShellShortcut::ZoomIn},
        {"Ctrl+=", GDK_KEY_equal, ctrl, ShellShortcut::ZoomIn},
        {"Ctrl+keypad plus", GDK_KEY_KP_Add, ctrl, ShellShortcut::ZoomIn},
        {"Ctrl+minus", GDK_KEY_minus, ctrl, ShellShortcut::ZoomOut},
        {"Ctrl+keypad minus", GDK_KEY_KP_Subtract, ctrl, ShellShortcut::ZoomOut},
        {"Ctrl+0", GDK_KEY_0, ctrl, ShellShortcut::ZoomReset},
        {"Ctrl+keypad 0", GDK_KEY_KP_0, ctrl, ShellShortcut::ZoomReset},
        // Typing in the page's fields keeps every plain key.
        {"w", GDK_KEY_w, 0, ShellShortcut::None},
        {"plus", GDK_KEY_plus, shift, ShellShortcut::None},
        {"minus", GDK_KEY_minus, 0, ShellShortcut::None},
        {"0", GDK_KEY_0, 0, ShellShortcut::None},
        {"keypad plus", GDK_KEY_KP_Add, GDK_MOD2_MASK, ShellShortcut::None},
        // Other combinations belong to the page or the desktop.
        {"Ctrl+Alt+W", GDK_KEY_w, ctrl | GDK_MOD1_MASK, ShellShortcut::None},
        {"Super+W", GDK_KEY_w, GDK_SUPER_MASK, ShellShortcut::None},
        {"Ctrl+Super+W (Super as Mod4)", GDK_KEY_w, ctrl | GDK_MOD4_MASK, ShellShortcut::None},
        {"Ctrl+Super+plus", GDK_KEY_plus, ctrl | GDK_SUPER_MASK, ShellShortcut::None},
        {"Ctrl+A", GDK_KEY_a, ctrl, ShellShortcut::None},
        {"Ctrl+C", GDK_KEY_c, ctrl, ShellShortcut::None},
        {"Ctrl+Tab", GDK_KEY_Tab, ctrl, ShellShortcut::None},
    };
    for (const auto& row : rows)
        EXPECT_EQ(shortcutFor(row.keyval, static_cast<GdkModifierType>(row.state)), row.expected) << row.name;
}

} // namespace
} // namespace tavro
