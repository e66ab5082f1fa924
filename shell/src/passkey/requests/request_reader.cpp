/*
 * Turns JavaScriptCore values into plain C++ requests. A relay message is first split into a
 * document token and JSON text; the text is then parsed, its id settled, and its members read by
 * type through small helpers. A helper that meets a bad member throws Malformed, which ends the
 * whole reading, and the entry point turns it into an error carrying the id. Nothing partly read
 * is handed out.
 */
#include "request_reader.hpp"

#include "passkey/core/base64url.hpp"

#include <cmath>
#include <glib.h>
#include <jsc/jsc.h>
#include <memory>
#include <string>

namespace tavro::passkey {

namespace {

// Holds for each list on its own: 256 entries pass, 257 are refused.
constexpr std::size_t maxListSize = 256;
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t maxTextSize = 64 * 1024;

// The getters of JavaScriptCore hand out a reference of their own, so each result is dropped once.
// unique_ptr skips the deleter for null, so no check is needed here.
struct ValueUnref {
    void operator()(JSCValue* value) const { g_object_unref(value); }
};
using Value = std::unique_ptr<JSCValue, ValueUnref>;

struct GFree {
    void operator()(char* text) const { g_free(text); }
};

// Thrown inside the reader only; turned into a TypeError for the page.
struct Malformed {
    // A fragment without a full stop, since readPageRequest puts it inside a sentence: "rp.name is
    // missing" ends up after "The passkey request is malformed: ".
    std::string what;
};

// Null for a member that is absent or undefined. A JSON null still comes back as a value, so
// "timeout": null is refused as not a number instead of counting as left out.
Value property(JSCValue* object, const char* name)
{
    if (!jsc_value_object_has_property(object, name))
        return nullptr;
    Value value(jsc_value_object_get_property(object, name));
    if (!value || jsc_value_is_undefined(value.get()))
        return nullptr;
    return value;
}

// The pointer is borrowed from the Value, so callers keep that Value in a named variable for as
// long as they read from the object. Arrays are objects in JavaScript too and need their own
// check.
JSCValue* requireObject(const Value& value, const std::string& name)
{
    if (!value || !jsc_value_is_object(value.get()) || jsc_value_is_array(value.get()) || jsc_value_is_null(value.get()))
        throw Malformed { name + " is not an object" };
    return value.get();
}

// The type is checked before converting, because the conversion would turn other values into text
// as well: the number 5 would pass as "5".
std::string readText(JSCValue* value, const std::string& name)
{
    if (!jsc_value_is_string(value))
        throw Malformed { name + " is not text" };
    std::unique_ptr<char, GFree> text(jsc_value_to_string(value));
    std::string out(text.get());
    if (out.size() > maxTextSize)
        throw Malformed { name + " is too long" };
    return out;
}

std::string requireText(JSCValue* object, const char* member, const std::string& owner)
{
    Value value = property(object, member);
    std::string name = owner + "." + member;
    if (!value)
        throw Malformed { name + " is missing" };
    return readText(value.get(), name);
}

// Only absence gives nothing; a member of the wrong type or size still throws.
std::optional<std::string> optionalText(JSCValue* object, const char* member, const std::string& owner)
{
    Value value = property(object, member);
    if (!value)
        return std::nullopt;
    return readText(value.get(), owner + "." + member);
}

// The size limit applies to the encoded text, so 65536 characters give at most 49152 bytes.
Bytes requireBytes(JSCValue* object, const char* member, const std::string& owner)
{
    std::string text = requireText(object, member, owner);
    auto bytes = base64UrlDecode(text);
    if (!bytes)
        throw Malformed { owner + "." + member + " is not base64url" };
    return *bytes;
}

std::optional<double> optionalNumber(JSCValue* object, const char* member, const std::string& owner)
{
    Value value = property(object, member);
    if (!value)
        return std::nullopt;
    if (!jsc_value_is_number(value.get()))
        throw Malformed { owner + "." + member + " is not a number" };
    return jsc_value_to_double(value.get());
}

// Absent means false. There is no JavaScript truthiness: 1 or "true" is refused.
bool optionalFlag(JSCValue* object, const char* member, const std::string& owner)
{
    Value value = property(object, member);
    if (!value)
        return false;
    if (!jsc_value_is_boolean(value.get()))
        throw Malformed { owner + "." + member + " is not true or false" };
    return jsc_value_to_boolean(value.get());
}

// An absent list and an empty one give the same result, so a caller that must tell them apart
// checks for the member first.
std::vector<Value> optionalList(JSCValue* object, const char* member, const std::string& owner)
{
    Value value = property(object, member);
    std::vector<Value> items;
    if (!value)
        return items;
    std::string name = owner + "." + member;
    if (!jsc_value_is_array(value.get()))
        throw Malformed { name + " is not a list" };
    Value length(jsc_value_object_get_property(value.get(), "length"));
    double count = jsc_value_to_double(length.get());
    // The negated comparison refuses NaN too, and the upper bound keeps the cast to unsigned below
    // in range.
    if (!(count >= 0) || count > static_cast<double>(maxListSize))
        throw Malformed { name + " has too many entries" };
    for (unsigned index = 0; index < static_cast<unsigned>(count); ++index)
        items.emplace_back(jsc_value_object_get_property_at_index(value.get(), index));
    return items;
}

// Keeps the page's order, and one bad entry refuses the whole list. Type and transports are passed
// on as text without comparing them to known words.
std::vector<CredentialDescriptor> descriptors(JSCValue* object, const char* member, const std::string& owner)
{
    std::vector<CredentialDescriptor> out;
    std::string name = owner + "." + member;
    for (const auto& item : optionalList(object, member, owner)) {
        JSCValue* entry = requireObject(item, name + " entry");
        CredentialDescriptor descriptor { requireText(entry, "type", name), requireBytes(entry, "id", name) };
        for (const auto& transport : optionalList(entry, "transports", name)) {
            if (!jsc_value_is_string(transport.get()))
                throw Malformed { name + ".transports entry is not a text" };
            std::unique_ptr<char, GFree> text(jsc_value_to_string(transport.get()));
            descriptor.transports.emplace_back(text.get());
        }
        out.push_back(std::move(descriptor));
    }
    return out;
}

CreationOptions readCreation(JSCValue* options)
{
    CreationOptions out;
    Value rpValue = property(options, "rp");
    JSCValue* rp = requireObject(rpValue, "rp");
    out.rpId = optionalText(rp, "id", "rp");
    out.rpName = requireText(rp, "name", "rp");
    Value userValue = property(options, "user");
    JSCValue* user = requireObject(userValue, "user");
    out.userId = requireBytes(user, "id", "user");
    out.userName = requireText(user, "name", "user");
    out.userDisplayName = requireText(user, "displayName", "user");
    out.challenge = requireBytes(options, "challenge", "options");
    // optionalList would take a missing list for an empty one. An empty list that is present
    // passes.
    if (!property(options, "pubKeyCredParams"))
        throw Malformed { "options.pubKeyCredParams is missing" };
    for (const auto& item : optionalList(options, "pubKeyCredParams", "options")) {
        JSCValue* entry = requireObject(item, "pubKeyCredParams entry");
        auto alg = optionalNumber(entry, "alg", "pubKeyCredParams");
        // -7 passes and -7.5 does not. JSON such as 1e999 parses to infinity and is refused here;
        // the bound, 2 to the power of 31, makes the cast below exact.
        if (!alg || !std::isfinite(*alg) || std::trunc(*alg) != *alg || std::fabs(*alg) > 2147483648.0)
            throw Malformed { "pubKeyCredParams.alg is not a whole number" };
        out.pubKeyCredParams.push_back(CredentialParameters { requireText(entry, "type", "pubKeyCredParams"), static_cast<std::int64_t>(*alg) });
    }
    out.timeoutMs = optionalNumber(options, "timeout", "options");
    out.excludeCredentials = descriptors(options, "excludeCredentials", "options");
    // Without this member the selection keeps its initial values; the "preferred" fallback applies
    // only when the object is there.
    if (Value selection = property(options, "authenticatorSelection")) {
        JSCValue* object = requireObject(selection, "authenticatorSelection");
        out.selection.authenticatorAttachment = optionalText(object, "authenticatorAttachment", "authenticatorSelection");
        out.selection.residentKey = optionalText(object, "residentKey", "authenticatorSelection");
        out.selection.requireResidentKey = optionalFlag(object, "requireResidentKey", "authenticatorSelection");
        out.selection.userVerification = optionalText(object, "userVerification", "authenticatorSelection").value_or("preferred");
    }
    out.attestation = optionalText(options, "attestation", "options").value_or("none");
    out.credPropsRequested = optionalFlag(options, "credProps", "options");
    return out;
}

// The challenge is the one member that must be present. An absent rpId stays empty for the caller
// to settle.
RequestOptions readRequest(JSCValue* options)
{
    RequestOptions out;
    out.challenge = requireBytes(options, "challenge", "options");
    out.timeoutMs = optionalNumber(options, "timeout", "options");
    out.rpId = optionalText(options, "rpId", "options");
    out.allowCredentials = descriptors(options, "allowCredentials", "options");
    out.userVerification = optionalText(options, "userVerification", "options").value_or("preferred");
    return out;
}

}

// Every failure looks the same to the caller, as no request id is known yet. The request's size is
// left to readPageRequest.
std::optional<RelayMessage> readRelayMessage(JSCValue* message)
{
    if (!jsc_value_is_object(message) || jsc_value_is_array(message))
        return std::nullopt;
    Value document = property(message, "document");
    Value request = property(message, "request");
    if (!document || !request || !jsc_value_is_string(document.get()) || !jsc_value_is_string(request.get()))
        return std::nullopt;
    std::unique_ptr<char, GFree> documentText(jsc_value_to_string(document.get()));
    std::unique_ptr<char, GFree> requestText(jsc_value_to_string(request.get()));
    std::string token(documentText.get());
    if (token.empty() || token.size() > 64)
        return std::nullopt;
    return RelayMessage { std::move(token), requestText.get() };
}

std::variant<PageRequest, RequestError> readPageRequest(JSCContext* context, std::string_view json)
{
    // Checked before the text is copied and parsed; exactly 1048576 bytes still pass.
    if (json.size() > maxRequestSize)
        return RequestError { std::nullopt, { "TypeError", "The passkey request is too large." } };
    std::string text(json);
    Value message(jsc_value_new_from_json(context, text.c_str()));
    // Failed parsing can leave an exception on the context, which would otherwise still be there
    // for its next user.
    if (jsc_context_get_exception(context))
        jsc_context_clear_exception(context);
    if (!message || !jsc_value_is_object(message.get()) || jsc_value_is_array(message.get()))
        return RequestError { std::nullopt, { "TypeError", "The passkey request is not a JSON object." } };

    Value idValue = property(message.get(), "id");
    if (!idValue || !jsc_value_is_number(idValue.get()))
        return RequestError { std::nullopt, { "TypeError", "The passkey request has no id." } };
    double idNumber = jsc_value_to_double(idValue.get());
    // The limit is 2 to the power of 53 minus 1. Above it a double skips integers:
    // 9007199254740993 would be read as 9007199254740992, and the answer would carry another id.
    if (!std::isfinite(idNumber) || std::trunc(idNumber) != idNumber || idNumber < 0 || idNumber > 9007199254740991.0)
        return RequestError { std::nullopt, { "TypeError", "The passkey request has no id." } };
    auto id = static_cast<std::int64_t>(idNumber);

    try {
        std::string type = requireText(message.get(), "type", "request");
        // Returned before the options are looked at, so a cancel needs none.
        if (type == "cancel")
            return PageRequest { CancelRequest { id } };
        Value optionsValue = property(message.get(), "options");
        JSCValue* options = requireObject(optionsValue, "options");
        if (type == "create")
            return PageRequest { CreateRequest { id, readCreation(options) } };
        if (type == "get")
            return PageRequest { GetRequest { id, readRequest(options) } };
        // Reached only with valid options; an unknown type without them is reported as missing
        // options.
        throw Malformed { "request.type is unknown" };
    } catch (const Malformed& malformed) {
        return RequestError { id, { "TypeError", "The passkey request is malformed: " + malformed.what + "." } };
    }
}

}
