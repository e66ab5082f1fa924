// Fuzzes what a page can send: the channel envelope and the call inside it.
// Whatever arrives, the shell must answer with a well-formed reply; and any
// JSON the parser accepts must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/json.hpp"
#include "bridge/native_operations.hpp"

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

    auto parsed = parseJson(text);
    if (parsed.value) {
        std::string written = parsed.value->serialize();
        auto again = parseJson(written, {.maxBytes = written.size() + 1, .maxDepth = 32});
        check(again.value && *again.value == *parsed.value);
    }

    static QuietHost host;
    static const AppInfo app{"Tavro Finance", "0.1.0", "example.tavro.finance", "WebKitGTK", std::nullopt};
    // The text as the call inside a well-formed envelope, and as the envelope.
    std::string envelope =
        JsonValue::object({{"frame", JsonValue::string("main")}, {"call", JsonValue::string(std::string(text))}})
            .serialize();
    for (const std::string& message : {envelope, std::string(text)}) {
        auto reply = parseJson(handleChannelMessage(message, PageInfo{"app://localhost/", "main"}, host, app),
                               {.maxBytes = 1 << 20, .maxDepth = 64});
        check(reply.value && reply.value->isObject());
        const JsonValue* ok = reply.value->find("ok");
        check(ok && ok->isBool());
        check(ok->asBool() ? reply.value->find("value") != nullptr : reply.value->find("error") != nullptr);
    }
    return 0;
}
