"""A small blocking bus client on the wire module, used by the command when the package's
bus layer is not installed. Same shapes as the bus layer: message objects with attributes,
`Connection(address)`, `call`, `send`, `add_handler`, `process`, `DBusError`.
"""

import os
import select
import socket
import struct
import time

from .. import nolka_struct
from ..message import HeaderField
from ..message import Message as _StructMessage
from ..types import ObjectPath, Signature, Variant, enforce_type
from .signature import parse

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 1
NO_AUTO_START = 2
MAX_MESSAGE = 128 * 1024 * 1024

_FIELDS = [("path", HeaderField.PATH), ("interface", HeaderField.INTERFACE),
           ("member", HeaderField.MEMBER), ("error_name", HeaderField.ERROR_NAME),
           ("reply_serial", HeaderField.REPLY_SERIAL), ("destination", HeaderField.DESTINATION),
           ("sender", HeaderField.SENDER), ("unix_fds", HeaderField.UNIX_FDS)]


class DBusError(Exception):
    """An ERROR reply: its name, its text and the message itself."""

    def __init__(self, name, text, message=None):
        Exception.__init__(self, "%s: %s" % (name, text) if text else name)
        self.name = name
        self.text = text
        self.message = message


class Message:
    __slots__ = ("message_type", "flags", "serial", "path", "interface", "member", "error_name",
                 "reply_serial", "destination", "sender", "signature", "body", "unix_fds",
                 "fds", "raw")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, None)
        self.flags = 0
        self.signature = ""
        self.body = []
        self.fds = []
        for name, value in fields.items():
            setattr(self, name, value)


def method_call(destination, path, interface, member, signature="", body=(), flags=0):
    return Message(message_type=METHOD_CALL, destination=destination, path=path,
                   interface=interface, member=member, signature=signature, body=list(body),
                   flags=flags)


def signal(path, interface, member, signature="", body=()):
    return Message(message_type=SIGNAL, path=path, interface=interface, member=member,
                   signature=signature, body=list(body))


# Values between the bus layer's shapes and the wire module's.

def _to_struct(node, value):
    code = node.code
    if code == "o":
        return ObjectPath(value.encode() if isinstance(value, str) else bytes(value))
    if code == "g":
        return Signature(value.encode() if isinstance(value, str) else bytes(value))
    if code == "v":
        if isinstance(value, Variant):
            inner = parse(value.signature)[0]
            return enforce_type(value.signature.encode(), _to_struct(inner, value.value))
        return value
    if code == "(":
        return tuple(_to_struct(n, v) for n, v in zip(node.children, value))
    if code == "a":
        element = node.children[0]
        if element.code == "{":
            key, val = element.children
            items = value.items() if hasattr(value, "items") else value
            return [(_to_struct(key, k), _to_struct(val, v)) for k, v in items]
        if element.code == "y":
            return bytes(bytearray(value))
        return [_to_struct(element, v) for v in value]
    return value


def serialize(msg, serial=None):
    out = _StructMessage()
    out.message_type = msg.message_type
    out.serial = serial if serial is not None else msg.serial
    out.flags = msg.flags
    headers = {}
    for name, field in _FIELDS:
        value = getattr(msg, name)
        if value is None:
            continue
        if name == "path":
            value = ObjectPath(value.encode())
        headers[field] = value
    if msg.signature:
        headers[HeaderField.SIGNATURE] = Signature(msg.signature.encode())
        out.payload = [_to_struct(n, v) for n, v in zip(parse(msg.signature), msg.body)]
    out.headers = headers
    data = bytearray(nolka_struct.serialize_message(out))
    data[2] = msg.flags & 0xFF  # the wire module writes no flags
    return bytes(data)


def message_length(data):
    """The length of the message starting `data` (at least 16 bytes), from its fixed header."""
    if data[0:1] == b"l":
        order = "<"
    elif data[0:1] == b"B":
        order = ">"
    else:
        raise ValueError("not a D-Bus message: endianness byte %r" % data[0:1])
    if data[3] != 1:
        raise ValueError("not a D-Bus message: protocol version %d" % data[3])
    body, fields = struct.unpack(order + "I4xI", data[4:16])
    length = 16 + ((fields + 7) & ~7) + body
    if length > MAX_MESSAGE:
        raise ValueError("message of %d bytes is larger than the limit" % length)
    return length


_FIXED = {"y": ("B", 1), "b": ("I", 4), "n": ("h", 2), "q": ("H", 2), "i": ("i", 4),
          "u": ("I", 4), "x": ("q", 8), "t": ("Q", 8), "d": ("d", 8), "h": ("I", 4)}
_ALIGN = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "h": 4,
          "s": 4, "o": 4, "g": 1, "v": 1, "a": 4, "(": 8, "{": 8}
_MAX_VARIANT_DEPTH = 64
_HEADER = parse("yyyyuua(yv)")


class _Cursor:
    """Reads values by signature out of one message, both byte orders, every length checked."""

    def __init__(self, data, order):
        self.data = data
        self.order = order
        self.pos = 0

    def need(self, count):
        if count < 0 or self.pos + count > len(self.data):
            raise ValueError("message too short: %d bytes needed at byte %d of %d"
                             % (count, self.pos, len(self.data)))

    def align(self, n):
        pad = -self.pos % n
        self.need(pad)
        if any(self.data[self.pos:self.pos + pad]):
            raise ValueError("non-zero padding at byte %d" % self.pos)
        self.pos += pad

    def fixed(self, code):
        fmt, size = _FIXED[code]
        self.align(size)
        self.need(size)
        (value,) = struct.unpack_from(self.order + fmt, self.data, self.pos)
        self.pos += size
        if code == "b":
            if value > 1:
                raise ValueError("boolean value %d" % value)
            return bool(value)
        return value

    def text(self, length):
        self.need(length + 1)
        raw = self.data[self.pos:self.pos + length]
        if self.data[self.pos + length] != 0:
            raise ValueError("string not NUL-terminated at byte %d" % (self.pos + length))
        self.pos += length + 1
        try:
            value = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError("string is not UTF-8")
        if "\0" in value:
            raise ValueError("string holds a NUL character")
        return value

    def value(self, node, depth=0):
        code = node.code
        if code in _FIXED:
            return self.fixed(code)
        if code in "so":
            return self.text(self.fixed("u"))
        if code == "g":
            self.need(1)
            length = self.data[self.pos]
            self.pos += 1
            return self.text(length)
        if code == "v":
            if depth >= _MAX_VARIANT_DEPTH:
                raise ValueError("variants nested too deep")
            sig = self.value(_SIG)
            inner = parse(sig)
            if len(inner) != 1:
                raise ValueError("variant signature %r is not one complete type" % sig)
            return Variant(sig, self.value(inner[0], depth + 1))
        if code == "(" or code == "{":
            self.align(8)
            return tuple(self.value(n, depth) for n in node.children)
        if code == "a":
            length = self.fixed("u")
            if length > 64 * 1024 * 1024:
                raise ValueError("array of %d bytes is too long" % length)
            element = node.children[0]
            self.align(_ALIGN[element.code])
            end = self.pos + length
            self.need(length)
            if element.code == "y":
                self.pos = end
                return bytes(self.data[end - length:end])
            items = []
            while self.pos < end:
                items.append(self.value(element, depth))
            if self.pos != end:
                raise ValueError("array elements overrun the array's length")
            if element.code == "{":
                return dict(items)
            return items
        raise ValueError("unknown type %r" % code)


_SIG = parse("g")[0]


def parse_message(raw):
    """A Message from the bytes of one whole message, either byte order."""
    raw = bytes(raw)
    order = {b"l": "<", b"B": ">"}.get(raw[0:1])
    if order is None:
        raise ValueError("endianness byte %r" % raw[0:1])
    cursor = _Cursor(raw, order)
    _, kind, flags, version, body_length, serial, fields = [
        cursor.value(n) for n in _HEADER]
    if version != 1:
        raise ValueError("protocol version %d" % version)
    if kind not in (METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL):
        raise ValueError("message type %d" % kind)
    cursor.align(8)
    msg = Message(message_type=kind, flags=flags, serial=serial, raw=raw)
    by_code = dict((int(f), n) for n, f in _FIELDS)
    signature = ""
    for code, variant in fields:
        if code in by_code:
            setattr(msg, by_code[code], variant.value)
        elif code == HeaderField.SIGNATURE:
            signature = variant.value
    if cursor.pos + body_length != len(raw):
        raise ValueError("body length %d does not fit the message" % body_length)
    body_cursor = _Cursor(raw[cursor.pos:], order)
    msg.signature = signature
    msg.body = [body_cursor.value(n) for n in parse(signature)]
    if body_cursor.pos != body_length:
        raise ValueError("%d bytes left after the body" % (body_length - body_cursor.pos))
    return msg


# Addresses and the connection.

def _unescape(text):
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        if raw[i:i + 1] == b"%":
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def _open(address):
    errors = []
    for entry in address.split(";"):
        if not entry:
            continue
        transport, _, rest = entry.partition(":")
        keys = dict(p.split("=", 1) for p in rest.split(",") if "=" in p)
        try:
            if transport == "unix" and "path" in keys:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(_unescape(keys["path"]))
            elif transport == "unix" and "abstract" in keys:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(b"\0" + _unescape(keys["abstract"]))
            elif transport == "tcp" and "port" in keys:
                sock = socket.create_connection((keys.get("host", "localhost"), int(keys["port"])))
            else:
                errors.append("unsupported address %r" % entry)
                continue
            return sock
        except (OSError, ValueError) as exc:
            errors.append("%s: %s" % (entry, getattr(exc, "strerror", None) or exc))
    raise ConnectionError("cannot connect to the bus (%s)" % "; ".join(errors or ["no address"]))


class Connection:
    def __init__(self, address, timeout=25.0):
        self._sock = _open(address)
        self._buffer = bytearray()
        self._queue = []
        self._handlers = []
        self._serial = 0
        self._auth(timeout)
        hello = self.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "Hello"), timeout)
        self.unique_name = hello.body[0]

    def _auth(self, timeout):
        self._sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode()
                           + b"\r\n")
        deadline = time.monotonic() + timeout
        line = bytearray()
        while not line.endswith(b"\r\n"):
            self._wait(deadline)
            data = self._sock.recv(512)
            if not data or len(line) > 4096:
                raise ConnectionError("the bus closed the connection during authentication")
            line += data
        if not line.startswith(b"OK "):
            raise ConnectionError("the bus refused authentication: %s"
                                  % line.decode("ascii", "replace").strip())
        self._sock.sendall(b"BEGIN\r\n")

    def _wait(self, deadline):
        if deadline is None:
            select.select([self._sock], [], [])
            return
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self._sock], [], [], left)[0]:
            raise TimeoutError("no reply from the bus in time")

    def _read(self, deadline):
        """Reads until at least one message is queued."""
        while not self._queue:
            self._wait(deadline)
            data = self._sock.recv(65536)
            if not data:
                raise ConnectionError("the bus closed the connection")
            self._buffer += data
            while len(self._buffer) >= 16:
                length = message_length(self._buffer)
                if len(self._buffer) < length:
                    break
                raw = bytes(self._buffer[:length])
                del self._buffer[:length]
                self._queue.append(parse_message(raw))

    def send(self, msg):
        self._serial += 1
        self._sock.sendall(serialize(msg, self._serial))
        return self._serial

    def call(self, msg, timeout=25.0):
        serial = self.send(msg)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._read(deadline)
            reply = self._queue.pop(0)
            if reply.reply_serial == serial and reply.message_type in (METHOD_RETURN, ERROR):
                if reply.message_type == ERROR:
                    text = reply.body[0] if reply.signature.startswith("s") else None
                    raise DBusError(reply.error_name, text, reply)
                return reply
            self._dispatch(reply)

    def _dispatch(self, msg):
        for handler in list(self._handlers):
            if handler(msg):
                break

    def add_handler(self, fn):
        self._handlers.append(fn)
        return fn

    def remove_handler(self, handle):
        self._handlers.remove(handle)

    def process(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            self._read(deadline)
        except TimeoutError:
            return
        while self._queue:
            self._dispatch(self._queue.pop(0))

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
