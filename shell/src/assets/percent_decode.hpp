#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Decodes every "%XX" with two hex digits; a "%" not followed by two hex
// digits stays as it is.
std::string percentDecodeBytes(std::string_view text);

// Turns bytes into valid UTF-8: each maximal ill-formed subsequence becomes
// one U+FFFD, as the Unicode standard recommends.
std::string utf8Lossy(std::string_view bytes);

inline std::string percentDecodeUtf8Lossy(std::string_view text)
{
    return utf8Lossy(percentDecodeBytes(text));
}

} // namespace tavro
