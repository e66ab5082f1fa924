#pragma once

#include "bridge/call_protocol.hpp"
#include "bridge/native_operations.hpp"

#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;

namespace tavro::bridge {

// What the web view itself knows about the page that is asking.
struct WebViewState {
    CommittedPage committedPage;
    std::string_view windowLabel;
};

// The whole path from a channel message to its reply text: the message, the
// sender, the call, the access list, then the operation.
std::string answerChannelMessage(JSCValue* message, const WebViewState& view, ShellHost& host, const AppInfo& app);

} // namespace tavro::bridge
