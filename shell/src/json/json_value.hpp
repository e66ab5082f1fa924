#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::json {

// A small JSON value for the answers the shell writes to its pages. Text
// is written with quote(), so what comes out is always valid UTF-8.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;

    JsonValue() = default; // null
    static JsonValue boolean(bool value);
    static JsonValue number(double value);
    static JsonValue string(std::string value);
    static JsonValue array(Array items);
    static JsonValue object(Object members);

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    bool isBool() const { return std::holds_alternative<bool>(m_value); }
    bool isNumber() const { return std::holds_alternative<double>(m_value); }
    bool isString() const { return std::holds_alternative<std::string>(m_value); }
    bool isArray() const { return std::holds_alternative<Array>(m_value); }
    bool isObject() const { return std::holds_alternative<Object>(m_value); }

    // Accessors assert on the wrong kind; callers check the kind first.
    bool asBool() const;
    double asNumber() const;
    const std::string& asString() const;
    const Array& asArray() const;
    const Object& asObject() const;

    // Member of an object, or nothing when absent or when this is no object.
    const JsonValue* find(std::string_view key) const;

    std::string serialize() const;

    friend bool operator==(const JsonValue& left, const JsonValue& right);

private:
    // Held by value, not through std::shared_ptr: in sanitizer builds the
    // script engine's own shared pointers would run this program's checked
    // copy of that code and fail its type check.
    std::variant<std::monostate, bool, double, std::string, Array, Object> m_value;
};

} // namespace tavro::json
