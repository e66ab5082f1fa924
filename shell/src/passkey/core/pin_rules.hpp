#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::passkey {

constexpr std::size_t minPinCharacters = 6;
constexpr std::size_t maxPinCharacters = 128;

// Counts the characters (code points) of UTF-8 text.
std::size_t characterCount(std::string_view text);

// Checks a PIN chosen in the dialog and its repetition; the text to show
// when it cannot be used.
std::optional<std::string> checkNewPin(std::string_view pin, std::string_view repeated);

// A security key's PIN, as the keys take it: at least 4 characters and at
// most 63 bytes of UTF-8.
constexpr std::size_t minKeyPinCharacters = 4;
constexpr std::size_t maxKeyPinBytes = 63;
std::optional<std::string> checkNewKeyPin(std::string_view pin, std::string_view repeated);
std::optional<std::string> checkTypedKeyPin(std::string_view pin);

// Checks a PIN typed to use the passkeys; only empty or absurd input is
// turned away before the key store sees it.
std::optional<std::string> checkTypedPin(std::string_view pin);

}
