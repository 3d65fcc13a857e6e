"""Threads, each with its own buffers, sharing the module and its companions,
get exactly the results of one thread doing the same work."""
import random
import sys
import threading

from nolka.message import HeaderField, Message, MessageType
from nolka.nolka_struct import (InputBuffer, OutputBuffer, dump_struct, load_struct,
                                read_message, serialize_message, split_signature)
from nolka.types import ObjectPath, Signature, enforce_type
from test_header_pieces import many_fields

E = enforce_type
SIG = b"sa{sv}(ixd)aayo"


def message(i):
    m = Message()
    m.message_type = MessageType(1 + i % 4)
    m.serial = i + 1
    m.headers = {HeaderField.PATH: ObjectPath(b"/a/b"), HeaderField.MEMBER: "M%d" % i,
                 HeaderField.SIGNATURE: Signature(SIG)}
    m.payload = ["x" * (i % 7), [("k", E(b"ai", list(range(i % 5)))), ("v", E(b"s", "t"))],
                 (i, -i, i / 3.0), [b"\x00" * (i % 3)], "/p/%d" % i]
    return m


def work(seed):
    """A list of results that depends only on the seed."""
    rnd = random.Random(seed)
    out = []
    stream = b"".join(bytes(serialize_message(message(seed * 10 + k))) for k in range(6))
    stream += many_fields(4096)
    buf = InputBuffer()
    i = 0
    while i < len(stream):
        n = rnd.randint(1, 96)
        out += [(m.serial, m.message_type, sorted(m.headers.items()), m.payload)
                for m in buf.feed_data(stream[i:i + n])]
        i += n
    for k in range(40):
        value = (k, [rnd.random() for _ in range(k % 4)], E(b"as", ["q"] * (k % 3)))
        data = bytes(dump_struct(b"(iadv)", value))
        out.append((data, load_struct(b"(iadv)", data)))
    out.append(split_signature(SIG))
    w = OutputBuffer()
    w.put_message(message(seed))
    out.append([(m.serial, m.payload) for m in read_message(bytes(w.get()))])
    try:
        load_struct(b"s", b"\x02\x00\x00\x00\xff\xfe\x00")
    except ValueError as e:
        out.append(str(e))
    return out


def test_threads_give_single_threaded_results():
    seeds = list(range(8))
    expected = {s: work(s) for s in seeds}
    got = {}
    errors = []

    def run(seed):
        try:
            for _ in range(3):
                result = work(seed)
                if result != expected[seed]:
                    errors.append("seed %d differs" % seed)
            got[seed] = result
        except Exception as e:  # reported below with the thread's seed
            errors.append("seed %d: %r" % (seed, e))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=run, args=(s,)) for s in seeds]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        sys.setswitchinterval(old)
    assert errors == []
    assert got == expected
    assert all(len(expected[s]) > 40 for s in seeds)
