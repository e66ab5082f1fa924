"""The control socket: one command per line, one reply line each,
"ok" with an optional JSON value, or "error" and a reason."""

import json
import shlex

HELP = ("keys | state KEY | touch KEY | touch-mode KEY auto|manual|never|MILLISECONDS | uv KEY none|ok|fail|block"
        " | plug KEY | unplug KEY | replug KEY | events KEY [AFTER_SEQ] | wait KEY EVENT [TIMEOUT_MS] | quit")

COMMANDS = {"keys", "state", "touch", "touch-mode", "uv", "plug", "unplug", "replug", "events", "wait", "quit"}


class CommandError(Exception):
    pass


class Control:
    def __init__(self, devices, events, stop):
        self.devices = devices
        self.events = events
        self.stop = stop

    def _device(self, words, count):
        if len(words) < count:
            raise CommandError(f"usage: {HELP}")
        device = self.devices.get(words[1])
        if device is None:
            raise CommandError(f"no key named {words[1]}")
        return device

    async def run(self, line):
        words = shlex.split(line)
        if not words:
            raise CommandError("empty command")
        command = words[0]
        if command not in COMMANDS:
            raise CommandError(f"unknown command; {HELP}")
        if command == "keys":
            return sorted(self.devices)
        if command == "quit":
            self.stop.set()
            return None
        device = self._device(words, 2)
        key = device.key
        if command == "state":
            return {**key.state.summary(), "plugged": device.server is not None,
                    "connections": len(device.connections), "waitingForTouch": key.waiting_for_touch,
                    "touchMode": key.presence.mode, "uv": key.uv, "pinFailuresInARow": key.pin_failures_in_a_row}
        if command == "touch":
            return key.press()
        if command == "touch-mode":
            mode = self._word(words, 2)
            if mode.isdigit():
                key.presence.mode, key.presence.delay = "delay", int(mode) / 1000.0
            elif mode in ("auto", "manual", "never"):
                key.presence.mode = mode
            else:
                raise CommandError("touch-mode is auto, manual, never or a delay in milliseconds")
            return None
        if command == "uv":
            behaviour = self._word(words, 2)
            if behaviour not in ("none", "ok", "fail", "block"):
                raise CommandError("uv is none, ok, fail or block")
            key.uv = behaviour
            return None
        if command in ("plug", "unplug", "replug"):
            if command != "plug":
                await device.unplug()
            if command != "unplug":
                await device.plug()
            return None
        if command == "events":
            return self.events.of(device.name, self._number(words, 2, 0))
        if command == "wait":
            found = await self.events.wait(device.name, self._word(words, 2), self._number(words, 3, 5000) / 1000.0)
            if found is None:
                raise CommandError(f"timeout waiting for {words[2]}")
            return found
        raise AssertionError(command)

    @staticmethod
    def _word(words, index):
        if len(words) <= index:
            raise CommandError(f"usage: {HELP}")
        return words[index]

    @staticmethod
    def _number(words, index, default):
        if len(words) <= index:
            return default
        if not words[index].isdigit():
            raise CommandError(f"not a number: {words[index]}")
        return int(words[index])

    async def serve(self, reader, writer):
        try:
            while not reader.at_eof():
                line = await reader.readline()
                if not line:
                    break
                try:
                    value = await self.run(line.decode("utf-8", "replace").strip())
                    reply = "ok" if value is None else "ok " + json.dumps(value)
                except (CommandError, ValueError) as error:
                    reply = f"error {error}"
                writer.write(reply.encode() + b"\n")
                await writer.drain()
        except (ConnectionError, ValueError):
            # A line beyond the reader's limit ends this control connection only.
            pass
        finally:
            writer.close()
