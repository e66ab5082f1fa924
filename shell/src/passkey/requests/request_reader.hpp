#pragma once

#include "passkey/core/webauthn_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace tavro::passkey {

struct CreateRequest {
    std::int64_t id = 0;
    CreationOptions options;
};

struct GetRequest {
    std::int64_t id = 0;
    RequestOptions options;
};

struct CancelRequest {
    std::int64_t id = 0;
};

using PageRequest = std::variant<CreateRequest, GetRequest, CancelRequest>;

// A request that could not be read. With an id the page gets the error as
// its answer; without one there is nobody to answer.
struct RequestError {
    std::optional<std::int64_t> id;
    ClientError error;
};

constexpr std::size_t maxRequestSize = 1 << 20;

// What the relay posts on the channel: the page's request as JSON text, and
// the token that names the document it came from.
struct RelayMessage {
    std::string document;
    std::string request;
};

// Reads the relay's message; nothing when it is not one.
std::optional<RelayMessage> readRelayMessage(JSCValue* message);

// Reads one message of the page script (JSON text) field by field. The text
// comes from a page, so every member is checked for type and size, and
// anything unexpected is refused rather than guessed at.
std::variant<PageRequest, RequestError> readPageRequest(JSCContext* context, std::string_view json);

}
