"""CBOR as CTAP2 uses it: definite lengths, integer and text keys, canonical order.

The decoder is strict because every request comes from outside the key: it
bounds nesting and lengths, refuses trailing bytes, indefinite lengths and
duplicate map keys, and reports each fault as a CborError that the key turns
into CTAP2_ERR_INVALID_CBOR.
"""

import struct

MAX_DEPTH = 8


class CborError(ValueError):
    pass


class Tagged:
    """A tagged item: valid CBOR, but no CTAP2 field accepts one."""

    def __init__(self, tag, value):
        self.tag = tag
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Tagged) and (self.tag, self.value) == (other.tag, other.value)

    def __repr__(self):
        return f"Tagged({self.tag}, {self.value!r})"


class Undefined:
    def __repr__(self):
        return "undefined"


UNDEFINED = Undefined()


def _head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    if value < 0x100:
        return bytes([major << 5 | 24, value])
    if value < 0x10000:
        return bytes([major << 5 | 25]) + struct.pack(">H", value)
    if value < 0x100000000:
        return bytes([major << 5 | 26]) + struct.pack(">I", value)
    return bytes([major << 5 | 27]) + struct.pack(">Q", value)


def _canonical_key(encoded):
    # CTAP2 canonical order: shorter encodings first, then bytewise.
    return (len(encoded), encoded)


def encode(value):
    if value is True:
        return b"\xf5"
    if value is False:
        return b"\xf4"
    if value is None:
        return b"\xf6"
    if isinstance(value, int):
        return _head(0, value) if value >= 0 else _head(1, -1 - value)
    if isinstance(value, (bytes, bytearray)):
        return _head(2, len(value)) + bytes(value)
    if isinstance(value, str):
        data = value.encode("utf-8")
        return _head(3, len(data)) + data
    if isinstance(value, (list, tuple)):
        return _head(4, len(value)) + b"".join(encode(item) for item in value)
    if isinstance(value, dict):
        items = sorted(((encode(k), encode(v)) for k, v in value.items()), key=lambda kv: _canonical_key(kv[0]))
        return _head(5, len(items)) + b"".join(k + v for k, v in items)
    raise TypeError(f"cannot encode {type(value).__name__}")


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, count):
        if count > len(self.data) - self.pos:
            raise CborError("truncated")
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def argument(self, info):
        if info < 24:
            return info
        if info == 24:
            return self.take(1)[0]
        if info == 25:
            return struct.unpack(">H", self.take(2))[0]
        if info == 26:
            return struct.unpack(">I", self.take(4))[0]
        if info == 27:
            return struct.unpack(">Q", self.take(8))[0]
        raise CborError("indefinite length or reserved additional information")

    def item(self, depth):
        if depth > MAX_DEPTH:
            raise CborError("nested too deeply")
        initial = self.take(1)[0]
        major, info = initial >> 5, initial & 0x1F
        if major == 7:
            return self.simple(info)
        value = self.argument(info)
        if major == 0:
            return value
        if major == 1:
            return -1 - value
        if major == 2:
            return self.take(value)
        if major == 3:
            try:
                return self.take(value).decode("utf-8")
            except UnicodeDecodeError as error:
                raise CborError("text is not UTF-8") from error
        if major == 4:
            # Each item takes at least one byte: a count beyond what is left is a lie.
            if value > len(self.data) - self.pos:
                raise CborError("truncated")
            return [self.item(depth + 1) for _ in range(value)]
        if major == 5:
            if value * 2 > len(self.data) - self.pos:
                raise CborError("truncated")
            result = {}
            seen = set()
            for _ in range(value):
                key = self.item(depth + 1)
                if not isinstance(key, (int, str, bytes)) or isinstance(key, bool):
                    raise CborError("map key is not an integer or a string")
                # Python takes 1 and True as one key; the type keeps them apart.
                if (type(key), key) in seen:
                    raise CborError("duplicate map key")
                seen.add((type(key), key))
                result[key] = self.item(depth + 1)
            return result
        return Tagged(value, self.item(depth + 1))

    def simple(self, info):
        if info == 20:
            return False
        if info == 21:
            return True
        if info == 22:
            return None
        if info == 23:
            return UNDEFINED
        if info == 25:
            return _half_float(self.take(2))
        if info == 26:
            return struct.unpack(">f", self.take(4))[0]
        if info == 27:
            return struct.unpack(">d", self.take(8))[0]
        raise CborError("unsupported simple value")


def _half_float(raw):
    half = struct.unpack(">H", raw)[0]
    sign = -1.0 if half & 0x8000 else 1.0
    exponent = (half >> 10) & 0x1F
    fraction = half & 0x3FF
    if exponent == 0:
        return sign * fraction * 2.0 ** -24
    if exponent == 31:
        return sign * float("inf") if fraction == 0 else float("nan")
    return sign * (1 + fraction / 1024) * 2.0 ** (exponent - 15)


def decode(data):
    """Decodes exactly one item; anything after it is an error."""
    reader = _Reader(bytes(data))
    value = reader.item(0)
    if reader.pos != len(reader.data):
        raise CborError("bytes after the item")
    return value
