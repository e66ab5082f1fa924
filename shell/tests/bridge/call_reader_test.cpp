#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/call_reader.hpp"
#include "channel_messages.hpp"

using namespace tavro::bridge;

namespace {

// Each test has its own script context.
class CallReader : public ::testing::Test {
protected:
    std::variant<CallRequest, CallFailure> read(const std::string& text)
    {
        return readCall(m_messages.context(), text);
    }

    test_support::ChannelMessages m_messages;
};

std::string nested(int depth)
{
    // {"cmd":"app|version","args":{"a":[[...]]}}: the call itself, its
    // arguments and then arrays, `depth` levels in all.
    return R"({"cmd":"app|version","args":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
}

TEST_F(CallReader, ChecksTheCallFieldByField)
{
    struct Row {
        const char* name;
        std::string text;
        const char* errorPart; // nullptr when the call is valid
    };
    const Row rows[] = {
        {"command only", R"({"cmd":"app|version"})", nullptr},
        {"with arguments", R"({"cmd":"window|monitor_from_point","args":{"x":1,"y":2}})", nullptr},
        {"spaces and escapes", " { \"cmd\" : \"app|ver\\u0073ion\" } ", nullptr},
        {"deepest allowed", nested(32), nullptr},
        {"too deep", nested(33), "deeper than 32 levels"},
        {"too large", R"({"cmd":"app|version","args":{"a":")" + std::string(64 * 1024, 'a') + "\"}}", "too large"},
        {"not JSON", "cmd=app|version", "not JSON"},
        {"empty", "", "not JSON"},
        {"trailing comma", R"({"cmd":"app|version",})", "not JSON"},
        {"single quotes", "{'cmd':'app|version'}", "not JSON"},
        {"comment", R"({"cmd":"app|version" /* x */})", "not JSON"},
        {"two values", R"({"cmd":"app|version"} {})", "not JSON"},
        {"raw NUL after the call", std::string(R"({"cmd":"app|version"})") + '\0' + "x", "not JSON"},
        {"number out of range", R"({"cmd":"app|version","args":{"x":1e999}})", "out of range"},
        {"not an object", R"(["app|version"])", "not an object"},
        {"null", "null", "not an object"},
        {"no command", R"({"args":{}})", "\"cmd\" must be a string"},
        {"command not text", R"({"cmd":7})", "\"cmd\" must be a string"},
        {"empty command", R"({"cmd":""})", "1 to 128"},
        {"long command", R"({"cmd":")" + std::string(129, 'a') + R"("})", "1 to 128"},
        {"upper case", R"({"cmd":"App|version"})", "characters outside"},
        {"space", R"({"cmd":"app|version "})", "characters outside"},
        {"NUL in command", R"({"cmd":"app|version\u0000"})", "characters outside"},
        {"arguments not an object", R"({"cmd":"app|version","args":[1]})", "\"args\" must be an object"},
        {"arguments null", R"({"cmd":"app|version","args":null})", "\"args\" must be an object"},
        {"unknown field", R"({"cmd":"app|version","window":"other"})", "unknown field \"window\""},
        {"prototype field", R"({"cmd":"app|version","__proto__":{}})", "unknown field \"__proto__\""},
        {"NUL in a member name", R"({"cmd":"app|version","cmd\u0000x":1})", "member name is unreadable"},
    };
    for (const auto& row : rows) {
        auto result = read(row.text);
        if (!row.errorPart) {
            ASSERT_TRUE(std::holds_alternative<CallRequest>(result))
                << row.name << ": " << std::get<CallFailure>(result).message;
            EXPECT_TRUE(std::get<CallRequest>(result).args.isObject()) << row.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<CallFailure>(result)) << row.name;
            EXPECT_NE(std::get<CallFailure>(result).message.find(row.errorPart), std::string::npos)
                << row.name << ": " << std::get<CallFailure>(result).message;
        }
    }
}

TEST_F(CallReader, KeepsTheArgumentsAsSent)
{
    auto result = read(R"({"cmd":"path|join","args":{"paths":["a","\u00e9\ud83d\ude00",""],"n":-1.5,"t":true,"z":null}})");
    ASSERT_TRUE(std::holds_alternative<CallRequest>(result));
    const auto& request = std::get<CallRequest>(result);
    EXPECT_EQ(request.command, "path|join");
    EXPECT_EQ(request.args.serialize(),
              "{\"n\":-1.5,\"paths\":[\"a\",\"\xc3\xa9\xf0\x9f\x98\x80\",\"\"],\"t\":true,\"z\":null}");
}

TEST_F(CallReader, FailsCleanlyOnHostileNesting)
{
    // Far deeper than allowed, but within the size limit: refused, and the
    // stack survives.
    std::string hostile = R"({"cmd":"app|version","args":{"a":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}}";
    auto result = read(hostile);
    ASSERT_TRUE(std::holds_alternative<CallFailure>(result));
    EXPECT_NE(std::get<CallFailure>(result).message.find("invalid call"), std::string::npos);
}

TEST_F(CallReader, KeepsErrorTextValidWhenCuttingEchoedInput)
{
    // 63 ASCII letters then a two-byte character across the cut at 64.
    std::string key(63, 'k');
    key += "\xc3\xa9";
    key += std::string(10, 'k');
    auto result = read(R"({"cmd":"app|version",")" + key + R"(":1})");
    ASSERT_TRUE(std::holds_alternative<CallFailure>(result));
    const std::string& message = std::get<CallFailure>(result).message;
    EXPECT_EQ(message, "invalid call: unknown field \"" + std::string(63, 'k') + "...\"");
}

TEST_F(CallReader, ReadsTheChannelMessage)
{
    auto main = readChannelMessage(m_messages.message("main", "app://localhost", R"({"cmd":"app|name"})").get());
    ASSERT_TRUE(std::holds_alternative<ChannelMessage>(main));
    EXPECT_EQ(std::get<ChannelMessage>(main).frame, FrameKind::Main);
    EXPECT_EQ(std::get<ChannelMessage>(main).senderOrigin, "app://localhost");
    EXPECT_EQ(std::get<ChannelMessage>(main).callText, R"({"cmd":"app|name"})");

    std::string withNul("{}\0x", 4);
    auto sub = readChannelMessage(m_messages.message("sub", "null", withNul).get());
    ASSERT_TRUE(std::holds_alternative<ChannelMessage>(sub));
    EXPECT_EQ(std::get<ChannelMessage>(sub).frame, FrameKind::Sub);
    EXPECT_EQ(std::get<ChannelMessage>(sub).callText, withNul);

    const char* broken[] = {
        "'text'",
        "[]",
        "null",
        "({frame: 'main', origin: 'app://localhost'})",
        "({frame: 'top', origin: 'app://localhost', call: 'x'})",
        "({frame: 1, origin: 'app://localhost', call: 'x'})",
        "({frame: 'main', origin: 7, call: 'x'})",
        "({frame: 'main', origin: 'app://localhost', call: {}})",
        "({frame: 'main', origin: 'app://localhost', call: 'x', extra: 1})",
    };
    for (const char* text : broken)
        EXPECT_TRUE(std::holds_alternative<CallFailure>(readChannelMessage(m_messages.evaluate(text).get()))) << text;
}

} // namespace
