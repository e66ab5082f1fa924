"""Mutated requests: the key answers each with a status and well-formed CBOR,
never faults, and still works afterwards. SOFTKEY_FUZZ_COUNT sets how many
messages each key gets (a few hundred by default; run with tens of thousands
for a long session: SOFTKEY_FUZZ_COUNT=50000 /usr/bin/python3 -m unittest test_fuzz)."""

import os
import random
import unittest

from keys_fixture import Keys, RawHost
from softkey import cbor

COUNT = int(os.environ.get("SOFTKEY_FUZZ_COUNT", "300"))
SEED = int(os.environ.get("SOFTKEY_FUZZ_SEED", str(random.randrange(1 << 30))))

RP = {"id": "localhost", "name": "Tavro"}
USER = {"id": b"\x01" * 16, "name": "u", "displayName": "U"}
KEY_AGREEMENT = {1: 2, 3: -25, -1: 1, -2: bytes(range(32)), -3: bytes(range(32, 64))}
SEEDS = [
    b"\x01" + cbor.encode({1: bytes(32), 2: RP, 3: USER, 4: [{"type": "public-key", "alg": -7}],
                           5: [{"type": "public-key", "id": bytes(32)}], 7: {"rk": True, "up": True}}),
    b"\x01" + cbor.encode({1: bytes(32), 2: RP, 3: USER, 4: [{"type": "public-key", "alg": -7}], 8: b"", 9: 1}),
    b"\x02" + cbor.encode({1: "localhost", 2: bytes(32), 3: [{"type": "public-key", "id": bytes(32)}],
                           5: {"up": False}, 6: bytes(16), 7: 1}),
    b"\x06" + cbor.encode({1: 2, 2: 9, 3: KEY_AGREEMENT, 6: bytes(32), 9: 3, 10: "localhost"}),
    b"\x06" + cbor.encode({1: 1, 2: 4, 3: KEY_AGREEMENT, 4: bytes(16), 5: bytes(64), 6: bytes(16)}),
    b"\x06" + cbor.encode({1: 1, 2: 3, 3: KEY_AGREEMENT, 4: bytes(16), 5: bytes(64)}),
    b"\x06" + cbor.encode({1: 2, 2: 1}),
]


def random_value(rng, depth=0):
    kinds = [lambda: rng.randint(-30, 30), lambda: rng.randrange(1 << 40), lambda: "localhost",
             lambda: bytes(rng.randrange(256) for _ in range(rng.choice((0, 1, 16, 32, 65)))),
             lambda: rng.random() < 0.5, lambda: None]
    if depth < 2:
        kinds += [lambda: [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))],
                  lambda: {rng.choice((1, 2, 3, -1, "id", "type", "alg", "up")): random_value(rng, depth + 1)
                           for _ in range(rng.randint(0, 3))}]
    return rng.choice(kinds)()


def replace_somewhere(rng, value):
    """The same request with one field, at any depth, of another type or value."""
    if isinstance(value, dict) and value:
        key = rng.choice(list(value))
        changed = dict(value)
        changed[key] = replace_somewhere(rng, value[key]) if rng.random() < 0.5 else random_value(rng)
        if rng.random() < 0.2:
            del changed[key]
        return changed
    if isinstance(value, list) and value:
        index = rng.randrange(len(value))
        return value[:index] + [replace_somewhere(rng, value[index])] + value[index + 1:]
    return random_value(rng)


def mutate(rng, message):
    if rng.random() < 0.5:
        return message[:1] + cbor.encode(replace_somewhere(rng, cbor.decode(message[1:])))
    data = bytearray(message)
    for _ in range(rng.randint(1, 4)):
        choice = rng.random()
        position = rng.randrange(1, len(data)) if len(data) > 1 else 1
        if choice < 0.4 and len(data) > 1:
            data[position] = rng.randrange(256)
        elif choice < 0.6:
            del data[position:position + rng.randint(1, 8)]
        elif choice < 0.8:
            data[position:position] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        else:
            # A CBOR head with a random type and a large argument.
            data[position:position] = bytes([rng.randrange(256), 0xFF, 0xFF])
    return bytes(data[:1200]) or b"\x01"


class Fuzz(unittest.TestCase):
    def test_mutated_requests_get_an_answer_and_never_a_fault(self):
        rng = random.Random(SEED)
        keys = Keys("name=a,pin=1234", "name=b")
        try:
            for name in ("a", "b"):
                host = RawHost(keys.socket(name))
                cid = host.init()
                for number in range(COUNT):
                    message = mutate(rng, rng.choice(SEEDS))
                    reply_cid, command, payload = host.call(cid, 0x10, message)
                    context = f"seed {SEED}, key {name}, message {number}: {message.hex()}"
                    self.assertEqual((reply_cid, command), (cid, 0x10), context)
                    self.assertGreaterEqual(len(payload), 1, context)
                    if payload[1:]:
                        self.assertIsInstance(cbor.decode(payload[1:]), dict, context)
                    if rng.random() < 0.02:
                        # Some wrong PINs block it for the power cycle; reinsert now and then.
                        host.close()
                        keys.ctl("replug", name)
                        host = RawHost(keys.socket(name))
                        cid = host.init()
                self.assertEqual(keys.events(name, "fault"), [], f"seed {SEED}")
                self.assertEqual(host.call(cid, 0x10, b"\x04")[2][:1], b"\x00")
                host.close()
        finally:
            keys.close()


if __name__ == "__main__":
    unittest.main()
