"""Mutated message streams, fed in random pieces, end in messages or Python exceptions."""

import logging
import random

import pytest

from nolka import nolka_struct as ns
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type


def _message(i):
    m = Message()
    m.message_type = MessageType(1 + i % 4)
    m.serial = i + 1
    m.headers = {HeaderField.PATH: ObjectPath(b"/a/b"), HeaderField.MEMBER: "X",
                 HeaderField.SIGNATURE: Signature(b"sa{sv}as(iv)ay")}
    m.payload = ["x" * (i % 5),
                 [("k", enforce_type(b"a{sv}", [("y", 1.5)])),
                  ("z", enforce_type(b"v", enforce_type(b"ai", [1, 2])))],
                 ["a", "b"], (1, [3]), b"\x00\x01"]
    return m


@pytest.fixture
def quiet_logger():
    logger = logging.getLogger("nolka.nolka_struct")
    logger.disabled = True
    try:
        yield
    finally:
        logger.disabled = False


def test_mutated_streams(quiet_logger):
    rnd = random.Random(20261218)
    originals = [_message(i) for i in range(12)]
    good = [ns.serialize_message(m) for m in originals]
    delivered = failures = 0
    for _ in range(1500):
        picked = rnd.sample(range(len(good)), 3)
        stream = bytearray(b"".join(good[i] for i in picked))
        for _ in range(rnd.randint(1, 4)):
            pos = rnd.randrange(len(stream))
            op = rnd.random()
            if op < 0.6:
                stream[pos] = rnd.randrange(256)
            elif op < 0.8:
                del stream[pos:pos + rnd.randint(1, 8)]
            else:
                stream[pos:pos] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
        data = bytes(stream)
        reader = ns.InputBuffer()
        i = 0
        while i < len(data):
            n = rnd.randint(1, 64)
            try:
                got = reader.feed_data(data[i:i + n])
            except Exception:
                failures += 1
            else:
                delivered += len(got)
                assert all(isinstance(m, Message) for m in got)
            i += n
    assert delivered > 0 and failures > 0
    # The unmutated stream still reads back whole.
    clean = ns.InputBuffer().feed_data(b"".join(good))
    assert [m.serial for m in clean] == list(range(1, 13))
