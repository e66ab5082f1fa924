"""CTAP 2.0/2.1 commands of one software key: getInfo, makeCredential,
getAssertion, getNextAssertion, clientPIN, reset and selection."""

import asyncio
import hashlib
import hmac
import os
import struct
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from . import cbor
from .ctaphid import Keepalive
from .pin_protocol import PinProtocolOne, PinProtocolTwo
from .status import CtapError, Status
from .store import PIN_RETRIES, UV_RETRIES, Credential

MAKE_CREDENTIAL = 0x01
GET_ASSERTION = 0x02
GET_INFO = 0x04
CLIENT_PIN = 0x06
RESET = 0x07
GET_NEXT_ASSERTION = 0x08
SELECTION = 0x0B
COMMAND_NAMES = {MAKE_CREDENTIAL: "makeCredential", GET_ASSERTION: "getAssertion", GET_INFO: "getInfo",
                 CLIENT_PIN: "clientPIN", RESET: "reset", GET_NEXT_ASSERTION: "getNextAssertion",
                 SELECTION: "selection"}

PIN_SUBCOMMANDS = {1: "getPINRetries", 2: "getKeyAgreement", 3: "setPIN", 4: "changePIN", 5: "getPinToken",
                   6: "getPinUvAuthTokenUsingUvWithPermissions", 7: "getUVRetries",
                   9: "getPinUvAuthTokenUsingPinWithPermissions"}
PERMISSION_MC = 0x01
PERMISSION_GA = 0x02
SUPPORTED_PERMISSIONS = PERMISSION_MC | PERMISSION_GA

MAX_MESSAGE_SIZE = 1200
MAX_CREDENTIALS_IN_LIST = 8
MAX_CREDENTIAL_ID_LENGTH = 128
MAX_RESIDENT_CREDENTIALS = 25
MIN_PIN_LENGTH = 4
ES256 = -7
# A key may be reset only this soon after it was plugged in, so that no
# program can wipe a key that has been sitting in the port.
RESET_WINDOW = 10.0
NEXT_ASSERTION_WINDOW = 30.0
# Hosts give up on a key that stays silent; a key waiting for a touch says so this often.
KEEPALIVE_INTERVAL = 0.1

FLAG_UP = 0x01
FLAG_UV = 0x04
FLAG_AT = 0x40


def _get(params, key, kind, required=False):
    """One request field, type-checked: absent is None unless required."""
    if key not in params:
        if required:
            raise CtapError(Status.CTAP2_ERR_MISSING_PARAMETER)
        return None
    value = params[key]
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
    return value


def _options(params, key):
    options = _get(params, key, dict) or {}
    for name, value in options.items():
        if not isinstance(name, str) or not isinstance(value, bool):
            raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
    return options


def _descriptors(items):
    """A list of credential descriptors; other types than public-key are skipped."""
    ids = []
    for item in items:
        if not isinstance(item, dict):
            raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
        kind = _get(item, "type", str, required=True)
        credential_id = _get(item, "id", bytes, required=True)
        if kind == "public-key":
            ids.append(credential_id)
    return ids


def _cose_es256(public_key):
    numbers = public_key.public_numbers()
    return {1: 2, 3: ES256, -1: 1, -2: numbers.x.to_bytes(32, "big"), -3: numbers.y.to_bytes(32, "big")}


def _sign(credential, data):
    return credential.private_key.sign(data, ec.ECDSA(hashes.SHA256()))


class Presence:
    """How the key's user touches it: at once, after a delay, when the test says, or never."""

    def __init__(self, mode="auto", delay=0.0, timeout=30.0):
        self.mode = mode
        self.delay = delay
        self.timeout = timeout
        self.armed = False
        self.touched = asyncio.Event()


class SoftKey:
    def __init__(self, name, state, log, presence, uv="none", attestation="packed"):
        self.name = name
        self.state = state
        self.log = log
        self.presence = presence
        # Built-in verification, as a fingerprint reader would answer: none, ok, fail, block.
        self.uv = uv
        self.attestation = attestation
        self.waiting_for_touch = False
        self.power_up()

    # -- power-cycle state ------------------------------------------------------

    def power_up(self):
        self.powered_at = time.monotonic()
        self.protocols = {1: PinProtocolOne(), 2: PinProtocolTwo()}
        self.pin_failures_in_a_row = 0
        self.token = None
        self.token_permissions = 0
        self.token_rp_id = None
        self.next_assertions = None

    def info_options(self):
        options = {"rk": True, "up": True, "plat": False, "clientPin": self.state.pin_hash is not None,
                   "pinUvAuthToken": True}
        if self.uv != "none":
            options["uv"] = True
        return options

    def protected(self):
        return self.state.pin_hash is not None or self.uv != "none"

    # -- entry ----------------------------------------------------------------------

    async def cbor(self, transaction, payload):
        """One CBOR message in, status byte and reply map out. Nothing a host
        sends ends the key: an unforeseen fault is CTAP1_ERR_OTHER."""
        command = payload[0]
        name = COMMAND_NAMES.get(command, f"0x{command:02x}")
        try:
            result = await self._command(transaction, command, payload[1:], name)
            status = Status.SUCCESS
        except CtapError as error:
            result, status = None, error.status
        except asyncio.CancelledError:
            raise
        except Exception as error:  # noqa: BLE001 - the key must answer whatever happens
            self.log("fault", command=name, detail=repr(error))
            result, status = None, Status.CTAP1_ERR_OTHER
        self.log("reply", command=name, status=status.name)
        return bytes([status]) + (cbor.encode(result) if result else b"")

    async def _command(self, transaction, command, raw, name):
        if command != GET_NEXT_ASSERTION:
            self.next_assertions = None
        if len(raw) + 1 > MAX_MESSAGE_SIZE:
            self.log("request", command=name)
            raise CtapError(Status.CTAP1_ERR_INVALID_LENGTH)
        if command in (GET_INFO, RESET, GET_NEXT_ASSERTION, SELECTION):
            self.log("request", command=name)
            if raw:
                raise CtapError(Status.CTAP1_ERR_INVALID_LENGTH)
            handler = {GET_INFO: self.get_info, RESET: self.reset, GET_NEXT_ASSERTION: self.get_next_assertion,
                       SELECTION: self.selection}[command]
            return await handler(transaction)
        handler = {MAKE_CREDENTIAL: self.make_credential, GET_ASSERTION: self.get_assertion,
                   CLIENT_PIN: self.client_pin}.get(command)
        if handler is None:
            self.log("request", command=name)
            raise CtapError(Status.CTAP1_ERR_INVALID_COMMAND)
        try:
            params = cbor.decode(raw) if raw else None
        except cbor.CborError as error:
            self.log("request", command=name, cbor=str(error))
            raise CtapError(Status.CTAP2_ERR_INVALID_CBOR) from error
        if params is None:
            self.log("request", command=name)
            raise CtapError(Status.CTAP2_ERR_MISSING_PARAMETER)
        if not isinstance(params, dict):
            self.log("request", command=name)
            raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
        return await handler(transaction, params)

    # -- user presence and built-in verification --------------------------------------

    async def touch(self, transaction):
        """Waits for the touch, sending UPNEEDED keep-alives; a cancel or the
        timeout ends the wait with the status the host expects."""
        presence = self.presence
        self.log("touch-wanted")
        if presence.armed or presence.mode == "auto":
            presence.armed = False
            self.log("touched")
            return
        presence.touched.clear()
        self.waiting_for_touch = True
        deadline = time.monotonic() + presence.timeout
        touch_at = time.monotonic() + presence.delay if presence.mode == "delay" else None
        try:
            while True:
                transaction.keepalive(Keepalive.UPNEEDED)
                now = time.monotonic()
                if touch_at is not None and now >= touch_at:
                    break
                if transaction.cancelled.is_set():
                    self.log("cancelled")
                    raise CtapError(Status.CTAP2_ERR_KEEPALIVE_CANCEL)
                if now >= deadline:
                    self.log("touch-timeout")
                    raise CtapError(Status.CTAP2_ERR_USER_ACTION_TIMEOUT)
                wake = min(KEEPALIVE_INTERVAL, deadline - now, (touch_at - now) if touch_at else KEEPALIVE_INTERVAL)
                waiters = [asyncio.ensure_future(presence.touched.wait()),
                           asyncio.ensure_future(transaction.cancelled.wait())]
                done, pending = await asyncio.wait(waiters, timeout=max(wake, 0), return_when=asyncio.FIRST_COMPLETED)
                for waiter in pending:
                    waiter.cancel()
                if presence.touched.is_set() and not transaction.cancelled.is_set():
                    presence.touched.clear()
                    presence.armed = False
                    break
        finally:
            self.waiting_for_touch = False
        self.log("touched")

    def press(self):
        """The test touches the key: a waiting request goes on, otherwise the
        next one that wants a touch gets it at once."""
        if self.waiting_for_touch:
            self.presence.touched.set()
            return "touched"
        self.presence.armed = True
        return "armed"

    async def verify_built_in(self, transaction):
        if self.uv == "none":
            raise CtapError(Status.CTAP2_ERR_INVALID_OPTION)
        if self.state.uv_retries == 0 or self.uv == "block":
            raise CtapError(Status.CTAP2_ERR_UV_BLOCKED)
        await self.touch(transaction)
        if self.uv == "fail":
            self.state.uv_retries -= 1
            self.state.save()
            self.log("uv-failed", retries=self.state.uv_retries)
            raise CtapError(Status.CTAP2_ERR_UV_BLOCKED if self.state.uv_retries == 0 else Status.CTAP2_ERR_UV_INVALID)
        self.state.uv_retries = UV_RETRIES
        self.state.save()

    # -- pinUvAuthParam in makeCredential and getAssertion ------------------------------

    async def _zero_length_auth(self, transaction, params, key):
        """A zero-length pinUvAuthParam asks which key the user touches."""
        param = params.get(key)
        if isinstance(param, bytes) and not param:
            await self.touch(transaction)
            raise CtapError(Status.CTAP2_ERR_PIN_INVALID if self.state.pin_hash else Status.CTAP2_ERR_PIN_NOT_SET)

    def _protocol(self, params, key, required=True):
        version = _get(params, key, int, required=required)
        if version is None:
            return None
        if version not in self.protocols:
            raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
        return self.protocols[version]

    def _check_token(self, params, param_key, protocol_key, client_data_hash, permission, rp_id):
        param = _get(params, param_key, bytes)
        if param is None:
            return False
        protocol = self._protocol(params, protocol_key)
        if self.token is None or not protocol.verify(self.token, client_data_hash, param):
            raise CtapError(Status.CTAP2_ERR_PIN_AUTH_INVALID)
        if not self.token_permissions & permission:
            raise CtapError(Status.CTAP2_ERR_PIN_AUTH_INVALID)
        if self.token_rp_id is None:
            self.token_rp_id = rp_id
        elif self.token_rp_id != rp_id:
            raise CtapError(Status.CTAP2_ERR_PIN_AUTH_INVALID)
        return True

    # -- commands -------------------------------------------------------------------------

    async def get_info(self, transaction):
        return {1: ["FIDO_2_0", "FIDO_2_1"], 3: self.state.aaguid, 4: self.info_options(), 5: MAX_MESSAGE_SIZE,
                6: [2, 1], 7: MAX_CREDENTIALS_IN_LIST, 8: MAX_CREDENTIAL_ID_LENGTH, 9: ["usb"],
                10: [{"alg": ES256, "type": "public-key"}], 0x0D: MIN_PIN_LENGTH, 0x0E: 1}

    async def make_credential(self, transaction, params):
        self.log("request", command="makeCredential")
        await self._zero_length_auth(transaction, params, 8)
        client_data_hash = _get(params, 1, bytes, required=True)
        rp = _get(params, 2, dict, required=True)
        user = _get(params, 3, dict, required=True)
        algorithms = _get(params, 4, list, required=True)
        exclude = _descriptors(_get(params, 5, list) or [])
        options = _options(params, 7)
        rp_id = _get(rp, "id", str, required=True)
        user_id = _get(user, "id", bytes, required=True)
        if len(user_id) > 64:
            raise CtapError(Status.CTAP1_ERR_INVALID_LENGTH)
        user_entity = {"id": user_id}
        for field in ("name", "displayName"):
            value = _get(user, field, str)
            if value is not None:
                user_entity[field] = value
        chosen = None
        for item in algorithms:
            if not isinstance(item, dict):
                raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
            kind = _get(item, "type", str, required=True)
            alg = _get(item, "alg", int, required=True)
            if kind == "public-key" and alg == ES256 and chosen is None:
                chosen = alg
        if chosen is None:
            raise CtapError(Status.CTAP2_ERR_UNSUPPORTED_ALGORITHM)
        if options.get("up") is False:
            raise CtapError(Status.CTAP2_ERR_INVALID_OPTION)
        verified = self._check_token(params, 8, 9, client_data_hash, PERMISSION_MC, rp_id)
        if not verified and options.get("uv"):
            if self.uv == "none":
                raise CtapError(Status.CTAP2_ERR_INVALID_OPTION)
        elif not verified and self.protected():
            raise CtapError(Status.CTAP2_ERR_PUAT_REQUIRED)
        if any(c.id in exclude and c.rp_id == rp_id for c in self.state.credentials):
            await self.touch(transaction)
            raise CtapError(Status.CTAP2_ERR_CREDENTIAL_EXCLUDED)
        if not verified and options.get("uv"):
            await self.verify_built_in(transaction)
            verified = True
        else:
            await self.touch(transaction)
        resident = bool(options.get("rk"))
        if resident:
            # A new resident credential for the same account replaces the old one.
            kept = [c for c in self.state.credentials
                    if not (c.resident and c.rp_id == rp_id and c.user["id"] == user_id)]
            if sum(c.resident for c in kept) >= MAX_RESIDENT_CREDENTIALS:
                raise CtapError(Status.CTAP2_ERR_KEY_STORE_FULL)
            self.state.credentials = kept
        credential = Credential.create(rp_id, user_entity, resident)
        self.state.credentials.append(credential)
        self.state.save()
        flags = FLAG_UP | FLAG_AT | (FLAG_UV if verified else 0)
        attested = self.state.aaguid + struct.pack(">H", len(credential.id)) + credential.id \
            + cbor.encode(_cose_es256(credential.private_key.public_key()))
        auth_data = hashlib.sha256(rp_id.encode()).digest() + bytes([flags]) \
            + struct.pack(">I", credential.sign_count) + attested
        self.log("credential-created", rpId=rp_id, resident=resident, uv=verified)
        if self.attestation == "none":
            return {1: "none", 2: auth_data, 3: {}}
        # Self attestation: the new credential signs its own creation.
        return {1: "packed", 2: auth_data, 3: {"alg": ES256, "sig": _sign(credential, auth_data + client_data_hash)}}

    async def get_assertion(self, transaction, params):
        self.log("request", command="getAssertion")
        await self._zero_length_auth(transaction, params, 6)
        rp_id = _get(params, 1, str, required=True)
        client_data_hash = _get(params, 2, bytes, required=True)
        allow_items = _get(params, 3, list)
        allow = _descriptors(allow_items) if allow_items else None
        options = _options(params, 5)
        if "rk" in options:
            raise CtapError(Status.CTAP2_ERR_UNSUPPORTED_OPTION)
        verified = self._check_token(params, 6, 7, client_data_hash, PERMISSION_GA, rp_id)
        if not verified and options.get("uv") and self.uv == "none":
            raise CtapError(Status.CTAP2_ERR_INVALID_OPTION)
        if allow is not None:
            found = [c for c in self.state.credentials if c.rp_id == rp_id and c.id in allow]
        else:
            found = [c for c in reversed(self.state.credentials) if c.rp_id == rp_id and c.resident]
        if not found:
            self.log("no-credentials", rpId=rp_id)
            raise CtapError(Status.CTAP2_ERR_NO_CREDENTIALS)
        user_present = options.get("up", True)
        if not verified and options.get("uv"):
            await self.verify_built_in(transaction)
            verified = True
        elif user_present:
            await self.touch(transaction)
        flags = (FLAG_UP if user_present else 0) | (FLAG_UV if verified else 0)
        rp_hash = hashlib.sha256(rp_id.encode()).digest()
        if allow is None and len(found) > 1:
            self.next_assertions = {"rest": found[1:], "rp_hash": rp_hash, "hash": client_data_hash,
                                    "flags": flags, "verified": verified, "until": time.monotonic() + NEXT_ASSERTION_WINDOW}
        reply = self._assertion(found[0], rp_hash, client_data_hash, flags, verified and len(found) > 1, allow is None)
        if allow is None and len(found) > 1:
            reply[5] = len(found)
        return reply

    def _assertion(self, credential, rp_hash, client_data_hash, flags, show_user, resident_lookup):
        credential.sign_count += 1
        self.state.save()
        auth_data = rp_hash + bytes([flags]) + struct.pack(">I", credential.sign_count)
        reply = {1: {"id": credential.id, "type": "public-key"}, 2: auth_data,
                 3: _sign(credential, auth_data + client_data_hash)}
        if credential.resident:
            # Names only after verification, and only when the user must choose.
            reply[4] = dict(credential.user) if show_user else {"id": credential.user["id"]}
        self.log("assertion", rpId=credential.rp_id, signCount=credential.sign_count, flags=flags,
                 resident=resident_lookup)
        return reply

    async def get_next_assertion(self, transaction):
        pending = self.next_assertions
        if not pending or not pending["rest"] or time.monotonic() > pending["until"]:
            self.next_assertions = None
            raise CtapError(Status.CTAP2_ERR_NOT_ALLOWED)
        credential = pending["rest"].pop(0)
        return self._assertion(credential, pending["rp_hash"], pending["hash"], pending["flags"],
                               pending["verified"], True)

    async def reset(self, transaction):
        if time.monotonic() - self.powered_at > RESET_WINDOW:
            raise CtapError(Status.CTAP2_ERR_NOT_ALLOWED)
        await self.touch(transaction)
        self.state.pin_hash = None
        self.state.pin_retries = PIN_RETRIES
        self.state.credentials = []
        self.state.save()
        self.power_up()
        self.log("reset-done")
        return None

    async def selection(self, transaction):
        await self.touch(transaction)
        return None

    # -- clientPIN ------------------------------------------------------------------------

    async def client_pin(self, transaction, params):
        subcommand = _get(params, 2, int, required=True)
        name = PIN_SUBCOMMANDS.get(subcommand, f"0x{subcommand:02x}")
        self.log("request", command="clientPIN", subcommand=name)
        if subcommand == 1:
            return {3: self.state.pin_retries, 4: self.pin_failures_in_a_row >= 3}
        if subcommand == 7:
            if self.uv == "none":
                raise CtapError(Status.CTAP2_ERR_INVALID_SUBCOMMAND)
            return {5: self.state.uv_retries}
        if subcommand not in PIN_SUBCOMMANDS:
            raise CtapError(Status.CTAP2_ERR_INVALID_SUBCOMMAND)
        protocol = self._protocol(params, 1)
        if subcommand == 2:
            return {1: protocol.key_agreement()}
        if subcommand == 3:
            return self._set_pin(protocol, params)
        if subcommand == 4:
            return self._change_pin(protocol, params)
        if subcommand == 6:
            return await self._uv_token(transaction, protocol, params)
        return self._pin_token(protocol, params, with_permissions=subcommand == 9)

    def _shared_secret(self, protocol, params):
        return protocol.decapsulate(_get(params, 3, dict, required=True))

    def _new_pin(self, protocol, shared_secret, new_pin_enc):
        padded = protocol.decrypt(shared_secret, new_pin_enc)
        if len(padded) != 64:
            raise CtapError(Status.CTAP2_ERR_PIN_POLICY_VIOLATION)
        pin = padded.split(b"\0", 1)[0]
        try:
            code_points = len(pin.decode("utf-8"))
        except UnicodeDecodeError as error:
            raise CtapError(Status.CTAP2_ERR_PIN_POLICY_VIOLATION) from error
        if code_points < MIN_PIN_LENGTH or len(pin) > 63:
            raise CtapError(Status.CTAP2_ERR_PIN_POLICY_VIOLATION)
        self.state.set_pin(pin)
        self.token = None
        self.log("pin-set")

    def _set_pin(self, protocol, params):
        new_pin_enc = _get(params, 5, bytes, required=True)
        param = _get(params, 4, bytes, required=True)
        shared_secret = self._shared_secret(protocol, params)
        if self.state.pin_hash is not None:
            raise CtapError(Status.CTAP2_ERR_NOT_ALLOWED)
        if not protocol.verify(shared_secret, new_pin_enc, param):
            raise CtapError(Status.CTAP2_ERR_PIN_AUTH_INVALID)
        self._new_pin(protocol, shared_secret, new_pin_enc)
        return None

    def _change_pin(self, protocol, params):
        new_pin_enc = _get(params, 5, bytes, required=True)
        pin_hash_enc = _get(params, 6, bytes, required=True)
        param = _get(params, 4, bytes, required=True)
        shared_secret = self._shared_secret(protocol, params)
        self._before_pin_check()
        if not protocol.verify(shared_secret, new_pin_enc + pin_hash_enc, param):
            raise CtapError(Status.CTAP2_ERR_PIN_AUTH_INVALID)
        self._check_pin(protocol, shared_secret, pin_hash_enc)
        self._new_pin(protocol, shared_secret, new_pin_enc)
        return None

    def _pin_token(self, protocol, params, with_permissions):
        pin_hash_enc = _get(params, 6, bytes, required=True)
        permissions = _get(params, 9, int, required=with_permissions)
        rp_id = _get(params, 0x0A, str)
        if not with_permissions:
            # The older call grants what it always did and takes nothing more.
            if permissions is not None or rp_id is not None:
                raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
            permissions = PERMISSION_MC | PERMISSION_GA
        elif permissions == 0:
            raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
        elif permissions & ~SUPPORTED_PERMISSIONS:
            raise CtapError(Status.CTAP2_ERR_UNAUTHORIZED_PERMISSION)
        shared_secret = self._shared_secret(protocol, params)
        self._before_pin_check()
        self._check_pin(protocol, shared_secret, pin_hash_enc)
        return {2: self._issue_token(protocol, shared_secret, permissions, rp_id)}

    async def _uv_token(self, transaction, protocol, params):
        if self.uv == "none":
            raise CtapError(Status.CTAP2_ERR_INVALID_SUBCOMMAND)
        permissions = _get(params, 9, int, required=True)
        rp_id = _get(params, 0x0A, str)
        if permissions == 0:
            raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
        if permissions & ~SUPPORTED_PERMISSIONS:
            raise CtapError(Status.CTAP2_ERR_UNAUTHORIZED_PERMISSION)
        shared_secret = self._shared_secret(protocol, params)
        await self.verify_built_in(transaction)
        return {2: self._issue_token(protocol, shared_secret, permissions, rp_id)}

    def _issue_token(self, protocol, shared_secret, permissions, rp_id):
        self.token = os.urandom(32)
        self.token_permissions = permissions
        self.token_rp_id = rp_id
        self.log("token", permissions=permissions, rpId=rp_id)
        return protocol.encrypt(shared_secret, self.token)

    def _before_pin_check(self):
        if self.state.pin_hash is None:
            raise CtapError(Status.CTAP2_ERR_PIN_NOT_SET)
        if self.state.pin_retries == 0:
            raise CtapError(Status.CTAP2_ERR_PIN_BLOCKED)
        if self.pin_failures_in_a_row >= 3:
            raise CtapError(Status.CTAP2_ERR_PIN_AUTH_BLOCKED)

    def _check_pin(self, protocol, shared_secret, pin_hash_enc):
        # The try counts before the comparison, so that pulling the key out
        # half-way through never gives a free guess.
        self.state.pin_retries -= 1
        self.state.save()
        pin_hash = protocol.decrypt(shared_secret, pin_hash_enc)
        if len(pin_hash) != 16 or not hmac.compare_digest(pin_hash, self.state.pin_hash):
            for other in self.protocols.values():
                other.regenerate()
            self.pin_failures_in_a_row += 1
            self.log("pin-wrong", retries=self.state.pin_retries, inARow=self.pin_failures_in_a_row)
            if self.state.pin_retries == 0:
                raise CtapError(Status.CTAP2_ERR_PIN_BLOCKED)
            if self.pin_failures_in_a_row >= 3:
                raise CtapError(Status.CTAP2_ERR_PIN_AUTH_BLOCKED)
            raise CtapError(Status.CTAP2_ERR_PIN_INVALID)
        self.pin_failures_in_a_row = 0
        self.state.pin_retries = PIN_RETRIES
        self.state.save()
