#!/usr/bin/python3
"""A stand-in desktop settings portal for tests, on whatever session bus
DBUS_SESSION_BUS_ADDRESS names. It answers the appearance "color-scheme"
setting and lets a test change it through a control interface:

    org.tavro.test.FakePortal.SetColorScheme(u)  emits SettingChanged
    org.tavro.test.FakePortal.SetRaw(v)           emits any value as is

--read-only-old   offers only the old Read method (no ReadOne)
--scheme N        the value at start (default 0)
Prints "ready" once it owns its name.
"""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
SETTINGS = 'org.freedesktop.portal.Settings'
CONTROL = 'org.tavro.test.FakePortal'
NAMESPACE = 'org.freedesktop.appearance'
KEY = 'color-scheme'


class NotFound(dbus.DBusException):
    _dbus_error_name = 'org.freedesktop.portal.Error.NotFound'


class OldPortal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, PATH)
        self.value = dbus.UInt32(scheme)

    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def Read(self, namespace, key):
        if (namespace, key) != (NAMESPACE, KEY):
            raise NotFound('no such setting')
        # The old method wraps the value in one more variant.
        return dbus.UInt32(self.value, variant_level=2)

    @dbus.service.signal(SETTINGS, signature='ssv')
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method(CONTROL, in_signature='u', out_signature='')
    def SetColorScheme(self, scheme):
        self.value = dbus.UInt32(scheme)
        self.SettingChanged(NAMESPACE, KEY, dbus.UInt32(scheme, variant_level=1))

    @dbus.service.method(CONTROL, in_signature='v', out_signature='')
    def SetRaw(self, value):
        self.SettingChanged(NAMESPACE, KEY, value)


class Portal(OldPortal):
    @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
    def ReadOne(self, namespace, key):
        if (namespace, key) != (NAMESPACE, KEY):
            raise NotFound('no such setting')
        return dbus.UInt32(self.value, variant_level=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--read-only-old', action='store_true')
    parser.add_argument('--scheme', type=int, default=0)
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal_type = OldPortal if options.read_only_old else Portal
    portal = portal_type(bus, options.scheme)
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    print('ready', flush=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda *_: loop.quit())
    loop.run()
    del name, portal


if __name__ == '__main__':
    sys.exit(main())
