#pragma once

#include <dbus/dbus.h>
#include <functional>
#include <glib.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "theme/color_scheme.hpp"

namespace tavro::theme {

// The session bus address to use: the environment's, else the usual
// per-user socket when it exists. Never starts a bus of its own.
std::optional<std::string> sessionBusAddress();

// Follows the settings portal's "color-scheme" on the session bus, from the
// main loop: reads it once, then reports every change. A missing bus or
// portal is not an error: nothing is reported and nothing is printed.
class PortalSettingsListener {
public:
    using Callback = std::function<void(ColorScheme)>;

    // Nothing when no session bus can be reached.
    static std::unique_ptr<PortalSettingsListener> start(Callback onChange);
    ~PortalSettingsListener();

    // This listener's own name on the bus.
    std::string uniqueName() const;

    PortalSettingsListener(const PortalSettingsListener&) = delete;
    PortalSettingsListener& operator=(const PortalSettingsListener&) = delete;

private:
    PortalSettingsListener(DBusConnection* connection, Callback onChange);

    void requestValue(const char* method);
    void onReply(DBusMessage* reply, const char* method);
    DBusHandlerResult onMessage(DBusMessage* message);
    void scheduleDispatch();

    static dbus_bool_t addWatch(DBusWatch* watch, void* data);
    static void removeWatch(DBusWatch* watch, void* data);
    static void toggleWatch(DBusWatch* watch, void* data);
    static dbus_bool_t addTimeout(DBusTimeout* timeout, void* data);
    static void removeTimeout(DBusTimeout* timeout, void* data);
    static void toggleTimeout(DBusTimeout* timeout, void* data);
    static gboolean onWatchReady(gint fd, GIOCondition condition, gpointer data);
    static gboolean onTimeout(gpointer data);
    static gboolean onDispatch(gpointer data);

    DBusConnection* m_connection;
    Callback m_onChange;
    std::string m_portalOwner; // unique name of the portal that answered
    std::vector<DBusPendingCall*> m_pendingReads;
    guint m_dispatchSource = 0;
};

} // namespace tavro::theme
