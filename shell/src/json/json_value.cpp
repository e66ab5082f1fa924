/*
 * Builds tagged JSON values and writes them out as compact JSON text. Each maker starts from a
 * null value and fills its variant, and the accessors hand back a reference or copy of what was
 * stored. Writing walks the tree depth first, with one output string passed down so that nested
 * values append in place.
 */
#include "json/json_value.hpp"

#include "json/json_text.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

namespace tavro::json {

JsonValue JsonValue::boolean(bool value)
{
    JsonValue result;
    result.m_value = value;
    return result;
}

JsonValue JsonValue::number(double value)
{
    JsonValue result;
    result.m_value = value;
    return result;
}

JsonValue JsonValue::string(std::string value)
{
    JsonValue result;
    result.m_value = std::move(value);
    return result;
}

JsonValue JsonValue::array(Array items)
{
    JsonValue result;
    result.m_value = std::move(items);
    return result;
}

JsonValue JsonValue::object(Object members)
{
    JsonValue result;
    result.m_value = std::move(members);
    return result;
}

bool JsonValue::asBool() const
{
    // The assert stops a checked build on the wrong kind; with asserts compiled out, std::get
    // still throws std::bad_variant_access.
    assert(isBool());
    return std::get<bool>(m_value);
}

double JsonValue::asNumber() const
{
    assert(isNumber());
    return std::get<double>(m_value);
}

const std::string& JsonValue::asString() const
{
    assert(isString());
    return std::get<std::string>(m_value);
}

const JsonValue::Array& JsonValue::asArray() const
{
    assert(isArray());
    return std::get<Array>(m_value);
}

const JsonValue::Object& JsonValue::asObject() const
{
    assert(isObject());
    return std::get<Object>(m_value);
}

const JsonValue* JsonValue::find(std::string_view key) const
{
    // A value that is no object answers like a missing key, so lookups need no kind check first.
    // The pointer aims into this value's own map and must not outlive it.
    if (!isObject())
        return nullptr;
    const auto& members = asObject();
    auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

bool operator==(const JsonValue& left, const JsonValue& right)
{
    // Compares the kind first, then the content: true and the number 1 differ, and NaN differs
    // even from itself.
    return left.m_value == right.m_value;
}

namespace {

void serializeNumber(double value, std::string& out)
{
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Whole numbers within the exactly representable range print without a
    // fraction, so sizes and positions read as integers on the page.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        // The bound above keeps this cast in range: 3.0 prints as 3, while 1e300 is whole but goes
        // on to to_chars.
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    char buffer[32];
    // Gives the shortest text that reads back as the same double, such as 0.1, without a
    // terminating zero; hence the append up to end.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    assert(error == std::errc());
    out.append(buffer, end);
}

void serializeInto(const JsonValue& value, std::string& out)
{
    if (value.isNull()) {
        out += "null";
    } else if (value.isBool()) {
        out += value.asBool() ? "true" : "false";
    } else if (value.isNumber()) {
        serializeNumber(value.asNumber(), out);
    } else if (value.isString()) {
        out += quote(value.asString());
    } else if (value.isArray()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.asArray()) {
            if (!first)
                out.push_back(',');
            first = false;
            serializeInto(item, out);
        }
        out.push_back(']');
    } else {
        out.push_back('{');
        bool first = true;
        // The map is ordered, so members come out sorted by key whatever order they were added in.
        for (const auto& [key, member] : value.asObject()) {
            if (!first)
                out.push_back(',');
            first = false;
            out += quote(key);
            out.push_back(':');
            serializeInto(member, out);
        }
        out.push_back('}');
    }
}

} // namespace

std::string JsonValue::serialize() const
{
    std::string out;
    serializeInto(*this, out);
    return out;
}

} // namespace tavro::json
