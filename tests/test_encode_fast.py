"""The encoder's fast door beside its exact path: same bytes, errors, records and calls.

The exact path is forced by giving the module a `primitives` that is a set subclass with the same
members: it answers every membership test as the set does, but the fast door only trusts an exact set.
"""
import logging

import pytest

from conftest import TraceLogger
from nolka import nolka_struct, types
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, Variant, enforce_type


class SameSet(set):
    pass


def outcome(fn, *args):
    try:
        return ("ok", bytes(fn(*args)))
    except Exception as e:  # the exact type and text are compared
        return (type(e), str(e))


class Records(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.levelname, record.msg, repr(record.args)))


@pytest.fixture
def both(monkeypatch):
    """Runs a call by the fast door and by the exact path; returns both outcomes and records."""
    logger = logging.getLogger("nolka.nolka_struct")

    def run(fn, *args):
        results = []
        for exact in (False, True):
            handler = Records()
            logger.addHandler(handler)
            try:
                if exact:
                    monkeypatch.setattr(nolka_struct, "primitives", SameSet(nolka_struct.primitives))
                results.append((outcome(fn, *args), handler.seen))
            finally:
                logger.removeHandler(handler)
                monkeypatch.undo()
        return results
    return run


UUIDS = ["0000110a-0000-1000-8000-00805f9b34fb", "00001124-0000-1000-8000-00805f9b34fb"]


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyFloat(float):
    def __float__(self):
        return 2.0


class IterList(list):
    def __iter__(self):
        return iter([7, 8])


class Items:
    """Iterable again and again, but not a list or tuple."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


DUMP_CASES = [
    # fixed-size values at their limits and past them
    (b"y", 255), (b"y", 256), (b"y", -1), (b"n", -32768), (b"n", 32768), (b"q", 65535),
    (b"i", -2 ** 31), (b"i", 2 ** 31), (b"u", 2 ** 32 - 1), (b"u", -1), (b"x", -2 ** 63),
    (b"x", 2 ** 63), (b"t", 2 ** 64 - 1), (b"t", 2 ** 63), (b"t", 2 ** 64), (b"t", -1),
    (b"i", True), (b"i", MyInt(5)), (b"i", 2.9), (b"i", "5"), (b"i", None),
    (b"b", True), (b"b", 0), (b"b", 7), (b"b", None), (b"b", 0.0), (b"b", "x"), (b"b", [0]),
    (b"d", 1.5), (b"d", 3), (b"d", 2 ** 1100), (b"d", MyFloat(1.0)), (b"d", "1"),
    # strings, paths, signatures
    (b"s", ""), (b"s", "h\u00e9llo \u2603"), (b"s", b"raw\x00bytes"), (b"s", "\ud800"),
    (b"s", MyStr("sub")), (b"s", bytearray(b"x")), (b"s", 5),
    (b"o", "/"), (b"o", "/a/b_1"), (b"o", b"/a"), (b"o", ObjectPath(b"/p")), (b"o", "a"),
    (b"o", "/a/"), (b"o", "//"), (b"o", ""), (b"o", "/\u00e9"), (b"o", 3),
    (b"g", "a{sv}"), (b"g", b"(ii)"), (b"g", Signature(b"as")), (b"g", "(i"), (b"g", "z"),
    (b"g", "i" * 254), (b"g", "i" * 255),
    # arrays
    (b"ay", []), (b"ay", [1, 2, 3]), (b"ay", b"abc"), (b"ay", bytearray(b"ab")), (b"ay", [1, 256]),
    (b"ai", [1, -2, 3]), (b"ai", (1, 2)), (b"ai", [1, "2"]), (b"ai", IterList([1, 2, 3])),
    (b"ax", []), (b"ax", [1, 2 ** 62]), (b"at", [2 ** 64 - 1]), (b"ad", [0.5, 2]), (b"ab", [True, 0]),
    (b"an", [-1, 1]), (b"aq", [65536]), (b"as", ["a", "bc"]), (b"aas", [["a"], [], ["b", "c"]]),
    (b"ao", []), (b"ag", []), (b"a{si}", [("k", 1)]), (b"aai", [[1], []]),
    (b"a(is)", [(1, "a"), [2, "b"]]), (b"a(is)", [(1,)]), (b"ai", 5), (b"ai", Items(1, 2)), (b"(ii)", Items(1, 2)),
    # structures and dict entries
    (b"(ys)", (1, "ab")), (b"(y(y)y)", (1, (2,), 3)), (b"(a{si})", ([("k", 1)],)),
    (b"(a{sv})", ([("a", 1), ("b", "x"), ("c", [1.5])],)), (b"(ii)", (1,)), (b"(is)", (1, 2)),
    (b"(ii)", [1, 2]), (b"(i)", {1: 2}), (b"(a{ss})", ({"k": "v"},)),
    # variants
    (b"v", 1), (b"v", 2 ** 40), (b"v", 2 ** 63), (b"v", 2 ** 64), (b"v", True), (b"v", 0.25),
    (b"v", "s"), (b"v", b"ay"), (b"v", ObjectPath(b"/o")), (b"v", Signature(b"i")),
    (b"v", [1, 2]), (b"v", []), (b"v", ["a", 1]), (b"v", (1, "a", [2.0])), (b"v", {"a": 1}),
    (b"v", None), (b"v", enforce_type(b"q", 7)), (b"v", enforce_type(b"a{sv}", [("k", 1)])),
    (b"v", enforce_type(b"ii", 5)), (b"v", enforce_type(b"", 5)), (b"v", enforce_type(b"o", "x")),
    (b"v", Variant(b"as", UUIDS)), (b"v", enforce_type(b"v", enforce_type(b"v", 3))),
    (b"v", [enforce_type(b"y", 1), enforce_type(b"y", 2)]), (b"av", [1, "a", enforce_type(b"n", -1)]),
    # what only the exact path takes
    (b"ii", 5), (b"z", 1), (b"{si}", ("a", 1)), (b"a", []), (b"", 1), (b"(", ()),
]


@pytest.mark.parametrize("sig, value", DUMP_CASES)
def test_dump_struct_agrees_with_the_exact_path(both, sig, value):
    fast, exact = both(nolka_struct.dump_struct, sig, value)
    assert fast == exact


def signal(props, serial=7):
    m = Message()
    m.message_type = MessageType.SIGNAL
    m.serial = serial
    m.headers = {HeaderField.PATH: ObjectPath(b"/org/bluez/hci0"),
                 HeaderField.INTERFACE: "org.freedesktop.DBus.Properties",
                 HeaderField.MEMBER: "PropertiesChanged", HeaderField.SIGNATURE: Signature(b"sa{sv}as")}
    m.payload = ["org.bluez.Device1", props, []]
    return m


def message(mtype=1, serial=1, headers=None, payload=()):
    m = Message()
    m.message_type, m.serial = mtype, serial
    m.headers = dict(headers or {})
    m.payload = list(payload)
    return m


class Plain:
    """A message of another class, with plain attributes."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


class Reads(Message):
    """A message whose payload is a property: every read is counted."""

    __slots__ = ("reads",)

    def __init__(self):
        Message.__init__(self)
        self.reads = 0

    @property
    def body(self):
        return None

    @property
    def payload(self):
        self.reads += 1
        return [5]

    @payload.setter
    def payload(self, value):
        pass


MESSAGES = [
    signal([("Name", enforce_type(b"s", "K380")), ("RSSI", enforce_type(b"n", -60)),
            ("UUIDs", enforce_type(b"as", UUIDS)), ("Paired", True), ("Class", 0x2540),
            ("Adapter", ObjectPath(b"/org/bluez/hci0")), ("Level", 0.5)]),
    signal([("Bad", enforce_type(b"y", 300))]),
    signal([("Bad", enforce_type(b"zz", 3))]),
    signal([]),
    message(2, 9, {HeaderField.REPLY_SERIAL: enforce_type(b"u", 3), HeaderField.DESTINATION: ":1.4",
                   HeaderField.SIGNATURE: Signature(b"a{oa{sa{sv}}}")},
            [[("/o/%d" % i, [("org.I", [("P", enforce_type(b"u", i))])]) for i in range(3)]]),
    message(3, 2, {HeaderField.ERROR_NAME: "org.E", HeaderField.REPLY_SERIAL: 5,
                   HeaderField.SIGNATURE: "s"}, ["text"]),
    message(1, 5),
    message(1, 5, {HeaderField.SIGNATURE: b""}, [1]),
    message(1, 5, {HeaderField.SIGNATURE: b"u"}, []),
    message(1, 1, {1: ObjectPath(b"/a"), 3: "M", HeaderField.SIGNATURE: Signature(b"u")}, [7]),
    message(1, 1, {HeaderField.PATH: "/str/path", HeaderField.SIGNATURE: b"ai"}, [[1, 2]]),
    message(1, 2 ** 32, {}),
    message(256, 1, {}),
    message(None, 1, {}),
    message(1, 1, {300: "x"}),
    message(1, 1, {HeaderField.SIGNATURE: Signature(b"i" * 300)}, [1] * 300),
    Plain(message_type=1, serial=3, flags=4, headers={8: b"s"}, payload=["p"]),
    Plain(message_type=1, serial=3),
]


@pytest.mark.parametrize("m", MESSAGES)
def test_serialize_message_agrees_with_the_exact_path(both, m):
    fast, exact = both(nolka_struct.serialize_message, m)
    assert fast == exact


@pytest.mark.parametrize("m", MESSAGES[:6])
def test_put_message_agrees_with_a_traced_exact_path(m):
    # A buffer that already holds bytes: the message is laid out from its own start.
    plain = nolka_struct.OutputBuffer()
    plain.__setstate__((bytearray(b"xyz"), nolka_struct.RecursiveLogger(None)))
    traced = nolka_struct.OutputBuffer()
    log = TraceLogger()
    traced.__setstate__((bytearray(b"xyz"), log))
    assert outcome(plain.put_message, m)[0] == outcome(traced.put_message, m)[0]
    assert plain.get() == traced.get()
    assert log.messages()[0] == "Writing header"  # the subclass saw the exact path's traces


def test_a_property_is_read_as_often_as_by_the_exact_path(both):
    m = Reads()
    m.message_type, m.serial = 1, 1
    m.headers = {HeaderField.SIGNATURE: b"i"}
    data = nolka_struct.serialize_message(m)
    assert m.reads == 1 and data.endswith(b"\x05\x00\x00\x00")


def test_replaced_guess_signature_is_called_for_every_guessed_variant(monkeypatch):
    own = types.guess_signature
    calls = []

    def guess(value):
        calls.append(value)
        return own(value)

    m = signal([("a", 1), ("b", enforce_type(b"s", "x")), ("c", [1.5])])
    expected = nolka_struct.serialize_message(m)
    monkeypatch.setattr(types, "guess_signature", guess)
    assert nolka_struct.serialize_message(m) == expected
    # the header's path, interface, member and signature, then the two guessed properties
    assert calls == [ObjectPath(b"/org/bluez/hci0"), "org.freedesktop.DBus.Properties",
                     "PropertiesChanged", Signature(b"sa{sv}as"), 1, [1.5], 1.5]


def test_subclassed_wrappers_and_values_take_their_own_code(monkeypatch):
    class Swapped(enforce_type):
        @property
        def _value(self):
            return 9

        @_value.setter
        def _value(self, value):
            pass

    assert nolka_struct.dump_struct(b"v", Swapped(b"y", 1)) == b"\x01y\x00\x09"
    assert nolka_struct.dump_struct(b"ai", IterList([1])) == bytes.fromhex("08000000 07000000 08000000")

    class Path(ObjectPath):
        def __bytes__(self):
            return b"/other"

    assert nolka_struct.dump_struct(b"o", Path(b"/p")).endswith(b"/other\x00")
    monkeypatch.setattr(types, "ObjectPath", bytes)  # the guess now says "o" for bytes
    assert nolka_struct.dump_struct(b"v", b"/q") == b"\x01o\x00\x00\x02\x00\x00\x00/q\x00"


def test_fixed_type_header_fields_are_built_by_the_companion(monkeypatch):
    built = []
    own_init = enforce_type.__init__

    def init(self, signature, value):
        built.append((signature, value))
        own_init(self, signature, value)

    m = message(2, 3, {HeaderField.PATH: "/p", HeaderField.REPLY_SERIAL: 4,
                       HeaderField.SIGNATURE: "i"}, [1])
    expected = nolka_struct.serialize_message(m)
    monkeypatch.setattr(enforce_type, "__init__", init)
    assert nolka_struct.serialize_message(m) == expected
    assert built == [(b"o", "/p"), (b"u", 4), (b"g", "i")]


def test_a_logger_that_keeps_warnings_sees_them(monkeypatch):
    logger = logging.getLogger("nolka.nolka_struct")
    handler = Records()
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "level", logging.WARNING)
    logger._cache.clear() if hasattr(logger, "_cache") else None
    try:
        m = signal([("a", 1)])
        data = nolka_struct.serialize_message(m)
    finally:
        logger.removeHandler(handler)
        monkeypatch.undo()
        logger._cache.clear() if hasattr(logger, "_cache") else None
    assert nolka_struct.serialize_message(m) == data
    assert handler.seen == [("WARNING", "struct len %s %d", "(b'yyyyuua(yv)', 7)"),
                            ("WARNING", "struct len %s %d", "(b'sa(sv)as', 2)")]


def test_logging_disable_lets_the_fast_door_discard(monkeypatch):
    logger = logging.getLogger("nolka.nolka_struct")
    handler = Records()
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    logging.disable(logging.WARNING)
    try:
        data = nolka_struct.serialize_message(signal([("a", 1)]))
        data2 = nolka_struct.serialize_message(signal([("a", 1)]))
    finally:
        logging.disable(logging.NOTSET)
        logger.removeHandler(handler)
        monkeypatch.undo()
    assert data == data2 and handler.seen == []


def test_primitives_without_a_code_refuse_it(monkeypatch):
    monkeypatch.setattr(nolka_struct, "primitives", set(nolka_struct.primitives) - {105})
    with pytest.raises(NotImplementedError) as e:
        nolka_struct.dump_struct(b"(yi)", (1, 2))
    assert str(e.value) == "Don't know what to do with b'i'"
    with pytest.raises(NotImplementedError) as e:
        nolka_struct.dump_struct(b"ai", [])
    assert str(e.value) == "Don't know alignment for i"
    assert nolka_struct.dump_struct(b"(ys)", (1, "a")) == b"\x01\x00\x00\x00\x01\x00\x00\x00a\x00"
