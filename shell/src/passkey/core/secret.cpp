/*
 * Owns secret bytes and zeroes them before their buffer is released or overwritten. Destruction
 * and both assignments go through wipe, and a moved-from object is left empty.
 */
#include "secret.hpp"

#include <sodium.h>

namespace tavro::passkey {

SecretBytes::SecretBytes(std::size_t size)
    : m_bytes(size)
{
}

SecretBytes::SecretBytes(std::string_view text)
    : m_bytes(text.begin(), text.end())
{
}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size)
    : m_bytes(data, data + size)
{
}

SecretBytes::~SecretBytes()
{
    wipe();
}

SecretBytes::SecretBytes(const SecretBytes& other)
    : m_bytes(other.m_bytes)
{
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other)
{
    // Without this test, self-assignment would wipe the bytes it is about to copy.
    if (this != &other) {
        wipe();
        m_bytes = other.m_bytes;
    }
    return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

std::string_view SecretBytes::view() const
{
    return { reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size() };
}

void SecretBytes::wipe()
{
    // sodium_memzero is used because a plain memset before release may be optimised away. Zeroing
    // must precede clear, which drops the size.
    if (!m_bytes.empty())
        sodium_memzero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

}
