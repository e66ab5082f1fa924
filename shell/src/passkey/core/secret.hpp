#pragma once

#include "bytes.hpp"

#include <cstddef>
#include <string_view>

namespace tavro::passkey {

// Holds key material or a PIN and wipes it when it goes away, so secrets do
// not linger in freed heap memory.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::string_view text);
    SecretBytes(const std::uint8_t* data, std::size_t size);
    ~SecretBytes();

    SecretBytes(const SecretBytes& other);
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::string_view view() const;
    Bytes copy() const { return m_bytes; }

private:
    void wipe();
    Bytes m_bytes;
};

}
