"""Memory stays flat over many runs of each main path and each error path, with
the default log and with a subclassed one: neither the interpreter's allocated
blocks nor the memory the process holds from malloc grow."""
import copy
import ctypes
import gc
import logging
import os
import pickle
import sys

import pytest

from nolka import nolka_struct
from nolka.message import HeaderField, Message, MessageType
from nolka.nolka_struct import (InputBuffer, OutputBuffer, RecursiveLogger, dump_struct,
                                load_struct, read_message, serialize_message, split_signature)
from nolka.types import ObjectPath, Signature, enforce_type


class QuietLog(RecursiveLogger):
    """A subclassed log that drops its trace messages."""

    def warning(self, *args, **kwargs):
        pass


# Under the sanitizers freed memory is held back on purpose and the interpreter
# allocates with malloc, which it does not count: nothing to measure there.
pytestmark = pytest.mark.skipif(bool(os.environ.get("NOLKA_SANITIZER")),
                                reason="memory is not measurable under the sanitizers")

LOGS = [None, QuietLog]
LOG_IDS = ["default", "subclassed"]


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _malloc_in_use():
    """Bytes the process holds from malloc (glibc), or None where unknown."""
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = Mallinfo2
    info = fn()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def growth(fn, rounds, intervals=3):
    """(blocks, malloc bytes, rss bytes) held after `rounds` calls of fn, the
    least over a few intervals, after as many calls to fill the interpreter's
    caches. A leak grows in every interval; the interpreter's own housekeeping
    (a cache resized, a collection) shows in one now and then."""
    for _ in range(rounds):
        fn()
    least = None
    for _ in range(intervals):
        gc.collect()
        blocks, heap, resident = sys.getallocatedblocks(), _malloc_in_use(), rss()
        for _ in range(rounds):
            fn()
        gc.collect()
        heap_after = _malloc_in_use()
        now = (sys.getallocatedblocks() - blocks,
               None if heap is None else heap_after - heap, rss() - resident)
        least = now if least is None else tuple(
            None if a is None else min(a, b) for a, b in zip(least, now))
    return least


def assert_flat(fn, rounds=500):
    blocks, heap, resident = growth(fn, rounds)
    for _ in range(2):
        if blocks < 50 + rounds // 10:
            break
        # Threads that earlier tests left running (a GLib main loop) allocate
        # now and then; a leak grows again in every measurement, they do not.
        again = growth(fn, rounds)
        blocks, heap, resident = (min(blocks, again[0]),
                                  heap if heap is None else min(heap, again[1]),
                                  min(resident, again[2]))
    # A leak of one object or one allocation per call would be `rounds` blocks
    # or at least 16 * rounds bytes; a few dozen blocks come and go with the
    # interpreter's own caches.
    assert blocks < 50 + rounds // 10, "%d blocks" % blocks
    if heap is not None:
        assert heap < 8 * rounds, "%d bytes from malloc" % heap
    assert resident < 4 << 20, "%d bytes resident" % resident


@pytest.fixture(autouse=True)
def quiet_logger():
    logger = logging.getLogger("nolka.nolka_struct")
    logger.disabled = True
    hook = getattr(sys, "unraisablehook", None)
    if hook is not None:
        sys.unraisablehook = lambda unraisable: None
    try:
        yield
    finally:
        logger.disabled = False
        if hook is not None:
            sys.unraisablehook = hook


def with_log(buf, log_class):
    if log_class is not None:
        s = buf.__reduce__()[2]
        buf.__setstate__((s[0], s[1], log_class(None)) + tuple(s[3:]))
    return buf


E = enforce_type
# Every type code, inside a structure so that dictionaries are written too.
VALUES = [
    (b"y", 255), (b"b", True), (b"n", -5), (b"q", 7), (b"i", -2 ** 31), (b"u", 2 ** 32 - 1),
    (b"x", -2 ** 63), (b"t", 2 ** 64 - 1), (b"d", 2.5), (b"s", "\u00e4x"), (b"o", "/a/b"),
    (b"g", "a{sv}"), (b"v", E(b"ai", [1, 2])), (b"ay", b"\x01\x02"), (b"as", ["a", "b"]),
    (b"a{sv}", [("k", E(b"(yv)", (1, E(b"d", 0.5))))]), (b"(ix)", (1, 2)), (b"aai", [[1], []]),
]
BODY_SIG = b"".join(sig for sig, _ in VALUES)
BODY = [value for _, value in VALUES]


def message(serial=7):
    msg = Message()
    msg.message_type = MessageType.METHOD_CALL
    msg.serial = serial
    msg.headers = {HeaderField.PATH: ObjectPath(b"/org/example"), HeaderField.MEMBER: "Ping",
                   HeaderField.SIGNATURE: Signature(BODY_SIG)}
    msg.payload = BODY
    return msg


WIRE = bytes(serialize_message(message()))


@pytest.mark.parametrize("sig, value", VALUES, ids=[s.decode() for s, _ in VALUES])
def test_each_type_both_ways(sig, value):
    wrapped = b"(" + sig + b")"

    def run():
        load_struct(wrapped, bytes(dump_struct(wrapped, (value,))))
        split_signature(wrapped)

    assert_flat(run)


@pytest.mark.parametrize("log_class", LOGS, ids=LOG_IDS)
def test_messages_written_and_read(log_class):
    msg = message()

    def run():
        out = with_log(OutputBuffer(), log_class)
        out.put_message(msg)
        buf = with_log(InputBuffer(), log_class)
        got = buf.feed_data(bytes(out.get()))
        assert len(got) == 1
        assert len(read_message(WIRE)) == 1

    assert_flat(run)


@pytest.mark.parametrize("log_class", LOGS, ids=LOG_IDS)
@pytest.mark.parametrize("piece", [1, 7, 64])
def test_streams_in_small_pieces(log_class, piece):
    stream = WIRE * 2

    def run():
        buf = with_log(InputBuffer(), log_class)
        got = []
        for i in range(0, len(stream), piece):
            got += buf.feed_data(stream[i:i + piece])
        assert len(got) == 2

    assert_flat(run, rounds=100 if piece == 1 else 500)


def test_a_header_dropped_half_read():
    # A buffer deallocated, re-initialised or given a new state while it holds
    # what a header read so far left.
    half = WIRE[:len(WIRE) // 2]

    def run():
        buf = InputBuffer()
        buf.feed_data(half[:40])
        buf.feed_data(half[40:])
        again = InputBuffer()
        again.feed_data(half)
        again.__init__()
        again.feed_data(half)
        again.__setstate__(InputBuffer().__reduce__()[2])

    assert_flat(run)


@pytest.mark.parametrize("cls", [RecursiveLogger, InputBuffer, OutputBuffer])
def test_pickling_and_copying(cls):
    def run():
        obj = cls(None) if cls is RecursiveLogger else cls()
        pickle.loads(pickle.dumps(obj))
        copy.copy(obj)
        copy.deepcopy(obj)

    assert_flat(run)


def failing_feed(log_class, data):
    def run():
        buf = with_log(InputBuffer(), log_class)
        try:
            buf.feed_data(data)
        except (ValueError, AssertionError, IndexError, TypeError, NotImplementedError):
            pass
        try:
            buf.feed_data(b"\0" * 16)
        except (ValueError, AssertionError, IndexError, TypeError, NotImplementedError):
            pass
    return run


BAD_HEADER = bytearray(WIRE)
BAD_HEADER[BAD_HEADER.index(b"\x08\x01g")+2] = ord("X")     # the SIGNATURE field's type lies
BAD_BODY = WIRE[:-1] + b"\xff"                               # last byte changed
ERRORS = [
    ("load invalid UTF-8", lambda: load_struct(b"s", b"\x02\0\0\0\xff\xfe\0")),
    ("load boolean of 2", lambda: load_struct(b"b", b"\x02\0\0\0")),
    ("load too short", lambda: load_struct(b"(ix)", b"\x01\0\0\0")),
    ("load bad signature", lambda: load_struct(b"(i", b"\x01\0\0\0")),
    ("load array past the data", lambda: load_struct(b"ai", b"\xff\xff\xff\xff\x01\0\0\0")),
    ("load nested too deep", lambda: load_struct(b"v", b"\x01v\0" * 200)),
    ("dump wrong type", lambda: dump_struct(b"(is)", (1, 2))),
    ("dump bad path", lambda: dump_struct(b"(o)", ("no/slash",))),
    ("dump signature too long", lambda: dump_struct(b"g", b"i" * 300)),
    ("dump int signature", lambda: dump_struct(b"g", 10 ** 6)),
    ("split unbalanced", lambda: split_signature(b"(a{sv}")),
    ("read bad marker", lambda: read_message(b"B" + WIRE[1:])),
    ("setstate wrong log", lambda: InputBuffer().__setstate__((bytearray(), None, "x", 0, 0))),
    ("unpickle checksum", lambda: nolka_struct.unpickle_InputBuffer(InputBuffer, 1, None)),
    ("serialize no serial", lambda: serialize_message(Message())),
]


@pytest.mark.parametrize("name, fn", ERRORS, ids=[e[0] for e in ERRORS])
def test_error_paths(name, fn):
    def run():
        with pytest.raises(Exception) as raised:
            fn()
        assert not isinstance(raised.value, (SystemError, MemoryError))

    assert_flat(run)


@pytest.mark.parametrize("log_class", LOGS, ids=LOG_IDS)
@pytest.mark.parametrize("data", [bytes(BAD_HEADER), BAD_BODY, b"l\x01\0\x01" + b"\xff" * 12],
                         ids=["header", "body", "lengths"])
def test_stream_error_paths(log_class, data):
    assert_flat(failing_feed(log_class, data))


def test_bus_calls_and_errors(bus_address):
    from nolka.bus import BUS_INTERFACE, BUS_NAME, BUS_PATH, Connection, DBusError, method_call

    with Connection(bus_address) as conn:
        def run():
            names = conn.call(method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, "ListNames", "", ()))
            assert conn.unique_name in names.body[0]
            with pytest.raises(DBusError):
                conn.call(method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, "GetNameOwner", "s",
                                      ["org.nolka.Test.Nobody"]))

        assert_flat(run, rounds=200)
