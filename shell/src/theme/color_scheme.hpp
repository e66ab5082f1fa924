#pragma once

#include <cstdint>
#include <dbus/dbus.h>
#include <optional>

namespace tavro::theme {

// The desktop's light or dark preference as the settings portal states it.
enum class ColorScheme { NoPreference, PreferDark, PreferLight };

inline constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
inline constexpr char kAppearanceNamespace[] = "org.freedesktop.appearance";
inline constexpr char kColorSchemeKey[] = "color-scheme";

// 1 prefers dark, 2 prefers light; 0 and anything out of range mean no
// preference.
ColorScheme colorSchemeFromNumber(std::uint32_t value);

// The value of a ReadOne reply ("v"), or of the older Read reply, which
// wraps it in one more variant. Nothing when the reply holds no uint32.
std::optional<ColorScheme> colorSchemeFromReadReply(DBusMessage* reply);

// A SettingChanged signal ("ssv"); nothing unless it is the appearance
// namespace's "color-scheme" with a uint32 value.
std::optional<ColorScheme> colorSchemeFromSettingChanged(DBusMessage* signal);

} // namespace tavro::theme
