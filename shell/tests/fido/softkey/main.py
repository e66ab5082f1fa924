"""Command line: `serve` runs keys and the control socket; `ctl` sends one control command."""

import argparse
import asyncio
import os
import signal
import socket
import sys

from .control import Control
from .device import Device
from .events import Events
from .store import StateFileError

KEY_FIELDS = {"name", "socket", "pin", "touch", "touch-timeout", "uv", "attestation", "state", "retries"}


def parse_key(text):
    fields = {}
    for part in text.split(","):
        name, sep, value = part.partition("=")
        if not sep or name not in KEY_FIELDS:
            raise argparse.ArgumentTypeError(f"key field {part!r}: expected one of {sorted(KEY_FIELDS)} as name=value")
        fields[name] = value
    if "name" not in fields or "socket" not in fields:
        raise argparse.ArgumentTypeError("a key needs name= and socket=")
    touch = fields.get("touch", "auto")
    if touch not in ("auto", "manual", "never") and not touch.isdigit():
        raise argparse.ArgumentTypeError("touch is auto, manual, never or a delay in milliseconds")
    if fields.get("uv", "none") not in ("none", "ok", "fail", "block"):
        raise argparse.ArgumentTypeError("uv is none, ok, fail or block")
    if fields.get("attestation", "packed") not in ("packed", "none"):
        raise argparse.ArgumentTypeError("attestation is packed or none")
    for number in ("touch-timeout", "retries"):
        if number in fields and not fields[number].isdigit():
            raise argparse.ArgumentTypeError(f"{number} is a whole number")
    if "retries" in fields and not 0 <= int(fields["retries"]) <= 8:
        raise argparse.ArgumentTypeError("retries is 0 to 8")
    if "pin" in fields and not 4 <= len(fields["pin"]) <= 63:
        raise argparse.ArgumentTypeError("a PIN has 4 to 63 characters")
    return fields


def make_device(fields, events):
    return Device(
        fields["name"], fields["socket"], events, pin=fields.get("pin"), touch=fields.get("touch", "auto"),
        touch_timeout=int(fields.get("touch-timeout", "30000")) / 1000.0, uv=fields.get("uv", "none"),
        attestation=fields.get("attestation", "packed"), state_file=fields.get("state"),
        pin_retries=int(fields["retries"]) if "retries" in fields else None)


async def serve(arguments):
    events = Events(arguments.log)
    devices = {}
    for fields in arguments.key:
        if fields["name"] in devices:
            raise SystemExit(f"tavro-softkey: two keys named {fields['name']}")
        try:
            devices[fields["name"]] = make_device(fields, events)
        except StateFileError as error:
            raise SystemExit(f"tavro-softkey: {error}") from error
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stop.set)
    control = Control(devices, events, stop)
    server = None
    try:
        for device in devices.values():
            try:
                await device.plug()
            except OSError as error:
                raise SystemExit(f"tavro-softkey: key {device.name} cannot listen on {device.socket_path}: {error}")
        if os.path.exists(arguments.control):
            os.unlink(arguments.control)
        server = await asyncio.start_unix_server(control.serve, path=arguments.control)
        print("ready", flush=True)
        await stop.wait()
    finally:
        # Whatever ends the run, no socket file of it stays behind.
        if server is not None:
            server.close()
            if os.path.exists(arguments.control):
                os.unlink(arguments.control)
        for device in devices.values():
            await device.unplug()


def ctl(arguments):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(arguments.control)
        connection.sendall(" ".join(arguments.command).encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    text = reply.decode().rstrip("\n")
    print(text)
    return 0 if text.startswith("ok") else 1


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tavro-softkey", description="Software CTAP2 security keys on UNIX sockets.")
    commands = parser.add_subparsers(dest="action", required=True)
    run = commands.add_parser("serve", help="run keys until quit, SIGINT or SIGTERM")
    run.add_argument("--control", required=True, help="UNIX socket for control commands")
    run.add_argument("--log", help="append every event as a JSON line to this file")
    run.add_argument("--key", action="append", type=parse_key, required=True,
                     help="name=N,socket=PATH[,pin=PIN][,touch=auto|manual|never|MS][,touch-timeout=MS]"
                          "[,uv=none|ok|fail|block][,attestation=packed|none][,state=FILE][,retries=N]")
    send = commands.add_parser("ctl", help="send one control command and print the reply")
    send.add_argument("control")
    send.add_argument("command", nargs="+")
    arguments = parser.parse_args(argv)
    if arguments.action == "ctl":
        return ctl(arguments)
    asyncio.run(serve(arguments))
    return 0


if __name__ == "__main__":
    sys.exit(main())
