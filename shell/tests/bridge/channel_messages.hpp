#pragma once

// Builds what the shell's script world posts on the channel, in a
// JavaScriptCore context of the test's own, and reads replies back.

#include <jsc/jsc.h>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/call_reader.hpp"
#include "glib/gobject_ptr.hpp"

namespace tavro::bridge::test_support {

class ChannelMessages {
public:
    ChannelMessages() : m_context(GRef<JSCContext>::adopt(jsc_context_new())) {}

    JSCContext* context() const { return m_context.get(); }

    // {frame, origin, call}, as channel.js posts it.
    GRef<JSCValue> message(std::string_view frame, std::string_view origin, std::string_view call) const
    {
        auto object = GRef<JSCValue>::adopt(jsc_value_new_object(m_context.get(), nullptr, nullptr));
        setText(object.get(), "frame", frame);
        setText(object.get(), "origin", origin);
        setText(object.get(), "call", call);
        return object;
    }

    // Any value, written as a script expression.
    GRef<JSCValue> evaluate(const std::string& expression) const
    {
        return GRef<JSCValue>::adopt(jsc_context_evaluate(m_context.get(), expression.c_str(), -1));
    }

    // A reply as a value; a null value when it is not JSON.
    JsonValue reply(std::string_view text) const
    {
        auto read = readJson(m_context.get(), text);
        return std::holds_alternative<JsonValue>(read) ? std::get<JsonValue>(read) : JsonValue();
    }

private:
    void setText(JSCValue* object, const char* name, std::string_view text) const
    {
        // Through bytes, so that NUL characters stay part of the text.
        GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
        auto value = GRef<JSCValue>::adopt(jsc_value_new_string_from_bytes(m_context.get(), bytes.get()));
        jsc_value_object_set_property(object, name, value.get());
    }

    GRef<JSCContext> m_context;
};

} // namespace tavro::bridge::test_support
