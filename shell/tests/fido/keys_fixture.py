"""Test support: software keys in a process of their own, a raw CTAPHID
host for what python3-fido2 would never send, and python3-fido2 itself."""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "interop"))

from socket_hid import open_device  # noqa: E402

REPORT = 64
BROADCAST = 0xFFFFFFFF


class Keys:
    """`tavro-softkey serve` with the given keys ("name=a,pin=1234", the socket is added)."""

    def __init__(self, *specs):
        self.directory = tempfile.mkdtemp(prefix="softkey-test-")
        self.control = os.path.join(self.directory, "control.sock")
        arguments = [sys.executable, os.path.join(HERE, "tavro-softkey"), "serve", "--control", self.control]
        for spec in specs:
            name = spec.split(",")[0].split("=")[1]
            arguments += ["--key", f"{spec},socket={self.socket(name)}"]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the keys did not start")

    def socket(self, name):
        return os.path.join(self.directory, f"{name}.sock")

    def ctl(self, *command):
        with socket.socket(socket.AF_UNIX) as connection:
            connection.connect(self.control)
            connection.sendall(" ".join(command).encode() + b"\n")
            reply = connection.makefile().readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError(reply)
        return json.loads(reply[3:]) if len(reply) > 2 else None

    def events(self, name, kind=None):
        return [e for e in self.ctl("events", name) if kind is None or e["event"] == kind]

    def device(self, name):
        return open_device(self.socket(name))

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()
        shutil.rmtree(self.directory, ignore_errors=True)


class RawHost:
    """One connection to a key, speaking CTAPHID report by report."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.connect(path)

    def close(self):
        self.socket.close()

    def send(self, report):
        assert len(report) == REPORT
        self.socket.sendall(report)

    def send_init(self, cid, command, payload, length=None):
        length = len(payload) if length is None else length
        self.send((struct.pack(">IBH", cid, 0x80 | command, length) + payload[:57]).ljust(REPORT, b"\0"))

    def send_cont(self, cid, seq, payload):
        self.send((struct.pack(">IB", cid, seq) + payload[:59]).ljust(REPORT, b"\0"))

    def receive(self, timeout=2.0):
        """One report, or None when the key closed the connection."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < REPORT:
            ready, _, _ = select.select([self.socket], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise TimeoutError("no report from the key")
            chunk = self.socket.recv(REPORT - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def message(self, timeout=2.0, keepalives=None):
        """A whole reply: (cid, command, payload); keep-alives are collected, not returned."""
        while True:
            report = self.receive(timeout)
            cid, command, length = struct.unpack(">IBH", report[:7])
            command &= 0x7F
            if command == 0x3B:
                if keepalives is not None:
                    keepalives.append(report[7])
                continue
            payload = report[7:7 + length]
            seq = 0
            while len(payload) < length:
                report = self.receive(timeout)
                assert report[4] == seq, "continuation out of order"
                payload += report[5:5 + length - len(payload)]
                seq += 1
            return cid, command, payload

    def call(self, cid, command, payload):
        self.send_init(cid, command, payload)
        rest = payload[57:]
        for seq in range(0, (len(rest) + 58) // 59):
            self.send_cont(cid, seq, rest[seq * 59:(seq + 1) * 59])
        return self.message()

    def init(self):
        nonce = os.urandom(8)
        cid, command, payload = self.call(BROADCAST, 0x06, nonce)
        assert (cid, command, payload[:8]) == (BROADCAST, 0x06, nonce)
        return struct.unpack(">I", payload[8:12])[0]
