"""Hostile input ends in the exact Python exception, quickly and in bounded memory."""
import time
import tracemalloc

import pytest

from conftest import run_python
from nolka.nolka_struct import dump_struct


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
    assert elapsed < seconds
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
