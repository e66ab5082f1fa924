/*
 * Takes one channel message to its reply text and stops at the first step that fails, turning that
 * failure into the reply. The order carries the rules: the sender is judged before the call text
 * is parsed, and runOperation is reached only once checkAdmitted has passed the command.
 */
#include "bridge/channel.hpp"

#include "bridge/call_reader.hpp"

#include <jsc/jsc.h>

namespace tavro::bridge {

std::string answerChannelMessage(JSCValue* message, const WebViewState& view, ShellHost& host, const AppInfo& app)
{
    auto envelope = readChannelMessage(message);
    if (auto* failure = std::get_if<CallFailure>(&envelope))
        return failureReply(failure->message);
    const auto& channelMessage = std::get<ChannelMessage>(envelope);
    // The origin is a view into the string held by envelope, so envelope must outlive caller.
    CallerInfo caller{channelMessage.senderOrigin, view.committedPage, view.windowLabel, channelMessage.frame};
    if (auto refused = checkCaller(caller))
        return failureReply(refused->message);
    auto read = readCall(jsc_value_get_context(message), channelMessage.callText);
    if (auto* failure = std::get_if<CallFailure>(&read))
        return failureReply(failure->message);
    const auto& request = std::get<CallRequest>(read);
    if (auto refused = checkAdmitted(request, caller))
        return failureReply(refused->message);
    auto result = runOperation(request, host, app);
    if (!result.ok)
        return failureReply(result.error);
    return successReply(result.value);
}

} // namespace tavro::bridge
