"""The message codec the bus layer runs on.

Everything the bus layer needs from the wire format comes through this module:
Message, Reader (a framing stream reader), BadMessage, FramingError, decode,
serialize, encode and the name validators. Reading and the validators are the
compiled codec's (nolka._wire); writing is done here in Python until the
compiled writer is available, with the same names and behaviour, so that
switching is a change of this file only.
"""

import struct

from nolka import _wire
from nolka.types import Variant, enforce_type

__all__ = ["Message", "Reader", "BadMessage", "FramingError", "serialize", "encode", "decode",
           "validate_bus_name", "validate_interface_name", "validate_member_name",
           "validate_error_name", "validate_object_path", "validate_signature"]

Message = _wire.Message
Reader = _wire.Reader
BadMessage = _wire.BadMessage
FramingError = _wire.FramingError
decode = _wire.decode
validate_bus_name = _wire.validate_bus_name
validate_interface_name = _wire.validate_interface_name
validate_member_name = _wire.validate_member_name
validate_error_name = _wire.validate_error_name
validate_object_path = _wire.validate_object_path
validate_signature = _wire.validate_signature

MAX_MESSAGE = 134217728
MAX_ARRAY = 67108864


_BASIC = "ybnqiuxtdsogh"
_FIXED = {"y": (1, "B"), "b": (4, "I"), "n": (2, "h"), "q": (2, "H"), "i": (4, "i"),
          "u": (4, "I"), "x": (8, "q"), "t": (8, "Q"), "d": (8, "d"), "h": (4, "I")}
_ALIGN = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "h": 4,
          "s": 4, "o": 4, "g": 1, "v": 1, "a": 4, "(": 8, "{": 8}


def _complete(sig, i, depth_a=0, depth_s=0):
    """End index of the complete type starting at sig[i]."""
    if i >= len(sig):
        raise ValueError("invalid signature %r: incomplete type" % sig)
    c = sig[i]
    if c in _BASIC or c == "v":
        return i + 1
    if c == "a":
        if depth_a >= 32:
            raise ValueError("invalid signature %r: arrays nested too deep" % sig)
        if i + 1 < len(sig) and sig[i + 1] == "{":
            j = i + 2
            if j >= len(sig) or sig[j] not in _BASIC:
                raise ValueError("invalid signature %r: dict key must be a basic type" % sig)
            j = _complete(sig, j + 1, depth_a + 1, depth_s + 1)
            if j >= len(sig) or sig[j] != "}":
                raise ValueError("invalid signature %r: dict entry needs two types" % sig)
            return j + 1
        return _complete(sig, i + 1, depth_a + 1, depth_s)
    if c == "(":
        if depth_s >= 32:
            raise ValueError("invalid signature %r: structures nested too deep" % sig)
        j = i + 1
        if j < len(sig) and sig[j] == ")":
            raise ValueError("invalid signature %r: empty structure" % sig)
        while j < len(sig) and sig[j] != ")":
            j = _complete(sig, j, depth_a, depth_s + 1)
        if j >= len(sig):
            raise ValueError("invalid signature %r: unclosed structure" % sig)
        return j + 1
    raise ValueError("invalid signature %r: unexpected %r" % (sig, c))


def _split(sig):
    types, i = [], 0
    while i < len(sig):
        j = _complete(sig, i)
        types.append(sig[i:j])
        i = j
    return types


_SPLIT_CACHE = {}


def _types(sig):
    found = _SPLIT_CACHE.get(sig)
    if found is None:
        if len(sig) > 255:
            raise ValueError("invalid signature %r: longer than 255" % sig)
        found = _split(sig)
        if len(_SPLIT_CACHE) < 512:
            _SPLIT_CACHE[sig] = found
    return found


# ---------------------------------------------------------------------------
# Writing

class _Writer:
    __slots__ = ("buf", "e")

    def __init__(self, big_endian):
        self.buf = bytearray()
        self.e = ">" if big_endian else "<"

    def pad(self, n):
        self.buf.extend(b"\0" * (-len(self.buf) % n))

    def put(self, t, v):
        c = t[0]
        buf = self.buf
        if c in _FIXED:
            size, code = _FIXED[c]
            self.pad(size)
            if c == "b":
                if not isinstance(v, (bool, int)):
                    raise TypeError("expected bool for 'b', got %s" % type(v).__name__)
                v = 1 if v else 0
            elif c == "d":
                if not isinstance(v, (int, float)) or isinstance(v, bool):
                    raise TypeError("expected float for 'd', got %s" % type(v).__name__)
            else:
                if not isinstance(v, int) or isinstance(v, bool):
                    raise TypeError("expected int for %r, got %s" % (c, type(v).__name__))
            try:
                buf.extend(struct.pack(self.e + code, v))
            except struct.error:
                raise OverflowError("value %r out of range for %r" % (v, c))
        elif c in "so":
            if c == "o":
                validate_object_path(v)
            elif not isinstance(v, str):
                raise TypeError("expected str for 's', got %s" % type(v).__name__)
            if "\0" in v:
                raise ValueError("string contains NUL")
            data = v.encode("utf-8")
            self.pad(4)
            buf.extend(struct.pack(self.e + "I", len(data)))
            buf.extend(data)
            buf.append(0)
        elif c == "g":
            if isinstance(v, (bytes, bytearray)):
                v = bytes(v).decode("ascii")
            validate_signature(v)
            data = v.encode("ascii")
            buf.append(len(data))
            buf.extend(data)
            buf.append(0)
        elif c == "v":
            if isinstance(v, enforce_type):
                sig, value = v._signature.decode("ascii"), v._value
            else:
                sig, value = _guess(v), v
            if len(_types(sig)) != 1:
                raise ValueError("variant signature %r must be one complete type" % sig)
            self.put("g", sig)
            self.put(sig, value)
        elif c == "a":
            elem = t[1:]
            self.pad(4)
            at = len(buf)
            buf.extend(b"\0\0\0\0")
            self.pad(_ALIGN[elem[0]])
            start = len(buf)
            if elem[0] == "{":
                kt, vt = _types(elem[1:-1])
                items = v.items() if hasattr(v, "items") else v
                for item in items:
                    k, val = item
                    self.pad(8)
                    self.put(kt, k)
                    self.put(vt, val)
            elif elem == "y":
                if isinstance(v, (bytes, bytearray, memoryview)):
                    buf.extend(bytes(v))
                else:
                    buf.extend(bytes(list(v)))
            else:
                for item in v:
                    self.put(elem, item)
            n = len(buf) - start
            if n > MAX_ARRAY:
                raise ValueError("array longer than %d bytes" % MAX_ARRAY)
            struct.pack_into(self.e + "I", buf, at, n)
        elif c == "(":
            fields = _types(t[1:-1])
            v = tuple(v)
            if len(v) != len(fields):
                raise ValueError("structure %r needs %d values, got %d" % (t, len(fields), len(v)))
            self.pad(8)
            for ft, fv in zip(fields, v):
                self.put(ft, fv)
        else:
            raise ValueError("cannot write type %r" % t)


def _guess(v):
    if isinstance(v, bool):
        return "b"
    if isinstance(v, int):
        if -2 ** 31 <= v < 2 ** 31:
            return "i"
        if -2 ** 63 <= v < 2 ** 63:
            return "x"
        return "t"
    if isinstance(v, float):
        return "d"
    if isinstance(v, str):
        return "s"
    if isinstance(v, (bytes, bytearray)):
        return "ay"
    if isinstance(v, list):
        if not v:
            raise TypeError("cannot guess a signature for an empty list")
        return "a" + _guess(v[0])
    if isinstance(v, tuple):
        return "(" + "".join(_guess(x) for x in v) + ")"
    if isinstance(v, dict):
        return "a{sv}"
    raise TypeError("cannot guess a signature for %s" % type(v).__name__)


def encode(signature, values, big_endian=False):
    w = _Writer(big_endian)
    types = _types(signature)
    values = list(values)
    if len(values) != len(types):
        raise ValueError("signature %r needs %d values, got %d" % (signature, len(types),
                                                                 len(values)))
    for t, v in zip(types, values):
        w.put(t, v)
    return bytes(w.buf)


# ---------------------------------------------------------------------------
# Messages

# code: (attribute, D-Bus type)
_FIELDS = {1: ("path", "o"), 2: ("interface", "s"), 3: ("member", "s"), 4: ("error_name", "s"),
           5: ("reply_serial", "u"), 6: ("destination", "s"), 7: ("sender", "s"),
           8: ("signature", "g"), 9: ("unix_fds", "u")}
_FIELD_CHECK = {"path": validate_object_path, "interface": validate_interface_name,
                "member": validate_member_name, "error_name": validate_error_name,
                "destination": validate_bus_name, "sender": validate_bus_name,
                "signature": validate_signature}


_REQUIRED = {1: ("path", "member"), 2: ("reply_serial",), 3: ("error_name", "reply_serial"),
             4: ("path", "interface", "member")}


def serialize(message, serial=None, big_endian=False):
    if serial is None:
        serial = message.serial
    if message.message_type not in _REQUIRED:
        raise ValueError("invalid message type %r" % (message.message_type,))
    for name in _REQUIRED[message.message_type]:
        if getattr(message, name) is None:
            raise ValueError("%s is required in this message type" % name)
    if not isinstance(serial, int) or not 0 < serial < 2 ** 32:
        raise ValueError("serial must be in 1 .. 2**32-1, got %r" % (serial,))
    fields = []
    for code in sorted(_FIELDS):
        name, t = _FIELDS[code]
        v = getattr(message, name)
        if v is None or (name == "signature" and v == ""):
            continue
        check = _FIELD_CHECK.get(name)
        if check is not None:
            try:
                check(v)
            except (ValueError, TypeError) as exc:
                raise type(exc)("%s: %s" % (name, exc))
        fields.append((code, Variant(t, v)))
    body = encode(message.signature or "", message.body or (), big_endian)
    w = _Writer(big_endian)
    w.buf.extend(b"B" if big_endian else b"l")
    w.buf.extend(bytes([message.message_type, message.flags & 0xFF, 1]))
    w.buf.extend(struct.pack(w.e + "II", len(body), serial))
    w.put("a(yv)", fields)
    w.pad(8)
    w.buf.extend(body)
    if len(w.buf) > MAX_MESSAGE:
        raise ValueError("message longer than %d bytes" % MAX_MESSAGE)
    return bytes(w.buf)


