/*
 * Turns script values into checked C++ values in two stages. readChannelMessage opens the envelope
 * and leaves the call text unparsed, so that the sender can be judged first; readCall then parses
 * that text through readJson and checks its fields. Inside, toJson, memberNames and checkFields
 * throw Refusal from any depth, and the public functions catch it and return a CallFailure, so no
 * Refusal leaves this code.
 */
#include "bridge/call_reader.hpp"

#include "glib/gobject_ptr.hpp"
#include "json/json_text.hpp"

#include <cmath>
#include <jsc/jsc.h>
#include <set>
#include <string>
#include <vector>

namespace tavro::bridge {

namespace {

using Value = GRef<JSCValue>;

constexpr std::size_t kMaxCommandLength = 128;
constexpr std::string_view kUnreadableMessage = "invalid call: unreadable channel message";

// Thrown inside the reader only; becomes the call's refusal.
struct Refusal {
    std::string message;
};

// The text of a script string, NUL characters included.
std::string textOf(JSCValue* value)
{
    // Bytes with a length keep what follows a NUL, which a C string would cut off: "a\0b" gives
    // three bytes. A null result becomes an empty string.
    GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const void* data = bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr;
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

// The getter returns a new reference, so it is adopted and not retained; one more reference would
// leak the value.
Value member(JSCValue* object, const char* name)
{
    return Value::adopt(jsc_value_object_get_property(object, name));
}

// JavaScriptCore counts arrays and functions as objects too, so both have to be excluded here.
bool isPlainObject(JSCValue* value)
{
    return jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value);
}

// Member names of a plain object. A name that does not read back as itself
// (it held a NUL character) or comes twice is refused.
std::vector<std::string> memberNames(JSCValue* object)
{
    GStrv names = jsc_value_object_enumerate_properties(object);
    std::vector<std::string> out;
    // The list is null for an object without enumerable properties, which then gives an empty
    // vector.
    for (GStrv name = names; name && *name; ++name)
        out.emplace_back(*name);
    g_strfreev(names);
    // The set holds views into the strings of out, so out must not change while the set is in use.
    std::set<std::string_view> seen;
    for (const auto& name : out) {
        // A name arrives cut at its NUL. {"a\0b": 1} is listed as "a", which the object does not
        // have, and {"a": 1, "a\0b": 2} lists "a" twice.
        if (!seen.insert(name).second || !jsc_value_object_has_property(object, name.c_str()))
            throw Refusal{"invalid call: a member name is unreadable"};
    }
    return out;
}

// Copies a script value recursively. Depth counts containers, starting at 1 for the outermost: 32
// nested arrays pass and a 33rd is refused, while a number or string inside the 32nd still passes
// because scalars return before the depth check.
JsonValue toJson(JSCValue* value, int depth)
{
    if (jsc_value_is_null(value))
        return JsonValue();
    if (jsc_value_is_boolean(value))
        return JsonValue::boolean(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value)) {
        // Valid JSON text can still overflow a double: 1e999 is read as infinity, which JSON has
        // no way to write.
        double number = jsc_value_to_double(value);
        if (!std::isfinite(number))
            throw Refusal{"invalid call: a number is out of range"};
        return JsonValue::number(number);
    }
    if (jsc_value_is_string(value))
        return JsonValue::string(textOf(value));
    if (depth > kMaxCallDepth)
        throw Refusal{"invalid call: the call is nested deeper than 32 levels"};
    if (jsc_value_is_array(value)) {
        Value length = member(value, "length");
        // The count is bounded by the size limit on the text, since each element takes at least
        // one character there, so the reserve below stays small.
        auto count = static_cast<unsigned>(jsc_value_to_double(length.get()));
        JsonValue::Array items;
        items.reserve(count);
        for (unsigned index = 0; index < count; ++index) {
            Value item = Value::adopt(jsc_value_object_get_property_at_index(value, index));
            items.push_back(toJson(item.get(), depth + 1));
        }
        return JsonValue::array(std::move(items));
    }
    if (isPlainObject(value)) {
        JsonValue::Object members;
        for (const auto& name : memberNames(value))
            members.emplace(name, toJson(member(value, name.c_str()).get(), depth + 1));
        return JsonValue::object(std::move(members));
    }
    throw Refusal{"invalid call: the call is not JSON"};
}

bool isCommandCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '|';
}

// Looks at every key before reading any, so a misspelt field is refused and not silently ignored.
// It throws Refusal and must run inside a try block, as in readCall.
CallRequest checkFields(const JsonValue& message)
{
    for (const auto& [key, value] : message.asObject()) {
        if (key != "cmd" && key != "args") {
            throw Refusal{"invalid call: unknown field \"" + std::string(json::utf8Prefix(key, 64)) +
                          (key.size() > 64 ? "...\"" : "\"")};
        }
    }
    const JsonValue* command = message.find("cmd");
    if (!command || !command->isString())
        throw Refusal{"invalid call: \"cmd\" must be a string"};
    const std::string& name = command->asString();
    // The size is in bytes, which equals characters for every name that also passes the ASCII
    // check below.
    if (name.empty() || name.size() > kMaxCommandLength)
        throw Refusal{"invalid call: \"cmd\" must be 1 to 128 characters"};
    for (char c : name) {
        if (!isCommandCharacter(c))
            throw Refusal{"invalid call: \"cmd\" has characters outside a-z, 0-9, _ and |"};
    }
    // A call without "args" gets an empty object, which keeps CallRequest::args an object in both
    // cases.
    CallRequest request{name, JsonValue::object({})};
    if (const JsonValue* args = message.find("args")) {
        if (!args->isObject())
            throw Refusal{"invalid call: \"args\" must be an object"};
        request.args = *args;
    }
    return request;
}

} // namespace

std::variant<ChannelMessage, CallFailure> readChannelMessage(JSCValue* message)
{
    const CallFailure unreadable{std::string(kUnreadableMessage)};
    if (!message || !isPlainObject(message))
        return unreadable;
    try {
        // Three members, together with the three string checks below, mean exactly frame, origin
        // and call: a missing one reads as undefined, which is not a string.
        if (memberNames(message).size() != 3)
            return unreadable;
    } catch (const Refusal&) {
        return unreadable;
    }
    Value frame = member(message, "frame");
    Value origin = member(message, "origin");
    Value call = member(message, "call");
    if (!jsc_value_is_string(frame.get()) || !jsc_value_is_string(origin.get()) || !jsc_value_is_string(call.get()))
        return unreadable;
    std::string frameName = textOf(frame.get());
    if (frameName != "main" && frameName != "sub")
        return unreadable;
    return ChannelMessage{frameName == "main" ? FrameKind::Main : FrameKind::Sub, textOf(origin.get()),
                          textOf(call.get())};
}

std::variant<JsonValue, CallFailure> readJson(JSCContext* context, std::string_view text)
{
    if (text.size() > kMaxCallBytes)
        return CallFailure{"invalid call: the call is too large (more than 64 KiB)"};
    // JSON text never holds a raw NUL, and the reader below stops at one.
    if (text.find('\0') != std::string_view::npos)
        return CallFailure{"invalid call: the call is not JSON"};
    // The JSON reader needs a terminated C string, and a string_view does not promise one.
    std::string terminated(text);
    Value parsed = Value::adopt(jsc_value_new_from_json(context, terminated.c_str()));
    // A syntax error leaves an exception on the context; it is cleared so that it does not show up
    // in later work there.
    if (jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        return CallFailure{"invalid call: the call is not JSON"};
    }
    if (!parsed)
        return CallFailure{"invalid call: the call is not JSON"};
    try {
        return toJson(parsed.get(), 1);
    } catch (const Refusal& refusal) {
        return CallFailure{refusal.message};
    }
}

std::variant<CallRequest, CallFailure> readCall(JSCContext* context, std::string_view callText)
{
    auto read = readJson(context, callText);
    if (auto* failure = std::get_if<CallFailure>(&read))
        return *failure;
    const auto& message = std::get<JsonValue>(read);
    if (!message.isObject())
        return CallFailure{"invalid call: the message is not an object"};
    try {
        return checkFields(message);
    } catch (const Refusal& refusal) {
        return CallFailure{refusal.message};
    }
}

} // namespace tavro::bridge
