#pragma once

#include "passkey/core/webauthn_client.hpp"

#include <optional>
#include <string>

namespace tavro::passkey {

// A security key's failure as the page sees it: the DOMException name and a
// sentence for the user. productName names the relying party's product;
// retriesLeft is the key's PIN tries left where it is known.
ClientError keyError(int fidoError, const std::string& productName, std::optional<int> retriesLeft = std::nullopt);

// The line under the PIN field: the tries left once three or fewer remain.
std::optional<std::string> triesLeftNote(std::optional<int> retriesLeft);

// Errors the key ceremony handles itself rather than ending with them.
bool isWrongPin(int fidoError);
bool isPinMissing(int fidoError);
bool isPinRefused(int fidoError);
// The key was pulled out or stopped answering.
bool isKeyGone(int fidoError);

}
