/*
 * Converts between JSON text and a tree of JsonValue objects. parseJson runs a recursive-descent
 * Parser over the text; its methods share one forward-moving cursor and one error slot, and an
 * empty optional climbs back through the callers until run() turns it into a failed result.
 * Serialization walks the tree the other way, appending every piece to a single string and sending
 * both strings and member names through quoteJson. Arrays and objects sit behind shared pointers,
 * so equality has to look through the pointers, and copies of a value share their contents.
 */
#include "bridge/json.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavro::bridge {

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

// The items move into a shared allocation. Copying the resulting value later copies a pointer, not
// the elements.
JsonValue JsonValue::array(Array items)
{
    JsonValue result;
    result.m_value = std::make_shared<Array>(std::move(items));
    return result;
}

JsonValue JsonValue::object(Object members)
{
    JsonValue result;
    result.m_value = std::make_shared<Object>(std::move(members));
    return result;
}

// Callers check the kind first. The assert catches a mismatch in debug builds; with asserts
// disabled, std::get throws std::bad_variant_access instead.
bool JsonValue::asBool() const
{
    assert(isBool());
    return std::get<bool>(m_value);
}

double JsonValue::asNumber() const
{
    assert(isNumber());
    return std::get<double>(m_value);
}

// The reference points into this value, so it must not outlive the value or a new assignment to
// it.
const std::string& JsonValue::asString() const
{
    assert(isString());
    return std::get<std::string>(m_value);
}

// The reference points into the shared array and stays valid while at least one value still holds
// that array.
const JsonValue::Array& JsonValue::asArray() const
{
    assert(isArray());
    return *std::get<std::shared_ptr<Array>>(m_value);
}

const JsonValue::Object& JsonValue::asObject() const
{
    assert(isObject());
    return *std::get<std::shared_ptr<Object>>(m_value);
}

// Returns null both for a missing name and for a value that is no object. A member that is present
// but holds JSON null gives a non-null pointer, so callers can tell "absent" from "null".
const JsonValue* JsonValue::find(std::string_view key) const
{
    if (!isObject())
        return nullptr;
    const auto& members = asObject();
    auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

// Deep comparison: arrays and objects recurse through their elements until scalars are reached.
bool operator==(const JsonValue& left, const JsonValue& right)
{
    // Different kinds are never equal: the number 1 does not match the string "1". This check also
    // lets the branches below test only the left side.
    if (left.m_value.index() != right.m_value.index())
        return false;
    if (left.isArray())
        return left.asArray() == right.asArray();
    if (left.isObject())
        return left.asObject() == right.asObject();
    // Only scalars get here. Containers must not, because the variant would compare their shared
    // pointers by address and call two equal arrays different. A NaN is unequal even to itself.
    return left.m_value == right.m_value;
}

// Escapes the quote, the backslash and control characters below 0x20. Other bytes, multi-byte
// UTF-8 included, are copied unchanged, so the result is valid JSON only if the input is valid
// UTF-8.
std::string quoteJson(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // The byte must be unsigned: where char is signed, bytes from 0x80 up would be negative, pass
    // the `c < 0x20` test and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

void serializeNumber(double value, std::string& out)
{
    // JSON has no spelling for NaN or infinity, so they become null and do not read back as
    // numbers.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Whole numbers within the exactly representable range print without a
    // fraction, so sizes and positions read as integers on the page.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        // The range check above keeps this cast defined. 1e15 prints as 1000000000000000 here, not
        // in exponent form, and negative zero prints as 0.
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 stays "0.1". The longest such text is 24 characters, so the buffer
    // cannot run out.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    assert(error == std::errc());
    out.append(buffer, end);
}

// Recurses once per level of nesting and has no depth limit of its own; the parser's limit covers
// only values that came from text.
void serializeInto(const JsonValue& value, std::string& out)
{
    if (value.isNull()) {
        out += "null";
    } else if (value.isBool()) {
        out += value.asBool() ? "true" : "false";
    } else if (value.isNumber()) {
        serializeNumber(value.asNumber(), out);
    } else if (value.isString()) {
        out += quoteJson(value.asString());
    } else if (value.isArray()) {
        out.push_back('[');
        // The comma goes before each item but the first, so an empty array gives "[]" and no comma
        // trails.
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
        // Members come out in the container's iteration order, which need not be the order of the
        // text they were parsed from.
        for (const auto& [key, member] : value.asObject()) {
            if (!first)
                out.push_back(',');
            first = false;
            out += quoteJson(key);
            out.push_back(':');
            serializeInto(member, out);
        }
        out.push_back('}');
    }
}

// Reads one text once. Each parse method starts with the cursor on its first character and, on
// success, leaves it just past the last one. The text is viewed, not copied, so it must stay alive
// until run() returns.
class Parser {
public:
    Parser(std::string_view text, JsonLimits limits)
        : m_text(text)
        , m_limits(limits)
    {
    }

    JsonParseResult run()
    {
        // Checked before any parsing, so an oversized message costs nothing more. The limit is in
        // bytes, and a text of exactly maxBytes is accepted.
        if (m_text.size() > m_limits.maxBytes)
            return failure("message too large");
        auto value = parseValue(0);
        if (!value)
            return failure(m_error);
        skipSpace();
        // Only whitespace may follow the value. Input such as "1 2" parses its first number and is
        // then refused here.
        if (m_position != m_text.size())
            return failure("unexpected text after the value");
        return {std::move(value), {}};
    }

private:
    static JsonParseResult failure(std::string message) { return {std::nullopt, std::move(message)}; }

    // Records the message with the cursor's byte offset and returns an empty optional, so a parse
    // method can report and leave in one statement. parseString returns another optional type and
    // therefore calls this and returns separately.
    std::optional<JsonValue> fail(std::string message)
    {
        // The first message wins: it was recorded closest to the cause, and callers further out
        // must not replace it.
        if (m_error.empty())
            m_error = std::move(message) + " at offset " + std::to_string(m_position);
        return std::nullopt;
    }

    void skipSpace()
    {
        while (m_position < m_text.size()) {
            char c = m_text[m_position];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++m_position;
        }
    }

    bool consumeWord(std::string_view word)
    {
        // substr shortens the piece at the end of the text, so "tru" compares unequal instead of
        // being read past the end. Only a prefix is matched: in "truex" the "x" is left for the
        // caller to reject.
        if (m_text.substr(m_position, word.size()) != word)
            return false;
        m_position += word.size();
        return true;
    }

    // Parses one value of any kind after optional whitespace. With maxDepth 2, "[[1]]" passes
    // because its brackets are met at depths 0 and 1, while the third bracket of "[[[1]]]" is met
    // at depth 2 and refused. Scalars are not limited, and the check bounds the recursion on the
    // stack.
    std::optional<JsonValue> parseValue(int depth)
    {
        skipSpace();
        if (m_position >= m_text.size())
            return fail("unexpected end of text");
        char c = m_text[m_position];
        // `depth` counts the containers around this value.
        if ((c == '{' || c == '[') && depth >= m_limits.maxDepth)
            return fail("nesting too deep");
        switch (c) {
        case '{':
            return parseObject(depth);
        case '[':
            return parseArray(depth);
        case '"': {
            // On failure parseString has already recorded the error, so only the empty result is
            // passed on.
            auto text = parseString();
            if (!text)
                return std::nullopt;
            return JsonValue::string(std::move(*text));
        }
        case 't':
            if (consumeWord("true"))
                return JsonValue::boolean(true);
            return fail("invalid literal");
        case 'f':
            if (consumeWord("false"))
                return JsonValue::boolean(false);
            return fail("invalid literal");
        case 'n':
            if (consumeWord("null"))
                return JsonValue();
            return fail("invalid literal");
        default:
            if (c == '-' || (c >= '0' && c <= '9'))
                return parseNumber();
            return fail("unexpected character");
        }
    }

    std::optional<JsonValue> parseObject(int depth)
    {
        ++m_position; // '{'
        JsonValue::Object members;
        skipSpace();
        // The empty object is handled before the loop, because the loop insists on a member name.
        // That also refuses a trailing comma: after the comma in {"a":1,} the loop finds '}' where
        // it needs a quote.
        if (m_position < m_text.size() && m_text[m_position] == '}') {
            ++m_position;
            return JsonValue::object(std::move(members));
        }
        while (true) {
            skipSpace();
            if (m_position >= m_text.size() || m_text[m_position] != '"')
                return fail("expected a member name");
            auto key = parseString();
            if (!key)
                return std::nullopt;
            skipSpace();
            if (m_position >= m_text.size() || m_text[m_position] != ':')
                return fail("expected ':'");
            ++m_position;
            // The member lies inside one more container than this object does.
            auto member = parseValue(depth + 1);
            if (!member)
                return std::nullopt;
            // A repeated name is ambiguous: refuse it rather than pick one.
            if (!members.emplace(std::move(*key), std::move(*member)).second)
                return fail("repeated member name");
            skipSpace();
            if (m_position >= m_text.size())
                return fail("unexpected end of text");
            if (m_text[m_position] == ',') {
                ++m_position;
                continue;
            }
            if (m_text[m_position] == '}') {
                ++m_position;
                return JsonValue::object(std::move(members));
            }
            return fail("expected ',' or '}'");
        }
    }

    std::optional<JsonValue> parseArray(int depth)
    {
        ++m_position; // '['
        JsonValue::Array items;
        skipSpace();
        // As with objects, only a ']' directly after '[' may close without an item. In "[1,]"
        // parseValue meets the ']' and reports an unexpected character.
        if (m_position < m_text.size() && m_text[m_position] == ']') {
            ++m_position;
            return JsonValue::array(std::move(items));
        }
        while (true) {
            auto item = parseValue(depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
            skipSpace();
            if (m_position >= m_text.size())
                return fail("unexpected end of text");
            if (m_text[m_position] == ',') {
                ++m_position;
                continue;
            }
            if (m_text[m_position] == ']') {
                ++m_position;
                return JsonValue::array(std::move(items));
            }
            return fail("expected ',' or ']'");
        }
    }

    // Walks the JSON number grammar first and converts afterwards, because from_chars alone is
    // more lenient: it would take "01" and "1.".
    std::optional<JsonValue> parseNumber()
    {
        std::size_t start = m_position;
        if (m_text[m_position] == '-')
            ++m_position;
        if (m_position >= m_text.size())
            return fail("invalid number");
        // A leading zero ends the integer part. In "012" the number is 0, and the remaining "12"
        // makes the caller fail.
        if (m_text[m_position] == '0') {
            ++m_position;
        } else if (m_text[m_position] >= '1' && m_text[m_position] <= '9') {
            while (m_position < m_text.size() && isDigit(m_text[m_position]))
                ++m_position;
        } else {
            return fail("invalid number");
        }
        // A dot needs at least one digit after it, and so does an exponent below, after its
        // optional sign.
        if (m_position < m_text.size() && m_text[m_position] == '.') {
            ++m_position;
            if (m_position >= m_text.size() || !isDigit(m_text[m_position]))
                return fail("invalid number");
            while (m_position < m_text.size() && isDigit(m_text[m_position]))
                ++m_position;
        }
        if (m_position < m_text.size() && (m_text[m_position] == 'e' || m_text[m_position] == 'E')) {
            ++m_position;
            if (m_position < m_text.size() && (m_text[m_position] == '+' || m_text[m_position] == '-'))
                ++m_position;
            if (m_position >= m_text.size() || !isDigit(m_text[m_position]))
                return fail("invalid number");
            while (m_position < m_text.size() && isDigit(m_text[m_position]))
                ++m_position;
        }
        double value = 0;
        auto [end, error] = std::from_chars(m_text.data() + start, m_text.data() + m_position, value);
        // The conversion must use exactly the characters scanned above. "1e999" exceeds a double
        // and fails; an integer too long for a double is rounded, so 9007199254740993 reads as
        // 9007199254740992.
        if (error != std::errc() || end != m_text.data() + m_position || !std::isfinite(value)) {
            return fail("number out of range");
        }
        return JsonValue::number(value);
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. It records no
    // error, because only the caller knows whether a bad escape or a lone surrogate is at fault.
    std::optional<unsigned> parseHex4()
    {
        if (m_text.size() - m_position < 4)
            return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_position++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return value;
    }

    // Writes one code point as one to four bytes; 0x20AC becomes E2 82 AC. It checks no range:
    // parseString passes only values up to 0x10FFFF that are not surrogates.
    static void appendUtf8(unsigned codePoint, std::string& out)
    {
        if (codePoint < 0x80) {
            out.push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else if (codePoint < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }

    // Length of one valid UTF-8 sequence at the position, or 0.
    std::size_t utf8SequenceLength() const
    {
        auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(m_text[m_position + offset]); };
        std::size_t left = m_text.size() - m_position;
        unsigned char lead = byte(0);
        // The bounds test comes first, so a sequence cut off by the end of the text is never read
        // past it.
        auto continuation = [&](std::size_t offset) { return offset < left && (byte(offset) & 0xC0) == 0x80; };
        // Leads 0xC0 and 0xC1 are left out, since they could only encode ASCII in two bytes.
        if (lead >= 0xC2 && lead <= 0xDF)
            return continuation(1) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            if (!continuation(1) || !continuation(2))
                return 0;
            unsigned second = byte(1);
            // E0 9F BF would spell 0x7FF, which fits in two bytes.
            if (lead == 0xE0 && second < 0xA0)
                return 0; // overlong
            // ED A0 80 would spell 0xD800, the first surrogate.
            if (lead == 0xED && second > 0x9F)
                return 0; // surrogate
            return 3;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            if (!continuation(1) || !continuation(2) || !continuation(3))
                return 0;
            unsigned second = byte(1);
            if (lead == 0xF0 && second < 0x90)
                return 0; // overlong
            if (lead == 0xF4 && second > 0x8F)
                return 0; // beyond U+10FFFF
            return 4;
        }
        // Stray continuation bytes and leads that UTF-8 never uses end here.
        return 0;
    }

    // Decodes a quoted string, for both member names and values, into UTF-8 without its quotes.
    // The cursor must be on the opening quote.
    std::optional<std::string> parseString()
    {
        ++m_position; // opening quote
        std::string out;
        while (true) {
            if (m_position >= m_text.size()) {
                fail("unterminated string");
                return std::nullopt;
            }
            unsigned char c = static_cast<unsigned char>(m_text[m_position]);
            if (c == '"') {
                ++m_position;
                return out;
            }
            // Raw control characters, a line break among them, must be written as escapes.
            if (c < 0x20) {
                fail("control character in string");
                return std::nullopt;
            }
            if (c == '\\') {
                ++m_position;
                if (m_position >= m_text.size()) {
                    fail("unterminated string");
                    return std::nullopt;
                }
                // The cursor moves past the escape letter before the switch, so parseHex4 starts
                // on the first digit.
                char escape = m_text[m_position++];
                switch (escape) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto unit = parseHex4();
                    if (!unit) {
                        fail("invalid \\u escape");
                        return std::nullopt;
                    }
                    unsigned codePoint = *unit;
                    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                        if (m_text.substr(m_position, 2) != "\\u") {
                            fail("lone surrogate");
                            return std::nullopt;
                        }
                        m_position += 2;
                        auto low = parseHex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                            fail("lone surrogate");
                            return std::nullopt;
                        }
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                        fail("lone surrogate");
                        return std::nullopt;
                    }
                    appendUtf8(codePoint, out);
                    break;
                }
                default:
                    fail("invalid escape");
                    return std::nullopt;
                }
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++m_position;
                continue;
            }
            // Only bytes from 0x80 up reach this point. The whole sequence is checked, then copied
            // as it is.
            std::size_t length = utf8SequenceLength();
            if (length == 0) {
                fail("invalid UTF-8");
                return std::nullopt;
            }
            out.append(m_text.substr(m_position, length));
            m_position += length;
        }
    }

    std::string_view m_text;
    JsonLimits m_limits;
    // Byte offset that never exceeds m_text.size(); the substr calls and the "bytes left"
    // subtractions depend on it.
    std::size_t m_position = 0;
    // Empty until the first failure.
    std::string m_error;
};

} // namespace

std::string JsonValue::serialize() const
{
    std::string out;
    serializeInto(*this, out);
    return out;
}

// The result owns its strings, so the text may be released once this returns.
JsonParseResult parseJson(std::string_view text, JsonLimits limits)
{
    return Parser(text, limits).run();
}

} // namespace tavro::bridge
