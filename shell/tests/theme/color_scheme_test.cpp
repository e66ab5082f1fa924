/*
 * Builds D-Bus messages in memory and hands them to the two parsers under test, one for read
 * replies and one for change signals; a separate table checks the mapping from number to scheme.
 * The payloads are nested callbacks: `uint32Value` appends a number, `variantOf` wraps another
 * callback in a variant, and `reply` or `settingChanged` runs the outermost one on a fresh
 * message. The parsers answer with an optional, so a row can tell "no usable value" (nullopt) from
 * the valid value NoPreference.
 */
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <functional>
#include <memory>

#include "theme/color_scheme.hpp"

using namespace tavro::theme;

namespace {

// Drops the one reference that each `dbus_message_new_*` call hands out. `unique_ptr` skips its
// deleter for null, so no null check is needed.
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A method return carrying whatever `fill` appends; built in memory, no bus.
MessagePtr reply(const std::function<void(DBusMessageIter*)>& fill)
{
    MessagePtr call(dbus_message_new_method_call("org.example", "/", "org.example", "Read"));
    // Sending would normally assign the serial, but this call is never sent. A method return
    // refers to its call by serial, and zero is not a valid one.
    dbus_message_set_serial(call.get(), 1);
    MessagePtr answer(dbus_message_new_method_return(call.get()));
    DBusMessageIter iter;
    dbus_message_iter_init_append(answer.get(), &iter);
    fill(&iter);
    return answer;
}

// `signature` must describe exactly what `fill` appends. The container has to be closed before
// `iter` is used again.
void appendVariant(DBusMessageIter* iter, const char* signature, const std::function<void(DBusMessageIter*)>& fill)
{
    DBusMessageIter variant;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature, &variant);
    fill(&variant);
    dbus_message_iter_close_container(iter, &variant);
}

std::function<void(DBusMessageIter*)> uint32Value(dbus_uint32_t value)
{
    // The number is captured by value because the callback runs after this function has returned;
    // libdbus copies it from the address it is given.
    return [value](DBusMessageIter* iter) { dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &value); };
}

// Only the pointer to `signature` is kept, so pass string literals. Nesting works from the outside
// in: `variantOf("v", variantOf("u", uint32Value(1)))` opens a "v" variant, opens a "u" variant
// inside it, then appends 1.
std::function<void(DBusMessageIter*)> variantOf(const char* signature, std::function<void(DBusMessageIter*)> fill)
{
    return [signature, fill](DBusMessageIter* iter) { appendVariant(iter, signature, fill); };
}

MessagePtr settingChanged(const char* nameSpace, const char* key, const std::function<void(DBusMessageIter*)>& value)
{
    MessagePtr signal(dbus_message_new_signal(kPortalPath, kSettingsInterface, "SettingChanged"));
    DBusMessageIter iter;
    dbus_message_iter_init_append(signal.get(), &iter);
    // For strings libdbus takes the address of the pointer, not the pointer itself.
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &nameSpace);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &key);
    // The value goes in unwrapped, so a row can leave out the variant on purpose.
    value(&iter);
    return signal;
}

TEST(ColorScheme, MapsThePortalNumbers)
{
    EXPECT_EQ(colorSchemeFromNumber(0), ColorScheme::NoPreference);
    EXPECT_EQ(colorSchemeFromNumber(1), ColorScheme::PreferDark);
    EXPECT_EQ(colorSchemeFromNumber(2), ColorScheme::PreferLight);
    // Numbers above 2 fall back to no preference instead of failing, up to the largest uint32.
    EXPECT_EQ(colorSchemeFromNumber(3), ColorScheme::NoPreference);
    EXPECT_EQ(colorSchemeFromNumber(0xffffffff), ColorScheme::NoPreference);
}

TEST(ColorScheme, ReadsReadOneAndReadReplies)
{
    struct Row {
        const char* name;
        MessagePtr message;
        std::optional<ColorScheme> expected;
    };
    // One or two variant layers are accepted; none or three are not. 9 is a well-formed uint32 and
    // so yields NoPreference, while a wrong type yields nullopt.
    Row rows[] = {
        {"ReadOne dark", reply(variantOf("u", uint32Value(1))), ColorScheme::PreferDark},
        {"ReadOne light", reply(variantOf("u", uint32Value(2))), ColorScheme::PreferLight},
        {"ReadOne out of range", reply(variantOf("u", uint32Value(9))), ColorScheme::NoPreference},
        {"Read, wrapped twice", reply(variantOf("v", variantOf("u", uint32Value(1)))), ColorScheme::PreferDark},
        {"three layers", reply(variantOf("v", variantOf("v", variantOf("u", uint32Value(1))))), std::nullopt},
        {"int32 instead of uint32",
         reply(variantOf("i",
                         [](DBusMessageIter* iter) {
                             dbus_int32_t value = 1;
                             dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &value);
                         })),
         std::nullopt},
        {"string",
         reply(variantOf("s",
                         [](DBusMessageIter* iter) {
                             const char* text = "prefer-dark";
                             dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &text);
                         })),
         std::nullopt},
        {"bare uint32, no variant", reply(uint32Value(1)), std::nullopt},
        {"empty reply", reply([](DBusMessageIter*) {}), std::nullopt},
    };
    for (auto& row : rows)
        EXPECT_EQ(colorSchemeFromReadReply(row.message.get()), row.expected) << row.name;
}

TEST(ColorScheme, RefusesErrorsAsReplies)
{
    MessagePtr call(dbus_message_new_method_call("org.example", "/", "org.example", "Read"));
    // An error is a reply as well, so its call needs a serial too.
    dbus_message_set_serial(call.get(), 1);
    MessagePtr error(dbus_message_new_error(call.get(), DBUS_ERROR_UNKNOWN_METHOD, "no"));
    EXPECT_EQ(colorSchemeFromReadReply(error.get()), std::nullopt);
    EXPECT_EQ(colorSchemeFromReadReply(nullptr), std::nullopt);
}

TEST(ColorScheme, ReadsOnlyTheColorSchemeChange)
{
    struct Row {
        const char* name;
        MessagePtr message;
        std::optional<ColorScheme> expected;
    };
    Row rows[] = {
        {"dark", settingChanged(kAppearanceNamespace, kColorSchemeKey, variantOf("u", uint32Value(1))),
         ColorScheme::PreferDark},
        {"no preference", settingChanged(kAppearanceNamespace, kColorSchemeKey, variantOf("u", uint32Value(0))),
         ColorScheme::NoPreference},
        {"other key", settingChanged(kAppearanceNamespace, "accent-color", variantOf("u", uint32Value(1))),
         std::nullopt},
        {"other namespace",
         settingChanged("org.gnome.desktop.interface", kColorSchemeKey, variantOf("u", uint32Value(1))), std::nullopt},
        {"value not in a variant", settingChanged(kAppearanceNamespace, kColorSchemeKey, uint32Value(1)), std::nullopt},
    };
    for (auto& row : rows)
        EXPECT_EQ(colorSchemeFromSettingChanged(row.message.get()), row.expected) << row.name;

    // Path and interface match, so only the member name can rule this signal out by its header.
    MessagePtr otherSignal(dbus_message_new_signal(kPortalPath, kSettingsInterface, "SomethingElse"));
    EXPECT_EQ(colorSchemeFromSettingChanged(otherSignal.get()), std::nullopt);
}

} // namespace
