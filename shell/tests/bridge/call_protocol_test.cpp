#include <gtest/gtest.h>

#include <string>

#include "bridge/call_protocol.hpp"

using namespace tavro::bridge;

namespace {

TEST(CallProtocol, ComparesOriginsParsed)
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
        {"app://LOCALHOST/", true},
        {"APP://LocalHost", true},
        {"app://user@localhost/", true},
        {"app://user:secret@localhost/reports", true},
        {"app://localhost.evil.example/", false},
        {"app://localhost:8080/", false},
        {"app://localhost:80", false},
        {"app://localhostx/", false},
        {"app://other/", false},
        {"app:localhost", false},
        {"app:///localhost", false},
        {"http://localhost/", false},
        {"https://finance.tavro.example/", false},
        {"about:blank", false},
        {"data:text/html,app://localhost", false},
        {"null", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isLocalOrigin(row.uri), row.local) << row.uri;
    EXPECT_FALSE(isLocalOrigin(std::string("app://localhost\0.evil", 21)));
}

TEST(CallProtocol, RefusesFramesOtherOriginsAndPagesNotYetShownBeforeReadingTheCall)
{
    EXPECT_FALSE(checkCaller({"app://localhost", CommittedPage::App, "main", FrameKind::Main}));

    auto frame = checkCaller({"app://localhost", CommittedPage::App, "main", FrameKind::Sub});
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->message.find("frames"), std::string::npos);

    const CallerInfo others[] = {
        {"http://127.0.0.1:8000", CommittedPage::App, "main", FrameKind::Main},
        {"http://127.0.0.1:8000", CommittedPage::Other, "main", FrameKind::Main},
        {"app://localhost", CommittedPage::Other, "main", FrameKind::Main},
        {"null", CommittedPage::App, "main", FrameKind::Main},
    };
    for (const auto& caller : others) {
        auto refused = checkCaller(caller);
        ASSERT_TRUE(refused) << caller.senderOrigin;
        EXPECT_EQ(refused->message, "call refused: only pages of app://localhost may call native operations");
    }
}

TEST(CallProtocol, AdmitsListedCommandsForTheMainWindowOnly)
{
    CallRequest listed{"window|is_maximized", JsonValue::object({})};
    CallRequest unlisted{"window|set_title", JsonValue::object({})};
    const CallerInfo app{"app://localhost", CommittedPage::App, "main", FrameKind::Main};
    EXPECT_FALSE(checkAdmitted(listed, app));

    auto refused = checkAdmitted(unlisted, app);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("not an allowed operation"), std::string::npos);

    auto otherWindow = checkAdmitted(listed, {"app://localhost", CommittedPage::App, "settings", FrameKind::Main});
    ASSERT_TRUE(otherWindow);
    EXPECT_NE(otherWindow->message.find("window"), std::string::npos);

    EXPECT_TRUE(checkAdmitted(listed, {"https://example.com", CommittedPage::App, "main", FrameKind::Main}));
    EXPECT_TRUE(checkAdmitted(listed, {"app://localhost", CommittedPage::Other, "main", FrameKind::Main}));
}

TEST(CallProtocol, WritesReplyEnvelopes)
{
    EXPECT_EQ(successReply(JsonValue::string("0.1.0")), R"({"ok":true,"value":"0.1.0"})");
    EXPECT_EQ(failureReply("no \"tray\""), R"({"error":"no \"tray\"","ok":false})");
    // Whatever the text, the reply stays valid UTF-8.
    EXPECT_EQ(failureReply("bad \xff byte"), "{\"error\":\"bad \xef\xbf\xbd byte\",\"ok\":false}");
}

} // namespace
