"""What a key keeps across pulling it out: PIN, retry counters, credentials.

With a state file, every change is written to a new file that then replaces
the old one, so a killed process never leaves half a key behind.
"""

import base64
import hashlib
import json
import os
import tempfile
import uuid

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

PIN_RETRIES = 8
UV_RETRIES = 3


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class StateFileError(Exception):
    pass


class Credential:
    def __init__(self, credential_id, rp_id, user, private_key, resident, sign_count=0):
        self.id = credential_id
        self.rp_id = rp_id
        self.user = user
        self.private_key = private_key
        self.resident = resident
        self.sign_count = sign_count

    @classmethod
    def create(cls, rp_id, user, resident):
        return cls(os.urandom(32), rp_id, user, ec.generate_private_key(ec.SECP256R1()), resident)

    def to_json(self):
        user = {k: (_b64(v) if k == "id" else v) for k, v in self.user.items()}
        pem = self.private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()).decode()
        return {"id": _b64(self.id), "rpId": self.rp_id, "user": user, "privateKey": pem,
                "resident": self.resident, "signCount": self.sign_count}

    @classmethod
    def from_json(cls, data):
        user = {k: (_unb64(v) if k == "id" else v) for k, v in data["user"].items()}
        key = serialization.load_pem_private_key(data["privateKey"].encode(), None)
        return cls(_unb64(data["id"]), data["rpId"], user, key, data["resident"], data.get("signCount", 0))


class KeyState:
    def __init__(self, path=None):
        self.path = path
        self.aaguid = uuid.uuid4().bytes
        self.pin_hash = None
        self.pin_retries = PIN_RETRIES
        self.uv_retries = UV_RETRIES
        self.credentials = []
        if path and os.path.exists(path):
            self._load()

    def _load(self):
        try:
            with open(self.path, encoding="utf-8") as file:
                data = json.load(file)
            self.aaguid = bytes.fromhex(data["aaguid"])
            self.pin_hash = bytes.fromhex(data["pinHash"]) if data.get("pinHash") else None
            self.pin_retries = int(data.get("pinRetries", PIN_RETRIES))
            self.uv_retries = int(data.get("uvRetries", UV_RETRIES))
            self.credentials = [Credential.from_json(item) for item in data.get("credentials", [])]
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
            raise StateFileError(f"state file {self.path} is not a key's state: {error!r}") from error
        if len(self.aaguid) != 16 or (self.pin_hash is not None and len(self.pin_hash) != 16) \
                or not 0 <= self.pin_retries <= PIN_RETRIES:
            raise StateFileError(f"state file {self.path} is not a key's state: bad aaguid, PIN hash or retries")

    def set_pin(self, pin):
        """Keeps only the first half of the PIN's SHA-256, as the host sends it."""
        self.pin_hash = hashlib.sha256(pin).digest()[:16]
        self.pin_retries = PIN_RETRIES
        self.save()

    def save(self):
        if not self.path:
            return
        data = {"aaguid": self.aaguid.hex(), "pinHash": self.pin_hash.hex() if self.pin_hash else None,
                "pinRetries": self.pin_retries, "uvRetries": self.uv_retries,
                "credentials": [c.to_json() for c in self.credentials]}
        directory = os.path.dirname(os.path.abspath(self.path))
        handle, temporary = tempfile.mkstemp(dir=directory, prefix=".softkey-")
        try:
            with os.fdopen(handle, "w", encoding="utf-8") as file:
                json.dump(data, file, indent=1)
            os.replace(temporary, self.path)
        except BaseException:
            os.unlink(temporary)
            raise

    def summary(self):
        return {"pinSet": self.pin_hash is not None, "pinRetries": self.pin_retries, "uvRetries": self.uv_retries,
                "credentials": [{"id": _b64(c.id), "rpId": c.rp_id, "userId": _b64(c.user["id"]),
                                 "userName": c.user.get("name"), "resident": c.resident, "signCount": c.sign_count}
                                for c in self.credentials]}
