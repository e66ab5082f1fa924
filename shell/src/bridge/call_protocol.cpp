/*
 * Decides whether a page's call may go ahead and builds the JSON replies to it. checkCaller looks
 * only at the sender, while checkAdmitted needs the parsed command to find its access entry. Both
 * return nullopt to let the call pass and a CallFailure to refuse it.
 */
#include "bridge/call_protocol.hpp"

#include "bridge/access_list.hpp"
#include "json/json_text.hpp"

#include <glib.h>
#include <memory>

namespace tavro::bridge {

namespace {

constexpr std::string_view kOriginRefusal = "call refused: only pages of app://localhost may call native operations";

// Both facts must hold: an app origin does not count while another page is the committed one, nor
// the reverse.
bool callerIsLocal(const CallerInfo& caller)
{
    return caller.committedPage == CommittedPage::App && isLocalOrigin(caller.senderOrigin);
}

} // namespace

bool isLocalOrigin(std::string_view uriOrOrigin)
{
    std::string text(uriOrOrigin);
    if (text.find('\0') != std::string::npos)
        return false;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr),
                                                        g_uri_unref);
    if (!parsed)
        return false;
    const char* host = g_uri_get_host(parsed.get());
    // GUri always gives the scheme in lower case.
    return g_strcmp0(g_uri_get_scheme(parsed.get()), "app") == 0 && host && g_ascii_strcasecmp(host, "localhost") == 0 &&
        g_uri_get_port(parsed.get()) == -1;
}

std::optional<CallFailure> checkCaller(const CallerInfo& caller)
{
    if (caller.frame != FrameKind::Main)
        return CallFailure{"call refused: frames inside the page may not call native operations"};
    if (!callerIsLocal(caller))
        return CallFailure{std::string(kOriginRefusal)};
    return std::nullopt;
}

std::optional<CallFailure> checkAdmitted(const CallRequest& request, const CallerInfo& caller)
{
    const AccessEntry* entry = findAccessEntry(request.command);
    std::string shown(json::utf8Prefix(request.command, 64));
    if (!entry)
        return CallFailure{"call refused: \"" + shown + "\" is not an allowed operation"};
    if (entry->windowLabel != caller.windowLabel)
        return CallFailure{"call refused: \"" + shown + "\" is not allowed in this window"};
    // Entries of another scope skip this test; on the path through answerChannelMessage,
    // checkCaller has already applied it.
    if (entry->scope == ContentScope::Local && !callerIsLocal(caller))
        return CallFailure{std::string(kOriginRefusal)};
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
