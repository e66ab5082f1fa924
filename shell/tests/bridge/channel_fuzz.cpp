// Fuzzes what a page can send: the call text, read through JavaScriptCore.
// Whatever arrives, the shell must answer with a well-formed reply; and any
// JSON the reader accepts must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/channel.hpp"
#include "channel_messages.hpp"

namespace {

using namespace tavro::bridge;

class QuietHost final : public ShellHost {
public:
    std::vector<std::string> windowLabels() const override { return {"main"}; }
    std::string windowLabel() const override { return "main"; }
    double scaleFactor() const override { return 1; }
    Point innerPosition() const override { return {}; }
    Point outerPosition() const override { return {}; }
    Size innerSize() const override { return {1280, 900}; }
    Size outerSize() const override { return {1280, 930}; }
    WindowState state() const override { return {}; }
    std::string title() const override { return "Tavro Finance"; }
    WindowTheme theme() const override { return WindowTheme::Light; }
    std::optional<MonitorInfo> currentMonitor() const override { return std::nullopt; }
    std::optional<MonitorInfo> primaryMonitor() const override { return std::nullopt; }
    std::optional<MonitorInfo> monitorAt(Point) const override { return std::nullopt; }
    std::vector<MonitorInfo> monitors() const override { return {}; }
    Point cursorPosition() const override { return {}; }
    void toggleMaximize() override { }
    Point webviewPosition() const override { return {}; }
    Size webviewSize() const override { return {1280, 900}; }
    std::optional<std::string> directory(StandardDirectory) const override { return "/home/user"; }
    std::string workingDirectory() const override { return "/"; }
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const test_support::ChannelMessages messages;

    auto read = readJson(messages.context(), text);
    if (const auto* value = std::get_if<JsonValue>(&read)) {
        auto again = readJson(messages.context(), value->serialize());
        check(std::holds_alternative<JsonValue>(again) && std::get<JsonValue>(again) == *value);
    }

    static QuietHost host;
    static const AppInfo app{"Tavro Finance", "0.1.0", "example.tavro.finance", "WebKitGTK", std::nullopt};
    // The text as the call of the app page, and as the origin of a sender.
    auto asCall = messages.message("main", "app://localhost", text);
    auto asOrigin = messages.message("main", text, R"({"cmd":"app|version"})");
    for (JSCValue* message : {asCall.get(), asOrigin.get()}) {
        JsonValue reply = messages.reply(answerChannelMessage(message, WebViewState{CommittedPage::App, "main"}, host, app));
        check(reply.isObject());
        const JsonValue* ok = reply.find("ok");
        check(ok && ok->isBool());
        check(ok->asBool() ? reply.find("value") != nullptr : reply.find("error") != nullptr);
    }
    return 0;
}
