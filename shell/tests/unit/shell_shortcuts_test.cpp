/*
 * Checks which key presses the shell takes for closing the window and zooming, and which it leaves
 * to the page or desktop. The decision rests on the key value and the modifier state, and for
 * layouts without Latin letters also on what the same key gives in the other configured layouts.
 */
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
    // The masks are kept as unsigned so that they combine freely with "|"; the call below casts
    // the result back to GdkModifierType.
    constexpr unsigned ctrl = GDK_CONTROL_MASK;
    constexpr unsigned shift = GDK_SHIFT_MASK;
    // Caps Lock turns the key value into a capital W without Shift, so Shift has to be read from
    // the state and not from the letter's case: W with the lock mask closes, W with the Shift mask
    // does not. Num Lock is ignored as well. Zooming in accepts Shift because many layouts need it
    // to type a plus.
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

TEST(ShellShortcuts, KeysOfANonLatinLayoutMeanWhatTheSameKeyMeansInALatinOne)
{
    struct Row {
        const char* name;
        guint keyval;
        unsigned state;
        // What the pressed key gives in each configured layout, in layout order and without Shift:
        // the Ctrl+Shift+W row has a capital as its key value but small letters here.
        std::vector<guint> keyInEachLayout;
        ShellShortcut expected;
    };
    constexpr unsigned ctrl = GDK_CONTROL_MASK;
    // A key value outside ASCII is looked up through the other layouts, so Cyrillic tse with "w"
    // in the list acts as Ctrl+W. The Latin layout may stand before or after the active one, as
    // the Ctrl+Q row shows. Modifier rules still apply after the lookup, so Shift or Alt rules out
    // closing. With no Latin layout, or an empty list, there is nothing to translate to and the
    // result is None.
    const Row rows[] = {
        {"Ctrl+W on Russian, then US", GDK_KEY_Cyrillic_tse, ctrl, {GDK_KEY_Cyrillic_tse, GDK_KEY_w},
         ShellShortcut::CloseWindow},
        {"Ctrl+Q on US, then Russian (layout 2 active)", GDK_KEY_Cyrillic_shorti, ctrl,
         {GDK_KEY_q, GDK_KEY_Cyrillic_shorti}, ShellShortcut::CloseWindow},
        {"Ctrl+W with Caps Lock on Greek, then US", GDK_KEY_Greek_finalsmallsigma, ctrl | GDK_LOCK_MASK,
         {GDK_KEY_Greek_finalsmallsigma, GDK_KEY_w}, ShellShortcut::CloseWindow},
        {"Ctrl+Shift+W on Russian is not close", GDK_KEY_Cyrillic_TSE, ctrl | GDK_SHIFT_MASK,
         {GDK_KEY_Cyrillic_tse, GDK_KEY_w}, ShellShortcut::None},
        {"Ctrl+Alt+W on Russian is not close", GDK_KEY_Cyrillic_tse, ctrl | GDK_MOD1_MASK,
         {GDK_KEY_Cyrillic_tse, GDK_KEY_w}, ShellShortcut::None},
        {"Ctrl+C on Russian stays the page's", GDK_KEY_Cyrillic_es, ctrl, {GDK_KEY_Cyrillic_es, GDK_KEY_c},
         ShellShortcut::None},
        {"a Russian layout alone has no W", GDK_KEY_Cyrillic_tse, ctrl, {GDK_KEY_Cyrillic_tse}, ShellShortcut::None},
        // A key that gives ASCII in the active layout keeps its meaning
        // there, whatever the same key gives elsewhere.
        {"Ctrl+Z on German, then US (the US Y key)", GDK_KEY_z, ctrl, {GDK_KEY_z, GDK_KEY_y}, ShellShortcut::None},
        {"Ctrl+W on German, then Russian", GDK_KEY_w, ctrl, {GDK_KEY_w, GDK_KEY_Cyrillic_tse},
         ShellShortcut::CloseWindow},
        // The zero key of French AZERTY gives a-grave; with US after it,
        // Ctrl on that key resets the zoom.
        {"Ctrl+0 key on French, then US", GDK_KEY_agrave, ctrl, {GDK_KEY_agrave, GDK_KEY_0}, ShellShortcut::ZoomReset},
        {"no layouts known", GDK_KEY_Cyrillic_tse, ctrl, {}, ShellShortcut::None},
    };
    // The test above leaves out the third argument, so the layouts are optional for a caller.
    for (const auto& row : rows)
        EXPECT_EQ(shortcutFor(row.keyval, static_cast<GdkModifierType>(row.state), row.keyInEachLayout), row.expected)
            << row.name;
}

} // namespace
} // namespace tavro
