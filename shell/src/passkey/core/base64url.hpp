#pragma once

#include "bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavro::passkey {

// URL-safe base64 without padding, the form every byte field of the passkey
// ceremonies travels in.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t size);
std::string base64UrlEncode(const Bytes& bytes);

// Strict decoding: only the URL-safe alphabet, no padding, no white space and
// no length of 1 mod 4. Anything else gives nothing.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}
