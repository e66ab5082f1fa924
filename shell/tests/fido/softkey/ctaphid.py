"""CTAPHID framing: 64-byte reports, channels, message assembly, keep-alives.

One HidLayer belongs to one key. It takes every report from every open
connection to that key, assembles messages, answers the commands of the
transport itself, and hands CBOR messages to the key, one at a time.
"""

import asyncio
import os
import struct
from enum import IntEnum

from .status import HidError

REPORT_SIZE = 64
INIT_DATA = REPORT_SIZE - 7
CONT_DATA = REPORT_SIZE - 5
BROADCAST = 0xFFFFFFFF
MAX_MESSAGE = INIT_DATA + 128 * CONT_DATA
# A message whose next packet does not come within this time is dropped.
ASSEMBLY_TIMEOUT = 0.5
MAX_CHANNELS = 1024

CAPABILITY_WINK = 0x01
CAPABILITY_CBOR = 0x04
CAPABILITY_NMSG = 0x08
DEVICE_VERSION = (1, 0, 0)


class Command(IntEnum):
    PING = 0x01
    MSG = 0x03
    LOCK = 0x04
    INIT = 0x06
    WINK = 0x08
    CBOR = 0x10
    CANCEL = 0x11
    KEEPALIVE = 0x3B
    ERROR = 0x3F


class Keepalive(IntEnum):
    PROCESSING = 1
    UPNEEDED = 2


def frame(cid, command, payload):
    """Splits one message into 64-byte reports."""
    head = struct.pack(">IBH", cid, 0x80 | command, len(payload))
    first = payload[:INIT_DATA]
    reports = [(head + first).ljust(REPORT_SIZE, b"\0")]
    rest = payload[INIT_DATA:]
    for seq in range(0, (len(rest) + CONT_DATA - 1) // CONT_DATA):
        chunk = rest[seq * CONT_DATA:(seq + 1) * CONT_DATA]
        reports.append((struct.pack(">IB", cid, seq) + chunk).ljust(REPORT_SIZE, b"\0"))
    return reports


class _Assembly:
    def __init__(self, cid, command, length, data, connection):
        self.cid = cid
        self.command = command
        self.length = length
        self.data = bytearray(data[:length])
        self.next_seq = 0
        self.connection = connection
        self.timer = None

    def complete(self):
        return len(self.data) >= self.length


class Transaction:
    """A CBOR request being processed: the key reports progress and sees a cancel through it."""

    def __init__(self, layer, cid, connection):
        self.layer = layer
        self.cid = cid
        self.connection = connection
        self.cancelled = asyncio.Event()
        self.task = None

    def keepalive(self, status):
        self.layer.send(self.connection, self.cid, Command.KEEPALIVE, bytes([status]))


class HidLayer:
    def __init__(self, key):
        # key.cbor(transaction, payload) is a coroutine returning the reply bytes;
        # key.log(event, **fields) records what the key saw.
        self.key = key
        self.channels = []
        self.assembly = None
        self.transaction = None

    # -- power --------------------------------------------------------------

    def power_off(self):
        """The key is pulled out: every channel and every pending message is gone."""
        self._drop_assembly()
        if self.transaction is not None and self.transaction.task is not None:
            self.transaction.task.cancel()
        self.transaction = None
        self.channels = []

    def connection_closed(self, connection):
        """The host closed its handle. A request it left waiting is cancelled,
        so that the next host is not told "busy" until the touch times out."""
        if self.assembly is not None and self.assembly.connection is connection:
            self._drop_assembly()
        if self.transaction is not None and self.transaction.connection is connection:
            self.key.log("abandoned", channel=self.transaction.cid)
            self.transaction.cancelled.set()

    # -- reports in -----------------------------------------------------------

    def receive(self, connection, report):
        if len(report) != REPORT_SIZE:
            return
        cid = struct.unpack(">I", report[:4])[0]
        if report[4] & 0x80:
            length = struct.unpack(">H", report[5:7])[0]
            self._initial(connection, cid, report[4] & 0x7F, length, report[7:])
        else:
            self._continuation(connection, cid, report[4], report[5:])

    def _initial(self, connection, cid, command, length, data):
        if cid == 0:
            return self._error(connection, cid, HidError.INVALID_CHANNEL)
        if command == Command.INIT:
            return self._init(connection, cid, length, data)
        if cid == BROADCAST or cid not in self.channels:
            return self._error(connection, cid, HidError.INVALID_CHANNEL)
        if command == Command.CANCEL:
            return self._cancel(cid)
        busy = self.assembly or self.transaction
        if busy is not None and busy.cid != cid:
            return self._error(connection, cid, HidError.CHANNEL_BUSY)
        if self.assembly is not None:
            # A new message while the last one is incomplete: the sender lost track.
            self._drop_assembly()
            return self._error(connection, cid, HidError.INVALID_SEQ)
        if self.transaction is not None:
            return self._error(connection, cid, HidError.CHANNEL_BUSY)
        if length > MAX_MESSAGE:
            return self._error(connection, cid, HidError.INVALID_LEN)
        self.assembly = _Assembly(cid, command, length, data, connection)
        self._assembled_or_wait()

    def _continuation(self, connection, cid, seq, data):
        assembly = self.assembly
        if assembly is None or assembly.cid != cid:
            # A stray continuation belongs to nothing; a real key ignores it.
            return
        if seq != assembly.next_seq:
            self._drop_assembly()
            return self._error(connection, cid, HidError.INVALID_SEQ)
        assembly.next_seq += 1
        assembly.data += data[:assembly.length - len(assembly.data)]
        self._assembled_or_wait()

    def _assembled_or_wait(self):
        assembly = self.assembly
        if assembly.timer is not None:
            assembly.timer.cancel()
        if not assembly.complete():
            assembly.timer = asyncio.get_running_loop().call_later(ASSEMBLY_TIMEOUT, self._timed_out, assembly)
            return
        self.assembly = None
        self._dispatch(assembly.connection, assembly.cid, assembly.command, bytes(assembly.data))

    def _timed_out(self, assembly):
        if self.assembly is assembly:
            self.assembly = None
            self._error(assembly.connection, assembly.cid, HidError.MSG_TIMEOUT)

    def _drop_assembly(self):
        if self.assembly is not None and self.assembly.timer is not None:
            self.assembly.timer.cancel()
        self.assembly = None

    # -- commands -------------------------------------------------------------

    def _init(self, connection, cid, length, data):
        if length != 8:
            return self._error(connection, cid, HidError.INVALID_LEN)
        nonce = data[:8]
        if cid == BROADCAST:
            new_cid = self._allocate()
        elif cid in self.channels:
            # Resynchronisation: whatever this channel was doing is abandoned.
            new_cid = cid
            if self.assembly is not None and self.assembly.cid == cid:
                self._drop_assembly()
            if self.transaction is not None and self.transaction.cid == cid:
                # The host has given up on the request: it ends without a reply.
                self.key.log("abandoned", channel=cid)
                self.transaction.task.cancel()
                self.transaction = None
        else:
            return self._error(connection, cid, HidError.INVALID_CHANNEL)
        self.key.log("init", channel=new_cid)
        capabilities = CAPABILITY_WINK | CAPABILITY_CBOR | CAPABILITY_NMSG
        reply = nonce + struct.pack(">IBBBBB", new_cid, 2, *DEVICE_VERSION, capabilities)
        self.send(connection, cid, Command.INIT, reply)

    def _allocate(self):
        while True:
            cid = struct.unpack(">I", os.urandom(4))[0]
            if cid not in (0, BROADCAST) and cid not in self.channels:
                break
        self.channels.append(cid)
        # Hosts never give channels back; the oldest are forgotten, but only
        # after far more opens than a test session makes.
        del self.channels[:-MAX_CHANNELS]
        return cid

    def _cancel(self, cid):
        self.key.log("cancel", channel=cid)
        if self.transaction is not None and self.transaction.cid == cid:
            self.transaction.cancelled.set()

    def _dispatch(self, connection, cid, command, payload):
        if command == Command.PING:
            self.send(connection, cid, Command.PING, payload)
        elif command == Command.WINK:
            self.key.log("wink", channel=cid)
            self.send(connection, cid, Command.WINK, b"")
        elif command == Command.CBOR:
            if not payload:
                return self._error(connection, cid, HidError.INVALID_LEN)
            transaction = Transaction(self, cid, connection)
            self.transaction = transaction
            transaction.task = asyncio.get_running_loop().create_task(self._run(transaction, payload))
        else:
            self._error(connection, cid, HidError.INVALID_CMD)

    async def _run(self, transaction, payload):
        try:
            reply = await self.key.cbor(transaction, payload)
        finally:
            if self.transaction is transaction:
                self.transaction = None
        self.send(transaction.connection, transaction.cid, Command.CBOR, reply)

    # -- reports out ----------------------------------------------------------

    def _error(self, connection, cid, code):
        self.key.log("hid-error", channel=cid, error=code.name)
        self.send(connection, cid, Command.ERROR, bytes([code]))

    def send(self, connection, cid, command, payload):
        for report in frame(cid, command, payload):
            connection.write(report)
