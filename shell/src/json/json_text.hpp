#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::json {

// Text as a JSON string literal, quotes included. Bytes that are not UTF-8
// become U+FFFD, so the result is always valid UTF-8 and never empty, and it
// can be put into a script as it is.
std::string quote(std::string_view text);

// The longest start of `text` that has at most `maxBytes` bytes and does not
// end inside a UTF-8 character, for echoing untrusted text in messages.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

} // namespace tavro::json
