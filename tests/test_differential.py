"""The fast paths beside the exact path, under every observer at once.

Random streams and values go through the plain classes (where the fast
paths may run: the engine, the direct message reader, a header's kept
progress) and through a subclass that changes nothing (where every read
takes the exact path), in pieces of 1 to 64 bytes. Each run is watched by a
spy log, the module's logger at DEBUG, counting companions or a counting
`primitives`; results, exceptions, trace messages, records and companion
calls must be the same. A second case walks gc.get_objects() from
collection callbacks in the middle of the reads, in a child interpreter."""
import logging
import random
import sys

import pytest

from conftest import TraceLogger, run_python
from nolka import nolka_struct as ns, types
from nolka.types import ObjectPath, Signature
from test_header_pieces import random_stream, random_value, with_log

SEED = 20261230


class Subclass(ns.InputBuffer):
    """Changes nothing: every read takes the exact path."""


class Records(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage(), bool(record.exc_info)))


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as e:  # noqa: B902 - the exception is the outcome
        return ("error", type(e).__name__, str(e))


def canonical(value):
    """Values with their types (an ObjectPath never equals a bytes), lists
    with their allocated size."""
    if isinstance(value, list):
        return [sys.getsizeof(value)] + [canonical(v) for v in value]
    if isinstance(value, dict):
        return sorted((canonical(k), canonical(v)) for k, v in value.items())
    return (type(value).__name__, value)


def stream_run(cls, data, sizes, traced):
    log = TraceLogger() if traced else None
    buf = with_log(cls, log) if traced else cls()
    outcomes = []
    i = 0
    for n in sizes:
        if i >= len(data):
            break
        chunk = data[i:i + n]
        i += n
        outcomes.append(outcome(lambda: [
            (m.message_type, m.serial, m.flags, canonical(m.headers), canonical(m.payload))
            for m in buf.feed_data(chunk)]))
    state = buf.__reduce__()[2]
    outcomes.append((bytes(state[0]), state[3], state[4]))
    calls = [tuple("<buffer>" if a is buf else a for a in c) for c in log.calls] if traced else None
    return outcomes, calls


def value_run(cls, sig, data, traced):
    log = TraceLogger() if traced else None
    buf = with_log(cls, log) if traced else cls()
    state = buf.__reduce__()[2]
    buf.__setstate__((bytearray(data),) + tuple(state[1:]))
    got = outcome(lambda: canonical(buf.pop_array(sig)))
    calls = [tuple("<buffer>" if a is buf else a for a in c) for c in log.calls] if traced else None
    return got, buf.__reduce__()[2][4], calls


class Observers:
    """Every observer of one configuration, set up and taken down around a run."""

    def __init__(self, monkeypatch, kind):
        self.kind = kind
        self.monkeypatch = monkeypatch
        self.calls = []
        self.handler = Records()

    def __enter__(self):
        calls = self.calls
        if self.kind == "debug":
            logger = logging.getLogger("nolka.nolka_struct")
            self.level = logger.level
            logger.addHandler(self.handler)
            logger.setLevel(logging.DEBUG)
        elif self.kind == "companions":
            class CountingPath(ObjectPath):
                def __new__(cls, raw):
                    calls.append(("o", raw))
                    return ObjectPath.__new__(cls, raw)

            class CountingSignature(Signature):
                def __new__(cls, raw):
                    calls.append(("g", raw))
                    return Signature.__new__(cls, raw)
            self.monkeypatch.setattr(types, "ObjectPath", CountingPath)
            self.monkeypatch.setattr(types, "Signature", CountingSignature)
        elif self.kind == "primitives":
            class Counting(set):
                def __contains__(self, code):
                    calls.append(code)
                    return set.__contains__(self, code)
            self.monkeypatch.setattr(ns, "primitives", Counting(ns.primitives))
        return self

    def __exit__(self, *exc):
        if self.kind == "debug":
            logger = logging.getLogger("nolka.nolka_struct")
            logger.removeHandler(self.handler)
            logger.setLevel(self.level)
        self.monkeypatch.undo()

    def seen(self):
        seen = (list(self.calls), list(self.handler.records))
        del self.calls[:]
        del self.handler.records[:]
        return seen


KINDS = ["none", "spy-log", "debug", "companions", "primitives"]


@pytest.mark.parametrize("kind", KINDS)
def test_streams_in_pieces_agree_under_observers(monkeypatch, kind):
    rnd = random.Random(SEED + KINDS.index(kind))
    traced = kind == "spy-log"
    delivered = 0
    for _ in range(60):
        data = random_stream(rnd)
        sizes = [rnd.randint(1, 64) for _ in range(len(data))]
        if rnd.random() < 0.3:
            sizes = [rnd.choice([1, 2, 3, 7])] * len(data)
        with Observers(monkeypatch, kind) as obs:
            plain = stream_run(ns.InputBuffer, data, sizes, traced), obs.seen()
            exact = stream_run(Subclass, data, sizes, traced), obs.seen()
        assert plain == exact, data.hex()
        delivered += sum(len(o[1]) for o in plain[0][0][:-1] if o[0] == "value")
    assert delivered > 20


@pytest.mark.parametrize("kind", KINDS)
def test_values_agree_under_observers(monkeypatch, kind):
    rnd = random.Random(SEED * 3 + KINDS.index(kind))
    traced = kind == "spy-log"
    errors = 0
    for _ in range(150):
        sig, value = random_value(rnd)
        sig, value = b"(" + sig + b"y)", (value, 7)  # an array of "o" or "g" has no alignment
        data = bytearray(ns.dump_struct(b"a" + sig, [value] * rnd.randint(1, 3)))
        if rnd.random() < 0.4:  # damaged or cut short
            if rnd.random() < 0.5:
                data[rnd.randrange(len(data))] = rnd.randrange(256)
            else:
                del data[rnd.randrange(len(data)):]
        with Observers(monkeypatch, kind) as obs:
            plain = value_run(ns.InputBuffer, sig, bytes(data), traced), obs.seen()
            exact = value_run(Subclass, sig, bytes(data), traced), obs.seen()
        assert plain == exact, (sig, data.hex())
        errors += plain[0][0][0] == "error"
    assert 10 < errors < 150


# Run in a child: a container seen with an empty slot crashes the interpreter.
GC_STRESS_CHILD = r'''
import gc, random, sys
sys.path.insert(0, ".")
from test_header_pieces import random_stream
from nolka.nolka_struct import InputBuffer, load_struct, dump_struct

class Subclass(InputBuffer):
    pass

def walk():
    for o in gc.get_objects():
        if type(o) in (list, tuple):
            for x in o:
                id(x)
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
        walk()

rnd = random.Random(SEED)
streams = [random_stream(rnd) for _ in range(COUNT)]
hold = [[] for _ in range(1000)]  # keeps the list free list from hiding allocations
if hasattr(gc, "freeze"):
    gc.freeze()
gc.callbacks.append(callback)
gc.set_threshold(1)
delivered = 0
for data in streams:
    for cls in (InputBuffer, Subclass):
        buf = cls()
        i = 0
        while i < len(data):
            n = rnd.randint(1, 64)
            try:
                delivered += len(buf.feed_data(data[i:i + n]))
            except Exception:
                pass
            i += n
    try:
        load_struct(b"(sa(ss)v)", bytes(dump_struct(b"(sa(ss)v)", ("x", [("a", "b")], 1))))
    except Exception:
        pass
gc.callbacks.remove(callback)
gc.set_threshold(700)
print(delivered > 0)
'''


def test_collection_callbacks_walking_every_object_mid_decode():
    count = 40 if hasattr(__import__("gc"), "freeze") else 8
    out = run_python("SEED = %d\nCOUNT = %d\n" % (SEED, count) + GC_STRESS_CHILD)
    assert out.split() == ["True"]
