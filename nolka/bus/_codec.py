"""The message codec the bus layer runs on.

Everything the bus layer needs from the wire format comes through this module:
Message, Reader (a framing stream reader), BadMessage, FramingError,
serialize and the name validators. This is a plain-Python codec kept until the
compiled one is available; the names and behaviour are those of the compiled
one, so switching is a change of this file only.
"""

import re
import struct

from nolka.types import Variant, enforce_type

__all__ = ["Message", "Reader", "BadMessage", "FramingError", "serialize", "encode", "decode",
           "validate_bus_name", "validate_interface_name", "validate_member_name",
           "validate_error_name", "validate_object_path", "validate_signature"]

MAX_MESSAGE = 134217728
MAX_ARRAY = 67108864


class FramingError(ValueError):
    """The stream cannot be framed into messages any more."""


# ---------------------------------------------------------------------------
# Validation

_ELEMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_BUS_ELEMENT = re.compile(r"[A-Za-z_-][A-Za-z0-9_-]*\Z")
_UNIQUE_ELEMENT = re.compile(r"[A-Za-z0-9_-]+\Z")
_PATH = re.compile(r"/\Z|(/[A-Za-z0-9_]+)+\Z")


def _check_str(kind, value):
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (kind, type(value).__name__))
    if len(value) > 255:
        raise ValueError("invalid %s %r: longer than 255 characters" % (kind, value))


def _dotted(kind, value, element, minimum=2):
    _check_str(kind, value)
    parts = value.split(".")
    if len(parts) < minimum or not all(element.match(p) for p in parts):
        raise ValueError("invalid %s %r" % (kind, value))


def validate_interface_name(value):
    _dotted("interface name", value, _ELEMENT)


def validate_error_name(value):
    _dotted("error name", value, _ELEMENT)


def validate_member_name(value):
    _check_str("member name", value)
    if not _ELEMENT.match(value):
        raise ValueError("invalid member name %r" % (value,))


def validate_bus_name(value):
    _check_str("bus name", value)
    if value.startswith(":"):
        _dotted("bus name", value[1:], _UNIQUE_ELEMENT)
    else:
        _dotted("bus name", value, _BUS_ELEMENT)


def validate_object_path(value):
    if not isinstance(value, str):
        raise TypeError("object path must be str, not %s" % type(value).__name__)
    if not _PATH.match(value):
        raise ValueError("invalid object path %r" % (value,))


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


def validate_signature(value):
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode("ascii", "replace")
    if not isinstance(value, str):
        raise TypeError("signature must be str, not %s" % type(value).__name__)
    _types(value)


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
# Reading

class _Cursor:
    __slots__ = ("data", "pos", "e", "dicts", "variants", "depth")

    def __init__(self, data, pos, big_endian, dicts, variants):
        self.data = data
        self.pos = pos
        self.e = ">" if big_endian else "<"
        self.dicts = dicts
        self.variants = variants
        self.depth = 0

    def align(self, n):
        p = self.pos + (-self.pos % n)
        if p > len(self.data):
            raise ValueError("data ends inside padding")
        if any(self.data[self.pos:p]):
            raise ValueError("non-zero padding")
        self.pos = p

    def take(self, n):
        p = self.pos
        if p + n > len(self.data):
            raise ValueError("data too short")
        self.pos = p + n
        return self.data[p:p + n]

    def get(self, t):
        c = t[0]
        if c in _FIXED:
            size, code = _FIXED[c]
            self.align(size)
            v = struct.unpack(self.e + code, self.take(size))[0]
            if c == "b":
                if v > 1:
                    raise ValueError("boolean value %d" % v)
                return bool(v)
            return v
        if c in "so":
            self.align(4)
            n = struct.unpack(self.e + "I", self.take(4))[0]
            raw = self.take(n + 1)
            if raw[-1] != 0 or 0 in raw[:-1]:
                raise ValueError("string not NUL-terminated or contains NUL")
            s = raw[:-1].decode("utf-8")
            if c == "o":
                validate_object_path(s)
            return s
        if c == "g":
            n = self.take(1)[0]
            raw = self.take(n + 1)
            if raw[-1] != 0:
                raise ValueError("signature not NUL-terminated")
            s = raw[:-1].decode("ascii")
            validate_signature(s)
            return s
        if c == "v":
            sig = self.get("g")
            if len(_types(sig)) != 1:
                raise ValueError("variant signature %r is not one complete type" % sig)
            self.depth += 1
            if self.depth > 64:
                raise ValueError("variants nested too deep")
            v = self.get(sig)
            self.depth -= 1
            return Variant(sig, v) if self.variants else v
        if c == "a":
            elem = t[1:]
            self.align(4)
            n = struct.unpack(self.e + "I", self.take(4))[0]
            if n > MAX_ARRAY:
                raise ValueError("array longer than %d bytes" % MAX_ARRAY)
            self.align(_ALIGN[elem[0]])
            end = self.pos + n
            if end > len(self.data):
                raise ValueError("array longer than the data")
            if elem == "y":
                return bytes(self.take(n))
            items = []
            if elem[0] == "{":
                kt, vt = _types(elem[1:-1])
                while self.pos < end:
                    self.align(8)
                    items.append((self.get(kt), self.get(vt)))
            else:
                while self.pos < end:
                    items.append(self.get(elem))
            if self.pos != end:
                raise ValueError("array contents overrun its length")
            if elem[0] == "{" and self.dicts:
                return dict(items)
            return items
        if c == "(":
            self.align(8)
            return tuple(self.get(ft) for ft in _types(t[1:-1]))
        raise ValueError("cannot read type %r" % t)


def decode(signature, data, big_endian=False, dicts=True, variants=True):
    cur = _Cursor(bytes(data), 0, big_endian, dicts, variants)
    out = [cur.get(t) for t in _types(signature)]
    if cur.pos != len(cur.data):
        raise ValueError("%d trailing bytes" % (len(cur.data) - cur.pos))
    return out


# ---------------------------------------------------------------------------
# Messages

_ATTRS = ("message_type", "flags", "serial", "path", "interface", "member", "error_name",
          "reply_serial", "destination", "sender", "signature", "body", "unix_fds")
_DEFAULTS = {"flags": 0, "signature": "", "body": []}
# code: (attribute, D-Bus type)
_FIELDS = {1: ("path", "o"), 2: ("interface", "s"), 3: ("member", "s"), 4: ("error_name", "s"),
           5: ("reply_serial", "u"), 6: ("destination", "s"), 7: ("sender", "s"),
           8: ("signature", "g"), 9: ("unix_fds", "u")}
_FIELD_CHECK = {"path": validate_object_path, "interface": validate_interface_name,
                "member": validate_member_name, "error_name": validate_error_name,
                "destination": validate_bus_name, "sender": validate_bus_name,
                "signature": validate_signature}


class Message:
    """One D-Bus message; unset header fields are None."""

    __slots__ = _ATTRS + ("fds",)

    def __init__(self, **kwargs):
        for name in _ATTRS:
            setattr(self, name, _DEFAULTS.get(name))
        self.body = []
        self.fds = []
        for k, v in kwargs.items():
            if k not in _ATTRS and k != "fds":
                raise TypeError("Message() got an unexpected keyword argument %r" % k)
            setattr(self, k, v)

    def __eq__(self, other):
        if not isinstance(other, Message):
            return NotImplemented
        return all(getattr(self, a) == getattr(other, a) for a in _ATTRS)

    __hash__ = None

    def __repr__(self):
        return "Message(%s)" % ", ".join(
            "%s=%r" % (a, getattr(self, a)) for a in _ATTRS
            if getattr(self, a) not in (None, [], "") or a == "message_type")

    def __reduce__(self):
        return (_rebuild, ({a: getattr(self, a) for a in _ATTRS},))


def _rebuild(fields):
    return Message(**fields)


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


class BadMessage:
    """A framed message whose body could not be read."""

    __slots__ = ("header", "raw", "error")

    def __init__(self, header, raw, error):
        self.header = header
        self.raw = raw
        self.error = error

    def __repr__(self):
        return "BadMessage(%r, error=%r)" % (self.header, self.error)


class Reader:
    """Frames a byte stream fed in pieces into messages."""

    def __init__(self, dicts=True, variants=True, max_message=MAX_MESSAGE):
        self._buf = bytearray()
        self._dicts = dicts
        self._variants = variants
        self._max = max_message
        self._failed = None

    def feed(self, data):
        if self._failed is not None:
            raise FramingError(str(self._failed))
        self._buf.extend(data)
        out = []
        pos = 0
        buf = self._buf
        try:
            while len(buf) - pos >= 16:
                e = buf[pos]
                if e not in (0x6C, 0x42):
                    raise FramingError("bad endianness byte %r" % bytes([e]))
                big = e == 0x42
                if buf[pos + 3] != 1:
                    raise FramingError("unsupported protocol version %d" % buf[pos + 3])
                body_len, _, fields_len = struct.unpack_from(">III" if big else "<III",
                                                             buf, pos + 4)
                total = 16 + fields_len + (-fields_len % 8) + body_len
                if total > self._max:
                    raise FramingError("message of %d bytes exceeds the limit of %d"
                                       % (total, self._max))
                if len(buf) - pos < total:
                    break
                raw = bytes(buf[pos:pos + total])
                pos += total
                out.append(self._message(raw, big, body_len))
        except FramingError as exc:
            self._failed = exc
            exc.messages = out
            raise
        del buf[:pos]
        return out

    def _message(self, raw, big, body_len):
        msg = Message()
        msg.message_type = raw[1]
        msg.flags = raw[2]
        cur = _Cursor(raw, 8, big, True, True)
        try:
            msg.serial = cur.get("u")
            for code, value in cur.get("a(yv)"):
                field = _FIELDS.get(code)
                if field is None:
                    continue
                if value.signature != field[1]:
                    raise FramingError("header field %d has type %r" % (code, value.signature))
                setattr(msg, field[0], value.value)
            cur.align(8)
        except FramingError:
            raise
        except (ValueError, UnicodeDecodeError, struct.error) as exc:
            raise FramingError("malformed header: %s" % exc)
        if cur.pos + body_len != len(raw):
            raise FramingError("header length mismatch")
        if msg.message_type not in _REQUIRED:
            return BadMessage(msg, raw, ValueError("unknown message type %d" % msg.message_type))
        try:
            msg.body = decode(msg.signature or "", raw[cur.pos:], big, self._dicts,
                              self._variants)
        except (ValueError, TypeError, UnicodeDecodeError, struct.error) as exc:
            return BadMessage(msg, raw, exc)
        return msg
