"""A header arriving in pieces: the same outcomes as decoding it whole at every
attempt, at a cost linear in its size."""
import logging
import random
import struct
import sys
import time

import pytest

from conftest import SLOW, TraceLogger, run_python
from nolka.nolka_struct import InputBuffer, dump_struct
from nolka.types import ObjectPath, Signature, enforce_type


class FromFirstByte(InputBuffer):
    """A subclass: each attempt at a header decodes it from its first byte."""


def with_log(cls, log):
    buf = cls()
    s = buf.__reduce__()[2]
    buf.__setstate__((s[0], s[1], log, s[3], s[4]))
    return buf


def header(fields, serial=1, body=b""):
    """Header bytes (padded to 8) for (code, signature, value) fields, then the body."""
    h = bytes(dump_struct(b"(yyyyuua(yv))",
                          [ord("l"), 1, 0, 1, len(body), serial,
                           [(code, enforce_type(sig, value)) for code, sig, value in fields]]))
    return h + bytes(-len(h) % 8) + body


def many_fields(size):
    """Unknown fields of 40-byte strings up to `size` bytes."""
    count = max(1, (size - 16) // 56)
    return header([(1, b"o", ObjectPath(b"/a"))] + [(200, b"s", "x" * 40)] * count)


def one_field(size):
    """One unknown field holding an array of short strings nested in variants."""
    inner = ["y" * 20] * max(1, size // 28)
    value = [("k", enforce_type(b"v", enforce_type(b"as", inner)))]
    return header([(1, b"o", ObjectPath(b"/a")), (200, b"a{sv}", value)])


SHAPES = [many_fields, one_field]


def feed_in_pieces(buf, data, sizes):
    """(messages or exception) for each feed_data call, in comparable form."""
    outcomes = []
    i = 0
    for n in sizes:
        if i >= len(data):
            break
        try:
            got = buf.feed_data(data[i:i + n])
        except Exception as e:
            outcomes.append(("raised", type(e).__name__, str(e)))
        else:
            outcomes.append([(m.message_type, m.serial, m.flags, sorted(m.headers.items()),
                              m.payload) for m in got])
        i += n
    state = buf.__reduce__()[2]
    msg = state[1]
    outcomes.append((bytes(state[0]), state[3], state[4],
                     msg.serial, msg.message_type, sorted(msg.headers.items())))
    return outcomes


@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
def test_a_large_header_in_small_pieces_reads_in_linear_time(shape):
    data = shape(512 * 1024)
    buf = InputBuffer()
    start = time.perf_counter()
    got = []
    for i in range(0, len(data), 64):
        got += buf.feed_data(data[i:i + 64])
    assert time.perf_counter() - start < 1.0 * SLOW
    assert [m.serial for m in got] == [1]


# The example message: a method call to /a, member M, signature u, body 7.
EXAMPLE = header([(1, b"o", ObjectPath(b"/a")), (3, b"s", "M"), (8, b"g", Signature(b"u"))],
                 body=b"\x07\x00\x00\x00")


class Records(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@pytest.fixture
def module_logger():
    """The module's logger with a recording handler; its level is the test's to set."""
    logger = logging.getLogger("nolka.nolka_struct")
    handler = Records()
    level = logger.level
    logger.addHandler(handler)
    try:
        yield logger, handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def observed(cls, data, piece, traced):
    """Outcomes and trace messages of `data` fed in pieces of `piece` bytes."""
    log = TraceLogger() if traced else None
    buf = with_log(cls, log) if traced else cls()
    outcomes = feed_in_pieces(buf, data, [piece] * len(data))
    if not traced:
        return outcomes, None
    # The buffer itself is an argument of some messages.
    return outcomes, [tuple("<buffer>" if a is buf else a for a in c) for c in log.calls]


@pytest.mark.parametrize("level, traced, piece", [
    (logging.ERROR, True, 1),      # the example byte by byte with a custom log
    (logging.WARNING, False, 7),   # a stream in 7-byte pieces, logger at WARNING
    (logging.DEBUG, True, 3),
], ids=["custom-log", "logger-warning", "both"])
def test_pieces_under_observers_give_what_decoding_from_the_first_byte_gives(
        module_logger, level, traced, piece):
    logger, handler = module_logger
    logger.setLevel(level)
    data = EXAMPLE if piece == 1 else EXAMPLE + many_fields(600) + EXAMPLE
    del handler.records[:]  # those of making the data
    plain = observed(InputBuffer, data, piece, traced), list(handler.records)
    del handler.records[:]
    sub = observed(FromFirstByte, data, piece, traced), list(handler.records)
    assert plain == sub
    (outcomes, calls), records = plain
    assert sum(len(o) for o in outcomes[:-1] if isinstance(o, list)) == (1 if piece == 1 else 3)
    if piece == 1:
        # A failed attempt at each byte from the tenth to the header's end.
        assert sum(1 for c in calls if c[0] == "Can't read header (yet), len: %d") == 47
    if level <= logging.WARNING:
        assert sum(1 for r in records if r[1].startswith("struct len")) >= 40


def test_companions_are_those_of_each_attempt(monkeypatch):
    import nolka.types as types
    calls = []

    class CountingPath(ObjectPath):
        def __new__(cls, raw):
            calls.append(raw)
            return ObjectPath.__new__(cls, raw)

    def count(cls):
        del calls[:]
        monkeypatch.setattr(types, "ObjectPath", CountingPath)
        try:
            return feed_in_pieces(cls(), EXAMPLE, [1] * 60), len(calls)
        finally:
            monkeypatch.setattr(types, "ObjectPath", ObjectPath)

    plain, subclass = count(InputBuffer), count(FromFirstByte)
    assert plain == subclass and plain[1] == 47 - 17  # one call per attempt past the path

    # A companion replaced between two pieces makes the value delivered.
    buf = InputBuffer()
    assert buf.feed_data(EXAMPLE[:40]) == []
    monkeypatch.setattr(types, "ObjectPath", CountingPath)
    got = buf.feed_data(EXAMPLE[40:])
    assert type(got[0].headers[list(got[0].headers)[0]]) is CountingPath


def random_value(rnd, depth=0):
    """(signature, value) of a random type, nested up to a few levels."""
    pick = rnd.randrange(9 if depth < 3 else 5)
    if pick == 0:
        return b"s", "t" * rnd.randrange(12)
    if pick == 1:
        return b"u", rnd.randrange(2 ** 32)
    if pick == 2:
        return b"o", ObjectPath(b"/p/q"[:rnd.choice([2, 4])])
    if pick == 3:
        return b"g", Signature(b"a{sv}")
    if pick == 4:
        return b"y", rnd.randrange(256)
    if pick == 5:
        sig, value = random_value(rnd, depth + 1)
        return b"v", enforce_type(sig, value)
    if pick == 6:
        sig, value = random_value(rnd, depth + 1)
        if sig in (b"g", b"o"):  # arrays of these have no alignment here
            sig, value = b"s", "g"
        return b"a" + sig, [value] * rnd.randrange(4)
    if pick == 7:
        return b"a{sv}", [("k%d" % i, enforce_type(*random_value(rnd, depth + 1)))
                          for i in range(rnd.randrange(3))]
    a, va = random_value(rnd, depth + 1)
    b, vb = random_value(rnd, depth + 1)
    return b"(" + a + b + b")", (va, vb)


def random_stream(rnd):
    parts = []
    for serial in range(1, rnd.randrange(2, 4)):
        fields = [(1, b"o", ObjectPath(b"/a"))]
        for _ in range(rnd.randrange(1, 6)):
            sig, value = random_value(rnd)
            # Known codes with values of any type as well as unknown codes.
            fields.append((rnd.choice([2, 3, 6, 7, 9, 200]), sig, value))
        body = b""
        if rnd.random() < 0.5:
            fields.append((8, b"g", Signature(b"u")))
            body = b"\x07\x00\x00\x00"
        parts.append(header(fields, serial, body))
    stream = bytearray(b"".join(parts))
    for _ in range(rnd.randrange(3)):
        pos = rnd.randrange(len(stream))
        op = rnd.random()
        if op < 0.6:
            stream[pos] = rnd.randrange(256)
        elif op < 0.8:
            del stream[pos:pos + rnd.randint(1, 8)]
        else:
            stream[pos:pos] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
    return bytes(stream)


@pytest.fixture
def quiet_logger():
    logger = logging.getLogger("nolka.nolka_struct")
    logger.disabled = True
    try:
        yield
    finally:
        logger.disabled = False


def test_pieces_give_the_outcomes_of_decoding_from_the_first_byte(quiet_logger):
    rnd = random.Random(1213)
    raised = delivered = 0
    for _ in range(600):
        data = random_stream(rnd)
        sizes = [rnd.choice([1, 1, 2, 3, 7, 16, 64]) for _ in range(len(data))]
        ours = feed_in_pieces(InputBuffer(), data, sizes)
        assert ours == feed_in_pieces(FromFirstByte(), data, sizes)
        raised += sum(1 for o in ours[:-1] if isinstance(o, tuple))
        delivered += sum(len(o) for o in ours[:-1] if isinstance(o, list))
    assert raised > 50 and delivered > 300


def test_a_shared_byte_array_is_decoded_from_the_first_byte():
    data = many_fields(2048)
    at = data.index(b"x" * 40, 300)
    buf = InputBuffer()
    assert buf.feed_data(data[:1000]) == []
    held = buf.__reduce__()[2][0]
    held[at] = 0xFF      # the holder of the byte array changes a byte already read
    del held
    with pytest.raises(UnicodeDecodeError) as fresh:
        buf.feed_data(data[1000:])
    altered = bytearray(data)
    altered[at] = 0xFF
    with pytest.raises(UnicodeDecodeError) as expected:
        FromFirstByte().feed_data(bytes(altered))
    assert str(fresh.value) == str(expected.value)


# Run in a child: touching a container with an empty slot crashes the interpreter.
WHOLE_CONTAINERS_CHILD = r'''
import gc, sys
sys.path.insert(0, ".")
from test_header_pieces import header
from nolka.nolka_struct import InputBuffer, dump_struct
from nolka.types import ObjectPath, Signature, enforce_type

class Sub(InputBuffer):
    pass

def walk(clear):
    # Every item of every list, tuple and dict the collector knows is looked at.
    for o in gc.get_objects():
        if type(o) in (list, tuple):
            for x in o:
                id(x)
            if clear and type(o) is list and o[:1] in (["MARK"], [108]):
                o.clear()
        elif type(o) is dict:
            for k, v in o.items():
                id(k), id(v)

# Without gc.freeze (3.6) each walk sees every object: only every 20th
# collection walks.
EVERY = 1 if hasattr(gc, "freeze") else 20
count = [0]

def callback(phase, info):
    count[0] += 1
    if phase == "start" and count[0] % EVERY == 0:
        walk(CLEAR)

sig = b"(s(s)(s)a(ss)s)"
body = bytes(dump_struct(sig, ("MARK", ["x"], ["z"], [["k", "v"]], "y")))
data = header([(1, b"o", ObjectPath(b"/a")), (8, b"g", Signature(sig)),
               (200, b"(ss)", ("MARK", "defgh")),
               (201, b"a(ss)", [("MARK", "x")] * 3)], body=body)
hold = [[] for _ in range(1000)]  # keeps the list free list from hiding allocations
delivered = 0
if hasattr(gc, "freeze"):
    gc.freeze()  # the walks see only what is made from here on
gc.callbacks.append(callback)
gc.set_threshold(1)
for cls in (InputBuffer, Sub):
    for cut in range(10, len(data), 3 if hasattr(gc, "freeze") else 17):
        buf = cls()
        try:
            got = buf.feed_data(data[:cut])
            walk(CLEAR)  # between the pieces
            got += buf.feed_data(data[cut:])
        except Exception as e:  # a cleared list may make the values wrong
            got = []
        delivered += len(got)
gc.callbacks.remove(callback)
gc.set_threshold(700)
print(delivered > 0)
'''


@pytest.mark.parametrize("clear", [False, True], ids=["observe", "clear"])
def test_no_container_with_empty_slots_is_ever_reachable(clear):
    # Between pieces (the kept progress of a header), and from collection
    # callbacks while a header or a body is read on either path.
    out = run_python("CLEAR = %r\n" % clear + WHOLE_CONTAINERS_CHILD)
    assert out.split() == ["True"]


@pytest.mark.parametrize("cls", [InputBuffer, FromFirstByte], ids=["plain", "subclass"])
def test_a_finalizer_feeding_the_buffer_mid_batch_is_refused(cls):
    import gc
    body = bytes(dump_struct(b"(as)", [["x", "y"]]))
    stream = b"".join(header([(1, b"o", ObjectPath(b"/a")), (8, b"g", Signature(b"as")),
                              (200, b"(ss)", ("a", "b"))], serial, body)
                      for serial in range(1, 120))
    buf = cls()
    seen = []

    class Finalized:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            if len(seen) < 200:
                Finalized()  # the next collection finds another
            try:
                seen.append(buf.feed_data(b""))
            except RuntimeError as e:
                seen.append(str(e))

    Finalized()
    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        got = []
        for i in range(0, len(stream), 97):
            got += buf.feed_data(stream[i:i + 97])
    finally:
        gc.set_threshold(*threshold)
        seen.append("stop")  # the last finalizers make no more
    assert [m.serial for m in got] == list(range(1, 120))
    assert all(m.payload == [["x", "y"]] for m in got)
    refused = [s for s in seen if isinstance(s, str) and s != "stop"]
    assert all(s == "InputBuffer.feed_data called while feed_data of the same buffer runs "
                    "(from a finalizer or a collection callback?)" for s in refused)
    # Before 3.12 collections run inside a read; since then only between bytecodes.
    assert refused or sys.version_info >= (3, 12)
