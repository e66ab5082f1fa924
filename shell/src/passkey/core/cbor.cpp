/*
 * Turns Value trees into canonical CBOR bytes and reads such trees back from bytes. Encoding
 * recurses through encodeInto, which writes heads with appendHead. Decoding runs in one Decoder,
 * whose position, item budget and error text are shared by the nested calls. A failed step travels
 * up as an empty optional, and decodePrefix turns the stored message into a DecodeError. decode
 * builds on decodePrefix and adds the rule that nothing may follow the item. encodeHead and
 * readHead handle a single head without building a Value.
 */
#include "cbor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavro::passkey::cbor {

namespace {

// The values are the top three bits of an item's first byte, so they must keep these numbers.
enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    ByteString = 2,
    TextString = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,
};

// Bounds the recursion of Decoder::item, and with it the stack that nested input can use. The
// outermost item has depth 0, so depth 16 still passes and 17 fails.
constexpr int maxDepth = 16;

// Picks the shortest form that holds the argument: below 24 it sits in the first byte, otherwise
// 24 to 27 there announce 1, 2, 4 or 8 big-endian bytes. Unsigned 500 becomes 0x19 0x01 0xf4.
void appendHead(Bytes& out, Major major, std::uint64_t argument)
{
    auto type = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(type | argument));
    } else if (argument <= 0xff) {
        out.push_back(type | 24);
        out.push_back(static_cast<std::uint8_t>(argument));
    } else if (argument <= 0xffff) {
        out.push_back(type | 25);
        for (int shift = 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(argument >> shift));
    } else if (argument <= 0xffffffff) {
        out.push_back(type | 26);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(argument >> shift));
    } else {
        out.push_back(type | 27);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
}

void encodeInto(Bytes& out, const Value& value)
{
    if (value.isInt()) {
        std::int64_t number = value.asInt();
        // A negative number n is stored as -1 - n, so -500 carries 499. Adding one before the
        // negation keeps the lowest int64 from overflowing.
        if (number >= 0)
            appendHead(out, Major::Unsigned, static_cast<std::uint64_t>(number));
        else
            appendHead(out, Major::Negative, static_cast<std::uint64_t>(-(number + 1)));
    } else if (value.isBytes()) {
        appendHead(out, Major::ByteString, value.asBytes().size());
        append(out, value.asBytes());
    } else if (value.isText()) {
        appendHead(out, Major::TextString, value.asText().size());
        out.insert(out.end(), value.asText().begin(), value.asText().end());
    } else if (value.isArray()) {
        appendHead(out, Major::Array, value.asArray().size());
        for (const auto& item : value.asArray())
            encodeInto(out, item);
    } else if (value.isMap()) {
        // Each key is encoded once, ahead of sorting, because the order depends on its encoded
        // bytes. The values stay in the map and are pointed to, which holds as long as the map is
        // not changed here.
        std::vector<std::pair<Bytes, const Value*>> entries;
        for (const auto& [key, item] : value.asMap())
            entries.emplace_back(encode(key), &item);
        // Shorter keys come first: 3 (0x03) precedes -1 (0x20) by byte value, and both precede 24
        // (0x18 0x18) by length.
        std::sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
            if (left.first.size() != right.first.size())
                return left.first.size() < right.first.size();
            return left.first < right.first;
        });
        appendHead(out, Major::Map, entries.size());
        for (const auto& [key, item] : entries) {
            append(out, key);
            encodeInto(out, *item);
        }
    } else if (value.isBool()) {
        out.push_back(value.asBool() ? 0xf5 : 0xf4);
    } else {
        out.push_back(0xf6);
    }
}

// Canonical encodings of two equal values are equal, so sorting them finds
// duplicate keys in n log n where comparing every pair would take n squared.
bool hasDuplicateKey(const Map& map)
{
    // All keys in one buffer, so that a large map costs two allocations.
    Bytes encoded;
    // Offset and length of each key. Pointers would dangle when the buffer grows and moves, which
    // is also why the base address is taken after the loop.
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
        std::size_t begin = encoded.size();
        encodeInto(encoded, entry.first);
        keys.emplace_back(begin, encoded.size() - begin);
    }
    // Any strict order does, as long as equal keys end up side by side.
    const std::uint8_t* base = encoded.data();
    auto order = [base](const auto& left, const auto& right) {
        // Comparing lengths first means memcmp runs on keys of equal length and stays inside both.
        if (left.second != right.second)
            return left.second < right.second ? -1 : 1;
        return std::memcmp(base + left.first, base + right.first, left.second);
    };
    std::sort(keys.begin(), keys.end(), [&](const auto& left, const auto& right) { return order(left, right) < 0; });
    return std::adjacent_find(keys.begin(), keys.end(), [&](const auto& left, const auto& right) { return order(left, right) == 0; })
        != keys.end();
}

// Reads items from the front of the input in one pass. After a failure the position and budget
// stay where they were, so a decoder is good for one attempt.
class Decoder {
public:
    Decoder(const Bytes& input, std::size_t maxItems)
        : m_input(input)
        , m_itemsLeft(maxItems)
    {
    }

    // Reads one item and, by calling itself with depth + 1, everything inside it. An empty result
    // means that error() holds the reason.
    std::optional<Value> item(int depth)
    {
        if (depth > maxDepth)
            return fail("nesting is too deep");
        if (m_position >= m_input.size())
            return fail("input ends early");
        // The budget is shared by all depths: an array of three integers uses four items, a map
        // with one pair three.
        if (m_itemsLeft == 0)
            return fail("too many items");
        --m_itemsLeft;
        std::uint8_t initial = m_input[m_position++];
        auto major = static_cast<Major>(initial >> 5);
        std::uint8_t extra = initial & 31;
        // Handled before readArgument because the low five bits are the value itself here: 20
        // false, 21 true, 22 null.
        if (major == Major::Simple) {
            if (extra == 20)
                return Value(false);
            if (extra == 21)
                return Value(true);
            if (extra == 22)
                return Value();
            return fail("unsupported simple value or float");
        }
        if (major == Major::Tag)
            return fail("tags are not supported");
        auto argument = readArgument(extra);
        if (!argument)
            return std::nullopt;
        switch (major) {
        case Major::Unsigned:
            // The argument has 64 unsigned bits but Value holds a signed integer, so anything
            // above the int64 maximum would not fit.
            if (*argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("integer out of range");
            return Value(static_cast<std::int64_t>(*argument));
        case Major::Negative:
            // The same limit suits negatives: the largest accepted argument gives -1 - max, which
            // is exactly the int64 minimum.
            if (*argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("integer out of range");
            return Value(-1 - static_cast<std::int64_t>(*argument));
        case Major::ByteString:
        case Major::TextString: {
            // Comparing with what is left, instead of adding the length to the position, cannot
            // overflow. The position does not pass the end, so the subtraction cannot wrap either.
            if (*argument > m_input.size() - m_position)
                return fail("string runs past the end");
            auto begin = m_input.begin() + static_cast<std::ptrdiff_t>(m_position);
            auto end = begin + static_cast<std::ptrdiff_t>(*argument);
            m_position += static_cast<std::size_t>(*argument);
            if (major == Major::ByteString)
                return Value(Bytes(begin, end));
            return Value(std::string(begin, end));
        }
        case Major::Array: {
            // Every item takes at least one byte, so a count beyond the rest is a lie.
            if (*argument > m_input.size() - m_position)
                return fail("array runs past the end");
            // No reserve: the count is untrusted, and growing as items
            // arrive bounds the memory by what the input really holds.
            Array array;
            for (std::uint64_t index = 0; index < *argument; ++index) {
                auto element = item(depth + 1);
                if (!element)
                    return std::nullopt;
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        case Major::Map: {
            // A pair takes at least two bytes, so 5 remaining bytes allow at most 2 pairs. Halving
            // the rest avoids doubling a count that could overflow.
            if (*argument > (m_input.size() - m_position) / 2)
                return fail("map runs past the end");
            Map map;
            for (std::uint64_t index = 0; index < *argument; ++index) {
                auto key = item(depth + 1);
                if (!key)
                    return std::nullopt;
                auto element = item(depth + 1);
                if (!element)
                    return std::nullopt;
                map.emplace_back(std::move(*key), std::move(*element));
            }
            // Keys are compared by their re-encoded form, so 5 written as 0x05 and as 0x18 0x05
            // counts as a duplicate. Maps nested inside were checked by their own item call.
            if (hasDuplicateKey(map))
                return fail("duplicate map key");
            return Value(std::move(map));
        }
        default:
            return fail("unsupported item");
        }
    }

    std::size_t position() const { return m_position; }
    const std::string& error() const { return m_error; }

private:
    // Gives the argument that the low five bits stand for, reading the bytes that follow when
    // needed. Values 28 to 31 are refused, which rules out indefinite lengths.
    std::optional<std::uint64_t> readArgument(std::uint8_t extra)
    {
        if (extra < 24)
            return extra;
        int size = 0;
        switch (extra) {
        case 24:
            size = 1;
            break;
        case 25:
            size = 2;
            break;
        case 26:
            size = 4;
            break;
        case 27:
            size = 8;
            break;
        default:
            fail("indefinite or reserved length");
            return std::nullopt;
        }
        if (m_input.size() - m_position < static_cast<std::size_t>(size)) {
            fail("input ends early");
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (int index = 0; index < size; ++index)
            value = (value << 8) | m_input[m_position++];
        return value;
    }

    // Stores the first message and returns an empty result, so that item can fail in one
    // statement. readArgument has another return type and returns its own empty optional.
    std::optional<Value> fail(const char* message)
    {
        if (m_error.empty())
            m_error = message;
        return std::nullopt;
    }

    // Held by reference: the input must outlive the decoder and stay unchanged meanwhile.
    const Bytes& m_input;
    std::size_t m_itemsLeft;
    std::size_t m_position = 0;
    std::string m_error;
};

}

// The major type must be 0 to 7, as larger numbers lose bits when shifted into the first byte.
Bytes encodeHead(std::uint8_t majorType, std::uint64_t argument)
{
    Bytes out;
    appendHead(out, static_cast<Major>(majorType), argument);
    return out;
}

// For 0x58 0x20 this gives major type 2 and argument 32 and moves the position by two. When a
// later check fails, the position has already moved past the first byte.
std::optional<Head> readHead(const std::uint8_t* data, std::size_t size, std::size_t& position)
{
    if (position >= size)
        return std::nullopt;
    std::uint8_t initial = data[position++];
    Head head { static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint64_t>(initial & 31) };
    if (head.argument < 24)
        return head;
    std::size_t length = 0;
    switch (head.argument) {
    case 24:
        length = 1;
        break;
    case 25:
        length = 2;
        break;
    case 26:
        length = 4;
        break;
    case 27:
        length = 8;
        break;
    default:
        return std::nullopt;
    }
    if (size - position < length)
        return std::nullopt;
    head.argument = 0;
    for (std::size_t index = 0; index < length; ++index)
        head.argument = (head.argument << 8) | data[position++];
    return head;
}

// Scans the entries in order, so the cost grows with the map. The pointer leads into the map's own
// storage and lasts as long as that map lives unchanged.
const Value* Value::find(const Value& key) const
{
    if (!isMap())
        return nullptr;
    for (const auto& [entryKey, entryValue] : asMap()) {
        if (entryKey == key)
            return &entryValue;
    }
    return nullptr;
}

// Arrays and maps sit behind shared pointers, and comparing the variants directly would compare
// addresses, so their contents are compared instead. Map entries are compared in stored order.
bool Value::operator==(const Value& other) const
{
    if (m_data.index() != other.m_data.index())
        return false;
    if (isArray())
        return asArray() == other.asArray();
    if (isMap())
        return asMap() == other.asMap();
    return m_data == other.m_data;
}

Bytes encode(const Value& value)
{
    Bytes out;
    encodeInto(out, value);
    return out;
}

// Decoding starts at position 0, so the final position is the number of bytes taken. Bytes after
// the item are left to the caller.
std::variant<std::pair<Value, std::size_t>, DecodeError> decodePrefix(const Bytes& input, std::size_t maxItems)
{
    Decoder decoder(input, maxItems);
    auto value = decoder.item(0);
    if (!value)
        return DecodeError { "CBOR: " + decoder.error() };
    return std::pair { std::move(*value), decoder.position() };
}

std::variant<Value, DecodeError> decode(const Bytes& input, std::size_t maxItems)
{
    auto result = decodePrefix(input, maxItems);
    if (auto* error = std::get_if<DecodeError>(&result))
        return *error;
    auto& [value, used] = std::get<0>(result);
    if (used != input.size())
        return DecodeError { "CBOR: trailing bytes after the item" };
    // The name refers into the result pair, so without the explicit move the whole tree's top
    // value would be copied.
    return std::move(value);
}

}
