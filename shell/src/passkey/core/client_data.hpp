#pragma once

#include "bytes.hpp"

#include <string>
#include <string_view>

namespace tavro::passkey {

enum class CeremonyType {
    Create,
    Get,
};

// The collected client data in its standard serialisation: the members
// type, challenge, origin and crossOrigin in this order, strings escaped the
// way every relying party expects to re-read them.
std::string serialiseClientData(CeremonyType type, const Bytes& challenge, std::string_view origin, bool crossOrigin);

// The string form used inside that serialisation, quotes included.
std::string clientDataString(std::string_view text);

}
