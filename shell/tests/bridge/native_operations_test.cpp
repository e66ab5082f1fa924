/*
 * Tests how the shell answers calls from a page, without a real window or web view. A call's text
 * is wrapped in a script message, handed to `answerChannelMessage` with the state of the web view
 * and a `FakeHost`, and the reply is read back as JSON. Some tests vary who is calling and check
 * that refusal comes before any effect on the host. Others compare the values that listed
 * operations return, or the errors for bad arguments and broken messages. Each test makes its own
 * host, so changes to its public fields do not leak into other tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/access_list.hpp"
#include "bridge/channel.hpp"
#include "channel_messages.hpp"

using namespace tavro::bridge;

namespace {

// Answers with fixed values that mostly differ from one another, so a reply built from the wrong
// getter shows up. Position, outer size and inner size all have their own numbers, though the web
// view's size equals the window's inner size. Tests change `windowState` and `windowTheme` before
// a call and read `toggles` and `askedPoint` after it.
class FakeHost final : public ShellHost {
public:
    std::vector<std::string> windowLabels() const override { return {"main"}; }
    std::string windowLabel() const override { return "main"; }
    double scaleFactor() const override { return 2; }
    Point innerPosition() const override { return {20, 60}; }
    Point outerPosition() const override { return {10, 10}; }
    Size innerSize() const override { return {2560, 1800}; }
    Size outerSize() const override { return {2580, 1850}; }
    WindowState state() const override { return windowState; }
    std::string title() const override { return "Tavro Finance"; }
    WindowTheme theme() const override { return windowTheme; }
    std::optional<MonitorInfo> currentMonitor() const override { return left; }
    // Deliberately different from `currentMonitor`, so that the reply for a missing monitor, JSON
    // null, is covered as well.
    std::optional<MonitorInfo> primaryMonitor() const override { return std::nullopt; }
    std::optional<MonitorInfo> monitorAt(Point point) const override
    {
        // Kept so that a test can see the point after the bridge has converted the numbers of the
        // call.
        askedPoint = point;
        // Only x counts here. From 1920 on there is no monitor, even for points inside `right`,
        // which gives the tests a lookup that finds nothing.
        if (point.x < 1920)
            return left;
        return std::nullopt;
    }
    std::vector<MonitorInfo> monitors() const override { return {left, right}; }
    Point cursorPosition() const override { return {5, 6}; }
    void toggleMaximize() override { ++toggles; }
    Point webviewPosition() const override { return {0, 0}; }
    Size webviewSize() const override { return {2560, 1800}; }
    std::optional<std::string> directory(StandardDirectory base) const override
    {
        // Three bases are known; a request that depends on another one gets no directory and has
        // to end in an error reply.
        switch (base) {
        case StandardDirectory::Config:
            return "/home/ada/.config";
        case StandardDirectory::LocalData:
            return "/home/ada/.local/share";
        case StandardDirectory::Home:
            return "/home/ada";
        default:
            return std::nullopt;
        }
    }
    std::string workingDirectory() const override { return "/srv/work"; }

    WindowState windowState;
    WindowTheme windowTheme = WindowTheme::Light;
    int toggles = 0;
    // Mutable because `monitorAt` is const in the host interface; it stays empty until the first
    // lookup.
    mutable std::optional<Point> askedPoint;
    MonitorInfo left{"Left", {0, 0}, {1920, 1080}, 1};
    MonitorInfo right{"Right", {1920, 0}, {3840, 2160}, 2};
};

// The last member has no value, and `app|bundle_type` is expected to report that as JSON null.
const AppInfo kApp{"Tavro Finance", "0.1.0", "example.tavro.finance", "WebKitGTK 2.50.6", std::nullopt};

// Each test has its own script context for building messages and reading
// replies.
class NativeOperations : public ::testing::Test {
protected:
    // A call as the app page's channel script sends it, unless told otherwise.
    JsonValue send(FakeHost& host, std::string_view call, std::string_view origin = "app://localhost",
                   std::string_view frame = "main", CommittedPage committed = CommittedPage::App)
    {
        // `message` has to stay in scope until the answer is made, since `answerChannelMessage`
        // gets only the pointer from `get()`.
        auto message = m_messages.message(frame, origin, call);
        return m_messages.reply(answerChannelMessage(message.get(), WebViewState{committed, "main"}, host, kApp));
    }

    test_support::ChannelMessages m_messages;
};

bool succeeded(const JsonValue& reply)
{
    // A reply without an "ok" member counts as failed, and the first lookup keeps the second from
    // dereferencing a null pointer.
    return reply.find("ok") && reply.find("ok")->asBool();
}

std::string errorOf(const JsonValue& reply)
{
    // Gives an empty string when there is no error or it is not text, so callers can search the
    // result without checking for null.
    const JsonValue* error = reply.find("error");
    return error && error->isString() ? error->asString() : std::string();
}

TEST_F(NativeOperations, AnswersTheAppReads)
{
    FakeHost host;
    struct Row {
        const char* command;
        JsonValue value;
    };
    const Row rows[] = {
        {"app|version", JsonValue::string("0.1.0")},
        {"app|name", JsonValue::string("Tavro Finance")},
        {"app|identifier", JsonValue::string("example.tavro.finance")},
        {"app|runtime_version", JsonValue::string("WebKitGTK 2.50.6")},
        {"app|bundle_type", JsonValue()},
    };
    for (const auto& row : rows) {
        // The command is pasted between the two halves of a JSON object without escaping, so the
        // names in these tables must not contain quotes or backslashes.
        auto reply = send(host, R"({"cmd":")" + std::string(row.command) + R"("})");
        ASSERT_TRUE(succeeded(reply)) << row.command << ": " << errorOf(reply);
        EXPECT_EQ(*reply.find("value"), row.value) << row.command;
    }
}

TEST_F(NativeOperations, RefusesPagesOfOtherOriginsAndFrames)
{
    FakeHost host;
    struct Row {
        const char* name;
        const char* origin;
        const char* frame;
        CommittedPage committed;
        const char* errorPart;
    };
    // Each row breaks one condition and leaves the others valid. The third has the right origin
    // text but a committed page that is not the app's, and the last is a frame of the app's own
    // origin, so neither can pass on origin alone.
    const Row rows[] = {
        {"another origin", "http://127.0.0.1:8123", "main", CommittedPage::App, "only pages of app://localhost"},
        {"an opaque origin", "null", "main", CommittedPage::App, "only pages of app://localhost"},
        // The old page of a navigation back to the app, still sending.
        {"app page not committed", "app://localhost", "main", CommittedPage::Other, "only pages of app://localhost"},
        {"a frame", "app://localhost", "sub", CommittedPage::App, "frames"},
    };
    for (const auto& row : rows) {
        auto reply = send(host, R"({"cmd":"app|version"})", row.origin, row.frame, row.committed);
        EXPECT_FALSE(succeeded(reply)) << row.name;
        EXPECT_NE(errorOf(reply).find(row.errorPart), std::string::npos) << row.name << ": " << errorOf(reply);
        // Refused before anything runs: the toggle never reaches the window.
        send(host, R"({"cmd":"window|toggle_maximize"})", row.origin, row.frame, row.committed);
    }
    // One host serves all four rows, so a toggle let through for any of them would show here.
    EXPECT_EQ(host.toggles, 0);
    // The host part of the origin is compared without regard to case, so this spelling is
    // admitted.
    EXPECT_TRUE(succeeded(send(host, R"({"cmd":"app|version"})", "app://LOCALHOST")));
}

TEST_F(NativeOperations, RefusesUnlistedOperations)
{
    FakeHost host;
    // These names are not on the access list, and the error must say so. Listed operations that
    // the shell does not implement get a different message, which `SaysWhatItCannotDo` checks.
    for (const char* command : {"window|close", "window|set_title", "window|set_size", "app|exit", "shell|open"}) {
        auto reply = send(host, R"({"cmd":")" + std::string(command) + R"("})");
        EXPECT_FALSE(succeeded(reply)) << command;
        EXPECT_NE(errorOf(reply).find("is not an allowed operation"), std::string::npos) << command;
    }
}

TEST_F(NativeOperations, AnswersEveryListedOperationWithAValueOrAClearError)
{
    FakeHost host;
    int available = 0;
    // Walks the real access list, so a newly added operation is tested without a change here. The
    // calls carry no arguments, and those that need some are expected to fail with a message about
    // that.
    for (const auto& entry : accessList()) {
        auto command = commandName(entry);
        auto reply = send(host, R"({"cmd":")" + command + R"("})");
        // Checks only that the member exists; whether it is true or false is sorted out below.
        ASSERT_TRUE(reply.find("ok")) << command;
        if (succeeded(reply)) {
            ++available;
            continue;
        }
        EXPECT_FALSE(errorOf(reply).empty()) << command;
        // A listed operation may fail for lack of arguments or support, but never because the list
        // is said not to contain it.
        EXPECT_EQ(errorOf(reply).find("not an allowed"), std::string::npos) << command;
    }
    // Everything the shell can do answers without arguments except the path
    // operations and the monitor lookup, which need them.
    EXPECT_EQ(available, 36);
}

TEST_F(NativeOperations, SaysWhatItCannotDo)
{
    FakeHost host;
    for (const char* command : {"tray|new", "menu|popup", "event|emit", "image|from_bytes", "resources|close",
                                "webview|internal_toggle_devtools", "app|register_listener"}) {
        auto reply = send(host, R"({"cmd":")" + std::string(command) + R"("})");
        EXPECT_FALSE(succeeded(reply)) << command;
        // Compares the whole message, with the command in quotes, because the page receives this
        // text as its error.
        EXPECT_EQ(errorOf(reply), "\"" + std::string(command) + "\" is not available in this shell");
    }
}

TEST_F(NativeOperations, ReadsTheWindow)
{
    FakeHost host;
    host.windowState.maximized = true;
    host.windowTheme = WindowTheme::Dark;
    EXPECT_EQ(send(host, R"({"cmd":"window|is_maximized"})").find("value")->asBool(), true);
    EXPECT_EQ(send(host, R"({"cmd":"window|is_fullscreen"})").find("value")->asBool(), false);
    EXPECT_EQ(send(host, R"({"cmd":"window|theme"})").find("value")->asString(), "dark");
    // Sizes are compared as serialized text, where members are sorted by name: height comes before
    // width.
    EXPECT_EQ(send(host, R"({"cmd":"window|inner_size"})").find("value")->serialize(),
              R"({"height":1800,"width":2560})");
    EXPECT_EQ(send(host, R"({"cmd":"window|outer_position"})").find("value")->serialize(), R"({"x":10,"y":10})");
    EXPECT_EQ(send(host, R"({"cmd":"window|get_all_windows"})").find("value")->serialize(), R"(["main"])");
    EXPECT_EQ(send(host, R"({"cmd":"window|title"})").find("value")->asString(), "Tavro Finance");
    EXPECT_TRUE(send(host, R"({"cmd":"window|primary_monitor"})").find("value")->isNull());
    EXPECT_EQ(send(host, R"({"cmd":"window|available_monitors"})").find("value")->asArray().size(), 2u);
    EXPECT_EQ(send(host, R"({"cmd":"webview|get_all_webviews"})").find("value")->serialize(),
              R"([{"label":"main","windowLabel":"main"}])");
}

TEST_F(NativeOperations, ChecksWindowArguments)
{
    FakeHost host;
    EXPECT_TRUE(succeeded(send(host, R"({"cmd":"window|is_visible","args":{"label":"main"}})")));

    // The host's one window is called "main"; a label naming another window is refused instead of
    // being answered for "main".
    auto other = send(host, R"({"cmd":"window|is_visible","args":{"label":"settings"}})");
    EXPECT_FALSE(succeeded(other));
    EXPECT_NE(errorOf(other).find("window not found"), std::string::npos);

    // A label of the wrong type and an argument the operation does not know are both errors, not
    // ignored.
    EXPECT_FALSE(succeeded(send(host, R"({"cmd":"window|is_visible","args":{"label":1}})")));
    EXPECT_FALSE(succeeded(send(host, R"({"cmd":"window|is_visible","args":{"colour":"red"}})")));

    // The fraction is dropped, not rounded: 100.7 must reach the host as 100. That is below 1920,
    // so the fake answers with the left monitor.
    auto monitor = send(host, R"({"cmd":"window|monitor_from_point","args":{"x":100.7,"y":5}})");
    ASSERT_TRUE(succeeded(monitor)) << errorOf(monitor);
    EXPECT_EQ(monitor.find("value")->find("name")->asString(), "Left");
    ASSERT_TRUE(host.askedPoint);
    EXPECT_EQ(host.askedPoint->x, 100);
    EXPECT_TRUE(send(host, R"({"cmd":"window|monitor_from_point","args":{"x":5000,"y":5}})").find("value")->isNull());
    // A coordinate given as text, a missing y, and a number that JSON can hold but that is refused
    // as a coordinate. The closing brace added below completes the call around each of these
    // argument objects.
    for (const char* args : {R"({"x":"1","y":2})", R"({"x":1})", R"({"x":1e300,"y":0})"}) {
        auto reply = send(host, R"({"cmd":"window|monitor_from_point","args":)" + std::string(args) + "}");
        EXPECT_FALSE(succeeded(reply)) << args;
    }
}

TEST_F(NativeOperations, TogglesMaximisationOnlyOfAMaximisableWindow)
{
    FakeHost host;
    EXPECT_TRUE(succeeded(send(host, R"({"cmd":"window|toggle_maximize"})")));
    // Both command names lead to the same host method, so the counter reaches 2.
    EXPECT_TRUE(succeeded(send(host, R"({"cmd":"window|internal_toggle_maximize"})")));
    EXPECT_EQ(host.toggles, 2);
    // For a window that cannot be resized the call still succeeds, but the host is not asked to
    // toggle and the counter stays at 2.
    host.windowState.resizable = false;
    EXPECT_TRUE(succeeded(send(host, R"({"cmd":"window|toggle_maximize"})")));
    EXPECT_EQ(host.toggles, 2);
}

TEST_F(NativeOperations, WorksOnPathText)
{
    FakeHost host;
    struct Row {
        const char* call;
        const char* value; // serialized JSON
    };
    // Paths are handled as text. Joining a, ../b and c/ gives a/../b/c/, which normalizes to b/c/
    // with its final slash kept. Resolving x and ../y starts from the host's working directory:
    // /srv/work/x/../y becomes /srv/work/y. A named application directory is the host's base
    // directory plus the identifier, with logs added for `appLog` and then the optional path.
    const Row rows[] = {
        {R"({"cmd":"path|join","args":{"paths":["a","../b","c/"]}})", R"("b/c/")"},
        {R"({"cmd":"path|resolve","args":{"paths":["x","../y"]}})", R"("/srv/work/y")"},
        {R"({"cmd":"path|normalize","args":{"path":"/a//b/./c/.."}})", R"("/a/b")"},
        {R"({"cmd":"path|basename","args":{"path":"/a/report.pdf","ext":".pdf"}})", R"("report")"},
        {R"({"cmd":"path|extname","args":{"path":"/a/report.pdf"}})", R"(".pdf")"},
        {R"({"cmd":"path|dirname","args":{"path":"/a/report.pdf"}})", R"("/a")"},
        {R"({"cmd":"path|is_absolute","args":{"path":"a/b"}})", "false"},
        {R"({"cmd":"path|resolve_directory","args":{"directory":"appConfig"}})",
         R"("/home/ada/.config/example.tavro.finance")"},
        {R"({"cmd":"path|resolve_directory","args":{"directory":"appLog","path":"today.log"}})",
         R"("/home/ada/.local/share/example.tavro.finance/logs/today.log")"},
        {R"({"cmd":"path|resolve_directory","args":{"directory":"home"}})", R"("/home/ada")"},
    };
    for (const auto& row : rows) {
        auto reply = send(host, row.call);
        ASSERT_TRUE(succeeded(reply)) << row.call << ": " << errorOf(reply);
        EXPECT_EQ(reply.find("value")->serialize(), row.value) << row.call;
    }

    // Covers wrong types, a missing argument, a NUL character inside a path, and directory names
    // that lead to no directory. The last row gives an absolute path where one below the base
    // directory is expected.
    const char* refused[] = {
        R"({"cmd":"path|join","args":{"paths":"a"}})",
        R"({"cmd":"path|join","args":{"paths":["a",1]}})",
        R"({"cmd":"path|normalize","args":{"path":"a\u0000b"}})",
        R"({"cmd":"path|normalize","args":{}})",
        R"({"cmd":"path|resolve_directory","args":{"directory":"root"}})",
        R"({"cmd":"path|resolve_directory","args":{"directory":"video"}})",
        R"({"cmd":"path|resolve_directory","args":{"directory":"appData","path":"/etc/passwd"}})",
    };
    for (const char* call : refused)
        EXPECT_FALSE(succeeded(send(host, call))) << call;
}

TEST_F(NativeOperations, AnswersGarbageWithAnError)
{
    FakeHost host;
    // The message around these calls is well formed; only the call text inside it is unusable. The
    // fourth is valid JSON whose command is not a string.
    for (const char* call : {"", "{", "null", R"({"cmd":null})", "\xff\xfe"}) {
        auto reply = send(host, call);
        EXPECT_FALSE(succeeded(reply)) << call;
        EXPECT_NE(errorOf(reply).find("invalid call"), std::string::npos) << call;
    }
    // Here the message itself is wrong: not an object, no origin, an unknown frame name, a call
    // given as an object instead of text, or a member too many.
    for (const char* message : {"'not an envelope'", "({frame: 'main', call: '{}'})", "[1, 2, 3]",
                                "({frame: 'top', origin: 'app://localhost', call: '{}'})",
                                "({frame: 'main', origin: 'app://localhost', call: {cmd: 'app|version'}})",
                                "({frame: 'main', origin: 'app://localhost', call: '{}', more: 1})"}) {
        // Bypasses `send`, whose messages carry the expected members, and evaluates the script
        // text directly to get a malformed one.
        auto value = m_messages.evaluate(message);
        auto reply = m_messages.reply(answerChannelMessage(value.get(), WebViewState{CommittedPage::App, "main"}, host,
                                                          kApp));
        EXPECT_FALSE(succeeded(reply)) << message;
        // The same fixed text is expected for each malformed message, whichever part is wrong.
        EXPECT_EQ(errorOf(reply), "invalid call: unreadable channel message") << message;
    }
}

} // namespace
