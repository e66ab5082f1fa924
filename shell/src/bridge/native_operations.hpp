#pragma once

#include "bridge/call_protocol.hpp"
#include "bridge/path_ops.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavro::bridge {

struct Point {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

struct MonitorInfo {
    std::string name;
    Point position; // physical pixels
    Size size; // physical pixels
    double scaleFactor = 1;
};

enum class WindowTheme { Light, Dark };

struct WindowState {
    bool fullscreen = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool focusable = true;
    bool decorated = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool enabled = true;
    bool alwaysOnTop = false;
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string runtimeVersion;
    std::optional<std::string> bundleType; // how the program was packaged, when the build knows
};

// What the operations need from the window system, for the window a call
// came from. The GTK side implements it; tests use a fake.
class ShellHost {
public:
    virtual ~ShellHost() = default;

    virtual std::vector<std::string> windowLabels() const = 0;
    virtual std::string windowLabel() const = 0;
    virtual double scaleFactor() const = 0;
    virtual Point innerPosition() const = 0;
    virtual Point outerPosition() const = 0;
    virtual Size innerSize() const = 0;
    virtual Size outerSize() const = 0;
    virtual WindowState state() const = 0;
    virtual std::string title() const = 0;
    virtual WindowTheme theme() const = 0;
    virtual std::optional<MonitorInfo> currentMonitor() const = 0;
    virtual std::optional<MonitorInfo> primaryMonitor() const = 0;
    virtual std::optional<MonitorInfo> monitorAt(Point point) const = 0;
    virtual std::vector<MonitorInfo> monitors() const = 0;
    virtual Point cursorPosition() const = 0;
    virtual void toggleMaximize() = 0;

    virtual Point webviewPosition() const = 0;
    virtual Size webviewSize() const = 0;

    // Base directories; nothing when the system has none of that kind.
    virtual std::optional<std::string> directory(StandardDirectory base) const = 0;
    virtual std::string workingDirectory() const = 0;
};

struct OperationResult {
    bool ok = false;
    JsonValue value;
    std::string error;

    static OperationResult success(JsonValue value) { return {true, std::move(value), {}}; }
    static OperationResult failure(std::string message) { return {false, {}, std::move(message)}; }
};

// Runs one admitted command. The caller has already checked the sender and
// the access list; this checks the arguments.
OperationResult runOperation(const CallRequest& request, ShellHost& host, const AppInfo& app);

} // namespace tavro::bridge
