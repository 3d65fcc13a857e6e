"""Cross-check of message writing and reading against GLib's GDBus.

GLib runs in the system python3 (python3-gi), in a subprocess executing
gdbus_peer.py; values travel between the two in the plain form described
there. Random messages from a fixed seed go both ways: written by
serialize_message and parsed by Gio.DBusMessage.new_from_blob, and written by
Gio.DBusMessage.to_blob and read by InputBuffer.feed_data in random pieces.
"""

import collections
import json
import math
import os
import random
import struct
import subprocess

import pytest

from dbus_signatures import BASIC, split
from nolka import types
from nolka.message import HeaderField, Message, MessageType
from nolka.nolka_struct import InputBuffer, serialize_message

SYSTEM_PYTHON = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdbus_peer.py")
SEED = 20240518
COUNT = 300

Variant = collections.namedtuple("Variant", "sig value")


# ---------------------------------------------------------------------------
# Random types and values

def gen_type(rng, depth=0, writable=True):
    """One complete type. Writable types hold no array of object paths or
    signatures, which the module cannot align."""
    if depth >= 4 or rng.random() < 0.5:
        return rng.choice(BASIC)
    kind = rng.choice("aa{{(v")
    if kind == "a":
        elem = gen_type(rng, depth + 1, writable)
        while writable and elem[0] in "og":
            elem = gen_type(rng, depth + 1, writable)
        return "a" + elem
    if kind == "{":
        return "a{%s%s}" % (rng.choice(BASIC), gen_type(rng, depth + 1, writable))
    if kind == "(":
        return "(%s)" % "".join(gen_type(rng, depth + 1, writable)
                                for _ in range(rng.randint(1, 3)))
    return "v"


def gen_double(rng):
    pick = rng.randrange(8)
    if pick == 0:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324,
                           1.7976931348623157e308])
    if pick == 1:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        return math.nan if math.isnan(value) else value
    return rng.uniform(-1e9, 1e9)


TEXT = "abcXYZ019 _-.\u00e4\u00f6\u00df\u20ac\u4e2d\U0001f600\t\n"
NAME_START = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"
NAME_REST = NAME_START + "0123456789"


def gen_name(rng):
    return rng.choice(NAME_START) + "".join(rng.choice(NAME_REST)
                                            for _ in range(rng.randint(0, 6)))


def gen_path(rng):
    if rng.random() < 0.2:
        return "/"
    return "".join("/" + "".join(rng.choice(NAME_REST) for _ in range(rng.randint(1, 5)))
                   for _ in range(rng.randint(1, 3)))


INT_RANGES = {"y": (0, 255), "n": (-2 ** 15, 2 ** 15 - 1), "q": (0, 2 ** 16 - 1),
              "i": (-2 ** 31, 2 ** 31 - 1), "u": (0, 2 ** 32 - 1),
              "x": (-2 ** 63, 2 ** 63 - 1), "t": (0, 2 ** 64 - 1)}


def gen_value(rng, sig, depth=0):
    c = sig[0]
    if c in INT_RANGES:
        lo, hi = INT_RANGES[c]
        return rng.choice([lo, hi, 0, rng.randint(lo, hi), rng.randint(lo, hi)])
    if c == "b":
        return rng.random() < 0.5
    if c == "d":
        return gen_double(rng)
    if c == "s":
        return "".join(rng.choice(TEXT) for _ in range(rng.randint(0, 8)))
    if c == "o":
        return gen_path(rng)
    if c == "g":
        return "".join(gen_type(rng, 2, writable=False) for _ in range(rng.randint(0, 3)))
    if c == "v":
        inner = gen_type(rng, depth + 1)
        return Variant(inner, gen_value(rng, inner, depth + 1))
    if c == "(":
        return tuple(gen_value(rng, t, depth + 1) for t in split(sig[1:-1]))
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [(gen_value(rng, key, depth + 1), gen_value(rng, val, depth + 1))
                for _ in range(rng.choice([0, 1, 2, 2, 3]))]
    return [gen_value(rng, sig[1:], depth + 1) for _ in range(rng.choice([0, 1, 2, 2, 3]))]


# ---------------------------------------------------------------------------
# The three forms of a value: as written by the module, as read by it, and
# the plain form of the peer

def nolka_in(sig, v):
    c = sig[0]
    if c == "v":
        return types.enforce_type(v.sig.encode(), nolka_in(v.sig, v.value))
    if c == "(":
        return tuple(nolka_in(t, x) for t, x in zip(split(sig[1:-1]), v))
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [(nolka_in(key, k), nolka_in(val, x)) for k, x in v]
    if c == "a":
        return [nolka_in(sig[1:], x) for x in v]
    return v


def nolka_out(sig, v):
    """What the reader returns: lists for structures and dictionary entries,
    the bare value of a variant, ObjectPath and Signature for o and g."""
    c = sig[0]
    if c == "v":
        return nolka_out(v.sig, v.value)
    if c == "(":
        return [nolka_out(t, x) for t, x in zip(split(sig[1:-1]), v)]
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [[nolka_out(key, k), nolka_out(val, x)] for k, x in v]
    if c == "a":
        return [nolka_out(sig[1:], x) for x in v]
    if c == "o":
        return types.ObjectPath(v.encode())
    if c == "g":
        return types.Signature(v.encode())
    return v


def plain(sig, v):
    c = sig[0]
    if c == "d":
        return struct.pack("<d", v).hex()
    if c == "v":
        return [v.sig, plain(v.sig, v.value)]
    if c == "(":
        return [plain(t, x) for t, x in zip(split(sig[1:-1]), v)]
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [[plain(key, k), plain(val, x)] for k, x in v]
    if c == "a":
        return [plain(sig[1:], x) for x in v]
    return v


def same(a, b):
    """Equal values of the same types (True is not 1, -0.0 is not 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


# ---------------------------------------------------------------------------
# Random messages

class Sample:
    def __init__(self, rng, index):
        self.index = index
        self.type = rng.randint(1, 4)
        self.serial = rng.choice([0, 1, 2 ** 32 - 1] + [rng.randint(1, 2 ** 32 - 1)] * 5)
        self.flags = rng.randint(0, 7)
        h = {}  # code -> (signature, value)
        if self.type in (1, 4):
            h[1] = ("o", gen_path(rng))
        if self.type == 4 or (self.type == 1 and rng.random() < 0.5):
            h[2] = ("s", ".".join(gen_name(rng) for _ in range(rng.randint(2, 3))))
        if self.type in (1, 4):
            h[3] = ("s", gen_name(rng))
        if self.type == 3:
            h[4] = ("s", "org.example.Error." + gen_name(rng))
        if self.type in (2, 3):
            h[5] = ("u", gen_value(rng, "u"))
        if rng.random() < 0.5:
            h[6] = ("s", rng.choice([":1.%d" % rng.randint(0, 999), "org.example.Peer-2"]))
        if rng.random() < 0.5:
            h[7] = ("s", ":1.%d" % rng.randint(0, 999))
        if rng.random() < 0.2:
            h[9] = ("u", 0)
        self.headers = h
        self.body_types = [gen_type(rng) for _ in range(rng.choice([0, 1, 1, 2, 3, 4]))]
        self.signature = "".join(self.body_types)
        self.body = [gen_value(rng, t) for t in self.body_types]

    def __repr__(self):
        return "<message %d: type %d, body %r>" % (self.index, self.type, self.signature)

    def nolka_message(self):
        m = Message()
        m.message_type = MessageType(self.type)
        m.serial = self.serial
        for code, (sig, value) in self.headers.items():
            if sig == "o":
                value = types.ObjectPath(value.encode())
            elif sig == "u":
                value = types.enforce_type(b"u", value)
            m.headers[HeaderField(code)] = value
        if self.signature:
            m.headers[HeaderField.SIGNATURE] = types.Signature(self.signature.encode())
            m.payload = [nolka_in(t, v) for t, v in zip(self.body_types, self.body)]
        return m

    def plain_headers(self):
        h = {str(code): [sig, value] for code, (sig, value) in self.headers.items()}
        if self.signature:
            h["8"] = ["g", self.signature]
        return h

    def plain_body(self):
        if not self.signature:
            return None
        return [plain(t, v) for t, v in zip(self.body_types, self.body)]

    def read_back(self, flags):
        """The message the stream reader must deliver for this one."""
        m = Message()
        m.message_type = MessageType(self.type)
        m.serial = self.serial
        m.flags = flags
        for code, (sig, value) in self.headers.items():
            m.headers[HeaderField(code)] = nolka_out(sig, value)
        if self.signature:
            m.headers[HeaderField.SIGNATURE] = types.Signature(self.signature.encode())
            m.payload = [nolka_out(t, v) for t, v in zip(self.body_types, self.body)]
        return m


def samples():
    rng = random.Random(SEED)
    return [Sample(rng, i) for i in range(COUNT)]


def same_message(got, want):
    return (type(got.message_type) is type(want.message_type)
            and got.message_type == want.message_type
            and same(got.serial, want.serial) and same(got.flags, want.flags)
            and same(got.headers, want.headers) and same(got.payload, want.payload))


# ---------------------------------------------------------------------------
# The peer

class Peer:
    def __init__(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        self.proc = subprocess.Popen([SYSTEM_PYTHON, PEER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, universal_newlines=True, env=env)

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the GDBus peer ended (exit status %s)" % self.proc.poll()
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def peer():
    probe = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gio', '2.0'); "
                              "from gi.repository import Gio"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert probe.returncode == 0, (
        "GLib's GDBus is needed for this test: install python3-gi and gir1.2-glib-2.0 for %s\n%s"
        % (SYSTEM_PYTHON, probe.stderr))
    p = Peer()
    yield p
    p.close()


# ---------------------------------------------------------------------------
# Tests

def test_generated_messages_cover_every_type_code():
    msgs = samples()
    sigs = "".join(m.signature for m in msgs)

    def variant_sigs(sig, v):
        c = sig[0]
        if c == "v":
            yield v.sig
            yield from variant_sigs(v.sig, v.value)
        elif c == "(":
            for t, x in zip(split(sig[1:-1]), v):
                yield from variant_sigs(t, x)
        elif sig.startswith("a{"):
            key, val = split(sig[2:-1])
            for k, x in v:
                yield from variant_sigs(val, x)
        elif c == "a":
            for x in v:
                yield from variant_sigs(sig[1:], x)

    inner = [s for m in msgs for t, v in zip(m.body_types, m.body) for s in variant_sigs(t, v)]
    for code in BASIC + "a(){}v":
        assert code in sigs, code
    assert "aa" in sigs
    assert any(s.startswith("a{") for s in inner)  # variants holding dictionaries
    assert any(s.startswith("(") for s in inner)
    assert any("v" in s for s in inner)  # variants in variants
    assert {m.type for m in msgs} == {1, 2, 3, 4}
    assert sum(not m.signature for m in msgs) > 10


def test_glib_reads_what_nolka_writes(peer):
    for sample in samples():
        blob = bytes(serialize_message(sample.nolka_message()))
        reply = peer.ask(op="parse", blob=blob.hex())
        assert "error" not in reply, (sample, reply, blob.hex())
        want = {
            "type": sample.type, "serial": sample.serial, "flags": 0, "byte_order": "l",
            "headers": sample.plain_headers(), "signature": sample.signature,
            "body": sample.plain_body(),
        }
        assert json.dumps(reply, sort_keys=True) == json.dumps(want, sort_keys=True), sample


def test_nolka_reads_what_glib_writes(peer):
    msgs = samples()
    blobs = []
    for sample in msgs:
        reply = peer.ask(op="build", type=sample.type, serial=sample.serial, flags=sample.flags,
                         headers={k: v for k, v in sample.plain_headers().items() if k != "8"},
                         signature=sample.signature, body=sample.plain_body())
        assert "error" not in reply, (sample, reply)
        blobs.append(bytes.fromhex(reply["blob"]))
    stream = b"".join(blobs)

    rng = random.Random(SEED + 1)
    for _ in range(3):
        buf = InputBuffer()
        got = []
        pos = 0
        while pos < len(stream):
            size = int(2 ** rng.uniform(0, 11))
            got += buf.feed_data(stream[pos:pos + size])
            pos += size
        assert len(got) == len(msgs)
        for sample, message in zip(msgs, got):
            want = sample.read_back(sample.flags)
            assert same_message(message, want), (sample, message, want)
        assert buf.feed_data(b"") == []
        assert buf.__reduce__()[2][0] == bytearray()
