#pragma once

#include "passkey/core/ec_key.hpp"
#include "passkey/core/key_store.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string_view>
#include <vector>

namespace tavro::passkey::testing {

// Stores written by format 1, before the device secret: two passkeys under
// the PIN 246810 with one wrong PIN counted, and one erased store.
inline const std::filesystem::path fixtures = TAVRO_PASSKEY_FIXTURES;
inline const SecretBytes fixturePin(std::string_view("246810"));

inline Bytes hexBytes(std::string_view text)
{
    Bytes out(text.size() / 2);
    std::size_t length = 0;
    sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr);
    out.resize(length);
    return out;
}

// The public keys of the two passkeys in the format 1 fixture, as printed
// when the fixture was made.
inline std::vector<Bytes> fixturePublicKeys()
{
    return {
        hexBytes("3059301306072a8648ce3d020106082a8648ce3d03010703420004675148e4ad3df12fa6c3e5483586de5a024e924e58724ba61217ecd7d8372"
                 "38aea9bf269511f6810c96e806d75117954f6f80c2d1b0d1be423865a232945698c"),
        hexBytes("3059301306072a8648ce3d020106082a8648ce3d0301070342000443c5caebc35a6dfca999488695766b1114eafc28b1abde86e7978cb92b0c4"
                 "dec1e15bbbf607903feb3bf72eb0fb8f28309ab7f62161911f6875b4c461be29bb0"),
    };
}

// Opens the store with the PIN and gives the public keys of its passkeys.
inline std::vector<Bytes> openedPublicKeys(KeyStore& store, const SecretBytes& pin)
{
    std::vector<Bytes> keys;
    auto outcome = store.update(pin, PinUse::VerifyExisting, [&](std::vector<Credential>& credentials) {
        for (const auto& credential : credentials)
            keys.push_back(EcKey::fromPkcs8(credential.privateKey)->subjectPublicKeyInfo());
    });
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
    return keys;
}

}
