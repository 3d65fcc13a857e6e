"""Hostile input ends in the exact Python exception, quickly and in bounded memory."""
import logging
import os
import random
import struct
import sys
import time
import tracemalloc

import pytest

from conftest import SLOW, run_python
from nolka.nolka_struct import (BufferIsTooShort, InputBuffer, dump_struct, load_struct,
                                read_message, split_signature)
from nolka.types import ObjectPath, Signature, enforce_type
from test_header_pieces import header, many_fields

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fuzz"))
from targets import DOCUMENTED  # noqa: E402


def bounded(fn, seconds=1.0, mib=16):
    """Runs fn(); returns the exception it raised, checking time and peak memory."""
    tracemalloc.start()
    start = time.perf_counter()
    try:
        fn()
    except Exception as e:
        raised = e
    else:
        raised = None
    elapsed = time.perf_counter() - start
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert elapsed < seconds * SLOW
    assert peak < mib * 2 ** 20
    return raised


def too_long(n):
    if __debug__:
        return AssertionError, "Your signature is too long"
    return ValueError, "Signature of %d bytes is too long: at most 255 fit its length byte" % n


@pytest.mark.parametrize("value, n", [
    (b"i" * 10 ** 7, 10 ** 7),
    (b"(" * 10 ** 7, 10 ** 7),     # refused by length before it is found invalid
    (bytearray(b"a") * 10 ** 6 + bytearray(b"i"), 10 ** 6 + 1),
    (10 ** 8, 10 ** 8),            # bytes(n): that many zero bytes, never made
    (2 ** 62, 2 ** 62),
], ids=["bytes", "invalid", "bytearray", "int", "huge-int"])
def test_signature_value_refused_by_length_first(value, n):
    # The bytes given are held already; a 10 MB copy fits the bound, a split does not.
    raised = bounded(lambda: dump_struct(b"g", value), mib=12)
    kind, text = too_long(n)
    assert type(raised) is kind and str(raised) == text


@pytest.mark.parametrize("value, expected", [
    (2 ** 64, (OverflowError, "cannot fit 'int' into an index-sized integer")),
    (-1, (ValueError, "negative count")),
    (3, None),
])
def test_small_or_unrepresentable_int_signature(value, expected):
    if expected is None:
        assert bytes(dump_struct(b"g", value)) == b"\x03\x00\x00\x00\x00"
    else:
        raised = bounded(lambda: dump_struct(b"g", value))
        assert (type(raised), str(raised)) == expected


def test_signature_length_first_without_assertions():
    out = run_python("""
        from nolka.nolka_struct import dump_struct
        for v in (b"(" * 10 ** 7, 10 ** 9, 256):
            try:
                dump_struct(b"g", v)
            except ValueError as e:
                print(e)
        print(bytes(dump_struct(b"g", 255))[:2].hex())
        """, optimize=True)
    assert out.splitlines() == [
        "Signature of 10000000 bytes is too long: at most 255 fit its length byte",
        "Signature of 1000000000 bytes is too long: at most 255 fit its length byte",
        "Signature of 256 bytes is too long: at most 255 fit its length byte",
        "ff00",
    ]


# ---------------------------------------------------------------------------
# Input from the wire


DEEP = "Data nested too deeply: more than 128 levels of arrays, structures and variants"


@pytest.fixture
def quiet_logger():
    logger = logging.getLogger("nolka.nolka_struct")
    logger.disabled = True
    try:
        yield
    finally:
        logger.disabled = False


@pytest.mark.parametrize("signature, data, kind, text", [
    (b"s", b"\xff\xff\xff\xffx", BufferIsTooShort, "Tried to pop [4:4294967299], buffer len: 5"),
    (b"o", b"\xff\xff\xff\xff", BufferIsTooShort, "Tried to pop [4:4294967299], buffer len: 4"),
    (b"g", b"\xffx", BufferIsTooShort, "Tried to pop [1:256], buffer len: 2"),
    (b"ay", b"\xff\xff\xff\xff" + bytes(8), BufferIsTooShort,
     "Tried to pop [12:13], buffer len: 12"),
    (b"ai", b"\x00\x00\x00\x04" + b"\x01\x00\x00\x00" * 2, BufferIsTooShort,
     "Tried to pop [12:16], buffer len: 12"),
    (b"a" * 10000 + b"i", b"\x04\x00\x00\x00" * 200, ValueError, DEEP),
    (b"(" * 10000 + b"i" + b")" * 10000, bytes(8), ValueError, DEEP),
    (b"v", b"\x01v\x00" * 100000 + b"\x01y\x00\x07", ValueError, DEEP),
    (b"s", b"\x02\x00\x00\x00\xc3\x28\x00", UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"),
    (b"b", b"\x02\x00\x00\x00", AssertionError, ""),
], ids=["string-ffffffff", "path-ffffffff", "signature-ff", "array-ffffffff", "array-past-data",
        "arrays-10000-deep", "structures-10000-deep", "variants-100000-deep", "invalid-utf8",
        "boolean-2"])
def test_hostile_values(signature, data, kind, text):
    raised = bounded(lambda: load_struct(signature, data))
    assert type(raised) is kind and str(raised) == text


def test_deep_signatures_split_as_one_type():
    for sig in (b"a" * 10000 + b"i", b"(" * 10000 + b"i" + b")" * 10000):
        assert bounded(lambda: split_signature(sig)) is None
        assert split_signature(sig) == [sig]


def test_boolean_of_2_without_assertions():
    assert run_python("""
        from nolka.nolka_struct import load_struct
        print(load_struct(b"b", b"\\x02\\x00\\x00\\x00"))
        """, optimize=True).split() == ["True"]


def with_body_length(data, n):
    data = bytearray(data)
    data[4:8] = struct.pack("<I", n)
    return bytes(data)


PING = header([(1, b"o", ObjectPath(b"/a")), (3, b"s", "Ping"), (8, b"g", Signature(b"u"))],
              serial=5, body=b"\x07\x00\x00\x00")


def test_body_length_of_2_31_minus_1(quiet_logger):
    data = with_body_length(PING, 2 ** 31 - 1)
    raised = bounded(lambda: read_message(data))
    assert type(raised) is ValueError
    assert str(raised) == ("Message too long: header %d + body 2147483647 bytes is 2**31 bytes or "
                           "more" % (len(PING) - 4))


def test_a_large_declared_body_is_waited_for_not_allocated():
    data = with_body_length(PING, 2 ** 31 - 100)
    buf = InputBuffer()
    assert bounded(lambda: buf.feed_data(data)) is None
    assert buf.feed_data(b"\x00" * 100) == []
    assert buf.__reduce__()[2][3] == 2 ** 31 - 100 + len(PING) - 4


def test_random_bytes_after_a_valid_message(quiet_logger):
    rnd = random.Random(13)
    for _ in range(50):
        junk = bytes(rnd.randrange(256) for _ in range(rnd.randrange(16, 200)))
        buf = InputBuffer()
        got = buf.feed_data(PING + junk)
        assert [m.serial for m in got] == [5] and got[0].payload == [7]
        # What follows fails on the next call or waits for more: a documented
        # exception, never a message.
        again = bounded(lambda: buf.feed_data(b""))
        assert again is None or isinstance(again, DOCUMENTED)


@pytest.mark.parametrize("field, expected", [
    ((8, b"y", 5), (AttributeError, "'int' object has no attribute 'replace'")),
    ((8, b"s", "u"), (TypeError, "replace() argument 1 must be str, not bytes")),
    ((8, b"as", ["u"]), (AttributeError, "'list' object has no attribute 'replace'")),
])
def test_a_signature_field_of_another_type(field, expected, quiet_logger):
    data = header([(1, b"o", ObjectPath(b"/a")), field], body=b"\x07\x00\x00\x00")
    raised = bounded(lambda: read_message(data))
    assert (type(raised), str(raised)) == expected


def test_header_fields_of_other_types_are_kept_as_read():
    data = header([(1, b"u", 5), (3, b"ai", [1, 2]), (2, b"v", enforce_type(b"y", 1))])
    (msg,) = read_message(data)
    assert msg.headers == {1: 5, 3: [1, 2], 2: 1}


def test_a_header_trickled_byte_by_byte():
    data = many_fields(128 * 1024)
    buf = InputBuffer()

    def trickle():
        got = []
        for i in range(len(data)):
            got += buf.feed_data(data[i:i + 1])
            if got and i != len(data) - 1:
                raise AssertionError("message before its last byte")
        return got

    start = time.perf_counter()
    got = trickle()
    assert time.perf_counter() - start < 1.0 * SLOW
    assert [m.serial for m in got] == [1]


# Run in a child: a list seen half filled can crash the interpreter.
HALF_FILLED_CHILD = r'''
import gc
from nolka import nolka_struct as ns
sig = b"(s(s)(s)a(ss)s)"
data = bytes(ns.dump_struct(sig, ("MARK", ["x"], ["z"], [["k", "v"]], "y")))
seen = []
def cb(phase, info):
    if phase == "start":
        for o in gc.get_objects():
            if type(o) is list and 1 <= len(o) < 5 and o[0] == "MARK":
                seen.append(len(o))
                if ACTION == "clear":
                    o.clear()
hold = [[] for _ in range(1000)]  # keeps the list free list from hiding allocations
gc.callbacks.append(cb)
gc.set_threshold(1)
for _ in range(50):
    r = ns.load_struct(sig, data)
gc.callbacks.remove(cb)
print(len(seen), r == ["MARK", ["x"], ["z"], [["k", "v"]], "y"])
'''


@pytest.mark.parametrize("action", ["observe", "clear"])
def test_a_structure_list_is_not_seen_while_it_is_filled(action):
    out = run_python("ACTION = %r\n" % action + HALF_FILLED_CHILD)
    assert out.split() == ["0", "True"]
