/*
 * Judges PIN text and answers with nothing when it is acceptable, or with the sentence to show
 * when it is not. The PIN of the store is measured in code points, while a security key's PIN has
 * its upper limit in bytes. Where a PIN is typed twice, length is checked before the repetition.
 */
#include "pin_rules.hpp"

namespace tavro::passkey {

std::size_t characterCount(std::string_view text)
{
    // Six bytes of "aé€" count as three, since the two-byte and three-byte characters each add one
    // for their lead byte.
    std::size_t count = 0;
    for (char byte : text) {
        // Continuation bytes of a multi-byte character do not start a character.
        if ((static_cast<unsigned char>(byte) & 0xc0) != 0x80)
            ++count;
    }
    return count;
}

std::optional<std::string> checkNewPin(std::string_view pin, std::string_view repeated)
{
    std::size_t count = characterCount(pin);
    if (count < minPinCharacters)
        return "The PIN needs at least 6 characters.";
    if (count > maxPinCharacters)
        return "The PIN may have at most 128 characters.";
    if (pin != repeated)
        return "The two PINs are not the same.";
    return std::nullopt;
}

std::optional<std::string> checkTypedPin(std::string_view pin)
{
    if (pin.empty())
        return "Type the PIN.";
    if (characterCount(pin) > maxPinCharacters)
        return "The PIN may have at most 128 characters.";
    return std::nullopt;
}

std::optional<std::string> checkTypedKeyPin(std::string_view pin)
{
    if (pin.empty())
        return "Type the security key's PIN.";
    if (pin.size() > maxKeyPinBytes)
        return "A security key's PIN has at most 63 bytes.";
    return std::nullopt;
}

std::optional<std::string> checkNewKeyPin(std::string_view pin, std::string_view repeated)
{
    if (characterCount(pin) < minKeyPinCharacters)
        return "The security key's PIN needs at least 4 characters.";
    // Thirty-two two-byte letters make 64 bytes and are refused here.
    if (pin.size() > maxKeyPinBytes)
        return "A security key's PIN has at most 63 bytes.";
    if (pin != repeated)
        return "The two PINs are not the same.";
    return std::nullopt;
}

}
