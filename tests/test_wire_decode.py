"""Decoding in nolka._wire: values by signature, Message, the stream Reader
and the name validators, cross-checked with messages written by GLib."""

import math
import pickle
import random
import struct
import time

import pytest

import test_gdbus as g
from dbus_signatures import split
from nolka import _wire, nolka_struct as ns, types
from nolka.message import HeaderField, Message, MessageType
from nolka.types import Variant

WIRE_BASIC = "ybnqiuxtdsogh"
peer = g.peer


# ---------------------------------------------------------------------------
# Bytes by hand

class Raw:
    """Bytes in either byte order, alignment reckoned from the first byte."""

    def __init__(self, big=False):
        self.b = bytearray()
        self.e = ">" if big else "<"

    def pad(self, n, fill=0):
        self.b += bytes([fill]) * (-len(self.b) % n)
        return self

    def put(self, fmt, v):
        self.pad(struct.calcsize(fmt))
        self.b += struct.pack(self.e + fmt, v)
        return self

    def y(self, v):
        self.b.append(v)
        return self

    def u(self, v):
        return self.put("I", v)

    def s(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.u(len(data))
        self.b += data + b"\0"
        return self

    def ay(self, data):
        self.u(len(data))
        self.b += data
        return self

    def g(self, sig):
        self.y(len(sig))
        self.b += sig.encode() + b"\0"
        return self

    def raw(self, data):
        self.b += data
        return self

    def bytes(self):
        return bytes(self.b)


def header(mtype=1, serial=1, fields=(), body=b"", big=False, flags=0, version=1):
    """A whole message: fields are (code, signature, writer of the value)."""
    r = Raw(big)
    r.y(ord("B") if big else ord("l")).y(mtype).y(flags).y(version)
    r.u(len(body)).u(serial)
    arr = Raw(big)
    arr.b = bytearray(16)  # positions as in the message
    for code, sig, write in fields:
        arr.pad(8).y(code).g(sig)
        write(arr)
    content = bytes(arr.b[16:])
    r.u(len(content)).raw(content).pad(8)
    return r.raw(body).bytes()


def call_fields(signature=None, path="/a", member="M", extra=()):
    fields = [(1, "o", lambda r: r.s(path)), (3, "s", lambda r: r.s(member))]
    if signature is not None:
        fields.append((8, "g", lambda r: r.g(signature)))
    return fields + list(extra)


# ---------------------------------------------------------------------------
# decode

@pytest.mark.parametrize("sig,data,want", [
    ("i", Raw().put("i", -5).bytes(), [-5]),
    ("yqnbb", Raw().y(7).put("H", 65535).put("h", -2).u(1).u(0).bytes(), [7, 65535, -2, True, False]),
    ("xtd", Raw().put("q", -2 ** 63).put("Q", 2 ** 64 - 1).put("d", 1.5).bytes(),
     [-2 ** 63, 2 ** 64 - 1, 1.5]),
    ("sog", Raw().s("\u00e4").s("/a/b").g("a{sv}").bytes(), ["\u00e4", "/a/b", "a{sv}"]),
    ("ss", Raw().s("abcdefghij").s("abcdefgh\u00e4").bytes(), ["abcdefghij", "abcdefgh\u00e4"]),
    ("h", Raw().u(3).bytes(), [3]),
    ("ay", Raw().ay(b"\x00\xff").bytes(), [b"\x00\xff"]),
    ("(yu)", Raw().y(1).u(2).bytes(), [(1, 2)]),
    ("ax", Raw().u(8).pad(8).put("q", 1).bytes(), [[1]]),
    ("ax", Raw().u(0).pad(8).bytes(), [[]]),
    ("ao", Raw().u(14).s("/a").pad(4).s("/").bytes(), [["/a", "/"]]),
    ("ag", Raw().u(7).g("i").g("as").bytes(), [["i", "as"]]),
    ("ah", Raw().u(8).u(0).u(5).bytes(), [[0, 5]]),
    ("a{sv}", Raw().u(16).pad(8).s("k").g("i").u(7).bytes(), [{"k": Variant("i", 7)}]),
    ("a{yy}", Raw().u(10).pad(8).y(1).y(2).pad(8).y(1).y(3).bytes(), [{1: 3}]),
    ("v", Raw().g("v").g("ay").ay(b"ab").bytes(), [Variant("v", Variant("ay", b"ab"))]),
    ("aai", Raw().u(12).u(4).u(9).u(0).bytes(), [[[9], []]]),
])
def test_decode_values(sig, data, want):
    assert same(_wire.decode(sig, data), want)
    assert same(_wire.decode(sig.encode(), data), want)


def test_decode_options_and_big_endian():
    data = Raw(big=True).u(16).pad(8).s("k").g("i").u(7).bytes()
    assert _wire.decode("a{sv}", data, big_endian=True) == [{"k": Variant("i", 7)}]
    assert _wire.decode("a{sv}", data, big_endian=True, dicts=False, variants=False) == [[("k", 7)]]
    be = Raw(big=True).put("h", -2).put("i", -3).put("q", -4).put("d", -0.5).bytes()
    assert _wire.decode("nixd", be, big_endian=True) == [-2, -3, -4, -0.5]
    nan = _wire.decode("d", struct.pack(">d", math.nan), big_endian=True)[0]
    assert math.isnan(nan)


@pytest.mark.parametrize("sig,data,text", [
    ("i", b"\x01\x00\x00", "data too short"),
    ("i", b"\x01\x00\x00\x00\x00", "1 trailing bytes"),
    ("yi", b"\x01\x01\x00\x00\x02\x00\x00\x00", "non-zero padding byte at offset 1"),
    ("yi", b"\x01\x00\x00\x09\x02\x00\x00\x00", "non-zero padding byte at offset 3"),
    ("(tyyx)", Raw().put("Q", 1).y(2).y(3).raw(b"\0\0\5\0\1\0").put("q", 4).bytes(),
     "non-zero padding byte at offset 12"),
    ("(tyx)", Raw().put("Q", 1).y(2).raw(b"\0" * 6 + b"\x80").put("q", 4).bytes(),
     "non-zero padding byte at offset 15"),
    ("b", Raw().u(2).bytes(), "boolean value 2"),
    ("ab", Raw().u(8).u(1).u(2).bytes(), "boolean value 2"),
    ("s", Raw().s(b"\xff").bytes(), "can't decode"),
    ("s", Raw().s(b"abcdefgh\xc3").bytes(), "can't decode"),
    ("s", Raw().s(b"a\x00b").bytes(), "string holds a NUL byte"),
    ("s", Raw().u(1).raw(b"ab").bytes(), "without terminating NUL"),
    ("s", Raw().u(0xFFFFFFFF).bytes(), "data too short"),
    ("o", Raw().s("a/").bytes(), "invalid object path"),
    ("g", Raw().g("a").bytes(), "Invalid signature 'a'"),
    ("v", Raw().g("ii").u(1).u(1).bytes(), "not a single complete type"),
    ("v", Raw().g("").bytes(), "not a single complete type"),
    ("ai", Raw().u(6).u(1).raw(b"\0\0").bytes(), "not a multiple of its element size"),
    ("a(i)", Raw().u(2).pad(8).u(1).bytes(), "runs past the array's end"),
    ("ay", Raw().u(1 << 27).bytes(), "longer than 64 MiB"),
    ("ay", Raw().u(100).raw(b"ab").bytes(), "data too short"),
    ("q", b"", "data too short"),
    ("{ss}", b"", "dictionary entry outside an array"),
    ("a{vs}", b"", "key must be a basic type"),
    ("()", b"", "an empty structure"),
    ("a" * 33 + "y", b"", "more than 32 nested"),
])
def test_decode_errors(sig, data, text):
    with pytest.raises(ValueError) as e:
        _wire.decode(sig, data)
    assert text in str(e.value)


@pytest.mark.parametrize("sig,text", [("s", "ab\0cd"), ("s", "x" * 20 + "\0"), ("o", "/a\0b")])
def test_a_nul_taken_by_the_core_reader_is_still_refused_here(sig, text):
    # The core's stream reader takes NULs inside strings and shares short
    # texts between reads; a strict read of the same bytes must still refuse.
    body = [types.ObjectPath(text.encode()) if sig == "o" else text]
    m = Message()
    m.message_type = MessageType.METHOD_RETURN
    m.serial = 5
    m.headers[HeaderField.REPLY_SERIAL] = types.enforce_type(b"u", 1)
    m.headers[HeaderField.SIGNATURE] = types.Signature(sig.encode())
    m.payload = body
    data = ns.serialize_message(m)
    for _ in range(2):
        got = ns.InputBuffer().feed_data(data)
        assert [x.payload for x in got] == [body]
    raw = Raw().s(text.encode()).bytes()
    for _ in range(2):
        with pytest.raises(ValueError, match="string holds a NUL byte"):
            _wire.decode(sig, raw)


def test_decode_argument_types():
    with pytest.raises(TypeError):
        _wire.decode(1, b"")
    with pytest.raises(TypeError):
        _wire.decode("i", "text")
    assert _wire.decode("i", bytearray(b"\x01\0\0\0")) == [1]
    assert _wire.decode("i", memoryview(b"\x01\0\0\0")) == [1]


def test_deep_variants_end_in_an_error():
    data = b"\x01v\x00" * 100000 + b"\x01y\x00\x05"
    with pytest.raises(ValueError, match="nested more than 64"):
        _wire.decode("v", data)
    inner = b"\x01v\x00" * 63 + b"\x01y\x00\x05"
    value = _wire.decode("v", inner, variants=False)
    assert value == [5]


def _calls_of(code_name, fn):
    """fn() under a profile function: the calls of functions named `code_name` in nolka.types."""
    import sys
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == code_name \
                and frame.f_code.co_filename == types.__file__:
            seen.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, len(seen)


DECODED = [{"a": Variant("i", 7), "b": Variant("v", Variant("s", "x"))}]
VARIANTS = _wire.encode("a{sv}", DECODED)


def _wrapped_init(calls):
    own = types.enforce_type.__init__

    def init(self, signature, value):
        calls.append(signature)
        own(self, signature, value)
    return init


@pytest.mark.parametrize("change", ["enforce_type.__init__", "Variant.__init__", "__code__", "slot"])
def test_variants_are_made_by_their_class_once_it_is_changed(monkeypatch, change):
    # The decoder fills a Variant's slots itself only while its class is the
    # package's own; after any change the class is called, and after undoing
    # it the result is the same again.
    calls = []
    if change == "enforce_type.__init__":
        monkeypatch.setattr(types.enforce_type, "__init__", _wrapped_init(calls))
    elif change == "Variant.__init__":
        monkeypatch.setattr(types.Variant, "__init__", _wrapped_init(calls), raising=False)
    elif change == "__code__":
        def refuse(self, signature, value):
            raise RuntimeError("refused")
        monkeypatch.setattr(types.enforce_type.__init__, "__code__", refuse.__code__)
    else:
        def store(self, value):
            calls.append(value)
            types.enforce_type._value.__set__(self, value)
        monkeypatch.setattr(types.Variant, "_value", property(types.enforce_type._value.__get__,
                                                              store), raising=False)
    if change == "__code__":
        with pytest.raises(RuntimeError, match="refused"):
            _wire.decode("a{sv}", VARIANTS)
        bad, = _wire.Reader().feed(_message_with(VARIANTS))
        assert isinstance(bad, _wire.BadMessage) and "refused" in str(bad.error)
    else:
        assert _wire.decode("a{sv}", VARIANTS) == DECODED
        assert len(calls) == 3
        assert _wire.Reader().feed(_message_with(VARIANTS))[0].body == DECODED
        assert len(calls) == 6
    monkeypatch.undo()
    assert _wire.decode("a{sv}", VARIANTS) == DECODED
    assert len(calls) == (0 if change == "__code__" else 6)   # the package's own class again


def test_a_profiler_sees_every_variant_made():
    got, inits = _calls_of("__init__", lambda: _wire.decode("a{sv}", VARIANTS))
    assert got == DECODED and inits == 3
    msgs, inits = _calls_of("__init__", lambda: _wire.Reader().feed(_message_with(VARIANTS)))
    assert msgs[0].body == DECODED and inits == 3
    assert _wire.decode("a{sv}", VARIANTS) == DECODED


def _message_with(body):
    return header(4, fields=call_fields("a{sv}", extra=[(2, "s", lambda r: r.s("a.b"))]), body=body)


def test_plan_cache_stays_correct_under_many_signatures():
    # More distinct signatures than the cache holds, then the first again.
    shapes = [(a, b) for a in range(1, 31) for b in range(1, 26)]
    for a, b in shapes:
        data = bytes((a + 3) // 4 * 4 + 4 * b)
        assert _wire.decode("y" * a + "i" * b, data) == [0] * (a + b)
    assert _wire.decode("yi", b"\x07\0\0\0\x08\0\0\0") == [7, 8]


# ---------------------------------------------------------------------------
# Message

def test_message_defaults_keywords_and_setters():
    m = _wire.Message()
    assert (m.message_type, m.flags, m.serial, m.path, m.signature, m.body, m.fds,
            m.reply_serial, m.unix_fds) == (None, 0, None, None, "", [], [], None, None)
    m = _wire.Message(message_type=4, serial=9, path="/p", interface="a.b", member="S",
                      signature="i", body=(1,), fds=[3])
    assert m.body == [1] and m.fds == [3] and m.interface == "a.b"
    m.reply_serial = 2 ** 32 - 1
    m.sender = None
    for name, value, exc in [("message_type", 5, ValueError), ("message_type", "1", TypeError),
                             ("flags", 256, ValueError), ("serial", -1, ValueError),
                             ("serial", 2 ** 32, ValueError), ("path", b"/a", TypeError),
                             ("body", {1: 2}, TypeError), ("signature", 3, TypeError),
                             ("flags", True, TypeError)]:
        with pytest.raises(exc, match=name):
            setattr(m, name, value)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        _wire.Message(bogus=1)
    with pytest.raises(TypeError):
        _wire.Message(1)
    with pytest.raises(AttributeError):
        del m.path


class _SubMessage(_wire.Message):
    def __init__(self, **kwargs):
        _wire.Message.__init__(self, **kwargs)
        self.seen = sorted(kwargs)


@pytest.mark.parametrize("make", [_wire.Message, _SubMessage], ids=["Message", "subclass"])
def test_message_keywords_by_any_str_and_their_errors(make):
    """Keywords as written in a call, or built at run time (not the interned names),
    set the same fields; a bad one fails as a setter does, and nothing is half made."""
    built = {"".join(["mem", "ber"]): "M", "".join(["pa", "th"]): "/p", "body": (1, 2)}
    for m in (make(member="M", path="/p", body=(1, 2)), make(**built)):
        assert (m.member, m.path, m.body, m.flags, m.signature) == ("M", "/p", [1, 2], 0, "")
        assert type(m) is make
    for kwargs, exc, text in [({"flags": 256}, ValueError, "flags must be from 0 to 255"),
                              ({"member": "M", "serial": -1}, ValueError, "serial"),
                              ({"body": 3}, TypeError, "body must be a list"),
                              ({"".join(["bo", "gus"]): 1}, TypeError,
                               "unexpected keyword argument 'bogus'")]:
        with pytest.raises(exc, match=text):
            make(**kwargs)
    with pytest.raises(TypeError, match="keyword arguments only"):
        _wire.Message("M")


def test_message_equality_repr_pickle():
    a = _wire.Message(message_type=1, serial=1, path="/a", member="M", signature="s", body=["x"],
                      fds=[1])
    b = _wire.Message(message_type=1, serial=1, path="/a", member="M", signature="s", body=["x"])
    assert a == b and not a != b  # fds are not compared
    b.body = ["y"]
    assert a != b
    assert a != 1 and (a == 1) is False
    assert repr(a) == ("nolka._wire.Message(message_type=1, serial=1, path='/a', member='M', "
                       "signature='s', body=['x'], fds=[1])")
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        c = pickle.loads(pickle.dumps(a, proto))
        assert c == a and c.fds == [1] and type(c) is _wire.Message
    a.body = [a]
    assert "..." in repr(a)  # a message in its own body


# ---------------------------------------------------------------------------
# Reader

def test_reader_frames_both_byte_orders_in_any_pieces():
    body = Raw().s("hi").u(5).bytes()
    le = header(1, 7, call_fields("su"), body)
    be = header(2, 8, [(5, "u", lambda r: r.u(7)), (8, "g", lambda r: r.g("su"))],
                Raw(big=True).s("hi").u(5).bytes(), big=True, flags=5)
    stream = (le + be) * 3
    for size in (1, 3, 16, 17, 1000):
        r = _wire.Reader()
        got = []
        for i in range(0, len(stream), size):
            got += r.feed(stream[i:i + size])
        assert [(m.message_type, m.serial, m.body) for m in got] == [
            (1, 7, ["hi", 5]), (2, 8, ["hi", 5])] * 3
        assert got[1].flags == 5 and got[1].reply_serial == 7 and got[0].path == "/a"
        assert r.buffered == 0


def test_reader_options_and_unknown_fields():
    body = Raw().u(16).pad(8).s("k").g("i").u(7).bytes()
    msg = header(1, 1, call_fields("a{sv}", extra=[(200, "ai", lambda r: r.u(4).u(1))]), body)
    assert _wire.Reader().feed(msg)[0].body == [{"k": Variant("i", 7)}]
    assert _wire.Reader(dicts=False, variants=False).feed(msg)[0].body == [[("k", 7)]]


@pytest.mark.parametrize("fields,body,text", [
    (call_fields("i"), Raw().y(1).bytes(), "data too short"),
    (call_fields("i"), Raw().u(1).u(2).bytes(), "of which the signature covers 4"),
    (call_fields(None), Raw().u(1).bytes(), "without a signature"),
    (call_fields("s"), Raw().s(b"\xff").bytes(), "can't decode"),
    (call_fields("i", member="1x"), Raw().u(1).bytes(), "header field 3"),
    ([(1, "o", lambda r: r.s("/a"))], b"", "message of type 1 without a path or member"),
])
def test_reader_reports_bad_messages_and_goes_on(fields, body, text):
    bad = header(1, 3, fields, body)
    good = header(1, 4, call_fields("u"), Raw().u(9).bytes())
    r = _wire.Reader()
    got = r.feed(bad + good)
    assert len(got) == 2
    assert isinstance(got[0], _wire.BadMessage)
    assert text in str(got[0].error)
    assert got[0].raw == bad and got[0].header.serial == 3 and got[0].header.body == []
    assert got[1].body == [9] and got[1].serial == 4


def test_a_name_found_valid_is_still_checked_for_every_field():
    # "Go" is a member name but neither an interface nor a bus name; a stream
    # of alike messages meets the same name object again and again.
    def signal_with(*fields):
        return header(4, 1, [(1, "o", lambda r: r.s("/p"))] + [
            (code, "s", lambda r, text=text: r.s(text)) for code, text in fields])
    fine = signal_with((2, "a.b"), (3, "Go"), (7, ":1.2"))
    stream = fine + signal_with((2, "Go"), (3, "M")) + fine + signal_with((2, "a.b"), (3, "M"), (7, "Go")) \
        + signal_with((2, "a.b"), (3, "Go"), (6, "Go")) + fine
    for _ in range(2):
        got = _wire.Reader().feed(stream)
        assert [isinstance(m, _wire.BadMessage) for m in got] == [False, True, False, True, True, False]
        assert [str(m.error).split(":")[0] for m in got if isinstance(m, _wire.BadMessage)] == [
            "header field 2", "header field 7", "header field 6"]


def _bad_marker(m):
    return b"X" + m[1:]


@pytest.mark.parametrize("mangle,text", [
    (_bad_marker, "bad endianness byte 0x58"),
    (lambda m: m[:3] + b"\x02" + m[4:], "unsupported protocol version 2"),
    (lambda m: m[:12] + struct.pack("<I", 1 << 27) + m[16:], "longer than 64 MiB"),
    (lambda m: m[:4] + struct.pack("<I", (1 << 27) + 1) + m[8:], "longer than 128 MiB"),
    (lambda m: header(1, 1, [(1, "s", lambda r: r.s("/a"))]), "header field 1 has type s, not o"),
    (lambda m: header(1, 1, [(3, "s", lambda r: r.s(b"\xff"))]), "malformed header field 3"),
    (lambda m: m[:-5] + b"\x01" + m[-4:], "non-zero padding byte after the header"),
])
def test_reader_framing_errors_are_final(mangle, text):
    good = header(1, 1, call_fields("u"), Raw().u(9).bytes())
    r = _wire.Reader()
    with pytest.raises(_wire.FramingError) as e:
        r.feed(good + mangle(good))
    assert text in str(e.value)
    assert isinstance(e.value, ValueError)
    assert [m.serial for m in e.value.messages] == [1]
    assert r.failed
    with pytest.raises(_wire.FramingError, match=text.split(" 0x")[0]):
        r.feed(good)


def test_reader_max_message():
    msg = header(1, 1, call_fields("ay"), Raw().ay(b"x" * 100).bytes())
    assert _wire.Reader(max_message=len(msg)).feed(msg)[0].body == [b"x" * 100]
    with pytest.raises(_wire.FramingError, match="longer than max_message"):
        _wire.Reader(max_message=len(msg) - 1).feed(msg[:16])
    with pytest.raises(ValueError):
        _wire.Reader(max_message=8)


def test_reader_is_linear_in_tiny_pieces():
    msg = header(1, 1, call_fields("ay"), Raw().ay(b"x" * (1 << 20)).bytes())
    r = _wire.Reader()
    start = time.perf_counter()
    got = []
    for i in range(len(msg)):
        got += r.feed(msg[i:i + 1])
    elapsed = time.perf_counter() - start
    assert len(got) == 1 and len(got[0].body[0]) == 1 << 20
    # Quadratic copying of a 1 MiB message fed byte by byte takes minutes.
    assert elapsed < 20, elapsed


def _read_in_place(r, data, size):
    """Feeds `data` through space() and feed(n), at most `size` bytes a read."""
    got, pos, windows = [], 0, []
    while pos < len(data):
        with r.space() as view:
            windows.append((len(view), r.buffered))
            k = min(size, len(view), len(data) - pos)
            view[:k] = data[pos:pos + k]
        got += r.feed(k)
        pos += k
    return got, windows


def test_reader_reads_in_place_as_it_feeds():
    body = Raw().s("hi").u(5).bytes()
    small = header(1, 7, call_fields("su"), body)
    be = header(2, 8, [(5, "u", lambda r: r.u(7)), (8, "g", lambda r: r.g("su"))],
                Raw(big=True).s("hi").u(5).bytes(), big=True)
    blob = bytes(range(256)) * 1200
    big = header(1, 9, call_fields("ay"), Raw().ay(blob).bytes())
    stream = (small + big + be) * 2
    want = [(m.serial, m.body) for m in _wire.Reader().feed(stream)]
    assert [s for s, _ in want] == [7, 9, 8] * 2 and want[1][1] == [blob]
    for size in (1, 17, 1000, 1 << 20):
        r = _wire.Reader()
        got, _ = _read_in_place(r, stream, size)
        assert [(m.serial, m.body) for m in got] == want and r.buffered == 0
    # Bytes fed by value and bytes read in place mix in one stream.
    r = _wire.Reader()
    got, pos = [], 0
    for i, size in enumerate([5, 30, 70000, 3, 200000] * 4):
        piece = stream[pos:pos + size]
        pos += len(piece)
        got += r.feed(piece) if i % 2 else _read_in_place(r, piece, size)[0]
    got += r.feed(stream[pos:])
    assert [(m.serial, m.body) for m in got] == want


def test_reader_room_follows_the_bytes_not_the_announced_length():
    # A header announcing 100 MiB gets room only as its bytes come.
    head = header(1, 1, call_fields("ay"))
    head = head[:4] + struct.pack("<I", (100 << 20) + 4) + head[8:]
    r = _wire.Reader()
    r.feed(head)
    for _ in range(6):
        with r.space() as view:
            n = len(view)
            assert n <= max(65536, r.buffered)
            view[:] = bytes(n)
        r.feed(n)
    assert r.buffered < 3 << 20
    # A real 3 MiB message: few reads, each at most what is buffered, the last just its rest
    # (none reaches into what would follow).
    blob = bytes(range(256)) * (3 << 12)
    msg = header(1, 2, call_fields("ay"), Raw().ay(blob).bytes())
    r = _wire.Reader()
    got, windows = _read_in_place(r, msg, len(msg))
    assert [m.body for m in got] == [[blob]] and r.buffered == 0
    assert all(n <= max(65536, held) for n, held in windows)
    assert len(windows) <= 8 and sum(n for n, _ in windows) == len(msg)


@pytest.mark.parametrize("in_place", [True, False])
def test_reader_gives_back_what_a_big_message_grew(in_place):
    """The room grown for big messages is kept while they come and given back
    once small messages follow: one big message does not keep its size held."""
    import tracemalloc
    blob = bytes(range(256)) * (4 << 12)                     # 4 MiB
    msg = header(1, 2, call_fields("ay"), Raw().ay(blob).bytes())
    small = header(1, 3, call_fields("su"), Raw().s("hi").u(5).bytes())
    r = _wire.Reader()

    def read_big():
        r.feed(msg[:100])
        if in_place:
            got, _ = _read_in_place(r, msg[100:], 1 << 20)
        else:
            got = []
            for pos in range(100, len(msg), 1 << 20):
                got += r.feed(msg[pos:pos + (1 << 20)])
        assert [m.body for m in got] == [[blob]] and r.buffered == 0

    tracemalloc.start()
    try:
        read_big()
        kept, _ = tracemalloc.get_traced_memory()
        read_big()                                          # the next big one reuses it
        again, _ = tracemalloc.get_traced_memory()
        assert [m.serial for m in r.feed(small * 3)] == [3, 3, 3]
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert kept >= 4 << 20 and again <= kept + (1 << 16), (kept, again)
    assert held < 1 << 20, held
    assert [m.serial for m in r.feed(msg)] == [2]           # and it reads on as before


def test_reader_room_is_guarded():
    r = _wire.Reader()
    with pytest.raises(ValueError, match="offered 0"):
        r.feed(1)
    with pytest.raises(BufferError):
        memoryview(r)
    view = r.space()
    for again in (lambda: r.feed(b"x"), lambda: r.feed(0), r.space):
        with pytest.raises(BufferError):   # the buffer may not move under a held view
            again()
    n = len(view)
    view.release()
    for bad in (n + 1, -1):
        with pytest.raises(ValueError):
            r.feed(bad)
    assert r.feed(0) == [] and r.buffered == 0
    with r.space() as view:
        view[:16] = b"X" * 16
    with pytest.raises(_wire.FramingError, match="bad endianness"):
        r.feed(16)
    with pytest.raises(_wire.FramingError):
        r.space()


# ---------------------------------------------------------------------------
# Validators

@pytest.mark.parametrize("func,good,bad", [
    ("validate_bus_name", ["a.b", ":1.42", "org.example-x.Y_1", ":a.0"],
     ["", "a", "a..b", ".a", "a.", "1a.b", "a.b!", ":", "a." * 130 + "a", "\u00e4.b"]),
    ("validate_interface_name", ["a.b", "org.Example_1.I"], ["a", "a.1b", "a-b.c", "a..b", ""]),
    ("validate_error_name", ["a.b.Failed"], ["Failed", "a.b."]),
    ("validate_member_name", ["M", "_x9"], ["", "9x", "a.b", "a-b", "x" * 256]),
    ("validate_object_path", ["/", "/a/b_9"], ["", "a", "/a/", "//", "/a//b", "/a-b"]),
    ("validate_signature", ["", "a{sv}", "(i(a{oh}))", "a" * 32 + "y"],
     ["a", "(", "a{ii", "{ss}", "z", "a" * 33 + "y", "y" * 256, "(" * 33 + "y" + ")" * 33]),
])
def test_validators(func, good, bad):
    check = getattr(_wire, func)
    for name in good:
        assert check(name) is None
    for name in bad:
        with pytest.raises(ValueError):
            check(name)
    with pytest.raises(TypeError):
        check(b"a.b")


# ---------------------------------------------------------------------------
# Cross-check: messages written by GLib, both byte orders, every type

def gen_type(rng, depth=0):
    if depth >= 4 or rng.random() < 0.5:
        return rng.choice(WIRE_BASIC)
    kind = rng.choice("aa{{(v")
    if kind == "a":
        return "a" + gen_type(rng, depth + 1)
    if kind == "{":
        return "a{%s%s}" % (rng.choice(WIRE_BASIC), gen_type(rng, depth + 1))
    if kind == "(":
        return "(%s)" % "".join(gen_type(rng, depth + 1) for _ in range(rng.randint(1, 3)))
    return "v"


def gen_value(rng, sig, depth=0):
    c = sig[0]
    if c == "h":
        return rng.randint(0, 9)
    if c == "v":
        inner = gen_type(rng, depth + 1)
        return g.Variant(inner, gen_value(rng, inner, depth + 1))
    if c == "(":
        return tuple(gen_value(rng, t, depth + 1) for t in split(sig[1:-1]))
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [(gen_value(rng, key, depth + 1), gen_value(rng, val, depth + 1))
                for _ in range(rng.choice([0, 1, 2, 3]))]
    if c == "a":
        return [gen_value(rng, sig[1:], depth + 1) for _ in range(rng.choice([0, 1, 2, 3]))]
    return g.gen_value(rng, sig, depth)


def wire_out(sig, v, dicts=True, variants=True):
    c = sig[0]
    if c == "v":
        inner = wire_out(v.sig, v.value, dicts, variants)
        return Variant(v.sig, inner) if variants else inner
    if c == "(":
        return tuple(wire_out(t, x, dicts, variants) for t, x in zip(split(sig[1:-1]), v))
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        pairs = [(wire_out(key, k), wire_out(val, x, dicts, variants)) for k, x in v]
        return dict(pairs) if dicts else pairs
    if sig == "ay":
        return bytes(v)
    if c == "a":
        return [wire_out(sig[1:], x, dicts, variants) for x in v]
    return v


def same(a, b):
    """Equal, of the same types, NaN equal to NaN, -0.0 apart from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, Variant):
        return a.signature == b.signature and same(a.value, b.value)
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


def plain(sig, v):
    c = sig[0]
    if c == "v":
        return [v.sig, plain(v.sig, v.value)]
    if c == "(":
        return [plain(t, x) for t, x in zip(split(sig[1:-1]), v)]
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [[plain(key, k), plain(val, x)] for k, x in v]
    if c == "a":
        return [plain(sig[1:], x) for x in v]
    return g.plain(sig, v)


HEADER_FIELDS = {1: "path", 2: "interface", 3: "member", 4: "error_name", 5: "reply_serial",
                 6: "destination", 7: "sender", 9: "unix_fds"}


@pytest.fixture(scope="module")
def glib_stream(peer):
    rng = random.Random(g.SEED + 7)
    msgs = []
    blobs = []
    for i in range(200):
        sample = g.Sample(rng, i)
        sample.serial = sample.serial or 1
        sample.body_types = [gen_type(rng) for _ in range(rng.choice([0, 1, 2, 3]))]
        sample.signature = "".join(sample.body_types)
        sample.body = [gen_value(rng, t) for t in sample.body_types]
        order = rng.choice("lB")
        body = None
        if sample.signature:
            body = [plain(t, v) for t, v in zip(sample.body_types, sample.body)]
        reply = peer.ask(op="build", type=sample.type, serial=sample.serial, flags=sample.flags,
                         headers={str(k): v for k, v in sample.headers.items()},
                         signature=sample.signature, body=body, byte_order=order)
        assert "error" not in reply, (sample, reply)
        blob = bytes.fromhex(reply["blob"])
        assert blob[0] == ord(order)
        msgs.append(sample)
        blobs.append(blob)
    return msgs, blobs


@pytest.mark.parametrize("dicts,variants", [(True, True), (False, False)])
def test_reader_reads_what_glib_writes(glib_stream, dicts, variants):
    msgs, blobs = glib_stream
    stream = b"".join(blobs)
    assert {b[0] for b in blobs} == {ord("l"), ord("B")}
    sigs = "".join(m.signature for m in msgs)
    assert all(c in sigs for c in WIRE_BASIC + "a{}()v") and all(a in sigs for a in ("ao", "ag", "ah"))
    rng = random.Random(g.SEED + 8)
    r = _wire.Reader(dicts=dicts, variants=variants)
    got = []
    pos = 0
    while pos < len(stream):
        size = int(2 ** rng.uniform(0, 11))
        got += r.feed(stream[pos:pos + size])
        pos += size
    assert len(got) == len(msgs)
    for sample, m in zip(msgs, got):
        assert type(m) is _wire.Message, (sample, m)
        assert (m.message_type, m.serial, m.flags) == (sample.type, sample.serial, sample.flags)
        for code, name in HEADER_FIELDS.items():
            want = sample.headers.get(code, (None, None))[1]
            assert getattr(m, name) == want, (sample, name)
        assert m.signature == sample.signature
        want = [wire_out(t, v, dicts, variants) for t, v in zip(sample.body_types, sample.body)]
        assert same(m.body, want), (sample, m.body, want)


def test_decode_matches_the_reader_on_glib_bodies(glib_stream):
    msgs, blobs = glib_stream
    for sample, blob in zip(msgs[:60], blobs):
        m = _wire.Reader().feed(blob)[0]
        big = blob[0] == ord("B")
        fields_len = struct.unpack(">I" if big else "<I", blob[12:16])[0]
        body = blob[(16 + fields_len + 7) // 8 * 8:]
        assert same(_wire.decode(sample.signature, body, big_endian=big), m.body)
