"""Random input for the decoder: every case must end in a value or a Python
exception. A crash of the interpreter fails the whole run."""

import random

import pytest

from conftest import TraceLogger
from nolka import message
from nolka.nolka_struct import InputBuffer, load_struct

SIGNATURES = [
    b"y", b"b", b"n", b"q", b"i", b"u", b"x", b"t", b"d", b"s", b"o", b"g", b"v",
    b"ay", b"ab", b"an", b"ai", b"ax", b"ad", b"as", b"av", b"aay", b"aas", b"aav",
    b"()", b"(y)", b"(yu)", b"(ybnqiuxtd)", b"(sogv)", b"(a{sv})", b"(a{yv})", b"a(sv)",
    b"a(yv)", b"(ay(s)v)", b"((((v))))", b"a(a(a(v)))", b"(vvvv)", b"a()", b"a(())",
    b"(ia{s(iv)})", b"yyyyuua(yv)", b"(yyyyuua(yv))",
    # malformed or unsupported
    b"", b"a", b"(", b")", b"(i", b"i)", b"{sv}", b"a{sv}", b"ii", b"h", b"z", b"\xff",
    b"a\x80", b"(\xff)", b"ao", b"ag",
]

ALPHABET = b"ybnqiuxtdasogv(){}h"


def random_bytes(rng, size):
    # mostly small values, so that lengths and signatures inside the data
    # often make sense and the reader gets deep into it
    out = bytearray()
    for _ in range(size):
        r = rng.random()
        if r < 0.45:
            out.append(0)
        elif r < 0.7:
            out.append(rng.randrange(1, 9))
        elif r < 0.85:
            out.append(rng.choice(ALPHABET))
        else:
            out.append(rng.randrange(256))
    return bytes(out)


def random_signature(rng):
    return bytes(rng.choice(ALPHABET) for _ in range(rng.randrange(1, 8)))


def decode(sig, data):
    try:
        return load_struct(sig, data)
    except Exception as e:  # noqa: B902 - every Python exception is an accepted outcome
        return e


def traced_decode(element, data, offset):
    buf = InputBuffer()
    buf.__setstate__((bytearray(data), message.Message(), TraceLogger(), 0, offset))
    try:
        return buf.pop_array(element)
    except Exception as e:  # noqa: B902
        return e


@pytest.mark.parametrize("seed", range(4))
def test_random_bytes_under_known_signatures(seed):
    rng = random.Random(1000 + seed)
    outcomes = set()
    for _ in range(1500):
        sig = rng.choice(SIGNATURES)
        result = decode(sig, random_bytes(rng, rng.randrange(0, 80)))
        outcomes.add(type(result).__name__)
    # the reader got past its first checks often enough to return values
    assert "list" in outcomes and "BufferIsTooShort" in outcomes


@pytest.mark.parametrize("seed", range(2))
def test_random_bytes_under_random_signatures(seed):
    rng = random.Random(2000 + seed)
    for _ in range(1500):
        decode(random_signature(rng), random_bytes(rng, rng.randrange(0, 64)))


def test_random_bytes_through_traced_arrays():
    rng = random.Random(3000)
    elements = [s[1:] for s in SIGNATURES if s.startswith(b"a") and len(s) > 1]
    elements += [b"v", b"s", b"(yv)"]
    for _ in range(1500):
        traced_decode(rng.choice(elements), random_bytes(rng, rng.randrange(0, 64)),
                      rng.choice((0, 0, 0, 1, 3, 7, 100, -1)))


def test_mutated_valid_data():
    # a valid value with a few bytes changed reaches every reader
    rng = random.Random(4000)
    seeds = [
        (b"(a{sv})", bytes.fromhex("20000000" "00000000" "010000006b00" "016900" "000000"
                                   "2a000000" "0100000062" "00" "026179" "00" "02000000"
                                   "0102")),
        (b"av", bytes.fromhex("0a000000" "0169000005000000" "0173000001000000610000")),
        (b"(ybnqiuxtd)", bytes(range(1, 49))),
    ]
    for _ in range(1500):
        sig, data = rng.choice(seeds)
        data = bytearray(data)
        for _ in range(rng.randrange(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        decode(sig, bytes(data[:rng.randrange(len(data) + 1)]))
