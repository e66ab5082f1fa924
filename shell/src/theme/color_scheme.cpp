/*
 * Turns messages of the desktop's settings portal into a ColorScheme. The two message readers
 * check the kind of message and its arguments first, then share readValue to unwrap the value and
 * colorSchemeFromNumber to map it. A message of another shape gives nothing, which callers can
 * tell from a stated NoPreference.
 */
#include "theme/color_scheme.hpp"

#include <cstring>

namespace tavro::theme {

namespace {

// Reads a uint32 behind at most two variant layers.
std::optional<ColorScheme> readValue(DBusMessageIter* iter)
{
    // Works on a copy, so the caller's iterator stays where it was.
    DBusMessageIter current = *iter;
    for (int layer = 0; layer < 3; ++layer) {
        int type = dbus_message_iter_get_arg_type(&current);
        if (type == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(&current, &value);
            return colorSchemeFromNumber(value);
        }
        // A ReadOne reply has a variant at layer 0 and the number at layer 1; an older Read reply
        // reaches the number at layer 2. A variant at layer 2 is one too many and is refused.
        if (type != DBUS_TYPE_VARIANT || layer == 2)
            return std::nullopt;
        DBusMessageIter inner;
        dbus_message_iter_recurse(&current, &inner);
        current = inner;
    }
    return std::nullopt;
}

bool readString(DBusMessageIter* iter, const char* expected)
{
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRING)
        return false;
    const char* text = nullptr;
    dbus_message_iter_get_basic(iter, &text);
    return text && std::strcmp(text, expected) == 0;
}

} // namespace

ColorScheme colorSchemeFromNumber(std::uint32_t value)
{
    switch (value) {
    case 1:
        return ColorScheme::PreferDark;
    case 2:
        return ColorScheme::PreferLight;
    default:
        return ColorScheme::NoPreference;
    }
}

std::optional<ColorScheme> colorSchemeFromReadReply(DBusMessage* reply)
{
    if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
        return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    return readValue(&iter);
}

std::optional<ColorScheme> colorSchemeFromSettingChanged(DBusMessage* signal)
{
    if (!signal || !dbus_message_is_signal(signal, kSettingsInterface, "SettingChanged"))
        return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(signal, &iter) || !readString(&iter, kAppearanceNamespace))
        return std::nullopt;
    // The arguments come in the order namespace, key, value.
    if (!dbus_message_iter_next(&iter) || !readString(&iter, kColorSchemeKey))
        return std::nullopt;
    if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    return readValue(&iter);
}

} // namespace tavro::theme
