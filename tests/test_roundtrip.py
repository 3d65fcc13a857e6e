"""Values written with dump_struct and read back with load_struct."""

import math
import random
import struct

import pytest

from nolka import types
from nolka.nolka_struct import dump_struct, load_struct, split_signature

E = types.enforce_type

LIMITS = {
    b"y": (0, 255), b"n": (-2 ** 15, 2 ** 15 - 1), b"q": (0, 2 ** 16 - 1),
    b"i": (-2 ** 31, 2 ** 31 - 1), b"u": (0, 2 ** 32 - 1),
    b"x": (-2 ** 63, 2 ** 63 - 1), b"t": (0, 2 ** 64 - 1),
}


def fields(sig):
    """The complete types of a structure's or dictionary entry's signature."""
    return split_signature(sig[1:-1].replace(b"{", b"(").replace(b"}", b")"))


def expected_of(sig, value):
    """What load_struct gives back for `value` written under `sig`."""
    sig = sig.replace(b"{", b"(").replace(b"}", b")")
    code = sig[:1]
    if code == b"(":
        return [expected_of(s, v) for s, v in zip(fields(sig), value)]
    if code == b"a":
        if isinstance(value, (bytes, bytearray)):
            return list(value)
        return [expected_of(sig[1:], v) for v in value]
    if code == b"v":
        return expected_of(value._signature, value._value)
    if code == b"o":
        return types.ObjectPath(value.encode() if isinstance(value, str) else value)
    if code == b"g":
        return types.Signature(value.encode() if isinstance(value, str) else value)
    if code == b"s" and isinstance(value, bytes):
        return value.decode()
    if code == b"b":
        return bool(value)
    return value


def roundtrip(sig, value):
    data = dump_struct(sig, value)
    return load_struct(sig, bytes(data))


CASES = [
    (b"b", True), (b"b", False), (b"b", 7),
    (b"d", 0.0), (b"d", -0.0), (b"d", 1.5), (b"d", -1e308), (b"d", 5e-324),
    (b"d", math.inf), (b"d", -math.inf),
    (b"s", ""), (b"s", "abc"), (b"s", "\u00e4\u20ac\U0001f600"), (b"s", "x" * 100000),
    (b"s", b"bytes in"), (b"s", "a\x00b"),
    (b"o", "/"), (b"o", "/org/example/Object_1"), (b"o", b"/a"),
    (b"g", ""), (b"g", "a{sv}(iu)"), (b"g", b"i" * 254),
    (b"v", E(b"i", -5)), (b"v", E(b"s", "text")), (b"v", E(b"ay", b"\x00\xff")),
    (b"v", E(b"v", E(b"v", E(b"y", 9)))), (b"v", E(b"a{sv}", [("k", E(b"d", 2.5))])),
    (b"v", E(b"{yv}", (1, E(b"g", "ii")))), (b"v", E(b"(xa(yu))", (1, [(2, 3)]))),
    (b"v", E(b"ax", [])), (b"v", E(b"o", "/p")),
    (b"ay", b""), (b"ay", b"\x00\x01\xfe\xff"), (b"ay", [0, 255]), (b"ax", []),
    (b"ad", []), (b"a(yy)", []), (b"aay", [b"", b"a", b""]), (b"aax", [[], [1], []]),
    (b"at", [0, 2 ** 64 - 1]), (b"ab", [True, False, True]), (b"as", ["", "a", "bc"]),
    (b"av", [E(b"y", 1), E(b"x", 2), E(b"s", "3"), E(b"ai", [4])]),
    (b"a(yx)", [(1, -1), (2, -2)]), (b"a(ybyd)", [(1, True, 2, 0.5)]),
    (b"aaai", [[[1, 2], []], [], [[3]]]),
    (b"()", ()), (b"(y)", (1,)), (b"(yqyuyt)", (1, 2, 3, 4, 5, 6)),
    (b"(y(y(y(yx))))", (1, (2, (3, (4, 5))))), (b"(ayax)", (b"\x01", [7])),
    (b"(a{sv})", ([("a", E(b"i", 1)), ("b", E(b"as", ["x"]))],)),
    (b"(a{sa{sv}})", ([("a", [("b", E(b"(yv)", (1, E(b"d", 2.5))))])],)),
    (b"(a{yv}y)", ([(1, E(b"y", 2))], 3)), (b"({ss})", (("k", "v"),)),
    (b"(yyyyuua(yv))", (108, 1, 0, 1, 8, 1, [(1, E(b"o", "/p")), (3, E(b"s", "Hello"))])),
]


@pytest.mark.parametrize("sig, value", CASES)
def test_roundtrip(sig, value):
    assert roundtrip(sig, value) == expected_of(sig, value)


@pytest.mark.parametrize("code", sorted(LIMITS))
def test_integer_limits(code):
    low, high = LIMITS[code]
    for value in (low, high, low + 1, high - 1, 0 if low < 0 else low):
        assert roundtrip(code, value) == value
        assert roundtrip(b"a" + code, [low, high]) == [low, high]
        assert roundtrip(b"(y" + code + b")", (1, value)) == [1, value]


def test_nan():
    assert math.isnan(roundtrip(b"d", math.nan))
    value = struct.unpack("<d", struct.pack("<Q", 0x7ff8000000000123))[0]
    data = dump_struct(b"d", value)
    assert bytes(data) == struct.pack("<Q", 0x7ff8000000000123)
    assert struct.pack("<d", load_struct(b"d", bytes(data))) == bytes(data)


@pytest.mark.parametrize("levels", [1, 32, 64])
def test_deep_nesting(levels):
    value = 7
    sig = b"y"
    for _ in range(levels):
        value, sig = [value], b"a" + sig
    assert roundtrip(sig, value) == value
    nested = E(b"y", 7)
    for _ in range(levels - 1):
        nested = E(b"v", nested)
    assert roundtrip(b"v", nested) == 7
    written, expected = 7, 7
    for _ in range(levels):
        written, expected = (written,), [expected]
    assert roundtrip(b"(" * levels + b"y" + b")" * levels, written) == expected


# ---------------------------------------------------------------------------
# Random signatures and values

BASIC = b"ybnqiuxtdsog"


def random_type(rng, depth=0):
    r = rng.random()
    if depth > 4 or r < 0.45:
        return bytes([rng.choice(BASIC)])
    if r < 0.6:
        return b"v"
    if r < 0.8:
        # object paths and signatures have no alignment as array elements
        element = random_type(rng, depth + 1)
        return b"a" + (b"s" if element in (b"o", b"g") else element)
    if r < 0.9:
        key = bytes([rng.choice(BASIC)])
        return b"a{" + key + random_type(rng, depth + 1) + b"}"
    return b"(" + b"".join(random_type(rng, depth + 1) for _ in range(rng.randrange(1, 4))) + b")"


def random_value(rng, sig, depth=0):
    code = sig[:1]
    if code in LIMITS:
        low, high = LIMITS[code]
        return rng.choice((low, high, rng.randint(low, high)))
    if code == b"b":
        return rng.random() < 0.5
    if code == b"d":
        return rng.choice((0.0, -1.25, 1e300, rng.uniform(-1e6, 1e6)))
    if code == b"s":
        return "".join(rng.choice("ab\u00e4\u20ac\U0001f600") for _ in range(rng.randrange(6)))
    if code == b"o":
        return "/" + "/".join(rng.choice(("a", "b_1", "C")) for _ in range(rng.randrange(3)))
    if code == b"g":
        return rng.choice(("", "i", "a{sv}", "(yv)"))
    if code == b"v":
        inner = random_type(rng, depth + 1)
        return E(inner, random_value(rng, inner, depth + 1))
    if code == b"a":
        element = sig[1:]
        count = rng.randrange(4)
        if element[:1] == b"{":
            key, value = fields(element)
            return [(random_value(rng, key, depth + 1), random_value(rng, value, depth + 1))
                    for _ in range(count)]
        return [random_value(rng, element, depth + 1) for _ in range(count)]
    if code == b"(":
        return tuple(random_value(rng, s, depth + 1) for s in fields(sig))
    raise AssertionError(sig)


@pytest.mark.parametrize("seed", range(3))
def test_random_roundtrips(seed):
    rng = random.Random(seed)
    for _ in range(400):
        # inside a structure, so that dictionary entries are read as structures;
        # the leading byte shifts every later alignment
        inner = random_type(rng)
        sig = b"(y" + inner + b")"
        value = (rng.randrange(256), random_value(rng, inner))
        assert roundtrip(sig, value) == expected_of(sig, value), (sig, value)
