"""A header arriving in pieces: the same outcomes as decoding it whole at every
attempt, at a cost linear in its size."""
import logging
import random
import struct
import time

import pytest

from conftest import SLOW, TraceLogger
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


@pytest.mark.parametrize("shape", SHAPES, ids=lambda f: f.__name__)
def test_pieces_trace_each_item_once(shape):
    # A subclassed log sees the items of a header read before the last piece
    # once, plus at most one repeated item per attempt.
    data = shape(16 * 1024)

    def items(pieces):
        log = TraceLogger()
        buf = with_log(InputBuffer, log)
        for i in range(0, len(data), pieces):
            buf.feed_data(data[i:i + pieces])
        return sum(1 for c in log.calls if c[0] == "Next array item, offset %d/%d")

    whole = items(len(data))
    assert whole > 200
    # Each attempt traces again the item it stopped in, at each level of nesting.
    pieces = len(data) // 16 + 1
    assert whole <= items(16) <= whole + 4 * pieces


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
