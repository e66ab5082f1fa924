"""The key's CTAPHID transport as a host sees it, report by report."""

import os
import struct
import time
import unittest

from keys_fixture import BROADCAST, Keys, RawHost

ERROR = 0x3F
CBOR = 0x10
PING = 0x01
CANCEL = 0x11
GET_INFO = b"\x04"
SELECTION = b"\x0b"


class Transport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys("name=a,touch=manual,touch-timeout=5000")

    @classmethod
    def tearDownClass(cls):
        cls.keys.close()

    def setUp(self):
        self.host = RawHost(self.keys.socket("a"))
        self.cid = self.host.init()

    def tearDown(self):
        self.host.close()

    def test_init_allocates_a_channel_and_resynchronises_one(self):
        other = self.host.init()
        self.assertNotEqual(other, self.cid)
        self.assertNotIn(self.cid, (0, BROADCAST))
        nonce = os.urandom(8)
        cid, command, payload = self.host.call(self.cid, 0x06, nonce)
        self.assertEqual((cid, command, payload[:8]), (self.cid, 0x06, nonce))
        self.assertEqual(struct.unpack(">I", payload[8:12])[0], self.cid)
        # Protocol version 2; capabilities WINK, CBOR and NMSG (no CTAP1 messages).
        self.assertEqual(payload[12], 2)
        self.assertEqual(payload[16], 0x01 | 0x04 | 0x08)

    def test_ping_of_several_packets_comes_back_whole(self):
        for size in (0, 57, 58, 300, 1024):
            data = os.urandom(size)
            self.assertEqual(self.host.call(self.cid, PING, data), (self.cid, PING, data), size)

    def test_wink_is_answered_and_seen(self):
        self.assertEqual(self.host.call(self.cid, 0x08, b""), (self.cid, 0x08, b""))
        self.assertEqual(self.keys.ctl("wait", "a", "wink", "1000")["channel"], self.cid)

    def test_faults_get_the_matching_error(self):
        unknown = self.cid ^ 0x01010101
        cases = [
            ("channel zero", lambda: self.host.send_init(0, PING, b"x"), 0x0B),
            ("unallocated channel", lambda: self.host.send_init(unknown, PING, b"x"), 0x0B),
            ("broadcast other than INIT", lambda: self.host.send_init(BROADCAST, PING, b"x"), 0x0B),
            ("INIT with a short nonce", lambda: self.host.send_init(BROADCAST, 0x06, b"1234567"), 0x03),
            ("unknown command", lambda: self.host.send_init(self.cid, 0x55, b""), 0x01),
            ("CTAP1 message", lambda: self.host.send_init(self.cid, 0x03, b"\0\0"), 0x01),
            ("lock", lambda: self.host.send_init(self.cid, 0x04, b"\x01"), 0x01),
            ("too long", lambda: self.host.send_init(self.cid, PING, b"", length=7610), 0x03),
            ("empty CBOR message", lambda: self.host.send_init(self.cid, CBOR, b""), 0x03),
        ]
        for name, send, code in cases:
            with self.subTest(name):
                send()
                _, command, payload = self.host.message()
                self.assertEqual((command, payload), (ERROR, bytes([code])))
        # None of this disturbed the key.
        self.assertEqual(self.host.call(self.cid, PING, b"still here")[2], b"still here")

    def test_a_continuation_out_of_sequence_drops_the_message(self):
        self.host.send_init(self.cid, PING, bytes(100), length=200)
        self.host.send_cont(self.cid, 0, bytes(59))
        self.host.send_cont(self.cid, 2, bytes(59))
        self.assertEqual(self.host.message()[1:], (ERROR, b"\x04"))
        self.assertEqual(self.host.call(self.cid, PING, b"again")[2], b"again")

    def test_a_message_left_incomplete_times_out(self):
        self.host.send_init(self.cid, PING, bytes(57), length=100)
        self.assertEqual(self.host.message(timeout=10)[1:], (ERROR, b"\x05"))
        self.assertEqual(self.host.call(self.cid, PING, b"again")[2], b"again")

    def test_waiting_for_touch_keeps_alive_refuses_others_and_ends_on_cancel(self):
        self.host.send_init(self.cid, CBOR, SELECTION)
        self.keys.ctl("wait", "a", "touch-wanted", "2000")
        other = RawHost(self.keys.socket("a"))
        try:
            other_cid = other.init()
            other.send_init(other_cid, PING, b"x")
            self.assertEqual(other.message()[1:], (ERROR, b"\x06"))
        finally:
            other.close()
        time.sleep(0.3)
        self.host.send_init(self.cid, CANCEL, b"")
        keepalives = []
        cid, command, payload = self.host.message(keepalives=keepalives)
        self.assertEqual((cid, command, payload), (self.cid, CBOR, b"\x2d"))
        self.assertGreaterEqual(len(keepalives), 1)
        self.assertEqual(set(keepalives), {2})
        self.keys.ctl("wait", "a", "cancel", "1000")

    def test_init_on_the_waiting_channel_abandons_the_request_without_a_reply(self):
        self.host.send_init(self.cid, CBOR, SELECTION)
        self.keys.ctl("wait", "a", "touch-wanted", "2000")
        nonce = os.urandom(8)
        self.host.send_init(self.cid, 0x06, nonce)
        cid, command, payload = self.host.message()
        self.assertEqual((cid, command, payload[:8]), (self.cid, 0x06, nonce))
        self.keys.ctl("wait", "a", "abandoned", "1000")
        # The next reply on the channel is the next request's, not the abandoned one's.
        self.assertEqual(self.host.call(self.cid, PING, b"next"), (self.cid, PING, b"next"))

    def test_a_touch_lets_the_waiting_request_finish(self):
        self.host.send_init(self.cid, CBOR, SELECTION)
        self.keys.ctl("wait", "a", "touch-wanted", "2000")
        self.assertEqual(self.keys.ctl("touch", "a"), "touched")
        self.assertEqual(self.host.message()[1:], (CBOR, b"\x00"))


class Unplugging(unittest.TestCase):
    def test_pulling_the_key_out_closes_the_connection_and_plugging_it_in_opens_it(self):
        keys = Keys("name=a,touch=never")
        try:
            host = RawHost(keys.socket("a"))
            cid = host.init()
            host.send_init(cid, CBOR, SELECTION)
            keys.ctl("wait", "a", "touch-wanted", "2000")
            keys.ctl("unplug", "a")
            report = host.receive()
            while report is not None:  # keep-alives sent before the key went
                report = host.receive()
            self.assertFalse(os.path.exists(keys.socket("a")))
            self.assertFalse(keys.ctl("state", "a")["plugged"])
            keys.ctl("plug", "a")
            again = RawHost(keys.socket("a"))
            again_cid = again.init()
            self.assertEqual(again.call(again_cid, CBOR, GET_INFO)[2][0], 0)
            again.close()
            host.close()
        finally:
            keys.close()


if __name__ == "__main__":
    unittest.main()
