#pragma once

#include "json/json_value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavro::bridge {

using json::JsonValue;

// The one origin whose pages may call native operations.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

enum class FrameKind { Main, Sub };

// Whether the web view's last committed main-frame load was the app page.
enum class CommittedPage { App, Other };

// Who sent a call. The frame and the sender's origin come from the shell's
// own script world, the committed page and window from the web view; none of
// it from the page.
struct CallerInfo {
    std::string_view senderOrigin;
    CommittedPage committedPage;
    std::string_view windowLabel;
    FrameKind frame;
};

// True for an address or origin of app://localhost, compared parsed: the
// scheme and host in any case, with or without user info. Another host, any
// port, and text that is no address are other origins.
bool isLocalOrigin(std::string_view uriOrOrigin);

struct CallRequest {
    std::string command;
    JsonValue args; // always an object
};

struct CallFailure {
    std::string message;
};

// Decides whether this sender may call native operations at all; the error
// text says why not. Runs before the call is even read.
std::optional<CallFailure> checkCaller(const CallerInfo& caller);

// Whether the admitted list grants this command to the caller's window.
std::optional<CallFailure> checkAdmitted(const CallRequest& request, const CallerInfo& caller);

// Reply envelopes sent back to the page.
std::string successReply(const JsonValue& value);
std::string failureReply(std::string_view message);

} // namespace tavro::bridge
