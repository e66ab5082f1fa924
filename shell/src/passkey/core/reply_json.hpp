#pragma once

#include "authenticator.hpp"

#include <cstdint>
#include <string>

namespace tavro::passkey {

// The answers the shell sends back to the page script, as JSON text. Byte
// fields are base64url; the request id ties an answer to its call.
std::string registrationReply(std::int64_t requestId, const RegistrationResult& result, bool credPropsRequested);
std::string assertionReply(std::int64_t requestId, const AssertionResult& result);
std::string errorReply(std::int64_t requestId, const ClientError& error);
std::string acknowledgementReply(std::int64_t requestId);

}
