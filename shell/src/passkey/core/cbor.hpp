#pragma once

#include "bytes.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::passkey::cbor {

// The subset of CBOR that attestation objects, COSE keys and the key store
// file use: integers, byte and text strings, arrays, maps, booleans and null.
class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;

struct Null {
    bool operator==(const Null&) const = default;
};

class Value {
public:
    Value()
        : m_data(Null {})
    {
    }
    Value(std::int64_t number)
        : m_data(number)
    {
    }
    Value(int number)
        : m_data(std::int64_t { number })
    {
    }
    Value(std::uint32_t number)
        : m_data(std::int64_t { number })
    {
    }
    Value(bool flag)
        : m_data(flag)
    {
    }
    Value(Bytes bytes)
        : m_data(std::move(bytes))
    {
    }
    Value(std::string text)
        : m_data(std::move(text))
    {
    }
    Value(const char* text)
        : m_data(std::string(text))
    {
    }
    Value(Array array)
        : m_data(std::make_shared<Array>(std::move(array)))
    {
    }
    Value(Map map)
        : m_data(std::make_shared<Map>(std::move(map)))
    {
    }

    bool isInt() const { return std::holds_alternative<std::int64_t>(m_data); }
    bool isBytes() const { return std::holds_alternative<Bytes>(m_data); }
    bool isText() const { return std::holds_alternative<std::string>(m_data); }
    bool isArray() const { return std::holds_alternative<std::shared_ptr<Array>>(m_data); }
    bool isMap() const { return std::holds_alternative<std::shared_ptr<Map>>(m_data); }
    bool isBool() const { return std::holds_alternative<bool>(m_data); }
    bool isNull() const { return std::holds_alternative<Null>(m_data); }

    std::int64_t asInt() const { return std::get<std::int64_t>(m_data); }
    const Bytes& asBytes() const { return std::get<Bytes>(m_data); }
    const std::string& asText() const { return std::get<std::string>(m_data); }
    const Array& asArray() const { return *std::get<std::shared_ptr<Array>>(m_data); }
    const Map& asMap() const { return *std::get<std::shared_ptr<Map>>(m_data); }
    bool asBool() const { return std::get<bool>(m_data); }

    // Looks a key up in a map value; nothing when this is no map or the key is absent.
    const Value* find(const Value& key) const;

    bool operator==(const Value& other) const;

private:
    std::variant<Null, std::int64_t, bool, Bytes, std::string, std::shared_ptr<Array>, std::shared_ptr<Map>> m_data;
};

// The head of an item: major type and argument in the shortest form. Lets
// callers lay out secrets in wiped buffers without an intermediate Value.
Bytes encodeHead(std::uint8_t majorType, std::uint64_t argument);
constexpr std::uint8_t majorByteString = 2;
constexpr std::uint8_t majorArray = 4;

// Reads a head at the position; nothing when it is malformed, indefinite or
// runs past the end. Moves the position past the head.
struct Head {
    std::uint8_t majorType;
    std::uint64_t argument;
};
std::optional<Head> readHead(const std::uint8_t* data, std::size_t size, std::size_t& position);

// Encodes with the canonical CTAP2 form: shortest lengths, definite lengths,
// map keys sorted by their encoded length first and then bytewise.
Bytes encode(const Value& value);

struct DecodeError {
    std::string message;
};

// Every item, at any depth, counts towards maxItems; the default only says
// that each item takes at least one byte of the input.
constexpr std::size_t unlimitedItems = std::numeric_limits<std::size_t>::max();

// Decodes exactly one item that fills the whole input. Refuses indefinite
// lengths, tags, floats, nesting deeper than a small limit, more than
// maxItems items, duplicate map keys and lengths that run past the end.
std::variant<Value, DecodeError> decode(const Bytes& input, std::size_t maxItems = unlimitedItems);

// Decodes one item from the front of the input and says how many bytes it took.
std::variant<std::pair<Value, std::size_t>, DecodeError> decodePrefix(const Bytes& input, std::size_t maxItems = unlimitedItems);

}
