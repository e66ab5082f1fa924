"""The key's CTAP2 commands, driven by python3-fido2 and, for what that
client never sends, by hand."""

import hashlib
import os
import shutil
import tempfile
import unittest

from fido2.ctap import CtapError
from fido2.ctap2 import Ctap2, ClientPin, PinProtocolV1, PinProtocolV2

from keys_fixture import Keys, RawHost
from softkey import cbor
from softkey.status import Status

# Status codes by their short names; python3-fido2 0.9 lacks some of the newer ones.
ERR = type("ERR", (), {status.name.split("_ERR_")[-1]: status.value for status in Status})
RP = {"id": "localhost", "name": "Tavro Finance"}
ES256 = [{"type": "public-key", "alg": -7}]
GA = ClientPin.PERMISSION.GET_ASSERTION


def user(number):
    return {"id": bytes([number]) * 16, "name": f"user{number}", "displayName": f"User {number}"}


class KeyTest(unittest.TestCase):
    specs = ("name=a",)

    def setUp(self):
        self.keys = Keys(*self.specs)
        self.device = self.keys.device("a")
        self.ctap = Ctap2(self.device)

    def tearDown(self):
        self.device.close()
        self.keys.close()

    def reinsert(self):
        self.device.close()
        self.keys.ctl("replug", "a")
        self.device = self.keys.device("a")
        self.ctap = Ctap2(self.device)

    def assertStatus(self, status, run):
        with self.assertRaises(CtapError) as caught:
            run()
        self.assertEqual(caught.exception.code, status)

    def token(self, protocol, permissions, rp_id="localhost", pin="1234"):
        client = ClientPin(self.ctap, protocol())
        return client, client.get_pin_token(pin, permissions, rp_id)

    def make(self, protocol=PinProtocolV2, number=1, rk=False, exclude=None):
        client, token = self.token(protocol, ClientPin.PERMISSION.MAKE_CREDENTIAL)
        digest = os.urandom(32)
        return self.ctap.make_credential(digest, RP, user(number), ES256, exclude_list=exclude,
                                         options={"rk": True} if rk else None,
                                         pin_uv_param=client.protocol.authenticate(token, digest),
                                         pin_uv_protocol=client.protocol.VERSION)

    def assertion(self, protocol=PinProtocolV2, allow=None, rp_id="localhost"):
        client, token = self.token(protocol, ClientPin.PERMISSION.GET_ASSERTION, rp_id)
        digest = os.urandom(32)
        return self.ctap.get_assertion(rp_id, digest, allow,
                                       pin_uv_param=client.protocol.authenticate(token, digest),
                                       pin_uv_protocol=client.protocol.VERSION)


class MalformedRequests(KeyTest):
    def test_malformed_cbor_gets_the_matching_status_and_the_key_goes_on(self):
        valid = cbor.encode({1: bytes(32), 2: RP, 3: user(1), 4: ES256})
        cases = [
            ("truncated map", b"\x01" + valid[:-3], 0x12),
            ("a byte after the map", b"\x01" + valid + b"\x00", 0x12),
            ("indefinite-length map", b"\x01\xbf\x01\x40\xff", 0x12),
            ("duplicate key", b"\x01\xa2\x01\x40\x01\x40", 0x12),
            ("reserved additional information", b"\x01\xa1\x01\x5c", 0x12),
            ("text that is not UTF-8", b"\x02\xa1\x01\x62\xff\xfe", 0x12),
            ("a length beyond the message", b"\x01\xa1\x01\x5a\xff\xff\xff\xff", 0x12),
            ("nested beyond the limit", b"\x01\xa1\x01" + b"\x81" * 20 + b"\x00", 0x12),
            ("not a map", b"\x01\x80", 0x11),
            ("clientDataHash as text", b"\x01" + cbor.encode({1: "x", 2: RP, 3: user(1), 4: ES256}), 0x11),
            ("no parameters", b"\x01", 0x14),
            ("missing user", b"\x01" + cbor.encode({1: bytes(32), 2: RP, 4: ES256}), 0x14),
            ("only RS256", b"\x01" + cbor.encode({1: bytes(32), 2: RP, 3: user(1), 4: [{"type": "public-key", "alg": -257}]}), 0x26),
            ("clientPIN without a subcommand", b"\x06" + cbor.encode({1: 2}), 0x14),
            ("clientPIN unknown subcommand", b"\x06" + cbor.encode({1: 2, 2: 0x30}), 0x3E),
            ("clientPIN unknown protocol", b"\x06" + cbor.encode({1: 3, 2: 2}), 0x02),
            ("getInfo with parameters", b"\x04\xa0", 0x03),
            ("unknown command", b"\x40", 0x01),
            ("getNextAssertion with nothing before", b"\x08", 0x30),
        ]
        host = RawHost(self.keys.socket("a"))
        cid = host.init()
        for name, message, status in cases:
            with self.subTest(name):
                self.assertEqual(host.call(cid, 0x10, message)[2][:1], bytes([status]))
        host.close()
        self.assertEqual(self.keys.events("a", "fault"), [])
        self.assertIn("FIDO_2_1", self.ctap.get_info().versions)


class PinRetries(KeyTest):
    specs = ("name=a,pin=1234",)

    def test_three_wrong_in_a_row_block_until_reinserted_and_the_eighth_blocks_the_pin(self):
        for protocol in (PinProtocolV1, PinProtocolV2):
            with self.subTest(protocol.__name__):
                if protocol is PinProtocolV2:
                    self.reinsert()
                client = ClientPin(self.ctap, protocol())
                self.assertEqual(client.get_pin_retries()[0], 8)
                wrong = lambda: client.get_pin_token("9999", GA)  # noqa: E731
                self.assertStatus(ERR.PIN_INVALID, wrong)
                self.assertStatus(ERR.PIN_INVALID, wrong)
                self.assertStatus(ERR.PIN_AUTH_BLOCKED, wrong)
                # Blocked until reinserted: even the right PIN, and no try is spent.
                self.assertStatus(ERR.PIN_AUTH_BLOCKED, lambda: client.get_pin_token("1234", GA))
                self.assertEqual(client.get_pin_retries(), (5, True))
                self.reinsert()
                client = ClientPin(self.ctap, protocol())
                self.assertEqual(len(client.get_pin_token("1234", GA)), 32)
                self.assertEqual(client.get_pin_retries()[0], 8)

    def test_the_eighth_wrong_pin_blocks_it_for_good(self):
        statuses = []
        for attempt in range(8):
            if attempt and attempt % 3 == 0:
                self.reinsert()
            try:
                ClientPin(self.ctap).get_pin_token("0000", GA)
            except CtapError as error:
                statuses.append(error.code)
        self.assertEqual(statuses, [ERR.PIN_INVALID, ERR.PIN_INVALID, ERR.PIN_AUTH_BLOCKED] * 2
                         + [ERR.PIN_INVALID, ERR.PIN_BLOCKED])
        self.reinsert()
        self.assertStatus(ERR.PIN_BLOCKED, lambda: ClientPin(self.ctap).get_pin_token("1234", GA))
        self.assertEqual(self.keys.ctl("state", "a")["pinRetries"], 0)


class Credentials(KeyTest):
    specs = ("name=a,pin=1234",)

    def test_credentials_by_allow_list_and_resident_with_counters(self):
        for protocol in (PinProtocolV1, PinProtocolV2):
            with self.subTest(protocol.__name__):
                created = self.make(protocol, rk=True, number=protocol.VERSION)
                self.assertEqual(created.fmt, "packed")
                self.assertEqual(created.auth_data.flags & 0x45, 0x45)  # UP, UV, AT
                self.assertEqual(created.auth_data.rp_id_hash, hashlib.sha256(b"localhost").digest())
                credential_id = created.auth_data.credential_data.credential_id
                first = self.assertion(protocol, allow=[{"type": "public-key", "id": credential_id}])
                second = self.assertion(protocol, allow=[{"type": "public-key", "id": credential_id}])
                self.assertEqual(first.credential["id"], credential_id)
                self.assertEqual(second.auth_data.counter, first.auth_data.counter + 1)
                self.assertEqual(first.auth_data.flags & 0x05, 0x05)
        # Both resident credentials, newest first, the second through getNextAssertion.
        found = self.assertion()
        self.assertEqual(found.number_of_credentials, 2)
        self.assertEqual(found.user["id"], user(2)["id"])
        self.assertEqual(self.ctap.get_next_assertion().user["id"], user(1)["id"])
        self.assertStatus(ERR.NOT_ALLOWED, self.ctap.get_next_assertion)

    def test_reset_after_reinserting_forgets_pin_and_credentials(self):
        self.make(rk=True)
        self.reinsert()
        self.ctap.reset()
        self.assertFalse(self.ctap.get_info().options["clientPin"])
        self.assertStatus(ERR.NO_CREDENTIALS, lambda: self.ctap.get_assertion("localhost", os.urandom(32)))
        self.assertEqual(self.keys.ctl("state", "a")["credentials"], [])

    def test_refusals(self):
        created = self.make()
        descriptor = [{"type": "public-key", "id": created.auth_data.credential_data.credential_id}]
        digest = os.urandom(32)
        cases = [
            ("an excluded credential, after the touch", ERR.CREDENTIAL_EXCLUDED,
             lambda: self.make(exclude=descriptor)),
            ("another site", ERR.NO_CREDENTIALS, lambda: self.assertion(allow=descriptor, rp_id="example.com")),
            ("no resident credential", ERR.NO_CREDENTIALS, lambda: self.assertion()),
            ("no token while a PIN is set", ERR.PUAT_REQUIRED,
             lambda: self.ctap.make_credential(digest, RP, user(1), ES256)),
            ("a zero-length token asks for a touch", ERR.PIN_INVALID,
             lambda: self.ctap.make_credential(digest, RP, user(1), ES256, pin_uv_param=b"", pin_uv_protocol=2)),
            ("a token for sign-in used to register", ERR.PIN_AUTH_INVALID, lambda: self.ctap.make_credential(
                digest, RP, user(1), ES256, pin_uv_protocol=2, pin_uv_param=PinProtocolV2().authenticate(
                    self.token(PinProtocolV2, ClientPin.PERMISSION.GET_ASSERTION)[1], digest))),
            ("a token bound to another site", ERR.PIN_AUTH_INVALID, lambda: self.ctap.make_credential(
                digest, RP, user(1), ES256, pin_uv_protocol=2, pin_uv_param=PinProtocolV2().authenticate(
                    self.token(PinProtocolV2, ClientPin.PERMISSION.MAKE_CREDENTIAL, "example.com")[1], digest))),
            ("a permission the key does not have", ERR.UNAUTHORIZED_PERMISSION,
             lambda: self.token(PinProtocolV2, ClientPin.PERMISSION.CREDENTIAL_MGMT)),
            ("built-in verification the key does not have", ERR.INVALID_OPTION,
             lambda: self.ctap.make_credential(digest, RP, user(1), ES256, options={"uv": True})),
        ]
        for name, status, run in cases:
            with self.subTest(name):
                self.assertStatus(status, run)
        wanted = len(self.keys.events("a", "touch-wanted"))
        self.assertEqual(wanted, 3, "the create, the excluded credential and the zero-length token")


class NoPin(KeyTest):
    def test_the_key_describes_itself(self):
        info = self.ctap.get_info()
        self.assertEqual(info.versions, ["FIDO_2_0", "FIDO_2_1"])
        self.assertEqual(len(info.aaguid), 16)
        self.assertEqual(info.options, {"rk": True, "up": True, "plat": False, "clientPin": False,
                                        "pinUvAuthToken": True})
        self.assertEqual((info.pin_uv_protocols, info.max_msg_size), ([2, 1], 1200))

    def test_without_a_pin_the_touch_request_says_so_and_a_pin_can_be_set_once_then_changed(self):
        digest = os.urandom(32)
        self.assertStatus(ERR.PIN_NOT_SET, lambda: self.ctap.make_credential(
            digest, RP, user(1), ES256, pin_uv_param=b"", pin_uv_protocol=1))
        self.assertStatus(ERR.PIN_NOT_SET, lambda: ClientPin(self.ctap).get_pin_token("1234", GA))
        ClientPin(self.ctap).set_pin("1234")
        self.assertStatus(ERR.NOT_ALLOWED, lambda: ClientPin(self.ctap).set_pin("5678"))
        ClientPin(self.ctap, PinProtocolV1()).change_pin("1234", "5678")
        self.assertStatus(ERR.PIN_INVALID, lambda: ClientPin(self.ctap).get_pin_token("1234", GA))
        self.assertEqual(len(ClientPin(self.ctap).get_pin_token("5678", GA)), 32)
        self.assertTrue(self.ctap.get_info().options["clientPin"])
        # The older token call, as a CTAP 2.0 host makes it: no permissions allowed,
        # and the token it gives registers and signs in.
        legacy = ClientPin(self.ctap, PinProtocolV1())
        legacy._supports_permissions = False
        self.assertStatus(ERR.INVALID_PARAMETER, lambda: self.ctap.client_pin(
            1, ClientPin.CMD.GET_TOKEN_USING_PIN_LEGACY, key_agreement=legacy._get_shared_secret()[0],
            pin_hash_enc=bytes(16), permissions=1))
        token = legacy.get_pin_token("5678")
        created = self.ctap.make_credential(digest, RP, user(1), ES256, pin_uv_param=legacy.protocol.authenticate(
            token, digest), pin_uv_protocol=1)
        self.assertEqual(created.auth_data.flags & 0x04, 0x04)


class StateFile(unittest.TestCase):
    def test_a_key_restarted_on_its_state_file_keeps_pin_retries_credentials_and_counters(self):
        directory = tempfile.mkdtemp(prefix="softkey-state-")
        state = os.path.join(directory, "a.json")
        try:
            first = Keys(f"name=a,pin=1234,state={state}")
            device = first.device("a")
            ctap = Ctap2(device)
            client = ClientPin(ctap)
            self.assertRaises(CtapError, client.get_pin_token, "0000", GA)
            digest = os.urandom(32)
            token = client.get_pin_token("1234", ClientPin.PERMISSION.MAKE_CREDENTIAL, "localhost")
            ctap.make_credential(digest, RP, user(1), ES256, options={"rk": True},
                                 pin_uv_param=client.protocol.authenticate(token, digest), pin_uv_protocol=2)
            ctap.get_assertion("localhost", digest)
            self.assertRaises(CtapError, client.get_pin_token, "0000", GA)
            device.close()
            first.close()
            second = Keys(f"name=a,state={state}")
            try:
                device = second.device("a")
                ctap = Ctap2(device)
                self.assertTrue(ctap.get_info().options["clientPin"])
                self.assertEqual(ClientPin(ctap).get_pin_retries()[0], 7)
                assertion = ctap.get_assertion("localhost", digest)
                self.assertEqual((assertion.user["id"], assertion.auth_data.counter), (user(1)["id"], 2))
                device.close()
            finally:
                second.close()
        finally:
            shutil.rmtree(directory, ignore_errors=True)


class Touch(KeyTest):
    specs = ("name=a,touch=never,touch-timeout=300", "name=b,uv=fail", "name=c,uv=block", "name=d,touch=300")

    def test_touch_timeouts_delays_and_built_in_verification(self):
        digest = os.urandom(32)
        self.assertStatus(ERR.USER_ACTION_TIMEOUT, lambda: self.ctap.make_credential(digest, RP, user(1), ES256))
        device = self.keys.device("d")
        try:
            keepalives = []
            Ctap2(device).make_credential(digest, RP, user(1), ES256, on_keepalive=keepalives.append)
            self.assertIn(2, keepalives)
            wanted, touched = self.keys.events("d", "touch-wanted")[0], self.keys.events("d", "touched")[0]
            self.assertLess(wanted["seq"], touched["seq"])
        finally:
            device.close()
        for name, status in (("b", ERR.UV_INVALID), ("c", ERR.UV_BLOCKED)):
            device = self.keys.device(name)
            try:
                ctap = Ctap2(device)
                self.assertTrue(ctap.get_info().options["uv"])
                self.assertStatus(status, lambda: ctap.make_credential(digest, RP, user(1), ES256,
                                                                       options={"uv": True}))
            finally:
                device.close()


if __name__ == "__main__":
    unittest.main()
