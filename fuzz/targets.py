"""Fuzz targets: each takes one input (bytes) and either returns or raises
Finding (or lets through an exception that is not one of the documented ones).

They need nothing beyond nolka, so that the inputs kept under tests/ replay on
every interpreter; tools/fuzz.py drives them with a coverage-guided fuzzer.
"""
import copy
import math
import os
import pickle
import struct
import sys

from nolka import nolka_struct as ns

try:
    from nolka import _wire
except ImportError:  # a tree without the library layer's codec
    _wire = None
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type

# The exceptions the module documents for bad input. BufferIsTooShort and
# UnicodeDecodeError are covered by IndexError and ValueError; KeyError is a
# body without a SIGNATURE field, AttributeError a SIGNATURE field whose value
# is not text (its braces are replaced with the value's own replace method).
DOCUMENTED = (ValueError, TypeError, OverflowError, IndexError, NotImplementedError,
              AssertionError, KeyError, AttributeError)
# Unpickling with a chosen checksum may also fail.
DOCUMENTED_STATE = DOCUMENTED + (pickle.PickleError,)
# Inputs up to this size are small: running out of memory on one is a fault.
SMALL = 1 << 16


class Finding(Exception):
    """A fault found by a target."""


class Data:
    """Draws choices from the input, like random.Random; zeros once it runs out."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk + bytes(n - len(chunk))

    def rest(self):
        chunk = self.data[self.pos:]
        self.pos = len(self.data)
        return chunk

    def byte(self):
        return self.take(1)[0]

    def randrange(self, n):
        if n <= 1:
            return 0
        width = 1 if n <= 256 else 2 if n <= 1 << 16 else 4 if n <= 1 << 32 else 8
        return int.from_bytes(self.take(width), "little") % n

    def randint(self, low, high):
        return low + self.randrange(high - low + 1)

    def random(self):
        return self.byte() / 256.0

    def choice(self, seq):
        return seq[self.randrange(len(seq))]

    def flag(self):
        return self.byte() & 1 == 1


class QuietLog(ns.RecursiveLogger):
    """A subclassed log: every trace message is built and then dropped."""

    def warning(self, *args, **kwargs):
        pass


def with_log(buf, log):
    s = buf.__reduce__()[2]
    buf.__setstate__((s[0], s[1], log, s[3], s[4]))
    return buf


def outcome(fn, *args, allowed=DOCUMENTED, size=0):
    """("ok", result) or ("raised", type name, text) for an allowed exception."""
    try:
        return ("ok", fn(*args))
    except MemoryError:
        if size <= SMALL:
            raise Finding("MemoryError on an input of %d bytes" % size)
        return ("raised", "MemoryError", "")
    except allowed as e:
        return ("raised", type(e).__name__, str(e))


def check_messages(got):
    for m in got:
        if not isinstance(m, Message):
            raise Finding("feed_data gave %r" % (m,))


def message_key(m):
    return (m.message_type, m.serial, m.flags, sorted(m.headers.items(), key=repr), m.payload)


# ---------------------------------------------------------------------------
# feed: a stream cut into pieces the input chooses; feeding goes on after errors.

class FromFirstByte(ns.InputBuffer):
    """A subclass: each attempt at a header decodes it from its first byte."""


def same(a, b):
    """Equal outcomes; a NaN read twice is two unequal floats with one repr."""
    return a == b or repr(a) == repr(b)


def feed_run(cls, log, stream, sizes):
    buf = cls()
    if log:
        with_log(buf, QuietLog(None))
    results = []
    i = 0
    for n in sizes:
        if i >= len(stream):
            break
        r = outcome(buf.feed_data, stream[i:i + n], size=len(stream))
        if r[0] == "ok":
            check_messages(r[1])
            r = ("ok", [message_key(m) for m in r[1]])
        results.append(r)
        i += n
    results.append(outcome(buf.to_str))
    state = buf.__reduce__()[2]
    results.append((bytes(state[0]), state[3], state[4]))
    return results


def target_feed(data):
    d = Data(data)
    log = d.flag()
    count = 1 + d.byte() % 16
    sizes = [1 + d.byte() % 64 for _ in range(count)]
    stream = d.rest()
    # Pieces cycle through the sizes drawn until the stream is used up.
    sizes = [sizes[k % count] for k in range(len(stream) + 1)]
    ours = feed_run(ns.InputBuffer, log, stream, sizes)
    if not same(ours, feed_run(FromFirstByte, log, stream, sizes)):
        raise Finding("pieces read differently by a subclass that decodes from the first byte")


# ---------------------------------------------------------------------------
# read: one message string; what comes out can be written, and reads back as
# one message of the same type and serial (variants come back bare, so the
# values written again may take other types).

def quiet():
    """Silences the module logger's records and the report of unraisable errors."""
    import logging
    logging.getLogger("nolka.nolka_struct").disabled = True
    if hasattr(sys, "unraisablehook"):
        sys.unraisablehook = lambda unraisable: None


def target_read(data):
    r = outcome(ns.read_message, data, size=len(data))
    if r[0] != "ok":
        return
    check_messages(r[1])
    for m in r[1]:
        w = outcome(ns.serialize_message, m)
        if w[0] != "ok":
            continue
        again = outcome(ns.read_message, bytes(w[1]))
        if again[0] != "ok" or [(x.message_type, x.serial) for x in again[1]] != [
                (m.message_type, m.serial)]:
            raise Finding("%r written again reads back as %r" % (m, again))


# ---------------------------------------------------------------------------
# load: a signature the input chooses, over the rest of the input.

ALPHABET = b"ybnqiuxtdsogva(){}"


def fuzz_signature(d):
    n = d.byte() % 40
    raw = d.take(n)
    if d.flag():
        return raw
    return bytes(ALPHABET[b % len(ALPHABET)] for b in raw)


def pop_array_with(log, payload, signature):
    buf = ns.InputBuffer()
    s = buf.__reduce__()[2]
    buf.__setstate__((bytearray(payload), s[1], log, 0, 0))
    return buf.pop_array(signature)


def target_load(data):
    d = Data(data)
    signature = fuzz_signature(d)
    payload = d.rest()
    outcome(ns.split_signature, signature)
    outcome(ns.load_struct, signature, payload, size=len(payload))
    # The array reader gives the same with the default log, which builds no
    # trace messages, and with a subclassed one, which does.
    plain = outcome(pop_array_with, ns.RecursiveLogger(None), payload, signature,
                    size=len(payload))
    traced = outcome(pop_array_with, QuietLog(None), payload, signature, size=len(payload))
    if not same(plain, traced):
        raise Finding("pop_array(%r): %r with the default log, %r with a subclassed one"
                      % (signature, plain, traced))


# ---------------------------------------------------------------------------
# dump: values the input builds, written and read back.

LIMITS = {
    b"y": (0, 255), b"n": (-2 ** 15, 2 ** 15 - 1), b"q": (0, 2 ** 16 - 1),
    b"i": (-2 ** 31, 2 ** 31 - 1), b"u": (0, 2 ** 32 - 1),
    b"x": (-2 ** 63, 2 ** 63 - 1), b"t": (0, 2 ** 64 - 1),
}
BASIC = b"ybnqiuxtdsog"


def fields(sig):
    return ns.split_signature(sig[1:-1].replace(b"{", b"(").replace(b"}", b")"))


def random_type(d, depth=0):
    r = d.random()
    if depth > 4 or r < 0.45:
        return bytes([d.choice(BASIC)])
    if r < 0.6:
        return b"v"
    if r < 0.8:
        element = random_type(d, depth + 1)
        return b"a" + (b"s" if element in (b"o", b"g") else element)
    if r < 0.9:
        return b"a{" + bytes([d.choice(BASIC)]) + random_type(d, depth + 1) + b"}"
    return b"(" + b"".join(random_type(d, depth + 1) for _ in range(1 + d.randrange(3))) + b")"


def random_value(d, sig, depth=0):
    """(value to write, value read back)."""
    code = sig[:1]
    if code in LIMITS:
        low, high = LIMITS[code]
        v = d.choice((low, high, d.randint(low, high)))
        return v, v
    if code == b"b":
        v = d.flag()
        return v, v
    if code == b"d":
        v = struct.unpack("<d", d.take(8))[0]
        if math.isnan(v):
            v = 0.5
        return v, v
    if code == b"s":
        text = d.take(d.randrange(8)).decode("utf-8", "replace")
        return text, text
    if code == b"o":
        path = "/" + "/".join(d.choice(("a", "b_1", "C")) for _ in range(d.randrange(3)))
        return path, ObjectPath(path.encode())
    if code == b"g":
        v = d.choice(("", "i", "a{sv}", "(yv)"))
        return v, Signature(v.encode())
    if code == b"v":
        inner = random_type(d, depth + 1)
        value, back = random_value(d, inner, depth + 1)
        return enforce_type(inner, value), back
    if code == b"a":
        element = sig[1:]
        pairs = []
        for _ in range(d.randrange(4)):
            if element[:1] == b"{":
                key, val = fields(element)
                k, kb = random_value(d, key, depth + 1)
                v, vb = random_value(d, val, depth + 1)
                pairs.append(((k, v), [kb, vb]))
            else:
                pairs.append(random_value(d, element, depth + 1))
        return [p[0] for p in pairs], [p[1] for p in pairs]
    if code == b"(":
        parts = [random_value(d, s, depth + 1) for s in fields(sig)]
        return tuple(p[0] for p in parts), [p[1] for p in parts]
    raise Finding("no value for %r" % sig)


JUNK = [None, "x", b"\xff", 2 ** 70, -1, 1.5, [], (), {}, object(), enforce_type(b"i", 1)]


def spoil(d, value):
    """The value with a part replaced by something that may not fit its type."""
    if isinstance(value, (list, tuple)) and value and d.flag():
        items = list(value)
        k = d.randrange(len(items))
        items[k] = spoil(d, items[k])
        return type(value)(items) if isinstance(value, tuple) else items
    return d.choice(JUNK)


def target_dump(data):
    d = Data(data)
    sig = random_type(d)
    value, back = random_value(d, sig)
    spoilt = d.flag()
    if spoilt:
        value = spoil(d, value)
    # Inside a structure, as dictionaries are written only there.
    written = outcome(ns.dump_struct, b"(" + sig + b")", (value,))
    if written[0] == "ok":
        read = outcome(ns.load_struct, b"(" + sig + b")", bytes(written[1]))
        if not spoilt and read != ("ok", [back]):
            raise Finding("%r: wrote %r, read %r" % (sig, value, read))
    elif not spoilt:
        raise Finding("%r: %r refused: %r" % (sig, value, written))
    # The same value as a message body.
    msg = Message()
    msg.message_type = MessageType.METHOD_CALL
    msg.serial = 1 + d.randrange(2 ** 32 - 1)
    msg.headers = {HeaderField.PATH: ObjectPath(b"/a"), HeaderField.MEMBER: "M",
                   HeaderField.SIGNATURE: Signature(sig)}
    msg.payload = [value]
    wire = outcome(ns.serialize_message, msg)
    if wire[0] != "ok":
        if not spoilt:
            raise Finding("message with %r refused: %r" % (sig, wire))
        return
    got = outcome(ns.read_message, bytes(wire[1]))
    if not spoilt and (got[0] != "ok" or len(got[1]) != 1 or got[1][0].payload != [back]):
        raise Finding("message with %r read back as %r" % (sig, got))


# ---------------------------------------------------------------------------
# state: __setstate__ and the reconstructors with chosen state, then every operation.

CLASSES = [
    (ns.RecursiveLogger, ns.unpickle_RecursiveLogger, 0x6992647),
    (ns.InputBuffer, ns.unpickle_InputBuffer, 0x5c28b91),
    (ns.OutputBuffer, ns.unpickle_OutputBuffer, 0x479175c),
]


class Sub(ns.InputBuffer):
    pass


def state_item(d):
    k = d.byte() % 16
    if k == 0:
        return bytearray(d.take(d.byte() % 48))
    if k == 1:
        return None
    if k == 2:
        return d.choice((0, 1, -1, 7, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 63, 16, 8))
    if k == 3:
        return ns.RecursiveLogger(None)
    if k == 4:
        return QuietLog(None)
    if k == 5:
        return Message()
    if k == 6:
        return d.randrange(1 << 16) - (1 << 15)
    if k == 7:
        return bytes(d.take(d.byte() % 16))
    if k == 8:
        return "text"
    if k == 9:
        return {"k": 1}
    if k == 10:
        return ()
    if k == 11:
        return ns.InputBuffer()
    if k == 12:
        return 1.5
    return bytearray(d.take(d.byte() % 200))


def operations(d, obj):
    calls = [
        lambda: obj.__reduce__(),
        lambda: pickle.loads(pickle.dumps(obj)),
        lambda: copy.copy(obj),
        lambda: copy.deepcopy(obj),
        lambda: str(obj),
        lambda: repr(obj),
    ]
    if isinstance(obj, ns.InputBuffer):
        calls += [
            lambda: obj.feed_data(d.take(d.byte() % 64)),
            lambda: obj.to_str(),
            lambda: obj.pop_int32(),
            lambda: obj.pop_array(fuzz_signature(d)),
            lambda: obj.__setstate__(tuple(state_item(d) for _ in range(d.byte() % 7))),
        ]
    elif isinstance(obj, ns.OutputBuffer):
        msg = Message()
        msg.message_type = MessageType.SIGNAL
        msg.serial = 3
        msg.headers = {HeaderField.PATH: ObjectPath(b"/a"), HeaderField.MEMBER: "S",
                       HeaderField.INTERFACE: "a.b", HeaderField.SIGNATURE: Signature(b"s")}
        msg.payload = ["x"]
        calls += [lambda: obj.get(), lambda: obj.put_message(msg)]
    else:
        calls += [lambda: obj.warning("x %d", 1), lambda: obj.__enter__(),
                  lambda: obj.__exit__(None, None, None)]
    for _ in range(1 + d.byte() % 12):
        outcome(d.choice(calls), allowed=DOCUMENTED_STATE)


def target_state(data):
    d = Data(data)
    cls, recon, checksum = d.choice(CLASSES)
    if cls is ns.InputBuffer and d.flag():
        cls = Sub
    state = tuple(state_item(d) for _ in range(d.byte() % 8))
    how = d.byte() % 4
    if how == 0:
        made = outcome(recon, cls, checksum if d.flag() else d.randrange(2 ** 32),
                       state if d.flag() else None, allowed=DOCUMENTED_STATE)
        if made[0] != "ok":
            return
        obj = made[1]
    else:
        obj = cls.__new__(cls) if how == 1 else (cls(None) if cls is ns.RecursiveLogger else cls())
        outcome(obj.__setstate__, state, allowed=DOCUMENTED_STATE)
    operations(d, obj)


# ---------------------------------------------------------------------------
# wire: the library layer's codec, whose reader takes what peers send.

def wire_items(items):
    out = []
    for item in items:
        if isinstance(item, _wire.Message):
            out.append(("message", repr(item)))
        elif isinstance(item, _wire.BadMessage):
            out.append(("bad", repr(item.header), bytes(item.raw), type(item.error).__name__,
                        str(item.error)))
        else:
            raise Finding("Reader.feed gave %r" % (item,))
    return out


def wire_run(stream, sizes, dicts, variants):
    reader = _wire.Reader(dicts=dicts, variants=variants)
    items, failure = [], None
    i = 0
    for n in sizes:
        if i >= len(stream):
            break
        r = outcome(reader.feed, stream[i:i + n], size=len(stream))
        if r[0] == "ok":
            if failure is not None:
                raise Finding("a failed reader read on: %r" % (r,))
            items += wire_items(r[1])
        elif failure is None:
            if r[1] != "FramingError":
                raise Finding("Reader.feed raised %r" % (r,))
            failure = r
        elif r != failure:
            raise Finding("a failed reader raised %r, then %r" % (failure, r))
        i += n
    return items, failure


def target_wire(data):
    if _wire is None:
        return
    d = Data(data)
    dicts, variants = d.flag(), d.flag()
    if d.flag():
        signature = fuzz_signature(d).decode("latin-1")
        big = d.flag()
        outcome(_wire.decode, signature, d.rest(), big, dicts, variants, size=len(data))
        return
    count = 1 + d.byte() % 16
    sizes = [1 + d.byte() % 64 for _ in range(count)]
    stream = d.rest()
    pieces = wire_run(stream, [sizes[k % count] for k in range(len(stream) + 1)], dicts, variants)
    whole = wire_run(stream, [len(stream)], dicts, variants)
    # Messages come out the same whatever the pieces; a framing error may be
    # seen only later when it lies in bytes that the pieces had not reached.
    if pieces[1] is None and whole[1] is None and pieces != whole:
        raise Finding("the reader gave %r in pieces, %r whole" % (pieces, whole))
    if pieces[1] != whole[1]:
        raise Finding("framing error %r in pieces, %r whole" % (pieces[1], whole[1]))


TARGETS = {
    "feed": target_feed,
    "read": target_read,
    "load": target_load,
    "dump": target_dump,
    "state": target_state,
    "wire": target_wire,
}


def inputs(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                yield os.path.join(path, name)
        else:
            yield path


def main(argv):
    """Runs a target on files and the files in directories: targets.py TARGET PATH..."""
    import traceback
    quiet()
    target = TARGETS[argv[1]]
    failed = 0
    for path in inputs(argv[2:]):
        with open(path, "rb") as f:
            data = f.read()
        try:
            target(data)
        except Exception:
            failed += 1
            sys.stderr.write("%s:\n%s" % (path, traceback.format_exc()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
