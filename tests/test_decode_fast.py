"""The decoder's fast door beside its exact path, on the same inputs.

The fast door is taken only while nothing observable differs. Each test runs
the same input twice: as the module stands (where the fast door may be
taken) and with a change that forces the exact path without changing what
it does (`primitives` rebound to an equal frozenset, or a log that is a
RecursiveLogger subclass with the same behaviour). Values, errors and their
texts, positions, log records and companion calls must be the same."""

import gc
import logging
import math
import random
import struct
import sys

import pytest

import test_gdbus as g
from conftest import TraceLogger, run_python
from nolka import message, nolka_struct as ns, types
from nolka.message import HeaderField, Message, MessageType

SEED = 20261219


class QuietLog(ns.RecursiveLogger):
    """A RecursiveLogger subclass that does what the plain one does."""

    def warning(self, *args, **kwargs):
        pass


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as e:  # noqa: B902 - the exception is the outcome
        return ("error", type(e), str(e))


def same(a, b):
    """Equal and of the same types all the way down (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        # The same table size and tracking too: a dict made another way
        # could differ in both.
        return (list(a) == list(b) and all(same(a[k], b[k]) for k in a)
                and sys.getsizeof(a) == sys.getsizeof(b) and gc.is_tracked(a) == gc.is_tracked(b))
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, Message):
        return all(same(getattr(a, f), getattr(b, f))
                   for f in ("message_type", "serial", "flags", "headers", "payload"))
    return a == b


@pytest.fixture
def exact(monkeypatch):
    """Runs a callable with the exact path forced by an equal frozenset."""
    def run(fn):
        with monkeypatch.context() as m:
            m.setattr(ns, "primitives", frozenset(ns.primitives))
            return fn()
    return run


def corpus():
    """(signature, data): valid encodings of random values, and mutations of them."""
    rng = random.Random(SEED)
    cases = []
    while len(cases) < 500:
        sig = g.gen_type(rng)
        value = g.nolka_in(sig, g.gen_value(rng, sig))
        # load_struct, like dump_struct, reads dictionary entries only as structures
        sig = sig.replace("{", "(").replace("}", ")").encode()
        try:
            data = bytes(ns.dump_struct(sig, value))
        except (NotImplementedError, ValueError, TypeError):
            continue  # a variant holding a dictionary: not writable here
        cases.append((sig, data))
        mutated = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            if not mutated:
                break
            pos = rng.randrange(len(mutated))
            pick = rng.random()
            if pick < 0.5:
                mutated[pos] = rng.choice([0, 1, 2, 0xff, ord("i"), ord("("), rng.randrange(256)])
            elif pick < 0.8:
                del mutated[pos:]
            else:
                mutated[pos:pos] = bytes(rng.randint(1, 5))
        cases.append((sig, bytes(mutated)))
    # signatures the engine refuses, around data that often fits them
    for sig in [b"h", b"a{sv}", b"(i", b"ii", b"", b"()", b"a()", b"ao", b"ag", b"z", b"{sv}",
                b"(ia{sv})", b"av", b"\xff"]:
        cases.append((sig, bytes(ns.dump_struct(b"(ia(sv))", (1, [("k", types.enforce_type(b"i", 2))])))))
    return cases


CORPUS = corpus()


def test_corpus_reaches_values_and_errors():
    results = [outcome(lambda: ns.load_struct(s, d)) for s, d in CORPUS]
    assert sum(r[0] == "value" for r in results) > 200
    assert len({r[1] for r in results if r[0] == "error"}) >= 5


def test_load_struct_fast_and_exact_agree(exact):
    for sig, data in CORPUS:
        fast = outcome(lambda: ns.load_struct(sig, data))
        slow = exact(lambda: outcome(lambda: ns.load_struct(sig, data)))
        assert same(fast, slow), (sig, data.hex(), fast, slow)


def _buffer(data, offset, log):
    buf = ns.InputBuffer()
    buf.__setstate__((bytearray(data), Message(), log, 0, offset))
    return buf


def test_pop_array_fast_and_exact_agree():
    rng = random.Random(SEED + 1)
    seen_traces = 0
    for sig, data in CORPUS:
        if not sig.startswith(b"a"):
            continue
        offset = rng.choice([0, 0, 1, 3])
        data = bytes(offset) + data
        results = []
        for log in (ns.RecursiveLogger(None), QuietLog(None), TraceLogger()):
            buf = _buffer(data, offset, log)
            results.append((outcome(lambda: buf.pop_array(sig[1:])), buf.__reduce__()[2][4]))
            if isinstance(log, TraceLogger):
                seen_traces += len(log.calls)
        assert same(results[0], results[1]) and same(results[1], results[2]), (sig, data.hex())
    assert seen_traces > 0  # a log that records sees the exact path's traces


def _stream():
    rng = random.Random(SEED + 2)
    messages = []
    for i in range(40):
        sample = g.Sample(rng, i)
        messages.append(ns.serialize_message(sample.nolka_message()))
    good = b"".join(messages)
    streams = [good]
    for _ in range(40):
        s = bytearray(good[:rng.randrange(len(good))])
        for _ in range(rng.randint(1, 3)):
            if s:
                s[rng.randrange(len(s))] = rng.choice([0, 1, 8, 0xff, rng.randrange(256)])
        streams.append(bytes(s))
    return streams


STREAMS = _stream()


def read_all(stream, cls=ns.InputBuffer, log=None, piece=977):
    buf = cls()
    if log is not None:
        s = buf.__reduce__()[2]
        buf.__setstate__((s[0], s[1], log, s[3], s[4]))
    got = []
    for i in range(0, len(stream), piece):
        r = outcome(lambda: buf.feed_data(stream[i:i + piece]))
        got.append(r)
        if r[0] == "error":
            break
    s = buf.__reduce__()[2]
    return got, (bytes(s[0]), s[3], s[4])


def test_stream_fast_and_exact_agree(exact, records):
    for stream in STREAMS:
        fast = read_all(stream)
        fast_records = [(r.levelname, r.getMessage()) for r in records]
        del records[:]
        slow = exact(lambda: read_all(stream))
        slow_records = [(r.levelname, r.getMessage()) for r in records]
        del records[:]
        quiet = read_all(stream, log=QuietLog(None))
        del records[:]
        assert same(fast, slow) and same(slow, quiet), stream.hex()
        assert fast_records == slow_records
    delivered = [m for r in read_all(STREAMS[0])[0] if r[0] == "value" for m in r[1]]
    assert len(delivered) == 40


class Recording:
    """A replacement companion that records its calls and builds the package's class."""

    def __init__(self, cls):
        self.cls = cls
        self.calls = []

    def __call__(self, raw):
        self.calls.append(raw)
        return self.cls(raw)


def test_replaced_companions_see_every_call(monkeypatch):
    data = bytes(ns.dump_struct(b"(oav)", (types.ObjectPath(b"/a"), [types.enforce_type(b"g", b"ai"),
                                                              types.enforce_type(b"o", b"/b")])))
    paths = Recording(types.ObjectPath)
    sigs = Recording(types.Signature)
    monkeypatch.setattr(ns.types, "ObjectPath", paths)
    monkeypatch.setattr(ns.types, "Signature", sigs)
    assert ns.load_struct(b"(oav)", data) == [b"/a", [b"ai", b"/b"]]
    assert paths.calls == [b"/a", b"/b"] and sigs.calls == [b"ai"]


def test_replaced_message_type_sees_every_call(monkeypatch):
    seen = []

    def message_type(code):
        seen.append(code)
        return MessageType(code)

    monkeypatch.setattr(message, "MessageType", message_type)
    got = ns.read_message(STREAMS[0])
    assert [m.message_type for m in got] == seen and len(seen) == 40


@pytest.mark.parametrize("configure", [
    lambda lg: lg.setLevel(logging.WARNING),
    lambda lg: lg.setLevel(logging.DEBUG),
    lambda lg: setattr(lg, "level", logging.DEBUG),  # stale level cache, as logging has it
    lambda lg: setattr(lg, "disabled", True),
    lambda lg: logging.disable(logging.CRITICAL),
    lambda lg: setattr(lg, "warning", lambda *a: None),
])
def test_module_logger_states(configure, records, exact):
    logger = logging.getLogger("nolka.nolka_struct")
    saved = (logger.level, logger.disabled, logging.root.manager.disable)
    sig = b"(ia(sv)(y(q)))"
    data = bytes(ns.dump_struct(sig, (1, [("k", types.enforce_type(b"(i)", (5,)))], (1, (2,)))))
    try:
        configure(logger)
        fast = outcome(lambda: ns.load_struct(sig, data)), [r.getMessage() for r in records]
        del records[:]
        slow = exact(lambda: outcome(lambda: ns.load_struct(sig, data))), \
            [r.getMessage() for r in records]
    finally:
        logger.__dict__.pop("warning", None)
        logger.disabled = saved[1]
        logging.disable(saved[2])
        logger.setLevel(saved[0])
    assert same(fast, slow)


def test_recording_logger_sees_struct_len(records):
    logger = logging.getLogger("nolka.nolka_struct")
    level = logger.level
    logger.setLevel(logging.WARNING)
    try:
        ns.load_struct(b"((i))", b"\x01\x00\x00\x00")
    finally:
        logger.setLevel(level)
    assert [r.getMessage() for r in records] == ["struct len b'(i)' 0"]


@pytest.mark.parametrize("change", [
    lambda: setattr(ns, "primitives", ns.primitives - {ord("y")}),
    lambda: setattr(ns, "primitives", ns.primitives | {ord("h")}),
    lambda: setattr(ns, "primitives", ns.primitives | {ord("z"), 5000}),
    lambda: setattr(ns, "primitives", set()),
])
def test_rebound_primitives(change, monkeypatch):
    monkeypatch.setattr(ns, "primitives", ns.primitives)
    cases = [(b"(yi)", b"\x01\0\0\0\x02\0\0\0"), (b"ay", b"\x02\0\0\0\x01\x02"),
             (b"h", b"\x01\0\0\0"), (b"v", b"\x01y\x00\x07"), (b"ai", b"\x04\0\0\0\x05\0\0\0")]
    change()
    for sig, data in cases:
        fast = outcome(lambda: ns.load_struct(sig, data))
        with monkeypatch.context() as m:
            m.setattr(ns, "primitives", frozenset(ns.primitives))
            slow = outcome(lambda: ns.load_struct(sig, data))
        assert same(fast, slow), (sig, fast, slow)


class Override(ns.InputBuffer):
    def pop_int32(self):
        return 2 * ns.InputBuffer.pop_int32(self)


def test_an_override_is_called():
    buf = Override()
    buf.feed_data(b"\x04\x00\x00\x00\x01\x02")
    # the array length is read by the override: 8 bytes, so the data runs out
    with pytest.raises(ns.BufferIsTooShort):
        buf.pop_array(b"y")
    plain = ns.InputBuffer()
    plain.feed_data(b"\x02\x00\x00\x00\x01\x02")
    assert plain.pop_array(b"y") == [1, 2]


def _counted(data):
    return struct.pack("<I", len(data)) + data + b"\0"


# ASCII of every length class the word checks treat apart, UTF-8 beyond it,
# and invalid sequences at the start, inside and at the end.
TEXTS = [b"", b"a", b"ab", b"abc", b"abcd", b"abcdefg", b"abcdefgh", b"abcdefghi", b"x" * 15,
         b"x" * 16, b"x" * 17, b"x" * 40, b"a\0b", b"\x7f" * 9, "\u00e9".encode(),
         b"ab" + "\u00e9".encode(), "\u00e9".encode() + b"abcdefgh", b"abcdefgh" + "\u20ac".encode(),
         b"x" * 16 + "\U0001f600".encode(), b"\xff", b"ab\xff", b"\xffabcdefgh", b"abcdefgh\x80",
         b"abcdefg\xc3", b"\xc3\x28", b"x" * 9 + b"\xed\xa0\x80", b"abc\x80efg"]


@pytest.mark.parametrize("text", TEXTS)
def test_strings_fast_and_exact_agree(text, exact):
    try:
        want = ("value", text.decode("utf-8"))
    except UnicodeDecodeError:
        want = ("error", UnicodeDecodeError)
    item = _counted(text)
    body = item + bytes(-len(item) % 4) + item
    for sig, data, wrap in [(b"s", item, lambda v: v),
                            (b"as", struct.pack("<I", len(body)) + body, lambda v: [v, v])]:
        fast = outcome(lambda: ns.load_struct(sig, data))
        slow = exact(lambda: outcome(lambda: ns.load_struct(sig, data)))
        assert same(fast, slow), (sig, data, fast, slow)
        if want[0] == "value":
            assert same(fast, ("value", wrap(want[1])))
        else:
            assert fast[:2] == want


# A variant of every one-letter signature: (signature byte, value bytes after
# the signature, the value or None for an error).
@pytest.mark.parametrize("code,body,want", [
    (b"y", b"\x07", 7),
    (b"b", b"\0\x01\0\0\0", True),
    (b"n", b"\0\xfe\xff", -2),
    (b"q", b"\0\xff\xff", 65535),
    (b"i", b"\0\xfb\xff\xff\xff", -5),
    (b"u", b"\0\x05\0\0\0", 5),
    (b"x", b"\0" * 5 + b"\xff" * 8, -1),
    (b"t", b"\0" * 5 + b"\xff" * 8, 2 ** 64 - 1),
    (b"d", b"\0" * 5 + struct.pack("<d", 1.5), 1.5),
    (b"h", b"\0\x03\0\0\0", None),
    (b"s", b"\0" + _counted(b"hi"), "hi"),
    (b"o", b"\0" + _counted(b"/a"), types.ObjectPath(b"/a")),
    (b"g", b"\x02ai\0", types.Signature(b"ai")),
    (b"v", b"\x01y\0\x07", 7),
    (b"a", b"\0\0\0\0\0", None),
    (b"(", b"\0\0", None),
    (b")", b"\0\0", None),
    (b"{", b"\0\0", None),
    (b"z", b"\0\0", None),
    (b"\0", b"\0\0", None),
])
def test_one_letter_variants_fast_and_exact_agree(code, body, want, exact):
    data = b"\x01" + code + b"\0" + body
    for _ in range(2):  # the second time from the signature table
        fast = outcome(lambda: ns.load_struct(b"v", data))
        slow = exact(lambda: outcome(lambda: ns.load_struct(b"v", data)))
        assert same(fast, slow), (code, fast, slow)
        if want is None:
            assert fast[0] == "error"
        else:
            assert same(fast, ("value", want)) and type(fast[1]) is type(want)

# The stream reader takes common messages whole, straight into Message
# objects. Each stream below holds messages it takes and messages it leaves
# to the step-by-step reader; fed in pieces of every size, the messages, the
# errors and the buffer's whole state after every piece must be as on the
# exact path.

def _header(fields, serial=1, body=b"", marker=b"l", version=1):
    h = bytearray(ns.dump_struct(b"(yyyyuua(yv))", [
        ord(marker), 1, 0, version, len(body), serial,
        [(code, types.enforce_type(sig, value)) for code, sig, value in fields]]))
    h += bytes(-len(h) % 8)
    return bytes(h) + body


_CALL = [(1, b"o", types.ObjectPath(b"/org/x")), (2, b"s", "org.x.Iface"), (3, b"s", "Ping"),
         (6, b"s", "org.x.Svc"), (7, b"s", ":1.7"), (8, b"g", types.Signature(b"ua{sv}"))]

DIRECT_MESSAGES = [
    _header(_CALL, 1, bytes(ns.dump_struct(b"(ua(sv))", [7, [("k", types.enforce_type(b"i", -3))]]))),
    _header(_CALL[:3], 2),                                     # no body
    _header(_CALL + [(5, b"u", 9)], 3, bytes(ns.dump_struct(b"(ua(sv))", [1, []]))),
    _header([(1, b"o", types.ObjectPath(b"/a")), (200, b"s", "unknown code")], 4),
    _header([(1, b"o", types.ObjectPath(b"/a")), (2, b"y", 7)], 5),  # a field of another type
    _header([(3, b"s", "gr\u00fc\u00df")], 6),                 # text beyond ASCII
    _header([(3, b"s", "x"), (3, b"s", "y"), (8, b"g", types.Signature(b"y")),
             (8, b"g", types.Signature(b"u"))], 7, b"\x05\x00\x00\x00"),  # repeated fields
    _header([(8, b"g", types.Signature(b"s"))], 8, b"\x02\x00\x00\x00ab\x00\x00"),  # surplus
    _header([(2, b"s", "org.x.Iface"), (3, b"s", "Ping")], 9, b"\x01\x00\x00\x00"),  # no SIGNATURE
    _header([(1, b"o", types.ObjectPath(b"/org/x")), (2, b"s", "org.x.Iface"), (3, b"s", "Ping"),
             (4, b"s", "org.x.Error"), (5, b"u", 70000), (6, b"s", "org.x.Svc"), (7, b"s", ":1.7"),
             (8, b"g", types.Signature(b"")), (9, b"u", 0)], 10),  # every field
]
# Headers read one after the other that repeat, differ in one value, or
# differ in their fields.
REPEATS = [_header(_CALL[:5] + [(5, b"u", reply)], serial) for serial, reply in
           [(20, 9), (21, 9), (22, 10), (23, 70000), (24, 70000)]]
DIRECT_BAD = [
    _header(_CALL[:3], 10, marker=b"B"),
    _header(_CALL[:3], 11, version=2),
    _header([(3, b"s", "Ping")], 12).replace(b"Ping", b"P\xffng"),  # invalid UTF-8
    _header([(8, b"g", types.Signature(b"u"))], 13, b"\x01\x00"),    # body too short for "u"
    _header([(8, b"g", types.Signature(b"b"))], 14, b"\x02\x00\x00\x00"),  # not a boolean
]


def _fill_broken(data):
    b = bytearray(data)
    b[-1] = 1  # the last fill byte of a header without body
    return bytes(b)


DIRECT_STREAMS = (
    [b"".join(DIRECT_MESSAGES[:3]) * 2]
    + [b"".join(REPEATS + [DIRECT_MESSAGES[-1]] * 2 + REPEATS[:2] + [DIRECT_MESSAGES[0]] * 3)]
    + [b"".join(DIRECT_MESSAGES[:2]) + m + DIRECT_MESSAGES[0] for m in DIRECT_MESSAGES[3:]]
    + [DIRECT_MESSAGES[0] + m + DIRECT_MESSAGES[0] for m in DIRECT_BAD]
    + [DIRECT_MESSAGES[0] + _fill_broken(_header([(3, b"s", "abc")], 15)) + DIRECT_MESSAGES[1]]
)


def feed_states(stream, piece):
    buf = ns.InputBuffer()
    got = []
    for i in range(0, len(stream), piece):
        got.append((outcome(lambda: buf.feed_data(stream[i:i + piece])), buf.__reduce__()[2][:2],
                    buf.__reduce__()[2][3:]))
    return got


@pytest.mark.parametrize("piece", [1, 3, 7, 8, 16, 61, 1000])
def test_direct_reader_and_exact_path_agree(exact, piece):
    for stream in DIRECT_STREAMS:
        fast = feed_states(stream, piece)
        slow = exact(lambda: feed_states(stream, piece))
        assert same(fast, slow), (piece, stream.hex())
    whole = [m for r in feed_states(DIRECT_STREAMS[0], piece) if r[0][0] == "value" for m in r[0][1]]
    assert [m.serial for m in whole] == [1, 2, 3] * 2
    assert whole[0].headers[HeaderField.MEMBER] == "Ping" and whole[0].payload == [7, [["k", -3]]]
    assert type(whole[0].headers[HeaderField.PATH]) is types.ObjectPath


@pytest.mark.parametrize("text", ["", "k", "Name", "x" * 64, "x" * 65, "gr\u00fc\u00df", "a\x00b"])
def test_repeated_values_read_back_equal(text):
    # Short values read again may be the objects made the first time: each
    # read still gives a value equal to what was written, of the exact type.
    sig = b"(soga(sv))"
    path = types.ObjectPath(b"/" + text.encode("utf-8").replace(b"\x00", b"") if text else b"/")
    value = [text, path, types.Signature(b"a{sv}"), [(text, types.enforce_type(b"s", text))]]
    data = bytes(ns.dump_struct(sig, value))
    for _ in range(3):
        got = ns.load_struct(sig, data)
        assert got == [text, path, b"a{sv}", [[text, text]]]
        assert [type(v) for v in got] == [str, types.ObjectPath, types.Signature, list]


def test_direct_reader_takes_whole_messages():
    # The direct reader fills the fresh message's own payload list; the
    # step-by-step reader stores a new one. So this tells which one ran.
    # (Only the id is kept: a reference to the list would make it shared.)
    stream = DIRECT_MESSAGES[0] * 3
    buf = ns.InputBuffer()
    first = buf.__reduce__()[2][1]
    fresh = id(first.payload)
    got = buf.feed_data(stream)
    assert len(got) == 3 and got[0] is first and id(got[0].payload) == fresh


def test_headers_dict_of_a_message_is_its_own():
    # The headers dict that a message holds before its header is read is
    # the one it is read into, when something else holds it; each delivered
    # dict is a dict of its own, whatever is done to another.
    buf = ns.InputBuffer()
    first = buf.__reduce__()[2][1]
    held = first.headers
    got = buf.feed_data(REPEATS[0] + REPEATS[1])
    assert got[0].headers is held and got[1].headers is not held
    got[0].headers[HeaderField.MEMBER] = "changed"
    del got[1].headers[HeaderField.PATH]
    again = buf.feed_data(REPEATS[0] * 2)
    for m in again:
        assert m.headers == {HeaderField.PATH: b"/org/x", HeaderField.INTERFACE: "org.x.Iface",
                             HeaderField.MEMBER: "Ping", HeaderField.DESTINATION: "org.x.Svc",
                             HeaderField.SENDER: ":1.7", HeaderField.REPLY_SERIAL: 9}
    assert again[0].headers is not again[1].headers


def test_headers_of_plain_values_are_out_of_the_collectors_sight(exact):
    # Header values that cannot hold a cycle (str, int, ObjectPath,
    # Signature) leave the headers dict untracked on both paths; any other
    # value, or one inserted later, has it tracked.
    m = Message()
    m.message_type, m.serial, m.payload = MessageType.SIGNAL, 5, []
    m.headers = {HeaderField.PATH: types.ObjectPath(b"/a"), HeaderField.INTERFACE: "a.b",
                 HeaderField.MEMBER: "C", HeaderField.REPLY_SERIAL: 3}
    plain = bytes(ns.serialize_message(m))
    m.headers[HeaderField.DESTINATION] = [1, 2]
    holding_a_list = bytes(ns.serialize_message(m))
    for read in (lambda: ns.InputBuffer().feed_data(plain * 3 + holding_a_list),
                 lambda: exact(lambda: ns.InputBuffer().feed_data(plain * 3 + holding_a_list))):
        got = read()
        assert [gc.is_tracked(x.headers) for x in got] == [False, False, False, True]
        assert got[3].headers[HeaderField.DESTINATION] == [1, 2]
        got[0].headers[HeaderField.SENDER] = [":1.1"]
        assert gc.is_tracked(got[0].headers)


def _finalizer_stream():
    body = bytes(ns.dump_struct(b"aas", [["a", "b"], ["c"]]))
    sig = [(8, b"g", types.Signature(b"aas"))]
    return b"".join(_header(_CALL[:5] + sig, serial, body) for serial in range(1, 60))


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="collections run only between bytecodes there, never inside a read")
@pytest.mark.parametrize("change", ["payload", "state"])
def test_code_run_by_a_collection_mid_read(change):
    # A finalizer run by a collection in the middle of a read replaces the
    # payload list being filled, or gives the buffer a new state: no
    # crash, every delivered message whole, and the new state left as it was
    # set.
    import gc
    buf = ns.InputBuffer()
    seen = []
    armed = []

    class Finalized:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            if len(seen) < 30:
                Finalized()  # the next collection finds another
            if not armed:
                return
            seen.append(1)
            current = buf.__reduce__()[2][1]
            if change == "payload":
                filler = [[] for _ in range(200)]  # fills the interpreter's list free list
                del filler
                current.payload = []
            elif len(seen) == 10:
                s = buf.__reduce__()[2]
                buf.__setstate__((bytearray(9), Message(), s[2], 0, 0))

    Finalized()
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        data = _finalizer_stream()
        feed = buf.feed_data
        armed.append(1)
        result = outcome(lambda: feed(data))
    finally:
        gc.set_threshold(*threshold)
    assert seen
    if change == "state":
        # What follows the change reads the new bytes as the step-by-step
        # reader does, which may fail; nothing is cut from them.
        assert buf.__reduce__()[2][0] == bytearray(9)
    else:
        assert result[0] == "value" and len(result[1]) == 59
        assert all(m.payload == [[["a", "b"], ["c"]]] for m in result[1])


class Plain(ns.InputBuffer):
    """A subclass that changes nothing: every read takes the exact path."""


def fed(cls, data):
    buf = cls()
    return outcome(lambda: [(m.headers, m.payload) for m in buf.feed_data(data)])


def test_an_extra_primitives_member_is_read_as_the_exact_path_reads_it(monkeypatch):
    monkeypatch.setattr(ns, "primitives", set(ns.primitives) | {40})
    data = bytes.fromhex("000000000000000007")
    assert outcome(lambda: ns.load_struct(b"(a(i)y)", data)) == ("value", [[], 0])
    body = _header([(8, b"g", types.Signature(b"a(i)y"))], 1, data[:8] + b"\x07")
    assert fed(ns.InputBuffer, body) == fed(Plain, body)


def test_a_variant_value_is_formatted_for_its_trace_whatever_the_log(monkeypatch):
    class Unprintable(types.ObjectPath):
        def __str__(self):
            raise RuntimeError("no text")
    monkeypatch.setattr(types, "ObjectPath", Unprintable)
    data = bytes(ns.dump_struct(b"v", types.enforce_type(b"o", types.ObjectPath(b"/p"))))
    assert outcome(lambda: ns.load_struct(b"v", data)) == ("error", RuntimeError, "no text")
    body = _header([(8, b"g", types.Signature(b"v"))], 1, data)
    assert fed(ns.InputBuffer, body) == fed(Plain, body) == ("error", RuntimeError, "no text")


def test_a_counting_primitives_sees_the_same_membership_tests(monkeypatch):
    tests = []

    class Counting(set):
        def __contains__(self, code):
            tests.append(code)
            return set.__contains__(self, code)

    monkeypatch.setattr(ns, "primitives", Counting(ns.primitives))
    body = _header([(8, b"g", types.Signature(b"ai"))], 1, bytes(ns.dump_struct(b"ai", [1, 2])))
    counts = []
    for cls in (ns.InputBuffer, Plain):
        del tests[:]
        assert fed(cls, body)[0] == "value"
        counts.append(list(tests))
    assert counts[0] == counts[1] and counts[0].count(ord("i")) == 4


@pytest.mark.skipif(sys.version_info < (3, 7), reason="the template keeps no dict before 3.7")
def test_no_private_dict_of_the_direct_reader_is_reachable():
    # In a child: the walk changes every headers dict it finds.
    out = run_python(r"""
import gc
from nolka import nolka_struct as ns
from nolka.message import HeaderField
from test_decode_fast import DIRECT_MESSAGES
buf = ns.InputBuffer()
got = buf.feed_data(DIRECT_MESSAGES[0] + DIRECT_MESSAGES[0])
delivered = {id(m.headers) for m in got}
for o in gc.get_objects():
    if type(o) is dict and o and id(o) not in delivered and all(type(k) is HeaderField for k in o):
        o[HeaderField.SENDER] = ":1.666"  # what a walker could inject
print(buf.feed_data(DIRECT_MESSAGES[0])[0].headers[HeaderField.SENDER])
""")
    assert out.split() == [":1.7"]


def _observed_logger_calls(read):
    """The calls of logging's functions a profile function sees during `read`."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == logging.__file__:
            seen.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        read()
    finally:
        sys.setprofile(None)
    return seen


def test_logger_cache_and_profile_functions_see_both_paths_alike():
    logger = logging.getLogger("nolka.nolka_struct")
    data = DIRECT_MESSAGES[0]
    seen = []
    for cls in (ns.InputBuffer, Plain):
        logger.setLevel(logger.level)  # empties the level cache
        calls = _observed_logger_calls(lambda: cls().feed_data(data))
        seen.append((calls, dict(getattr(logger, "_cache", {}))))
    assert seen[0] == seen[1]
    assert "isEnabledFor" in seen[0][0]


def test_a_rebound_integer_range_is_honoured_by_the_guess(monkeypatch):
    monkeypatch.setattr(types, "_INT32", (0, 10))
    assert bytes(ns.dump_struct(b"v", 100))[:3] == b"\x01x\x00"
    out = ns.OutputBuffer()
    monkeypatch.setattr(ns, "primitives", frozenset(ns.primitives))  # the exact writer
    assert bytes(ns.dump_struct(b"v", 100)) == bytes(ns.dump_struct(b"v", 100))
