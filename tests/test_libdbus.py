"""Messages cross-checked with libdbus (libdbus-1-3, through ctypes).

Random valid messages from a fixed seed, every type included, go both ways:
written by nolka (little- and big-endian) and read by dbus_message_demarshal,
and built by libdbus, written by dbus_message_marshal and read by nolka in
random pieces. Values are compared in one plain form on both sides.

libdbus refuses to demarshal a message that declares file descriptors, since
none come with the bytes: "h" is checked in the libdbus-to-nolka direction
(and with real descriptors through the daemon in test_bus_connection.py).
"""

import ctypes
import ctypes.util
import math
import os
import random
import struct

import pytest

from nolka.bus import Message, _codec
from nolka.types import Variant

SEED = 20261218
COUNT = 300
BASIC = "ybnqiuxtdsogh"
INT_RANGES = {"y": (0, 255), "n": (-2 ** 15, 2 ** 15 - 1), "q": (0, 2 ** 16 - 1),
              "i": (-2 ** 31, 2 ** 31 - 1), "u": (0, 2 ** 32 - 1), "h": None,
              "x": (-2 ** 63, 2 ** 63 - 1), "t": (0, 2 ** 64 - 1)}
CTYPE = {"y": ctypes.c_uint8, "b": ctypes.c_uint32, "n": ctypes.c_int16, "q": ctypes.c_uint16,
         "i": ctypes.c_int32, "u": ctypes.c_uint32, "x": ctypes.c_int64, "t": ctypes.c_uint64,
         "d": ctypes.c_double, "h": ctypes.c_int}
TEXT = "abcXYZ019 _-.\u00e4\u00df\u20ac\u4e2d\U0001f600\t\n"
NAME = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"


# ---------------------------------------------------------------------------
# libdbus

def _load():
    name = ctypes.util.find_library("dbus-1") or "libdbus-1.so.3"
    lib = ctypes.CDLL(name)
    P, S, I, U = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint32
    sig = {
        "dbus_message_new": (P, [I]),
        "dbus_message_unref": (None, [P]),
        "dbus_message_demarshal": (P, [ctypes.c_char_p, I, P]),
        "dbus_message_marshal": (U, [P, ctypes.POINTER(P), ctypes.POINTER(I)]),
        "dbus_free": (None, [P]),
        "dbus_error_init": (None, [P]),
        "dbus_error_free": (None, [P]),
        "dbus_message_get_type": (I, [P]),
        "dbus_message_get_serial": (U, [P]),
        "dbus_message_get_reply_serial": (U, [P]),
        "dbus_message_get_no_reply": (U, [P]),
        "dbus_message_get_auto_start": (U, [P]),
        "dbus_message_get_allow_interactive_authorization": (U, [P]),
        "dbus_message_set_serial": (None, [P, U]),
        "dbus_message_set_reply_serial": (U, [P, U]),
        "dbus_message_set_no_reply": (None, [P, U]),
        "dbus_message_set_auto_start": (None, [P, U]),
        "dbus_message_set_allow_interactive_authorization": (None, [P, U]),
        "dbus_message_iter_init": (U, [P, P]),
        "dbus_message_iter_init_append": (None, [P, P]),
        "dbus_message_iter_get_arg_type": (I, [P]),
        "dbus_message_iter_get_element_type": (I, [P]),
        "dbus_message_iter_get_basic": (None, [P, P]),
        "dbus_message_iter_get_signature": (P, [P]),
        "dbus_message_iter_recurse": (None, [P, P]),
        "dbus_message_iter_next": (U, [P]),
        "dbus_message_iter_append_basic": (U, [P, I, P]),
        "dbus_message_iter_open_container": (U, [P, I, S, P]),
        "dbus_message_iter_close_container": (U, [P, P]),
    }
    for field in ("path", "interface", "member", "error_name", "destination", "sender",
                  "signature"):
        sig["dbus_message_get_" + field] = (S, [P])
        if field != "signature":
            sig["dbus_message_set_" + field] = (U, [P, S])
    for fname, (res, args) in sig.items():
        fn = getattr(lib, fname)
        fn.restype = res
        fn.argtypes = args
    return lib


try:
    LIB = _load()
except OSError:
    LIB = None

pytestmark = pytest.mark.skipif(LIB is None and not os.environ.get("CI"),
                                reason="libdbus-1 is not installed")


def new_iter():
    return (ctypes.c_void_p * 16)()   # larger than DBusMessageIter, pointer-aligned


def _text(ptr):
    return ctypes.cast(ptr, ctypes.c_char_p).value.decode("utf-8")


def read_libdbus(it):
    """The values left in a libdbus reading iterator, in plain form."""
    out = []
    while True:
        kind = LIB.dbus_message_iter_get_arg_type(it)
        if kind == 0:
            return out
        c = chr(kind)
        if c in CTYPE:
            value = CTYPE[c]()
            LIB.dbus_message_iter_get_basic(it, ctypes.byref(value))
            v = value.value
            out.append(bool(v) if c == "b" else struct.pack("<d", v).hex() if c == "d" else v)
        elif c in "sog":
            ptr = ctypes.c_void_p()
            LIB.dbus_message_iter_get_basic(it, ctypes.byref(ptr))
            out.append(_text(ptr))
        else:
            sub = new_iter()
            LIB.dbus_message_iter_recurse(it, sub)
            if c == "v":
                raw = LIB.dbus_message_iter_get_signature(sub)
                inner = _text(raw)
                LIB.dbus_free(raw)
                out.append(["v", inner] + read_libdbus(sub))
            else:
                out.append(read_libdbus(sub))
        LIB.dbus_message_iter_next(it)


def append_libdbus(it, sig, value, fd):
    """Appends `value` (nolka's input form) of type `sig` through a writing iterator."""
    c = sig[0]
    ok = 1
    if c in CTYPE:
        raw = fd if c == "h" else value
        ok = LIB.dbus_message_iter_append_basic(it, ord(c), ctypes.byref(CTYPE[c](raw)))
    elif c in "sog":
        ok = LIB.dbus_message_iter_append_basic(
            it, ord(c), ctypes.byref(ctypes.c_char_p(value.encode("utf-8"))))
    else:
        sub = new_iter()
        if c == "v":
            assert LIB.dbus_message_iter_open_container(it, ord("v"), value.signature.encode(),
                                                        sub)
            append_libdbus(sub, value.signature, value.value, fd)
        elif c == "(":
            assert LIB.dbus_message_iter_open_container(it, ord("r"), None, sub)
            for t, v in zip(split(sig[1:-1]), value):
                append_libdbus(sub, t, v, fd)
        elif sig.startswith("a{"):
            key, val = split(sig[2:-1])
            assert LIB.dbus_message_iter_open_container(it, ord("a"), sig[1:].encode(), sub)
            for k, v in value.items():
                entry = new_iter()
                assert LIB.dbus_message_iter_open_container(sub, ord("e"), None, entry)
                append_libdbus(entry, key, k, fd)
                append_libdbus(entry, val, v, fd)
                assert LIB.dbus_message_iter_close_container(sub, entry)
        else:
            assert LIB.dbus_message_iter_open_container(it, ord("a"), sig[1:].encode(), sub)
            for v in value:
                append_libdbus(sub, sig[1:], v, fd)
        ok = LIB.dbus_message_iter_close_container(it, sub)
    assert ok, "libdbus refused %r for %r" % (value, sig)


# ---------------------------------------------------------------------------
# Random types and values (nolka's form: dict, tuple, bytes for "ay", Variant)

def split(sig):
    out, pos = [], 0
    while pos < len(sig):
        end = _codec._complete(sig, pos) if hasattr(_codec, "_complete") else _end(sig, pos)
        out.append(sig[pos:end])
        pos = end
    return out


def _end(sig, pos):
    c = sig[pos]
    if c == "a":
        return _end(sig, pos + 1)
    if c in "({":
        pos += 1
        while sig[pos] not in ")}":
            pos = _end(sig, pos)
        return pos + 1
    return pos + 1


class Gen:
    def __init__(self, rng, fds):
        self.rng = rng
        self.fds = fds          # whether "h" may appear
        self.fd_count = 0

    def type(self, depth=0):
        rng = self.rng
        basic = BASIC if self.fds else BASIC[:-1]
        if depth >= 4 or rng.random() < 0.45:
            return rng.choice(basic)
        kind = rng.choice("aa{{(v")
        if kind == "a":
            return "a" + self.type(depth + 1)
        if kind == "{":
            return "a{%s%s}" % (rng.choice(basic), self.type(depth + 1))
        if kind == "(":
            return "(%s)" % "".join(self.type(depth + 1) for _ in range(rng.randint(1, 3)))
        return "v"

    def value(self, sig, depth=0, key=False):
        rng = self.rng
        c = sig[0]
        if c == "h":
            self.fd_count += 1
            return self.fd_count - 1
        if c in INT_RANGES:
            lo, hi = INT_RANGES[c]
            return rng.choice([lo, hi, 0, rng.randint(lo, hi), rng.randint(lo, hi)])
        if c == "b":
            return rng.random() < 0.5
        if c == "d":
            if key:
                return rng.uniform(-1e6, 1e6)
            pick = rng.randrange(6)
            if pick == 0:
                return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324])
            if pick == 1:
                v = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
                return 0.5 if math.isnan(v) else v
            return rng.uniform(-1e9, 1e9)
        if c == "s":
            return "".join(rng.choice(TEXT) for _ in range(rng.randint(0, 8)))
        if c == "o":
            if rng.random() < 0.2:
                return "/"
            return "".join("/" + "".join(rng.choice(NAME) for _ in range(rng.randint(1, 4)))
                           for _ in range(rng.randint(1, 3)))
        if c == "g":
            saved, self.fds = self.fds, True
            text = "".join(self.type(2) for _ in range(rng.randint(0, 3)))
            self.fds = saved
            return text
        if c == "v":
            inner = self.type(depth + 1)
            return Variant(inner, self.value(inner, depth + 1))
        if c == "(":
            return tuple(self.value(t, depth + 1) for t in split(sig[1:-1]))
        if sig.startswith("a{"):
            k, v = split(sig[2:-1])
            out = {}
            for _ in range(rng.choice([0, 1, 2, 3])):
                kv = self.value(k, depth + 1, key=True)
                if kv not in out:
                    out[kv] = self.value(v, depth + 1)
            return out
        items = [self.value(sig[1:], depth + 1) for _ in range(rng.choice([0, 1, 2, 3]))]
        return bytes(items) if sig == "ay" else items


def plain(sig, v):
    """The form both sides are compared in."""
    c = sig[0]
    if c == "d":
        return struct.pack("<d", v).hex()
    if c == "v":
        return ["v", v.signature, plain(v.signature, v.value)]
    if c == "(":
        return [plain(t, x) for t, x in zip(split(sig[1:-1]), v)]
    if sig.startswith("a{"):
        k, val = split(sig[2:-1])
        return [[plain(k, a), plain(val, b)] for a, b in v.items()]
    if c == "a":
        return [plain(sig[1:], x) for x in v]
    return v


def same(a, b):
    """Equal, and of the same types (True is not 1)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def random_message(rng, fds):
    gen = Gen(rng, fds)
    kind = rng.randint(1, 4)
    name = lambda: ".".join(rng.choice(NAME) + "".join(rng.choice(NAME + "0123456789")
                                                       for _ in range(rng.randint(0, 5)))
                            for _ in range(rng.randint(2, 3)))
    msg = Message(message_type=kind, flags=rng.randint(0, 7), serial=rng.randint(1, 2 ** 32 - 1))
    if kind in (1, 4):
        msg.path = gen.value("o")
        msg.member = rng.choice(NAME) + "".join(rng.choice(NAME) for _ in range(5))
    if kind == 4 or (kind == 1 and rng.random() < 0.5):
        msg.interface = name()
    if kind == 3:
        msg.error_name = "org.example.Error." + rng.choice(NAME)
    if kind in (2, 3):
        msg.reply_serial = rng.randint(1, 2 ** 32 - 1)
    if rng.random() < 0.5:
        msg.destination = name() if rng.random() < 0.5 else ":1.%d" % rng.randint(0, 999)
    if rng.random() < 0.5:
        msg.sender = ":1.%d" % rng.randint(0, 999)
    types = [gen.type() for _ in range(rng.choice([0, 1, 2, 3, 4]))]
    msg.signature = "".join(types)
    msg.body = [gen.value(t) for t in types]
    if gen.fd_count:
        msg.unix_fds = gen.fd_count
    return msg, types


HEADERS = ("path", "interface", "member", "error_name", "destination", "sender")


def test_libdbus_reads_what_nolka_writes():
    rng = random.Random(SEED)
    err = (ctypes.c_void_p * 8)()
    for index in range(COUNT):
        msg, types = random_message(rng, fds=False)
        big = index % 2 == 1
        data = _codec.serialize(msg, big_endian=big)
        assert data[:1] == (b"B" if big else b"l")
        LIB.dbus_error_init(err)
        handle = LIB.dbus_message_demarshal(data, len(data), err)
        assert handle, "message %d: libdbus: %s" % (index, _text(err[1]) if err[1] else "?")
        try:
            assert LIB.dbus_message_get_type(handle) == msg.message_type
            assert LIB.dbus_message_get_serial(handle) == msg.serial
            assert LIB.dbus_message_get_reply_serial(handle) == (msg.reply_serial or 0)
            assert LIB.dbus_message_get_no_reply(handle) == bool(msg.flags & 1)
            assert LIB.dbus_message_get_auto_start(handle) == (not msg.flags & 2)
            assert LIB.dbus_message_get_allow_interactive_authorization(handle) == \
                bool(msg.flags & 4)
            for field in HEADERS:
                got = getattr(LIB, "dbus_message_get_" + field)(handle)
                assert (got.decode() if got else None) == getattr(msg, field), field
            assert LIB.dbus_message_get_signature(handle).decode() == msg.signature
            it = new_iter()
            got = read_libdbus(it) if LIB.dbus_message_iter_init(handle, it) else []
            want = [plain(t, v) for t, v in zip(types, msg.body)]
            assert same(got, want), "message %d (%s)" % (index, msg.signature)
        finally:
            LIB.dbus_message_unref(handle)


def test_nolka_reads_what_libdbus_writes():
    rng = random.Random(SEED + 1)
    read_fd, write_fd = os.pipe()
    try:
        for index in range(COUNT):
            msg, types = random_message(rng, fds=True)
            handle = LIB.dbus_message_new(msg.message_type)
            try:
                LIB.dbus_message_set_serial(handle, msg.serial)
                if msg.reply_serial:
                    LIB.dbus_message_set_reply_serial(handle, msg.reply_serial)
                for field in HEADERS:
                    if getattr(msg, field) is not None:
                        assert getattr(LIB, "dbus_message_set_" + field)(
                            handle, getattr(msg, field).encode())
                LIB.dbus_message_set_no_reply(handle, msg.flags & 1)
                LIB.dbus_message_set_auto_start(handle, not msg.flags & 2)
                LIB.dbus_message_set_allow_interactive_authorization(handle, msg.flags & 4)
                it = new_iter()
                LIB.dbus_message_iter_init_append(handle, it)
                for t, v in zip(types, msg.body):
                    append_libdbus(it, t, v, read_fd)
                buf, size = ctypes.c_void_p(), ctypes.c_int()
                assert LIB.dbus_message_marshal(handle, ctypes.byref(buf), ctypes.byref(size))
                data = ctypes.string_at(buf, size.value)
                LIB.dbus_free(buf)
            finally:
                LIB.dbus_message_unref(handle)
            reader = _codec.Reader()
            got = []
            pos = 0
            while pos < len(data):
                step = rng.randint(1, 64)
                got += reader.feed(data[pos:pos + step])
                pos += step
            assert len(got) == 1 and isinstance(got[0], Message), "message %d" % index
            back = got[0]
            for field in HEADERS + ("message_type", "serial", "reply_serial", "signature",
                                    "unix_fds"):
                assert getattr(back, field) == getattr(msg, field), (index, field)
            assert back.flags == msg.flags, index
            assert same([plain(t, v) for t, v in zip(types, back.body)],
                        [plain(t, v) for t, v in zip(types, msg.body)]), \
                "message %d (%s)" % (index, msg.signature)
    finally:
        os.close(read_fd)
        os.close(write_fd)
