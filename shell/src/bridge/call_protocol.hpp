#pragma once

#include "bridge/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavro::bridge {

// The one origin whose pages may call native operations.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

enum class FrameKind { Main, Sub };

// What arrives on the channel: the frame, added by the shell's own script
// world where pages cannot reach, around the call text the page wrote.
struct ChannelMessage {
    FrameKind frame;
    std::string callText;
};

// Who sent a message: the page address and window come from the web view
// itself, the frame from the shell's script world; never from the page.
struct CallerInfo {
    std::string_view pageUri;
    std::string_view windowLabel;
    FrameKind frame;
};

// True for a document of app://localhost: the origin exactly, then nothing
// or a path, query or fragment. "app://localhost.evil", "app://localhost:1"
// and "app://user@localhost" are other origins.
bool isLocalContent(std::string_view pageUri);

struct CallRequest {
    std::string command;
    JsonValue args; // always an object
};

struct CallFailure {
    std::string message;
};

// Reads the channel envelope {"frame": "main"|"sub", "call": "<text>"}.
std::variant<ChannelMessage, CallFailure> parseChannelMessage(std::string_view envelopeText);

// Decides whether this sender may call the command at all; the error text
// says why not. Checks run before the message is even parsed.
std::optional<CallFailure> checkCaller(const CallerInfo& caller);

// Checks the untrusted message text field by field:
// {"cmd": "<family>|<operation>", "args": {...}}, "args" optional.
std::variant<CallRequest, CallFailure> parseCallRequest(std::string_view messageText);

// Whether the admitted list grants this command to the caller's window.
std::optional<CallFailure> checkAdmitted(const CallRequest& request, const CallerInfo& caller);

// Reply envelopes sent back to the page.
std::string successReply(const JsonValue& value);
std::string failureReply(std::string_view message);

} // namespace tavro::bridge
