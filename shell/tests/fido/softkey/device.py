"""One key on its socket: plugging in, pulling out, and the connections of its hosts."""

import asyncio
import os

from .authenticator import Presence, SoftKey
from .ctaphid import REPORT_SIZE, HidLayer
from .store import KeyState


class _Connection:
    def __init__(self, writer):
        self.writer = writer

    def write(self, report):
        if not self.writer.is_closing():
            self.writer.write(report)


class Device:
    def __init__(self, name, socket_path, events, pin=None, touch="auto", touch_timeout=30.0, uv="none",
                 attestation="packed", state_file=None, pin_retries=None):
        self.name = name
        self.socket_path = socket_path
        self.events = events
        state = KeyState(state_file)
        if pin is not None and state.pin_hash is None:
            state.set_pin(pin.encode())
        if pin_retries is not None:
            state.pin_retries = pin_retries
        state.save()
        mode, delay = (("delay", int(touch) / 1000.0) if touch.isdigit() else (touch, 0.0))
        self.key = SoftKey(name, state, self.log, Presence(mode, delay, touch_timeout), uv, attestation)
        self.hid = HidLayer(self.key)
        self.server = None
        self.connections = set()

    def log(self, event, **fields):
        self.events.add(self.name, event, **fields)

    async def plug(self):
        if self.server is not None:
            return
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.key.power_up()
        self.server = await asyncio.start_unix_server(self._serve, path=self.socket_path)
        self.log("plugged")

    async def unplug(self):
        if self.server is None:
            return
        self.server.close()
        self.hid.power_off()
        for writer in list(self.connections):
            writer.close()
        self.connections.clear()
        await self.server.wait_closed()
        self.server = None
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.log("unplugged")

    async def _serve(self, reader, writer):
        connection = _Connection(writer)
        self.connections.add(writer)
        self.log("connected")
        try:
            while True:
                report = await reader.readexactly(REPORT_SIZE)
                self.hid.receive(connection, report)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            if writer in self.connections:
                self.connections.discard(writer)
                self.hid.connection_closed(connection)
                self.log("disconnected")
            writer.close()
