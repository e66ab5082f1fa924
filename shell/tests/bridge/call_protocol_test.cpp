#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/call_protocol.hpp"

using namespace tavro::bridge;

namespace {

TEST(CallProtocol, RecognisesOnlyTheShellsOwnOrigin)
{
    struct Row {
        const char* uri;
        bool local;
    };
    const Row rows[] = {
        {"app://localhost", true},
        {"app://localhost/", true},
        {"app://localhost/index.html?x=1#top", true},
        {"app://localhost?x", true},
        {"app://localhost#x", true},
        {"app://localhost.evil.example/", false},
        {"app://localhost:8080/", false},
        {"app://user@localhost/", false},
        {"app://localhostx/", false},
        {"APP://localhost/", false},
        {"http://localhost/", false},
        {"https://finance.tavro.example/", false},
        {"about:blank", false},
        {"data:text/html,app://localhost", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isLocalContent(row.uri), row.local) << row.uri;
}

TEST(CallProtocol, RefusesFramesAndOtherOriginsBeforeReadingTheCall)
{
    EXPECT_FALSE(checkCaller({"app://localhost/", "main", FrameKind::Main}));

    auto frame = checkCaller({"app://localhost/", "main", FrameKind::Sub});
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->message.find("frames"), std::string::npos);

    auto remote = checkCaller({"http://127.0.0.1:8000/", "main", FrameKind::Main});
    ASSERT_TRUE(remote);
    EXPECT_NE(remote->message.find("app://localhost"), std::string::npos);
}

TEST(CallProtocol, ReadsTheChannelEnvelope)
{
    auto main = parseChannelMessage(R"({"frame":"main","call":"{\"cmd\":\"app|name\"}"})");
    ASSERT_TRUE(std::holds_alternative<ChannelMessage>(main));
    EXPECT_EQ(std::get<ChannelMessage>(main).frame, FrameKind::Main);
    EXPECT_EQ(std::get<ChannelMessage>(main).callText, R"({"cmd":"app|name"})");

    auto sub = parseChannelMessage(R"({"frame":"sub","call":""})");
    ASSERT_TRUE(std::holds_alternative<ChannelMessage>(sub));
    EXPECT_EQ(std::get<ChannelMessage>(sub).frame, FrameKind::Sub);

    const char* broken[] = {
        "",
        "[]",
        R"({"frame":"main"})",
        R"({"call":"x"})",
        R"({"frame":"top","call":"x"})",
        R"({"frame":1,"call":"x"})",
        R"({"frame":"main","call":{}})",
        R"({"frame":"main","call":"x","extra":1})",
    };
    for (const char* text : broken)
        EXPECT_TRUE(std::holds_alternative<CallFailure>(parseChannelMessage(text))) << text;
}

TEST(CallProtocol, ChecksTheCallFieldByField)
{
    struct Row {
        const char* name;
        const char* text;
        const char* errorPart; // nullptr when the call is valid
    };
    const Row rows[] = {
        {"command only", R"({"cmd":"app|version"})", nullptr},
        {"with arguments", R"({"cmd":"window|monitor_from_point","args":{"x":1,"y":2}})", nullptr},
        {"not JSON", "cmd=app|version", "invalid call"},
        {"not an object", R"(["app|version"])", "not an object"},
        {"no command", R"({"args":{}})", "\"cmd\" must be a string"},
        {"command not text", R"({"cmd":7})", "\"cmd\" must be a string"},
        {"empty command", R"({"cmd":""})", "1 to 128"},
        {"long command", nullptr, "1 to 128"},
        {"upper case", R"({"cmd":"App|version"})", "characters outside"},
        {"space", R"({"cmd":"app|version "})", "characters outside"},
        {"NUL in command", "{\"cmd\":\"app|version\\u0000\"}", "characters outside"},
        {"arguments not an object", R"({"cmd":"app|version","args":[1]})", "\"args\" must be an object"},
        {"arguments null", R"({"cmd":"app|version","args":null})", "\"args\" must be an object"},
        {"unknown field", R"({"cmd":"app|version","window":"other"})", "unknown field"},
    };
    for (const auto& row : rows) {
        std::string text = row.text ? row.text : R"({"cmd":")" + std::string(129, 'a') + R"("})";
        auto result = parseCallRequest(text);
        if (!row.errorPart) {
            ASSERT_TRUE(std::holds_alternative<CallRequest>(result)) << row.name;
            EXPECT_TRUE(std::get<CallRequest>(result).args.isObject()) << row.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<CallFailure>(result)) << row.name;
            EXPECT_NE(std::get<CallFailure>(result).message.find(row.errorPart), std::string::npos)
                << row.name << ": " << std::get<CallFailure>(result).message;
        }
    }
}

TEST(CallProtocol, AdmitsListedCommandsForTheMainWindowOnly)
{
    CallRequest listed{"window|is_maximized", JsonValue::object({})};
    CallRequest unlisted{"window|set_title", JsonValue::object({})};
    EXPECT_FALSE(checkAdmitted(listed, {"app://localhost/", "main", FrameKind::Main}));

    auto refused = checkAdmitted(unlisted, {"app://localhost/", "main", FrameKind::Main});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("not an allowed operation"), std::string::npos);

    auto otherWindow = checkAdmitted(listed, {"app://localhost/", "settings", FrameKind::Main});
    ASSERT_TRUE(otherWindow);
    EXPECT_NE(otherWindow->message.find("window"), std::string::npos);

    EXPECT_TRUE(checkAdmitted(listed, {"https://example.com/", "main", FrameKind::Main}));
}

TEST(CallProtocol, KeepsErrorTextValidWhenCuttingEchoedInput)
{
    // 63 ASCII letters then a two-byte character across the cut at 64.
    std::string key(63, 'k');
    key += "\xc3\xa9";
    key += std::string(10, 'k');
    auto result = parseCallRequest(R"({"cmd":"app|version",")" + key + R"(":1})");
    ASSERT_TRUE(std::holds_alternative<CallFailure>(result));
    const std::string& message = std::get<CallFailure>(result).message;
    EXPECT_EQ(message.find("\xc3"), std::string::npos) << "half a character left in: " << message;
    EXPECT_NE(message.find("..."), std::string::npos);
}

TEST(CallProtocol, WritesReplyEnvelopes)
{
    EXPECT_EQ(successReply(JsonValue::string("0.1.0")), R"({"ok":true,"value":"0.1.0"})");
    EXPECT_EQ(failureReply("no \"tray\""), R"({"error":"no \"tray\"","ok":false})");
}

} // namespace
