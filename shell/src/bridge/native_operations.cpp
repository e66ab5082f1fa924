/*
 * Answers a page's calls by looking up the command name in a fixed table and running the handler
 * found there. A handler first refuses argument names it does not know, then checks the values,
 * and only then asks the host, the app information or the path functions, wrapping the answer as
 * JSON in an OperationResult. windowRead, appRead and singlePath build handlers that share these
 * checks, so a table entry needs only the read itself. The checking helpers return an error text,
 * or nothing when the arguments are acceptable.
 */
#include "bridge/native_operations.hpp"

#include "bridge/access_list.hpp"
#include "json/json_text.hpp"

#include <cmath>
#include <functional>
#include <map>

namespace tavro::bridge {

namespace {

using Handler = std::function<OperationResult(const JsonValue& args, ShellHost& host, const AppInfo& app)>;

// The int becomes a double, the one number type JsonValue has; being whole, it is still serialized
// without a fraction.
JsonValue integer(int value)
{
    return JsonValue::number(value);
}

JsonValue pointJson(Point point)
{
    return JsonValue::object({{"x", integer(point.x)}, {"y", integer(point.y)}});
}

JsonValue sizeJson(Size size)
{
    return JsonValue::object({{"width", integer(size.width)}, {"height", integer(size.height)}});
}

// Position and size are nested objects of whole numbers, while the scale factor stays a double
// because it can be fractional, such as 1.25.
JsonValue monitorJson(const MonitorInfo& monitor)
{
    return JsonValue::object({
        {"name", JsonValue::string(monitor.name)},
        {"position", pointJson(monitor.position)},
        {"size", sizeJson(monitor.size)},
        {"scaleFactor", JsonValue::number(monitor.scaleFactor)},
    });
}

// Having no monitor is an answer, not an error: the page receives null in a successful result.
JsonValue optionalMonitorJson(const std::optional<MonitorInfo>& monitor)
{
    return monitor ? monitorJson(*monitor) : JsonValue();
}

// Every argument object may only carry the names an operation knows.
std::optional<std::string> unexpectedArgument(const JsonValue& args, std::initializer_list<std::string_view> known)
{
    // The arguments must be an object, since asObject asserts it. An empty `known` list refuses
    // every argument, which is how appRead uses it.
    for (const auto& [key, value] : args.asObject()) {
        bool listed = false;
        for (auto name : known)
            listed = listed || key == name;
        // The name comes from the page, so it is repeated in the message only up to 32 bytes; a
        // longer one gets the general text.
        if (!listed)
            return key.size() > 32 ? std::string("unknown argument") : "unknown argument \"" + key + "\"";
    }
    return std::nullopt;
}

// Window and web view operations act on the calling window; a "label"
// argument may name it, and naming another window is an error.
std::optional<std::string> checkTargetLabel(const JsonValue& args, const ShellHost& host)
{
    // Without a label the call means the calling window. A label that is present but null is not a
    // string and is refused below.
    const JsonValue* label = args.find("label");
    if (!label)
        return std::nullopt;
    if (!label->isString())
        return "\"label\" must be a string";
    if (label->asString() != host.windowLabel())
        return "window not found: the label must be \"" + host.windowLabel() + "\"";
    return std::nullopt;
}

using WindowRead = std::function<JsonValue(ShellHost& host)>;

// Wraps a read of the window so that it runs only after both checks pass. The returned handler
// owns `read`, which lets it live in the static table after this function returns.
Handler windowRead(WindowRead read)
{
    return [read = std::move(read)](const JsonValue& args, ShellHost& host, const AppInfo&) {
        if (auto error = unexpectedArgument(args, {"label"}))
            return OperationResult::failure(*error);
        if (auto error = checkTargetLabel(args, host))
            return OperationResult::failure(*error);
        return OperationResult::success(read(host));
    };
}

// Makes a handler for one boolean of the window state, chosen by a pointer to member. The state is
// fetched again on each call, so only the choice of flag is fixed when the table is built.
Handler stateFlag(bool WindowState::*flag)
{
    return windowRead([flag](ShellHost& host) { return JsonValue::boolean(host.state().*flag); });
}

// These answers do not depend on a window, so even a "label" argument is refused.
Handler appRead(std::function<JsonValue(const AppInfo&)> read)
{
    return [read = std::move(read)](const JsonValue& args, ShellHost&, const AppInfo& app) {
        if (auto error = unexpectedArgument(args, {}))
            return OperationResult::failure(*error);
        return OperationResult::success(read(app));
    };
}

// Gives nothing for a missing, non-numeric or out-of-range value alike; the caller reports them
// all with one message.
std::optional<int> coordinate(const JsonValue& args, std::string_view name)
{
    const JsonValue* value = args.find(name);
    if (!value || !value->isNumber())
        return std::nullopt;
    double number = value->asNumber();
    // Converting a double that does not fit an int is undefined behaviour. One billion either way
    // is within a 32-bit int, so the cast below is always defined.
    if (!std::isfinite(number) || number < -1e9 || number > 1e9)
        return std::nullopt;
    // Rounds down rather than towards zero: 10.7 becomes 10 and -0.5 becomes -1. A plain cast
    // would turn -0.5 into 0 and move the point across the origin, possibly onto another monitor.
    return static_cast<int>(std::floor(number));
}

OperationResult monitorFromPoint(const JsonValue& args, ShellHost& host, const AppInfo&)
{
    if (auto error = unexpectedArgument(args, {"label", "x", "y"}))
        return OperationResult::failure(*error);
    if (auto error = checkTargetLabel(args, host))
        return OperationResult::failure(*error);
    auto x = coordinate(args, "x");
    auto y = coordinate(args, "y");
    if (!x || !y)
        return OperationResult::failure("\"x\" and \"y\" must be numbers");
    // A point for which the host finds no monitor yields null, not a failure.
    return OperationResult::success(optionalMonitorJson(host.monitorAt({*x, *y})));
}

OperationResult toggleMaximize(const JsonValue& args, ShellHost& host, const AppInfo&)
{
    if (auto error = unexpectedArgument(args, {"label"}))
        return OperationResult::failure(*error);
    if (auto error = checkTargetLabel(args, host))
        return OperationResult::failure(*error);
    // Both flags are read from one snapshot of the state. The result is null whether or not the
    // window changed, so a page that needs to know must ask for is_maximized.
    WindowState state = host.state();
    // A window that cannot be maximised stays as it is.
    if (state.resizable && state.maximizable)
        host.toggleMaximize();
    return OperationResult::success(JsonValue());
}

// Path arguments are text without NUL characters.
std::optional<std::string> pathArgument(const JsonValue& args, std::string_view name, std::string& out)
{
    // A missing argument counts as an error here, so callers look for an optional one with find
    // before calling.
    const JsonValue* value = args.find(name);
    if (!value || !value->isString())
        return "\"" + std::string(name) + "\" must be a string";
    if (value->asString().find('\0') != std::string::npos)
        return "\"" + std::string(name) + "\" contains a NUL character";
    // Written only after every check has passed; on an error `out` keeps its old value.
    out = value->asString();
    return std::nullopt;
}

// Appends the strings of "paths" to `out`. An empty array is accepted and adds nothing. After an
// error `out` may hold the items before the bad one, so callers drop it.
std::optional<std::string> pathListArgument(const JsonValue& args, std::vector<std::string>& out)
{
    const JsonValue* value = args.find("paths");
    if (!value || !value->isArray())
        return "\"paths\" must be an array of strings";
    for (const auto& item : value->asArray()) {
        if (!item.isString())
            return "\"paths\" must be an array of strings";
        if (item.asString().find('\0') != std::string::npos)
            return "\"paths\" contains a NUL character";
        out.push_back(item.asString());
    }
    return std::nullopt;
}

// Makes a handler for functions that need one required "path" and neither the host nor the app
// information.
Handler singlePath(std::function<JsonValue(const std::string&)> operation)
{
    return [operation = std::move(operation)](const JsonValue& args, ShellHost&, const AppInfo&) {
        if (auto error = unexpectedArgument(args, {"path"}))
            return OperationResult::failure(*error);
        std::string path;
        if (auto error = pathArgument(args, "path", path))
            return OperationResult::failure(*error);
        return OperationResult::success(operation(path));
    };
}

OperationResult basename(const JsonValue& args, ShellHost&, const AppInfo&)
{
    if (auto error = unexpectedArgument(args, {"path", "ext"}))
        return OperationResult::failure(*error);
    std::string path;
    std::string suffix;
    if (auto error = pathArgument(args, "path", path))
        return OperationResult::failure(*error);
    // "ext" is optional: when absent, the suffix stays empty. When present it follows the same
    // rules as a path, so null or a number is an error rather than being ignored.
    if (args.find("ext")) {
        if (auto error = pathArgument(args, "ext", suffix))
            return OperationResult::failure(*error);
    }
    return OperationResult::success(JsonValue::string(basenameOf(path, suffix)));
}

OperationResult join(const JsonValue& args, ShellHost&, const AppInfo&)
{
    if (auto error = unexpectedArgument(args, {"paths"}))
        return OperationResult::failure(*error);
    std::vector<std::string> parts;
    if (auto error = pathListArgument(args, parts))
        return OperationResult::failure(*error);
    // Works from the given parts alone; the host is not consulted, in contrast to resolve.
    return OperationResult::success(JsonValue::string(joinPaths(parts)));
}

OperationResult resolve(const JsonValue& args, ShellHost& host, const AppInfo&)
{
    if (auto error = unexpectedArgument(args, {"paths"}))
        return OperationResult::failure(*error);
    std::vector<std::string> parts;
    if (auto error = pathListArgument(args, parts))
        return OperationResult::failure(*error);
    // The working directory comes from the host at the time of the call, so the same arguments can
    // give another answer after it changes.
    return OperationResult::success(JsonValue::string(resolvePaths(parts, host.workingDirectory())));
}

// Builds a path from a named standard directory, the subdirectory that belongs to this app, and an
// optional relative path. The name is checked before the host is asked, so an unknown name and a
// directory this system lacks give different errors.
OperationResult resolveDirectory(const JsonValue& args, ShellHost& host, const AppInfo& app)
{
    if (auto error = unexpectedArgument(args, {"directory", "path"}))
        return OperationResult::failure(*error);
    const JsonValue* name = args.find("directory");
    if (!name || !name->isString())
        return OperationResult::failure("\"directory\" must be a string");
    auto directory = standardDirectoryFromName(name->asString());
    if (!directory)
        return OperationResult::failure("unknown directory \"" + std::string(json::utf8Prefix(name->asString(), 32)) +
                                        "\"");
    std::string below;
    // "path" may be left out, and then `below` stays empty and is passed on as such.
    if (args.find("path")) {
        if (auto error = pathArgument(args, "path", below))
            return OperationResult::failure(*error);
        // The path is meant to continue from the named directory; one that starts from the root
        // contradicts that and is refused.
        if (isAbsolutePath(below))
            return OperationResult::failure("\"path\" must be relative");
    }
    auto base = host.directory(baseOf(*directory));
    // The name has matched a known directory by now, so it is repeated in full, unlike the unknown
    // name above.
    if (!base)
        return OperationResult::failure("this system has no " + name->asString() + " directory");
    // The order is the order in the final path: base first, then the app's part, then the
    // caller's.
    std::vector<std::string> parts{*base, applicationSubdirectory(*directory, app.identifier), below};
    return OperationResult::success(JsonValue::string(joinPaths(parts)));
}

// Missing text becomes null, which the page can tell from an empty string.
JsonValue stringOrNull(const std::optional<std::string>& text)
{
    return text ? JsonValue::string(*text) : JsonValue();
}

// Maps each full command name, group and operation joined by '|', to its handler. A new operation
// needs an entry here; without one, runOperation reports it as unavailable.
const std::map<std::string, Handler, std::less<>>& handlers()
{
    // Built on the first call and kept until the process ends. The language makes that first
    // initialization thread-safe, and the table is constant afterwards.
    static const std::map<std::string, Handler, std::less<>> table{
        {"app|version", appRead([](const AppInfo& app) { return JsonValue::string(app.version); })},
        {"app|name", appRead([](const AppInfo& app) { return JsonValue::string(app.name); })},
        {"app|identifier", appRead([](const AppInfo& app) { return JsonValue::string(app.identifier); })},
        {"app|runtime_version", appRead([](const AppInfo& app) { return JsonValue::string(app.runtimeVersion); })},
        {"app|bundle_type", appRead([](const AppInfo& app) { return stringOrNull(app.bundleType); })},
        // Each launch opens one window in its own process, but the window
        // system itself has no limit on windows.
        {"app|supports_multiple_windows", appRead([](const AppInfo&) { return JsonValue::boolean(true); })},

        {"path|normalize", singlePath([](const std::string& path) { return JsonValue::string(normalizePath(path)); })},
        {"path|dirname", singlePath([](const std::string& path) { return JsonValue::string(dirnameOf(path)); })},
        {"path|extname", singlePath([](const std::string& path) { return JsonValue::string(extnameOf(path)); })},
        {"path|is_absolute",
         singlePath([](const std::string& path) { return JsonValue::boolean(isAbsolutePath(path)); })},
        {"path|basename", basename},
        {"path|join", join},
        {"path|resolve", resolve},
        {"path|resolve_directory", resolveDirectory},

        {"webview|get_all_webviews", windowRead([](ShellHost& host) {
             // Each window label yields one entry, with the web view and its window sharing the
             // label.
             JsonValue::Array webviews;
             for (const auto& label : host.windowLabels()) {
                 webviews.push_back(JsonValue::object(
                     {{"label", JsonValue::string(label)}, {"windowLabel", JsonValue::string(label)}}));
             }
             return JsonValue::array(std::move(webviews));
         })},
        {"webview|webview_position", windowRead([](ShellHost& host) { return pointJson(host.webviewPosition()); })},
        {"webview|webview_size", windowRead([](ShellHost& host) { return sizeJson(host.webviewSize()); })},

        {"window|get_all_windows", windowRead([](ShellHost& host) {
             // Plain label strings here, not objects as in the web view list.
             JsonValue::Array labels;
             for (const auto& label : host.windowLabels())
                 labels.push_back(JsonValue::string(label));
             return JsonValue::array(std::move(labels));
         })},
        {"window|scale_factor", windowRead([](ShellHost& host) { return JsonValue::number(host.scaleFactor()); })},
        {"window|inner_position", windowRead([](ShellHost& host) { return pointJson(host.innerPosition()); })},
        {"window|outer_position", windowRead([](ShellHost& host) { return pointJson(host.outerPosition()); })},
        {"window|inner_size", windowRead([](ShellHost& host) { return sizeJson(host.innerSize()); })},
        {"window|outer_size", windowRead([](ShellHost& host) { return sizeJson(host.outerSize()); })},
        {"window|is_fullscreen", stateFlag(&WindowState::fullscreen)},
        {"window|is_minimized", stateFlag(&WindowState::minimized)},
        {"window|is_maximized", stateFlag(&WindowState::maximized)},
        {"window|is_focused", stateFlag(&WindowState::focused)},
        {"window|is_focusable", stateFlag(&WindowState::focusable)},
        {"window|is_decorated", stateFlag(&WindowState::decorated)},
        {"window|is_resizable", stateFlag(&WindowState::resizable)},
        {"window|is_maximizable", stateFlag(&WindowState::maximizable)},
        {"window|is_minimizable", stateFlag(&WindowState::minimizable)},
        {"window|is_closable", stateFlag(&WindowState::closable)},
        {"window|is_visible", stateFlag(&WindowState::visible)},
        {"window|is_enabled", stateFlag(&WindowState::enabled)},
        {"window|is_always_on_top", stateFlag(&WindowState::alwaysOnTop)},
        {"window|title", windowRead([](ShellHost& host) { return JsonValue::string(host.title()); })},
        {"window|theme", windowRead([](ShellHost& host) {
             // Any theme other than Dark is reported as "light", so the page sees just these two
             // words.
             return JsonValue::string(host.theme() == WindowTheme::Dark ? "dark" : "light");
         })},
        {"window|current_monitor",
         windowRead([](ShellHost& host) { return optionalMonitorJson(host.currentMonitor()); })},
        {"window|primary_monitor",
         windowRead([](ShellHost& host) { return optionalMonitorJson(host.primaryMonitor()); })},
        {"window|monitor_from_point", monitorFromPoint},
        {"window|available_monitors", windowRead([](ShellHost& host) {
             // With no monitors the page gets an empty array, not null.
             JsonValue::Array list;
             for (const auto& monitor : host.monitors())
                 list.push_back(monitorJson(monitor));
             return JsonValue::array(std::move(list));
         })},
        {"window|cursor_position", windowRead([](ShellHost& host) { return pointJson(host.cursorPosition()); })},
        {"window|toggle_maximize", toggleMaximize},
        {"window|internal_toggle_maximize", toggleMaximize},
    };
    return table;
}

} // namespace

// Entry point for one call. request.args must be an object, because the handlers list its members
// without testing its kind. A command missing from the table gives a failed result rather than an
// exception, and its name is not checked for permission here.
OperationResult runOperation(const CallRequest& request, ShellHost& host, const AppInfo& app)
{
    const auto& table = handlers();
    auto found = table.find(request.command);
    if (found == table.end()) {
        // Admitted, but this shell has nothing to act on: no tray, menus,
        // events, images, resources or inspector.
        return OperationResult::failure("\"" + request.command + "\" is not available in this shell");
    }
    // The handler runs before this returns, so the references to the host and app are needed only
    // for the length of the call.
    return found->second(request.args, host, app);
}

} // namespace tavro::bridge
