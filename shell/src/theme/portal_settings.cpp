/*
 * Follows the desktop's colour preference over a private D-Bus connection driven by the GLib main
 * loop. start opens the connection, subscribes to changes and asks for the current value; onReply
 * and onMessage pass the values they accept to the callback. The watch and timeout functions turn
 * libdbus's file descriptors and timers into GLib sources, and scheduleDispatch defers message
 * delivery to an idle source. m_portalOwner ties the parts together: it names the peer that last
 * answered a read, and change signals from other peers are ignored.
 */
#include "theme/portal_settings.hpp"

#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <sys/stat.h>

namespace tavro::theme {

namespace {

constexpr char kBusService[] = "org.freedesktop.DBus";

// Hangs on a DBusWatch as its data and is freed by the function given in addWatch. source is the
// GLib source id, 0 while nothing is polled.
struct WatchLink {
    PortalSettingsListener* listener;
    DBusWatch* watch;
    guint source = 0;
};

struct TimeoutLink {
    DBusTimeout* timeout;
    guint source = 0;
};

// method must point to text that outlives the call, as the literals passed to requestValue do.
struct PendingRead {
    PortalSettingsListener* listener;
    const char* method;
};

// libdbus requires an error to be initialised before use and freed after it; the destructor covers
// the early returns of start.
struct DBusErrorHolder {
    DBusError error;
    DBusErrorHolder() { dbus_error_init(&error); }
    ~DBusErrorHolder() { dbus_error_free(&error); }
    DBusErrorHolder(const DBusErrorHolder&) = delete;
    DBusErrorHolder& operator=(const DBusErrorHolder&) = delete;
};

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

bool isSocket(const std::string& path)
{
    struct stat info { };
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// arg0 and arg1 let the bus filter by namespace and key, so changes of other settings do not wake
// this process.
std::string settingChangedRule()
{
    return std::string("type='signal',sender='") + kPortalService + "',interface='" + kSettingsInterface +
        "',member='SettingChanged',path='" + kPortalPath + "',arg0='" + kAppearanceNamespace + "',arg1='" +
        kColorSchemeKey + "'";
}

std::string ownerChangedRule()
{
    return std::string("type='signal',sender='") + kBusService + "',interface='" + kBusService +
        "',member='NameOwnerChanged',arg0='" + kPortalService + "'";
}

} // namespace

std::optional<std::string> sessionBusAddress()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return std::string(address);
    // Without an address libdbus could try to launch a bus; use only the
    // per-user socket of a running session instead.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::nullopt;
    std::string socket = std::string(runtime) + "/bus";
    if (!isSocket(socket))
        return std::nullopt;
    // A runtime directory of /run/user/1000 gives unix:path=/run/user/1000/bus.
    return "unix:path=" + socket;
}

std::unique_ptr<PortalSettingsListener> PortalSettingsListener::start(Callback onChange)
{
    auto address = sessionBusAddress();
    if (!address)
        return nullptr;
    DBusErrorHolder error;
    // Private, so that the destructor may close it; libdbus forbids closing a shared connection.
    DBusConnection* connection = dbus_connection_open_private(address->c_str(), &error.error);
    if (!connection)
        return nullptr;
    // With this flag on, libdbus would end the process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Has to be the first exchange on the connection: the bus assigns the unique name here and
    // refuses other messages before that. The call blocks until the bus replies.
    if (!dbus_bus_register(connection, &error.error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    std::unique_ptr<PortalSettingsListener> listener(new PortalSettingsListener(connection, std::move(onChange)));
    // Subscribe before reading, so no change between the two is lost; the
    // read's answer is newer than any change that arrives before it.
    dbus_bus_add_match(connection, settingChangedRule().c_str(), nullptr);
    dbus_bus_add_match(connection, ownerChangedRule().c_str(), nullptr);
    listener->requestValue("ReadOne");
    return listener;
}

PortalSettingsListener::PortalSettingsListener(DBusConnection* connection, Callback onChange)
    : m_connection(connection)
    , m_onChange(std::move(onChange))
{
    // From here on libdbus calls in with this object as data, at once for the watches the open
    // connection already has.
    dbus_connection_set_watch_functions(m_connection, addWatch, removeWatch, toggleWatch, this, nullptr);
    dbus_connection_set_timeout_functions(m_connection, addTimeout, removeTimeout, toggleTimeout, this, nullptr);
    dbus_connection_set_dispatch_status_function(
        m_connection,
        [](DBusConnection*, DBusDispatchStatus status, void* data) {
            // libdbus forbids dispatching from inside this callback, so the work is only
            // scheduled.
            if (status == DBUS_DISPATCH_DATA_REMAINS)
                static_cast<PortalSettingsListener*>(data)->scheduleDispatch();
        },
        this, nullptr);
    dbus_connection_add_filter(
        m_connection,
        [](DBusConnection*, DBusMessage* message, void* data) {
            return static_cast<PortalSettingsListener*>(data)->onMessage(message);
        },
        this, nullptr);
}

PortalSettingsListener::~PortalSettingsListener()
{
    // Closing changes the dispatch status; nothing may schedule work for a
    // listener that is going away.
    dbus_connection_set_dispatch_status_function(m_connection, nullptr, nullptr, nullptr);
    // No answer may reach a listener that is gone.
    for (DBusPendingCall* pending : m_pendingReads) {
        // Cancelling keeps the notify callback from running; the unref then drops the reference
        // that requestValue stored.
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
    dbus_connection_close(m_connection);
    // Replacing the functions removes every watch and timeout from the loop.
    dbus_connection_set_watch_functions(m_connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(m_connection, nullptr, nullptr, nullptr, nullptr, nullptr);
    // An idle source still waiting carries a pointer to this object and has to go with it.
    if (m_dispatchSource)
        g_source_remove(m_dispatchSource);
    dbus_connection_unref(m_connection);
}

std::string PortalSettingsListener::uniqueName() const
{
    const char* name = dbus_bus_get_unique_name(m_connection);
    return name ? name : "";
}

// Sends the read and returns at once; the answer reaches onReply through a later dispatch.
void PortalSettingsListener::requestValue(const char* method)
{
    MessagePtr call(dbus_message_new_method_call(kPortalService, kPortalPath, kSettingsInterface, method));
    if (!call)
        return;
    const char* nameSpace = kAppearanceNamespace;
    const char* key = kColorSchemeKey;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &nameSpace, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    // A missing portal must not start one just for us.
    dbus_message_set_auto_start(call.get(), FALSE);
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(m_connection, call.get(), &pending, DBUS_TIMEOUT_USE_DEFAULT) || !pending)
        return;
    dbus_pending_call_set_notify(
        pending,
        [](DBusPendingCall* done, void* data) {
            auto* read = static_cast<PendingRead*>(data);
            // Copied out first, because dropping the last reference to the call deletes the
            // PendingRead.
            PortalSettingsListener* listener = read->listener;
            const char* method = read->method;
            // Taken off the list before the unref, so the destructor cannot release the same call
            // again, and before onReply, which may add a new entry.
            std::erase(listener->m_pendingReads, done);
            MessagePtr reply(dbus_pending_call_steal_reply(done));
            dbus_pending_call_unref(done);
            listener->onReply(reply.get(), method);
        },
        new PendingRead{this, method}, [](void* data) { delete static_cast<PendingRead*>(data); });
    m_pendingReads.push_back(pending);
}

void PortalSettingsListener::onReply(DBusMessage* reply, const char* method)
{
    if (!reply)
        return;
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        // Portals older than ReadOne only have Read. Every other error (no
        // portal, no such setting) leaves GTK's default in place.
        if (std::strcmp(method, "ReadOne") == 0 && dbus_message_is_error(reply, DBUS_ERROR_UNKNOWN_METHOD))
            requestValue("Read");
        return;
    }
    const char* sender = dbus_message_get_sender(reply);
    if (!sender)
        return;
    // The bus fills in the sender as a unique name such as :1.23, not the portal's well-known
    // name. It is kept even when the value below is unreadable.
    m_portalOwner = sender;
    if (auto scheme = colorSchemeFromReadReply(reply))
        m_onChange(*scheme);
}

DBusHandlerResult PortalSettingsListener::onMessage(DBusMessage* message)
{
    const char* sender = dbus_message_get_sender(message);
    // Signals that come before the first answered read are dropped, as m_portalOwner is still
    // empty; the reply then brings the current value.
    if (dbus_message_is_signal(message, kSettingsInterface, "SettingChanged")) {
        // Only the portal that answered the read may change the setting;
        // any other peer could send us this signal directly.
        if (!sender || m_portalOwner.empty() || m_portalOwner != sender)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        if (auto scheme = colorSchemeFromSettingChanged(message))
            m_onChange(*scheme);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_signal(message, kBusService, "NameOwnerChanged") && sender &&
        std::strcmp(sender, kBusService) == 0) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                   DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) ||
            std::strcmp(name, kPortalService) != 0)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // A portal that went away or was replaced: trust only the new one,
        // once it has answered a read.
        m_portalOwner.clear();
        // An empty new owner means that nobody holds the name now, so there is no one to ask and
        // the last applied preference stays. A change from "" to :1.31 asks the newcomer.
        if (*newOwner)
            requestValue("ReadOne");
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void PortalSettingsListener::scheduleDispatch()
{
    if (!m_dispatchSource)
        m_dispatchSource = g_idle_add(onDispatch, this);
}

gboolean PortalSettingsListener::onDispatch(gpointer data)
{
    auto* self = static_cast<PortalSettingsListener*>(data);
    // Cleared first, because this source ends with the return below: a status change during
    // dispatch can then schedule a new one, and the destructor does not remove a spent id.
    self->m_dispatchSource = 0;
    dbus_connection_ref(self->m_connection);
    while (dbus_connection_dispatch(self->m_connection) == DBUS_DISPATCH_DATA_REMAINS) { }
    dbus_connection_unref(self->m_connection);
    return G_SOURCE_REMOVE;
}

dbus_bool_t PortalSettingsListener::addWatch(DBusWatch* watch, void* data)
{
    auto* link = new WatchLink{static_cast<PortalSettingsListener*>(data), watch};
    dbus_watch_set_data(watch, link, [](void* pointer) {
        auto* stale = static_cast<WatchLink*>(pointer);
        if (stale->source)
            g_source_remove(stale->source);
        delete stale;
    });
    // Reads the link back from the watch, so it has to come after dbus_watch_set_data.
    toggleWatch(watch, data);
    return TRUE;
}

void PortalSettingsListener::removeWatch(DBusWatch* watch, void*)
{
    auto* link = static_cast<WatchLink*>(dbus_watch_get_data(watch));
    if (link && link->source) {
        g_source_remove(link->source);
        // Zeroed so that neither the free function nor a second call removes the same source
        // twice.
        link->source = 0;
    }
}

void PortalSettingsListener::toggleWatch(DBusWatch* watch, void* data)
{
    // Starting from no source avoids a second one on repeated calls and picks up changed flags.
    removeWatch(watch, data);
    auto* link = static_cast<WatchLink*>(dbus_watch_get_data(watch));
    if (!link || !dbus_watch_get_enabled(watch))
        return;
    unsigned flags = dbus_watch_get_flags(watch);
    // libdbus does not list hangup and error in the flags but expects them to be watched; a
    // readable watch thus polls HUP, ERR and IN.
    int condition = G_IO_HUP | G_IO_ERR;
    if (flags & DBUS_WATCH_READABLE)
        condition |= G_IO_IN;
    if (flags & DBUS_WATCH_WRITABLE)
        condition |= G_IO_OUT;
    link->source =
        g_unix_fd_add(dbus_watch_get_unix_fd(watch), static_cast<GIOCondition>(condition), onWatchReady, link);
}

gboolean PortalSettingsListener::onWatchReady(gint, GIOCondition condition, gpointer data)
{
    auto* link = static_cast<WatchLink*>(data);
    PortalSettingsListener* listener = link->listener;
    unsigned flags = 0;
    if (condition & G_IO_IN)
        flags |= DBUS_WATCH_READABLE;
    if (condition & G_IO_OUT)
        flags |= DBUS_WATCH_WRITABLE;
    if (condition & G_IO_HUP)
        flags |= DBUS_WATCH_HANGUP;
    if (condition & G_IO_ERR)
        flags |= DBUS_WATCH_ERROR;
    // Handling may remove this very watch; `link` is not used after it.
    dbus_watch_handle(link->watch, flags);
    // Handling the watch only moves bytes in and out; the queued messages are delivered by the
    // dispatch.
    listener->scheduleDispatch();
    return G_SOURCE_CONTINUE;
}

dbus_bool_t PortalSettingsListener::addTimeout(DBusTimeout* timeout, void* data)
{
    auto* link = new TimeoutLink{timeout};
    dbus_timeout_set_data(timeout, link, [](void* pointer) {
        auto* stale = static_cast<TimeoutLink*>(pointer);
        if (stale->source)
            g_source_remove(stale->source);
        delete stale;
    });
    toggleTimeout(timeout, data);
    return TRUE;
}

void PortalSettingsListener::removeTimeout(DBusTimeout* timeout, void*)
{
    auto* link = static_cast<TimeoutLink*>(dbus_timeout_get_data(timeout));
    if (link && link->source) {
        g_source_remove(link->source);
        link->source = 0;
    }
}

void PortalSettingsListener::toggleTimeout(DBusTimeout* timeout, void* data)
{
    // A GLib timer keeps the interval it was made with, so a changed one needs a new source.
    removeTimeout(timeout, data);
    auto* link = static_cast<TimeoutLink*>(dbus_timeout_get_data(timeout));
    if (!link || !dbus_timeout_get_enabled(timeout))
        return;
    link->source = g_timeout_add(static_cast<guint>(dbus_timeout_get_interval(timeout)), onTimeout, link);
}

gboolean PortalSettingsListener::onTimeout(gpointer data)
{
    auto* link = static_cast<TimeoutLink*>(data);
    dbus_timeout_handle(link->timeout);
    // The timer repeats until libdbus disables or removes the timeout. link is not touched after
    // the handling, which may free it.
    return G_SOURCE_CONTINUE;
}

} // namespace tavro::theme
