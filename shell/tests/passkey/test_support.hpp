#pragma once

#include "passkey/core/bytes.hpp"
#include "passkey/core/key_store.hpp"

#include <filesystem>
#include <random>
#include <sodium.h>
#include <string>
#include <unistd.h>

namespace tavro::passkey::testing {

// A fresh directory under the system's temporary directory, removed again
// when the test ends.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavro-passkey-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Argon2id at its smallest settings, for tests that run many transactions.
inline KdfCost cheapCost()
{
    return { crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN };
}

inline Bytes randomBytes(std::size_t size)
{
    Bytes out(size);
    randombytes_buf(out.data(), out.size());
    return out;
}

inline bool contains(const Bytes& haystack, const std::uint8_t* needle, std::size_t size)
{
    if (size == 0 || haystack.size() < size)
        return false;
    for (std::size_t index = 0; index + size <= haystack.size(); ++index) {
        if (std::equal(needle, needle + size, haystack.begin() + static_cast<std::ptrdiff_t>(index)))
            return true;
    }
    return false;
}

}
