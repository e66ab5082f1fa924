#pragma once

#include "bridge/call_protocol.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;

namespace tavro::bridge {

// What the shell's script world posts for each call: the frame and the
// document's origin as that world sees them (pages cannot forge either
// there), around the call text exactly as the page wrote it.
struct ChannelMessage {
    FrameKind frame;
    std::string senderOrigin;
    std::string callText;
};

// A call is JSON text of at most this size and nesting depth.
constexpr std::size_t kMaxCallBytes = 64 * 1024;
constexpr int kMaxCallDepth = 32;

// Reads the channel message {frame: "main"|"sub", origin: "...", call: "..."}.
std::variant<ChannelMessage, CallFailure> readChannelMessage(JSCValue* message);

// Reads untrusted JSON text with JavaScriptCore's JSON reader, bounded in
// size and depth; the refusal says why it is no call.
std::variant<JsonValue, CallFailure> readJson(JSCContext* context, std::string_view text);

// Reads the untrusted call text with JavaScriptCore's JSON reader and checks
// it field by field: {"cmd": "<family>|<operation>", "args": {...}}, "args"
// optional, nothing else; bounded in size and depth.
std::variant<CallRequest, CallFailure> readCall(JSCContext* context, std::string_view callText);

} // namespace tavro::bridge
