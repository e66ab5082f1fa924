"""The control socket: its replies, its refusals, and a touch given early."""

import socket
import unittest

from keys_fixture import Keys, RawHost


class Control(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys("name=a,touch=manual", "name=b")

    @classmethod
    def tearDownClass(cls):
        cls.keys.close()

    def raw(self, line):
        with socket.socket(socket.AF_UNIX) as connection:
            connection.connect(self.keys.control)
            connection.sendall(line + b"\n")
            return connection.makefile("rb").readline().decode().rstrip("\n")

    def test_commands_are_answered_and_mistakes_refused(self):
        self.assertEqual(self.keys.ctl("keys"), ["a", "b"])
        state = self.keys.ctl("state", "a")
        self.assertEqual((state["pinSet"], state["pinRetries"], state["plugged"], state["touchMode"]),
                         (False, 8, True, "manual"))
        self.assertEqual(self.keys.events("b")[0]["event"], "plugged")
        refused = [
            (b"", "empty command"),
            (b"state c", "no key named c"),
            (b"state", "usage"),
            (b"frobnicate a", "unknown command"),
            (b"touch-mode a sometimes", "touch-mode is"),
            (b"uv a maybe", "uv is"),
            (b"events a soon", "not a number"),
            (b"wait a cancel 100", "timeout waiting for cancel"),
            (b"state 'a", "quotation"),
            (b"\xff\xfe", "unknown command"),
        ]
        for line, reason in refused:
            with self.subTest(line):
                reply = self.raw(line)
                self.assertTrue(reply.startswith("error "), reply)
                self.assertIn(reason, reply)
        # Still serving.
        self.assertEqual(self.keys.ctl("keys"), ["a", "b"])

    def test_a_touch_before_the_request_is_kept_for_it(self):
        self.assertEqual(self.keys.ctl("touch", "a"), "armed")
        host = RawHost(self.keys.socket("a"))
        try:
            cid = host.init()
            self.assertEqual(host.call(cid, 0x10, b"\x0b")[1:], (0x10, b"\x00"))
        finally:
            host.close()
        self.assertFalse(self.keys.ctl("state", "a")["waitingForTouch"])

    def test_wait_hands_each_event_out_once(self):
        for _ in range(2):
            host = RawHost(self.keys.socket("b"))
            host.init()
            host.close()
        first = self.keys.ctl("wait", "b", "init", "1000")
        second = self.keys.ctl("wait", "b", "init", "1000")
        self.assertLess(first["seq"], second["seq"])
        with self.assertRaises(RuntimeError):
            self.keys.ctl("wait", "b", "init", "200")


if __name__ == "__main__":
    unittest.main()
