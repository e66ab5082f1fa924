"""The two PIN/UV auth protocols, authenticator side.

Protocol 1: the shared secret is SHA-256 of the ECDH x-coordinate; AES-256-CBC
with a zero IV; HMAC-SHA-256 cut to 16 bytes. Protocol 2: HKDF-SHA-256 gives
separate HMAC and AES keys; a random IV leads each ciphertext; the HMAC is
whole.
"""

import hashlib
import hmac
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from .status import CtapError, Status


def cose_ecdh_key(public_key):
    numbers = public_key.public_numbers()
    # alg -25: ECDH-ES with HKDF-256, the value the key agreement key carries.
    return {1: 2, 3: -25, -1: 1, -2: numbers.x.to_bytes(32, "big"), -3: numbers.y.to_bytes(32, "big")}


def public_key_from_cose(cose):
    """The platform's key agreement key; a malformed one is a parameter error."""
    if not isinstance(cose, dict):
        raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
    x, y = cose.get(-2), cose.get(-3)
    if cose.get(1) != 2 or cose.get(-1) != 1 or not isinstance(x, bytes) or not isinstance(y, bytes) \
            or len(x) != 32 or len(y) != 32:
        raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
    try:
        return ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                             ec.SECP256R1()).public_key()
    except ValueError as error:
        # The point is not on the curve.
        raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER) from error


def _aes_cbc(key, iv, data, encrypt):
    if len(data) % 16:
        raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    context = cipher.encryptor() if encrypt else cipher.decryptor()
    return context.update(data) + context.finalize()


class PinProtocol:
    version = 0

    def __init__(self):
        self.regenerate()

    def regenerate(self):
        """A fresh key agreement key: at power-up and after each wrong PIN."""
        self.private_key = ec.generate_private_key(ec.SECP256R1())

    def key_agreement(self):
        return cose_ecdh_key(self.private_key.public_key())

    def decapsulate(self, platform_cose):
        z = self.private_key.exchange(ec.ECDH(), public_key_from_cose(platform_cose))
        return self.kdf(z)

    def verify(self, key, message, signature):
        if not isinstance(signature, bytes):
            raise CtapError(Status.CTAP2_ERR_CBOR_UNEXPECTED_TYPE)
        return hmac.compare_digest(self.authenticate(key, message), signature)


class PinProtocolOne(PinProtocol):
    version = 1

    def kdf(self, z):
        return hashlib.sha256(z).digest()

    def encrypt(self, key, plaintext):
        return _aes_cbc(key, bytes(16), plaintext, True)

    def decrypt(self, key, ciphertext):
        return _aes_cbc(key, bytes(16), ciphertext, False)

    def authenticate(self, key, message):
        return hmac.new(key, message, hashlib.sha256).digest()[:16]


class PinProtocolTwo(PinProtocol):
    version = 2

    def kdf(self, z):
        def derive(info):
            return HKDF(hashes.SHA256(), 32, bytes(32), info).derive(z)
        return derive(b"CTAP2 HMAC key") + derive(b"CTAP2 AES key")

    def encrypt(self, key, plaintext):
        iv = os.urandom(16)
        return iv + _aes_cbc(key[32:], iv, plaintext, True)

    def decrypt(self, key, ciphertext):
        if len(ciphertext) < 16:
            raise CtapError(Status.CTAP1_ERR_INVALID_PARAMETER)
        return _aes_cbc(key[32:], ciphertext[:16], ciphertext[16:], False)

    def authenticate(self, key, message):
        # A shared secret carries its AES half after the HMAC key; a token is the key itself.
        return hmac.new(key[:32], message, hashlib.sha256).digest()
