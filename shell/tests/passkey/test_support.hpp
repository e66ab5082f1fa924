/*
 * Helpers shared by the passkey store tests: they give a test a scratch directory, fixed PINs and
 * repeatable credentials, and drive a KeyStore through update() and inspect(). Raw file reads and
 * writes sit beside these, so a test can look at or damage what the store left on disk. Unexpected
 * outcomes are recorded as gtest failures inside the helpers.
 */
#pragma once

#include "passkey/core/bytes.hpp"
#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_store.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavro-passkey-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory()
    {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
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

// An empty needle counts as not found.
inline bool contains(const Bytes& haystack, const std::uint8_t* needle, std::size_t size)
{
    if (size == 0 || haystack.size() < size)
        return false;
    // Adding to the index avoids unsigned subtraction; 5 bytes searched for 2 gives starts 0 to 3.
    for (std::size_t index = 0; index + size <= haystack.size(); ++index) {
        if (std::equal(needle, needle + size, haystack.begin() + static_cast<std::ptrdiff_t>(index)))
            return true;
    }
    return false;
}

inline const SecretBytes goodPin(std::string_view("correct horse"));
inline const SecretBytes badPin(std::string_view("wrong horse"));

// The tag fills the id and user handle, so equal tags give equal ids; tag 7 is named "user 7".
inline CredentialRecord record(std::uint8_t tag)
{
    CredentialRecord out;
    out.id = Bytes(32, tag);
    out.rpId = "localhost";
    out.userHandle = Bytes(16, tag);
    out.userName = "user " + std::to_string(tag);
    out.userDisplayName = "User " + std::to_string(tag);
    out.createdUnix = 1700000000;
    return out;
}

// Adds a passkey with a fresh key; returns the key's PKCS#8 form.
inline SecretBytes addCredential(KeyStore& store, std::uint8_t tag, PinUse use, const SecretBytes& pin = goodPin)
{
    SecretBytes der = EcKey::generate().pkcs8();
    // The key is copied into the store's list, because the caller still gets it back below.
    auto outcome = store.update(pin, use, [&](std::vector<Credential>& credentials) { credentials.push_back({ record(tag), der }); });
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
    return der;
}

// A file that cannot be opened reads as empty.
inline Bytes fileBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Replaces the whole content; the stream closes on return, so the bytes can be read back at once.
inline void writeBytes(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline StoreView view(const KeyStore& store)
{
    auto inspected = store.inspect();
    EXPECT_TRUE(std::holds_alternative<StoreView>(inspected));
    return std::get<StoreView>(inspected);
}

// The change does nothing, so the outcome tells whether the PIN was accepted.
inline std::variant<std::monostate, StoreFailure> tryPin(KeyStore& store, const SecretBytes& pin)
{
    return store.update(pin, PinUse::VerifyExisting, [](std::vector<Credential>&) {});
}

inline StoreFailureKind failureKind(const std::variant<StoreView, StoreFailure>& outcome)
{
    EXPECT_TRUE(std::holds_alternative<StoreFailure>(outcome));
    // Io is only a filler after the failed expectation above, which has already marked the test as
    // failed.
    return std::holds_alternative<StoreFailure>(outcome) ? std::get<StoreFailure>(outcome).kind : StoreFailureKind::Io;
}

}
