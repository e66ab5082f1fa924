"""python3-fido2 talking to a software key: a HID connection over its UNIX socket.

python-fido2 hands its connection 64-byte reports without a report id, which
is what the socket carries, so the reports pass through unchanged.
"""

import socket

from fido2.hid import CtapHidDevice
from fido2.hid.base import CtapHidConnection, HidDescriptor

REPORT_SIZE = 64


class SocketHidConnection(CtapHidConnection):
    def __init__(self, path, timeout=60.0):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(timeout)
        self.socket.connect(path)

    def write_packet(self, data):
        if len(data) != REPORT_SIZE:
            raise ValueError(f"a report has {REPORT_SIZE} bytes, not {len(data)}")
        self.socket.sendall(data)

    def read_packet(self):
        report = b""
        while len(report) < REPORT_SIZE:
            chunk = self.socket.recv(REPORT_SIZE - len(report))
            if not chunk:
                raise OSError("the key was pulled out")
            report += chunk
        return report

    def close(self):
        self.socket.close()


def open_device(path):
    descriptor = HidDescriptor(path, 0, 0, REPORT_SIZE, REPORT_SIZE)
    return CtapHidDevice(descriptor, SocketHidConnection(path))
