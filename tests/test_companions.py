import copy
import enum
import pickle
import sys
import weakref

import pytest

from nolka import message, types
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type, guess_signature


@pytest.mark.parametrize("value, signature", [
    (True, b"b"), (False, b"b"),
    (0, b"i"), (-2 ** 31, b"i"), (2 ** 31 - 1, b"i"),
    (2 ** 31, b"x"), (-2 ** 31 - 1, b"x"), (-2 ** 63, b"x"), (2 ** 63 - 1, b"x"),
    (2 ** 63, b"t"), (2 ** 64 - 1, b"t"),
    (1.5, b"d"), ("a", b"s"), ("", b"s"),
    (ObjectPath(b"/a"), b"o"), (Signature(b"ai"), b"g"), (b"\x00\x01", b"ay"),
    (enforce_type(b"q", 5), b"q"), (enforce_type("a{sv}", []), b"a{sv}"),
    (["a"], b"as"), ([[1, 2]], b"aai"), ([(1, "x")], b"a(is)"),
    ((1, "x", [2.0]), b"(isad)"), ((), b"()"),
])
def test_guess_signature(value, signature):
    result = guess_signature(value)
    assert type(result) is bytes and result == signature


@pytest.mark.parametrize("value, name", [
    ([], "empty list"), (None, "NoneType"), ({}, "dict"), (object(), "object"),
    (2 ** 64, "int"), (-2 ** 63 - 1, "int"), ([set()], "set"),
])
def test_guess_signature_refuses(value, name):
    with pytest.raises(TypeError) as e:
        guess_signature(value)
    assert name in str(e.value)


def test_enforce_type():
    e = enforce_type("ai", [1])
    assert type(e._signature) is bytes and e._signature == b"ai" and e._value == [1]
    assert enforce_type(b"i", 1) == enforce_type("i", 1)
    assert pickle.loads(pickle.dumps(e)) == e
    with pytest.raises(TypeError):
        enforce_type(5, 1)


@pytest.mark.parametrize("cls", [ObjectPath, Signature])
def test_wrappers_are_bytes(cls):
    v = cls(b"/a")
    assert isinstance(v, bytes) and v == b"/a" and type(v) is cls
    assert type(v.replace(b"a", b"b")) is bytes
    assert cls(b"") == b""
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(v, proto))
        assert type(back) is cls and back == v


def test_fresh_message():
    m = Message()
    assert (m.message_type, m.serial, m.flags, m.headers, m.payload) == (None, None, 0, {}, [])
    assert not hasattr(m, "__dict__")
    with pytest.raises(AttributeError):
        m.other = 1
    assert Message().headers is not m.headers


def _message():
    m = Message()
    m.message_type = MessageType.SIGNAL
    m.serial = 7
    m.flags = 1
    m.headers = {HeaderField.PATH: ObjectPath(b"/a"), HeaderField.SIGNATURE: Signature(b"s")}
    m.payload = ["x"]
    return m


def test_message_equality():
    a, b = _message(), _message()
    assert a == b and not (a != b)
    for name, value in [("message_type", MessageType.ERROR), ("serial", 8), ("flags", 0),
                        ("headers", {}), ("payload", [])]:
        c = _message()
        setattr(c, name, value)
        assert c != a
    assert a != "message"


def test_message_pickles_with_every_protocol():
    m = _message()
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(m, proto))
        assert back == m and type(back.headers[HeaderField.PATH]) is ObjectPath


@pytest.mark.parametrize("enum, members", [
    (MessageType, {"METHOD_CALL": 1, "METHOD_RETURN": 2, "ERROR": 3, "SIGNAL": 4}),
    (HeaderField, {"PATH": 1, "INTERFACE": 2, "MEMBER": 3, "ERROR_NAME": 4, "REPLY_SERIAL": 5,
                   "DESTINATION": 6, "SENDER": 7, "SIGNATURE": 8, "UNIX_FDS": 9}),
])
def test_enumerations(enum, members):
    assert {m.name: m.value for m in enum} == members
    assert enum(1) == 1 and isinstance(enum(1), int)
    for bad in (0, len(members) + 1, 255):
        with pytest.raises(ValueError):
            enum(bad)
    assert sorted([enum(2), enum(1)]) == [enum(1), enum(2)]


def test_module_names():
    assert message.Message is Message and types.enforce_type is enforce_type


def _signal_bytes():
    from nolka import nolka_struct
    m = Message()
    m.message_type = MessageType.SIGNAL
    m.serial = 3
    m.headers = {HeaderField.PATH: ObjectPath(b"/a"), HeaderField.MEMBER: "X",
                 HeaderField.SIGNATURE: Signature(b"u")}
    m.payload = [5]
    return nolka_struct.serialize_message(m)


def test_reader_uses_the_enumerations_as_bound_now(monkeypatch):
    from nolka import nolka_struct
    data = _signal_bytes()
    got = nolka_struct.read_message(data)[0]
    assert got.message_type is MessageType.SIGNAL
    assert list(got.headers) == [HeaderField.PATH, HeaderField.MEMBER, HeaderField.SIGNATURE]
    assert all(type(k) is HeaderField for k in got.headers)

    calls = []

    def message_type(code):
        calls.append(("type", code))
        return "type-%d" % code

    class Fields(enum.IntEnum):
        PATH = 1
        SIGNATURE = 8

        @classmethod
        def _missing_(cls, value):
            calls.append(("missing", value))
            return super()._missing_(value)

    monkeypatch.setattr(message, "MessageType", message_type)
    monkeypatch.setattr(message, "HeaderField", Fields)
    got = nolka_struct.read_message(data)[0]
    assert got.message_type == "type-4"
    # MEMBER (3) is unknown to Fields: its _missing_ runs, ValueError follows and the field is dropped.
    assert got.headers == {Fields.PATH: b"/a", Fields.SIGNATURE: b"u"}
    assert calls == [("type", 4), ("missing", 3)]
    assert got.payload == [5]


def test_reader_refuses_an_unknown_message_type():
    from nolka import nolka_struct
    data = bytearray(_signal_bytes())
    data[1] = 9
    with pytest.raises(ValueError, match="9"):
        nolka_struct.read_message(bytes(data))


GUESS_CASES = [True, 0, -2 ** 31, 2 ** 31 - 1, 2 ** 31, -2 ** 31 - 1, 2 ** 63 - 1, 2 ** 63,
               2 ** 64 - 1, 1.5, "s", b"\x01", ObjectPath(b"/a"), Signature(b"i"), ["a"],
               (1, "x"), enforce_type(b"q", 1)]


@pytest.mark.parametrize("value", GUESS_CASES, ids=repr)
def test_variants_are_written_as_guessed(value):
    from nolka import nolka_struct
    expected = guess_signature(value)
    wire = nolka_struct.dump_struct(b"v", value)
    assert bytes(wire[1:1 + wire[0]]) == expected


def test_a_replaced_guess_is_called_for_every_value(monkeypatch):
    from nolka import nolka_struct
    seen = []

    def guess(value):
        seen.append(value)
        return b"t" if isinstance(value, int) else b"s"
    monkeypatch.setattr(types, "guess_signature", guess)
    assert nolka_struct.dump_struct(b"v", 5) == bytearray(b"\x01t\x00" + b"\x00" * 5 +
                                                         b"\x05" + b"\x00" * 7)
    nolka_struct.dump_struct(b"v", "x")
    assert seen == [5, "x"]


@pytest.mark.parametrize("value", [2 ** 64, -2 ** 63 - 1])
def test_guess_errors_reach_the_writer(value):
    from nolka import nolka_struct
    with pytest.raises(TypeError, match="Cannot guess"):
        nolka_struct.dump_struct(b"v", value)


# Message is written in C; it must behave as this Python class did.
_FIELDS = ("message_type", "serial", "flags", "headers", "payload")


class PyMessage:
    __slots__ = _FIELDS

    def __init__(self):
        self.message_type = None
        self.serial = None
        self.flags = 0
        self.headers = {}
        self.payload = []

    def __eq__(self, other):
        if not isinstance(other, PyMessage):
            return NotImplemented
        return all(getattr(self, f) == getattr(other, f) for f in _FIELDS)

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def __getstate__(self):
        return tuple(getattr(self, f) for f in _FIELDS)

    def __setstate__(self, state):
        for name, value in zip(_FIELDS, state):
            setattr(self, name, value)

    def __reduce__(self):
        return (type(self), (), self.__getstate__())

    def __repr__(self):
        return "Message(%s)" % ", ".join("%s=%r" % (f, getattr(self, f)) for f in _FIELDS)


def _deleted(cls, name, then):
    m = cls()
    delattr(m, name)
    return then(m)


def _subclass_with_property(cls):
    class Sub(cls):
        seen = []

        @property
        def serial(self):
            return 42

        @serial.setter
        def serial(self, value):
            Sub.seen.append(value)
    s = Sub()
    return Sub.seen, repr(s), s.__getstate__(), s.__reduce__()[2]


def _subclass_with_eq(cls):
    class Sub(cls):
        def __eq__(self, other):
            return "equal"
    return Sub() != cls(), Sub() == 3


def _subclass_with_dict(cls):
    class Sub(cls):
        pass
    s = Sub()
    s.extra = 1
    t = Sub()
    t.__class__ = cls
    return repr(s), vars(s), s == cls(), type(t) is cls


def _set_state(cls, state):
    m = cls()
    m.__setstate__(state)
    return m.__getstate__()


def _filled(cls):
    m = cls()
    m.serial, m.flags, m.headers[HeaderField.PATH], m.payload = 5, 1, ObjectPath(b"/a"), ["x", [1]]
    return m


@pytest.mark.parametrize("act", [
    lambda c: repr(c()),
    lambda c: (c() == c(), c() != c(), c() == 1, c() != 1, c.__hash__, c.__slots__),
    lambda c: (_filled(c) == c(), _filled(c) != c(), _filled(c) == _filled(c)),
    lambda c: [pickle.loads(pickle.dumps(_filled(c), p)).__getstate__()
               for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    lambda c: (copy.copy(_filled(c)).__getstate__(), copy.deepcopy(_filled(c)).__getstate__()),
    lambda c: c(1), lambda c: c(1, 2), lambda c: c(x=1), lambda c: c(1, x=1),
    lambda c: c().other, lambda c: setattr(c(), "other", 1),
    lambda c: _deleted(c, "serial", lambda m: m.serial),
    lambda c: _deleted(c, "flags", repr),
    lambda c: _deleted(c, "payload", lambda m: m == c()),
    lambda c: _deleted(c, "headers", lambda m: m.__reduce__()),
    lambda c: (c.__name__, c.__qualname__, sys.getsizeof(c()), hasattr(c(), "__dict__")),
    _subclass_with_property, _subclass_with_eq, _subclass_with_dict,
    lambda c: _set_state(c, (1, 2)), lambda c: _set_state(c, (1, 2, 3, 4, 5, 6)),
    lambda c: _set_state(c, 5), lambda c: _set_state(c, iter([7])),
    lambda c: weakref.ref(c()),
])
def test_message_behaves_as_the_python_class(act):
    def outcome(cls):
        try:
            return ("value", repr(act(cls)).replace("PyMessage", "Message"))
        except Exception as e:  # noqa: B902 - the exception is the outcome
            return ("error", type(e), str(e).replace("PyMessage", "Message")
                    .replace("test_companions.", "nolka.message."))
    assert outcome(Message) == outcome(PyMessage)


def test_a_long_chain_of_messages_is_freed():
    # Each message the payload of the next: freeing the head must not
    # recurse once per message (a Python class defers it; so must Message).
    head = cur = Message()
    for _ in range(200000):
        cur.payload = Message()
        cur = cur.payload
    del cur
    del head


def _read_signal():
    # Decoded headers of plain values are left out of the collector's sight.
    from nolka import nolka_struct
    m = Message()
    m.message_type, m.serial = MessageType.SIGNAL, 3
    m.headers.update({HeaderField.PATH: ObjectPath(b"/a"), HeaderField.INTERFACE: "a.b",
                      HeaderField.MEMBER: "C", HeaderField.SIGNATURE: Signature(b"s")})
    m.payload = ["x"]
    (got,) = nolka_struct.InputBuffer().feed_data(bytes(nolka_struct.serialize_message(m)))
    return got


class _Marker:
    pass


# `close(m, x)` puts m in a cycle; x is a list of m and a marker, whose
# death tells that the cycle was collected.
@pytest.mark.parametrize("close", [
    lambda m, x: setattr(m, "message_type", x),
    lambda m, x: setattr(m, "serial", x),
    lambda m, x: setattr(m, "flags", {"m": x}),
    lambda m, x: setattr(m, "headers", x),
    lambda m, x: m.headers.__setitem__(HeaderField.PATH, x),
    lambda m, x: m.payload.append(x),
    lambda m, x: (setattr(m, "payload", m), m.headers.__setitem__(HeaderField.PATH, x[1])),
])
@pytest.mark.parametrize("make", [Message, lambda: type("Sub", (Message,), {})(),
                                  _read_signal])
def test_a_message_in_a_cycle_through_any_field_is_collected(make, close):
    import gc
    m = make()
    marker = _Marker()
    close(m, [m, marker])
    alive = weakref.ref(marker)
    del m, marker
    gc.collect()
    assert alive() is None
