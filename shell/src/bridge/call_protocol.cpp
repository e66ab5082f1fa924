#include "bridge/call_protocol.hpp"

#include "bridge/access_list.hpp"

namespace tavro::bridge {

namespace {

constexpr std::size_t kMaxCommandLength = 128;

// Error texts echo what the page sent, cut short and JSON-quoted later.
std::string shortened(std::string_view text)
{
    if (text.size() <= 64)
        return std::string(text);
    std::size_t cut = 64;
    // Never split a UTF-8 sequence: the reply must stay valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "...";
}

bool isCommandCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '|';
}

} // namespace

bool isLocalContent(std::string_view pageUri)
{
    if (pageUri.substr(0, kLocalOrigin.size()) != kLocalOrigin)
        return false;
    auto rest = pageUri.substr(kLocalOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<CallFailure> checkCaller(const CallerInfo& caller)
{
    if (caller.frame != FrameKind::Main) {
        return CallFailure{"call refused: frames inside the page may not call native operations"};
    }
    if (!isLocalContent(caller.pageUri)) {
        return CallFailure{"call refused: only pages of app://localhost may call native operations"};
    }
    return std::nullopt;
}

std::variant<ChannelMessage, CallFailure> parseChannelMessage(std::string_view envelopeText)
{
    auto parsed = parseJson(envelopeText);
    if (!parsed.value || !parsed.value->isObject() || parsed.value->asObject().size() != 2) {
        return CallFailure{"invalid call: unreadable channel message"};
    }
    const JsonValue* frame = parsed.value->find("frame");
    const JsonValue* call = parsed.value->find("call");
    if (!frame || !frame->isString() || !call || !call->isString()) {
        return CallFailure{"invalid call: unreadable channel message"};
    }
    if (frame->asString() == "main")
        return ChannelMessage{FrameKind::Main, call->asString()};
    if (frame->asString() == "sub")
        return ChannelMessage{FrameKind::Sub, call->asString()};
    return CallFailure{"invalid call: unreadable channel message"};
}

std::variant<CallRequest, CallFailure> parseCallRequest(std::string_view messageText)
{
    auto parsed = parseJson(messageText);
    if (!parsed.value)
        return CallFailure{"invalid call: " + parsed.error};
    const JsonValue& message = *parsed.value;
    if (!message.isObject())
        return CallFailure{"invalid call: the message is not an object"};
    for (const auto& [key, value] : message.asObject()) {
        if (key != "cmd" && key != "args")
            return CallFailure{"invalid call: unknown field \"" + shortened(key) + "\""};
    }
    const JsonValue* command = message.find("cmd");
    if (!command || !command->isString())
        return CallFailure{"invalid call: \"cmd\" must be a string"};
    const std::string& name = command->asString();
    if (name.empty() || name.size() > kMaxCommandLength) {
        return CallFailure{"invalid call: \"cmd\" must be 1 to 128 characters"};
    }
    for (char c : name) {
        if (!isCommandCharacter(c))
            return CallFailure{"invalid call: \"cmd\" has characters outside a-z, 0-9, _ and |"};
    }
    CallRequest request{name, JsonValue::object({})};
    if (const JsonValue* args = message.find("args")) {
        if (!args->isObject())
            return CallFailure{"invalid call: \"args\" must be an object"};
        request.args = *args;
    }
    return request;
}

std::optional<CallFailure> checkAdmitted(const CallRequest& request, const CallerInfo& caller)
{
    const AccessEntry* entry = findAccessEntry(request.command);
    if (!entry)
        return CallFailure{"call refused: \"" + shortened(request.command) + "\" is not an allowed operation"};
    if (entry->windowLabel != caller.windowLabel) {
        return CallFailure{"call refused: \"" + request.command + "\" is not allowed in this window"};
    }
    if (entry->scope == ContentScope::Local && !isLocalContent(caller.pageUri)) {
        return CallFailure{"call refused: only pages of app://localhost may call native operations"};
    }
    return std::nullopt;
}

std::string successReply(const JsonValue& value)
{
    return JsonValue::object({{"ok", JsonValue::boolean(true)}, {"value", value}}).serialize();
}

std::string failureReply(std::string_view message)
{
    return JsonValue::object({{"ok", JsonValue::boolean(false)}, {"error", JsonValue::string(std::string(message))}})
        .serialize();
}

} // namespace tavro::bridge
