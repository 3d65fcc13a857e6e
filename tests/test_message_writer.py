import itertools
import logging
import os
import random

import pytest

from conftest import SOURCE_ROOT, TraceLogger, build_copy, run_python
from nolka import nolka_struct
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type

serialize = nolka_struct.serialize_message
WRITER_TRACES = ("Writing header", "Writing payload", "No payload")


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def make(message_type=1, serial=1, headers=None, payload=None):
    m = Message()
    m.message_type, m.serial = message_type, serial
    m.headers = headers if headers is not None else {}
    if payload is not None:
        m.payload = payload
    return m


def traced_buffer(log=None):
    ob = nolka_struct.OutputBuffer()
    ob.__setstate__((bytearray(), log or TraceLogger()))
    return ob


EXAMPLE_60 = h(
    "6c010001 04000000 01000000"
    "27000000"
    "01 016f00 02000000 2f6100"
    "0000000000"
    "03 017300 01000000 4d00"
    "000000000000"
    "08 016700 017500"
    "00"
    "07000000")


def test_minimal_message():
    log = TraceLogger()
    ob = traced_buffer(log)
    assert ob.put_message(make(1, 5, payload=[1, 2])) is None
    assert ob.get() == h("6c010001 00000000 05000000 00000000")
    assert serialize(make(1, 5)) == ob.get()
    assert [m for m in log.messages() if m in WRITER_TRACES] == ["Writing header", "No payload"]
    assert [c for c in log.calls if c[0] in WRITER_TRACES] == [("Writing header",), ("No payload",)]


@pytest.mark.parametrize("order", list(itertools.permutations([1, 3, 8])))
def test_sixty_byte_example(order):
    values = {1: ObjectPath(b"/a"), 3: "M", 8: Signature(b"u")}
    headers = {HeaderField(code): values[code] for code in order}
    m = make(MessageType.METHOD_CALL, 1, headers, [7])
    assert serialize(m) == EXAMPLE_60
    log = TraceLogger()
    ob = traced_buffer(log)
    ob.put_message(m)
    assert ob.get() == EXAMPLE_60
    assert [m for m in log.messages() if m in WRITER_TRACES] == ["Writing header",
                                                                 "Writing payload"]


def test_header_fill_and_body_length():
    m = make(4, 2, {3: "abcdef", 8: Signature(b"t")}, [1])
    assert serialize(m) == h(
        "6c040001 08000000 02000000 17000000"
        "03 017300 06000000 616263646566 00"
        "00"
        "08 016700 017400"
        "00"
        "0100000000000000")
    # a last field that ends at a multiple of 8 gets no fill
    m = make(1, 1, {8: Signature(b"tt")}, [1, 2])
    assert serialize(m) == h(
        "6c010001 10000000 01000000 08000000"
        "08 016700 02747400"
        "0100000000000000 0200000000000000")

    body_sig = b"sa{sv}(yv)"
    payload = ["x", [("k", 1), ("l", enforce_type(b"a{sy}", [("m", 2)]))], (3, "z")]
    data = serialize(make(1, 9, {8: Signature(body_sig)}, payload))
    body = nolka_struct.dump_struct(b"(" + body_sig + b")", tuple(payload))
    assert data.endswith(body)
    assert data[4:8] == len(body).to_bytes(4, "little")
    assert (len(data) - len(body)) % 8 == 0


@pytest.mark.parametrize("signature", [None, b"", "", Signature(b"")])
def test_no_body_without_a_signature(signature):
    class NoPayload:
        message_type, serial = 1, 1
        headers = {} if signature is None else {HeaderField.SIGNATURE: signature}

        @property
        def payload(self):
            raise AssertionError("payload read")

    data = serialize(NoPayload())
    assert data[4:8] == b"\x00\x00\x00\x00"
    assert len(data) % 8 == 0
    if signature is None:
        assert len(data) == 16


@pytest.mark.parametrize("signature", [b"u", "u", Signature(b"u")])
def test_signature_forms(signature):
    data = serialize(make(1, 1, {8: signature}, [7]))
    assert data[4:8] == b"\x04\x00\x00\x00"
    assert data[-4:] == b"\x07\x00\x00\x00"
    assert len(data) % 8 == 4


def test_signature_of_another_type():
    class Hidden(dict):
        def __iter__(self):  # no header fields, yet a signature
            return iter(())

        def get(self, key, default):
            return bytearray(b"u")

    with pytest.raises(TypeError) as e:
        serialize(make(1, 1, Hidden(), [7]))
    assert str(e.value) == "Expected bytes, got bytearray"


def test_flags_are_never_written():
    m = make(2, 3)
    m.flags = 0x80
    assert serialize(m)[2] == 0
    assert m.flags == 0x80


def test_serialize_leaves_the_message_alone():
    m = make(1, 1, {1: ObjectPath(b"/a"), 8: Signature(b"as")}, [["x", "y"]])
    before = m.__getstate__()
    first = serialize(m)
    assert serialize(m) == first
    assert type(first) is bytes
    assert m.__getstate__() == before


def test_headers_may_be_any_mapping():
    class Fields:
        def __init__(self, items):
            self.items = dict(items)

        def __iter__(self):
            return iter(self.items)

        def __getitem__(self, key):
            return self.items[key]

        def get(self, key, default):
            return self.items.get(key, default)

    items = {8: Signature(b"u"), 3: "M", 1: ObjectPath(b"/a")}
    assert serialize(make(1, 1, Fields(items), [7])) == EXAMPLE_60


# ---------------------------------------------------------------- failures

def test_missing_type_or_serial():
    for mt, serial in [(None, 1), (1, None), (None, None)]:
        ob = nolka_struct.OutputBuffer()
        with pytest.raises(AssertionError) as e:
            ob.put_message(make(mt, serial))
        assert str(e.value) == ""
        assert ob.get() == b""


def test_missing_type_or_serial_with_assertions_disabled():
    out = run_python("""
        from nolka import nolka_struct
        from nolka.message import Message
        for mt, serial in [(None, 1), (1, None)]:
            m = Message()
            m.message_type, m.serial = mt, serial
            try:
                nolka_struct.serialize_message(m)
            except TypeError as e:
                print(e)
    """, optimize=True)
    assert out.split("\n")[:2] == ["an integer is required"] * 2


@pytest.mark.parametrize("m, exc, text", [
    (make(1, 2 ** 32), OverflowError, "value too large to convert to uint32_t"),
    (make(1, -1), OverflowError, "can't convert negative value to uint32_t"),
    (make(256, 1), OverflowError, "value too large to convert to uint8_t"),
    (make(1, 1, {256: "x"}), OverflowError, "value too large to convert to uint8_t"),
    (make(1, 1, {1: "a", "b": "c"}), TypeError, None),
    (make(1, 1, 5), TypeError, None),
    (make(1, 1, {1: {}}), TypeError, "Cannot guess a D-Bus signature for type dict"),
    (make(1, 1, {8: None}), TypeError, "Cannot guess a D-Bus signature for type NoneType"),
    (make(1, 1, {8: enforce_type(b"g", "(")}), ValueError,
     "Invalid signature b'(': one or more ')' missing"),
    (make(1, 1, {8: Signature(b"uu")}, [1]), ValueError,
     "Arguments ([1]) don't match signature ([b'u', b'u'])"),
    (make(1, 1, {8: Signature(b"u")}, 7), TypeError, "object of type 'int' has no len()"),
])
def test_errors(m, exc, text):
    with pytest.raises(exc) as e:
        serialize(m)
    if text is not None:
        assert str(e.value) == text


@pytest.mark.skipif(not os.path.exists(os.path.join(SOURCE_ROOT, "setup.py")),
                    reason="needs the source tree")
def test_body_too_long_for_its_length_field(tmp_path):
    # a copy built with a small limit stands in for a body of 4 GiB
    root = build_copy(tmp_path, NOLKA_MAX_BODY_LENGTH="64")
    out = run_python("""
        from nolka import nolka_struct
        from nolka.message import Message
        from nolka.types import Signature
        print(nolka_struct.__file__)
        m = Message()
        m.message_type, m.serial = 1, 1
        m.headers = {8: Signature(b"ay")}
        for size in (60, 61):
            m.payload = [b"x" * size]
            try:
                print(len(nolka_struct.serialize_message(m)))
            except ValueError as e:
                print(e)
    """, env=dict(os.environ, PYTHONPATH=root))
    lines = out.splitlines()
    assert lines[0].startswith(root)
    assert lines[1:] == ["88", "Message body of 65 bytes does not fit its length field "
                               "(at most 64 bytes)"]


@pytest.mark.parametrize("path, sig", [("/a", "u"), (b"/a", b"u")])
def test_fixed_type_header_fields_in_plain_form(path, sig):
    plain = make(2, 3, {1: path, 5: 7, 8: sig, 9: 1}, [7])
    typed = make(2, 3, {1: ObjectPath(b"/a"), 5: enforce_type(b"u", 7), 8: Signature(b"u"),
                        9: enforce_type(b"u", 1)}, [7])
    data = serialize(plain)
    assert data == serialize(typed)
    assert data[16:56] == h("01 016f00 02000000 2f6100 0000000000"
                            "05 017500 07000000"
                            "08 016700 017500 00"
                            "09 017500 01000000")
    (got,) = nolka_struct.read_message(data)
    assert got.headers == {HeaderField.PATH: ObjectPath(b"/a"), HeaderField.REPLY_SERIAL: 7,
                           HeaderField.SIGNATURE: Signature(b"u"), HeaderField.UNIX_FDS: 1}
    assert got.payload == [7]


@pytest.mark.parametrize("code, value, written", [
    (5, enforce_type(b"i", 7), enforce_type(b"i", 7)),
    (5, True, enforce_type(b"b", True)),
    (1, Signature(b"ay"), enforce_type(b"g", b"ay")),
    (9, 1.5, enforce_type(b"d", 1.5)),
    (3, 5, enforce_type(b"i", 5)),
    (6, b"x", enforce_type(b"ay", b"x")),
    (2, "x", enforce_type(b"s", "x")),
])
def test_other_header_values_are_written_as_guessed(code, value, written):
    assert serialize(make(1, 1, {code: value})) == serialize(make(1, 1, {code: written}))


@pytest.mark.parametrize("headers, exc, text", [
    ({1: "a"}, ValueError, "Object path does not start with '/': b'a' (97)"),
    ({1: b""}, IndexError, "index out of range"),
    ({8: "(i"}, ValueError, "Invalid signature b'(i': one or more ')' missing"),
    ({5: 2 ** 32}, OverflowError, "value too large to convert to uint32_t"),
    ({9: -1}, OverflowError, "can't convert negative value to uint32_t"),
])
def test_fixed_type_header_fields_are_checked(headers, exc, text):
    with pytest.raises(exc) as e:
        serialize(make(1, 1, headers))
    assert type(e.value) is exc and str(e.value) == text


def test_body_failure_after_the_header(records):
    log = TraceLogger()
    ob = traced_buffer(log)
    with pytest.raises(ValueError) as e:
        ob.put_message(make(1, 1, {8: Signature(b"u")}, []))
    assert str(e.value) == "Arguments ([]) don't match signature ([b'u'])"
    assert ob.get() == h("6c010001 00000000 01000000 07000000 08 016700 017500 00")
    assert [m for m in log.messages() if m in WRITER_TRACES] == ["Writing header",
                                                                 "Writing payload"]
    assert records == []


def test_failed_header_records(records):
    bad = object()
    with pytest.raises(TypeError) as e:
        serialize(make(1, 1, {1: "/a", 3: bad}))
    assert str(e.value) == "Cannot guess a D-Bus signature for type object"
    assert [r.msg for r in records] == [
        "Failed to put %r as type %s while serializing args: %r as %r"] * 2
    assert records[0].args == (bad, b"v", (3, bad), [b"y", b"v"])
    assert records[1].args[1:] == (b"a(yv)", records[1].args[2], [
        b"y", b"y", b"y", b"y", b"u", b"u", b"a(yv)"])
    assert records[1].args[2][:6] == (108, 1, 0, 1, 0, 1)
    # the path, a str, is written as an object path
    assert records[1].args[0] == [(1, enforce_type(b"o", "/a")), (3, bad)]


# ---------------------------------------------------------------- buffers that are not empty

def test_messages_written_one_after_another():
    first = make(1, 1, {1: ObjectPath(b"/a"), 8: Signature(b"y")}, [1])
    second = make(2, 2, {5: enforce_type(b"u", 1), 8: Signature(b"t(ys)")}, [5, (1, "x")])
    ob = nolka_struct.OutputBuffer()
    ob.put_message(first)
    ob.put_message(second)
    assert ob.get() == serialize(first) + serialize(second)


@pytest.mark.parametrize("prefix", [b"", b"x", b"abc", b"1234567", b"12345678"])
def test_message_reckoned_from_its_own_start(prefix):
    m = make(4, 9, {1: ObjectPath(b"/p"), 2: "org.x", 3: "S", 8: Signature(b"yxa{sv}")},
             [1, -2, [("k", enforce_type(b"t", 3))]])
    ob = nolka_struct.OutputBuffer()
    ob.__setstate__((bytearray(prefix), nolka_struct.RecursiveLogger(None)))
    ob.put_message(m)
    assert ob.get() == prefix + serialize(m)


def test_put_message_on_a_subclass_and_uninitialised_buffer():
    class Sub(nolka_struct.OutputBuffer):
        pass

    ob = Sub()
    ob.put_message(make(1, 5))
    assert ob.get() == serialize(make(1, 5))
    bare = nolka_struct.OutputBuffer.__new__(nolka_struct.OutputBuffer)
    with pytest.raises(AttributeError) as e:
        bare.put_message(make(1, 5))
    assert str(e.value) == "__exit__"


def test_argument_count():
    with pytest.raises(TypeError):
        serialize()
    with pytest.raises(TypeError):
        nolka_struct.OutputBuffer().put_message()


# ---------------------------------------------------------------- GDBus reads what we write

try:
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio
except (ImportError, ValueError):
    Gio = None

TEXTS = ["", "a", "x y", "\xe9t\xe9", "\u20ac", "\U0001f600 ok"]
SIGNATURES = ["", "i", "a{sv}", "(ii)", "aai", "v"]
BASIC = "ybnqiuxtdsog"
INT_RANGES = {"y": (0, 255), "n": (-2 ** 15, 2 ** 15 - 1), "q": (0, 2 ** 16 - 1),
              "i": (-2 ** 31, 2 ** 31 - 1), "u": (0, 2 ** 32 - 1),
              "x": (-2 ** 63, 2 ** 63 - 1), "t": (0, 2 ** 64 - 1)}


def random_type(rng, depth):
    """A random complete type (str) that nolka can write."""
    kind = rng.random()
    if depth >= 4 or kind < 0.45:
        return rng.choice(BASIC)
    if kind < 0.6:
        element = random_type(rng, depth + 1)
        while element in ("o", "g"):  # arrays of paths or signatures cannot be written
            element = random_type(rng, depth + 1)
        return "a" + element
    if kind < 0.75:
        return "a{%s%s}" % (rng.choice(BASIC), random_type(rng, depth + 1))
    if kind < 0.9:
        return "(" + "".join(random_type(rng, depth + 1) for _ in range(rng.randint(1, 3))) + ")"
    return "v"


def random_value(rng, sig, depth=0):
    """(value for nolka, value as GLib unpacks it) of the complete type `sig`."""
    c = sig[0]
    if c in INT_RANGES:
        v = rng.randint(*INT_RANGES[c])
        return v, v
    if c == "b":
        v = rng.random() < 0.5
        return v, v
    if c == "d":
        v = rng.uniform(-1e6, 1e6)
        return v, v
    if c == "s":
        v = rng.choice(TEXTS)
        return v, v
    if c == "o":
        v = rng.choice(["/", "/a", "/org/nolka/x_1"])
        return ObjectPath(v.encode()), v
    if c == "g":
        v = rng.choice(SIGNATURES)
        return Signature(v.encode()), v
    if c == "v":
        inner = random_type(rng, depth + 1)
        value, expected = random_value(rng, inner, depth + 1)
        return enforce_type(inner.encode(), value), expected
    if sig.startswith("a{"):
        key_sig, value_sig = sig[2], sig[3:-1]
        pairs, expected = [], {}
        for _ in range(rng.randint(0, 3)):
            k, ek = random_value(rng, key_sig, depth + 1)
            if ek in expected:
                continue
            v, ev = random_value(rng, value_sig, depth + 1)
            pairs.append((k, v))
            expected[ek] = ev
        return pairs, expected
    if c == "a":
        items = [random_value(rng, sig[1:], depth + 1) for _ in range(rng.randint(0, 3))]
        return [i[0] for i in items], [i[1] for i in items]
    inner = sig[1:-1]
    parts = nolka_struct.split_signature(inner.replace("{", "(").replace("}", ")").encode())
    starts = list(itertools.accumulate([0] + [len(p) for p in parts]))
    fields = [random_value(rng, inner[a:b], depth + 1) for a, b in zip(starts, starts[1:])]
    return tuple(f[0] for f in fields), tuple(f[1] for f in fields)


def random_message(rng):
    mtype = rng.choice(list(MessageType))
    serial = rng.randint(1, 2 ** 32 - 1)
    headers = {}
    if mtype in (MessageType.METHOD_CALL, MessageType.SIGNAL):
        headers[HeaderField.PATH] = ObjectPath(b"/org/nolka/obj")
        headers[HeaderField.MEMBER] = "Member%d" % rng.randint(0, 9)
    if mtype == MessageType.SIGNAL or rng.random() < 0.5:
        headers[HeaderField.INTERFACE] = "org.nolka.Test"
    if mtype == MessageType.ERROR:
        headers[HeaderField.ERROR_NAME] = "org.nolka.Error.Failed"
    if mtype in (MessageType.METHOD_RETURN, MessageType.ERROR):
        headers[HeaderField.REPLY_SERIAL] = enforce_type(b"u", rng.randint(1, 2 ** 32 - 1))
    if rng.random() < 0.5:
        headers[HeaderField.DESTINATION] = ":1.%d" % rng.randint(0, 99)
    types = [random_type(rng, 0) for _ in range(rng.randint(0, 4))]
    body = [random_value(rng, t) for t in types]
    if types:
        headers[HeaderField.SIGNATURE] = Signature("".join(types).encode())
    return make(mtype, serial, headers, [b[0] for b in body]), types, tuple(b[1] for b in body)


@pytest.mark.skipif(Gio is None, reason="GLib's Python bindings are not installed")
def test_gdbus_reads_random_messages():
    rng = random.Random(20240611)
    for _ in range(300):
        m, types, expected = random_message(rng)
        blob = serialize(m)
        g = Gio.DBusMessage.new_from_blob(blob, Gio.DBusCapabilityFlags.NONE)
        assert int(g.get_message_type()) == int(m.message_type)
        assert g.get_serial() == m.serial
        assert g.get_flags() == 0
        hd = m.headers
        assert g.get_path() == (hd[HeaderField.PATH].decode() if HeaderField.PATH in hd else None)
        assert g.get_member() == hd.get(HeaderField.MEMBER)
        assert g.get_interface() == hd.get(HeaderField.INTERFACE)
        assert g.get_error_name() == hd.get(HeaderField.ERROR_NAME)
        assert g.get_destination() == hd.get(HeaderField.DESTINATION)
        reply = hd.get(HeaderField.REPLY_SERIAL)
        assert g.get_reply_serial() == (reply._value if reply else 0)
        assert g.get_signature() == "".join(types)
        body = g.get_body()
        assert (body.unpack() if body is not None else ()) == expected
