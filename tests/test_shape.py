"""Values sent by signature: the encoder that writes a message is their check, and a
refusal names where the fault sits (proxies, generated clients, signals, properties)."""

import asyncio
import collections
import enum
import logging
import os
import threading

import pytest

from nolka import _wire
from nolka.bus import Connection
from nolka.bus.aio import AsyncConnection
from nolka.codegen import runtime
from nolka.service import (
    AsyncProxyObject, ObjectTree, ProxyObject, ServiceInterface, convert, dbus_property, export,
    method, signal)
from nolka.service import signature as sigmod
from nolka.service.fds import OutgoingFds
from nolka.types import ObjectPath, Signature, Variant, enforce_type

IFACE = "org.nolka.Shape"


class Int(int):
    pass


class Level(enum.IntEnum):
    LOW = 1


class Table(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


# (signature, a maker of the value): the walk that explains a refusal must take exactly
# what the encoder takes, and shape it to the same bytes.
AGREEMENT = [
    ("y", lambda: 255), ("y", lambda: 256), ("y", lambda: True), ("y", lambda: 1.0),
    ("b", lambda: True), ("b", lambda: 0), ("b", lambda: 2), ("b", lambda: -1),
    ("b", lambda: 2 ** 70), ("b", lambda: 1.0), ("b", lambda: None), ("b", lambda: Int(1)),
    ("b", lambda: Level.LOW),
    ("i", lambda: True), ("i", lambda: Level.LOW), ("i", lambda: 2 ** 31), ("i", lambda: "1"),
    ("u", lambda: -1), ("t", lambda: 2 ** 64 - 1), ("x", lambda: -2 ** 63 - 1),
    ("d", lambda: 1), ("d", lambda: True), ("d", lambda: Int(2)), ("d", lambda: "1.0"),
    ("d", lambda: 2 ** 1024),
    ("s", lambda: "x"), ("s", lambda: b"x"), ("s", lambda: "a\0b"), ("s", lambda: "\ud800"),
    ("s", lambda: ObjectPath(b"/a")),
    ("o", lambda: "/a"), ("o", lambda: ObjectPath(b"/a")), ("o", lambda: b"/a"),
    ("o", lambda: Signature(b"/a")), ("o", lambda: bytearray(b"/a")), ("o", lambda: "a"),
    ("o", lambda: "/a//b"), ("o", lambda: "/\u00e9"),
    ("g", lambda: "a{sv}"), ("g", lambda: Signature(b"ai")), ("g", lambda: b"i"),
    ("g", lambda: bytearray(b"i")), ("g", lambda: "a{vs}"),
    ("ay", lambda: b"ab"), ("ay", lambda: bytearray(b"ab")), ("ay", lambda: memoryview(b"ab")),
    ("ay", lambda: [1, 2]), ("ay", lambda: [256]), ("ay", lambda: "ab"),
    ("ai", lambda: (1, 2)), ("ai", lambda: iter([1])), ("ai", lambda: range(3)),
    ("ai", lambda: {1: 2}), ("ai", lambda: b"ab"), ("ai", lambda: "ab"),
    ("a{is}", lambda: {1: "a"}), ("a{is}", lambda: Table({1: "a"})),
    ("a{is}", lambda: [(1, "a")]), ("a{is}", lambda: [[1, "a"]]), ("a{is}", lambda: [(1,)]),
    ("a{is}", lambda: ["ab"]), ("a{sv}", lambda: {1: "a"}),
    ("(is)", lambda: (1, "a")), ("(is)", lambda: [1, "a"]), ("(is)", lambda: iter([1, "a"])),
    ("(is)", lambda: (1,)), ("(is)", lambda: "ab"), ("(is)", lambda: {1: "a"}),
    ("v", lambda: 1), ("v", lambda: 2 ** 40), ("v", lambda: 2 ** 64), ("v", lambda: True),
    ("v", lambda: b"x"), ("v", lambda: bytearray(b"x")), ("v", lambda: memoryview(b"x")),
    ("v", lambda: ObjectPath(b"/a")), ("v", lambda: [1]), ("v", lambda: []), ("v", lambda: ()),
    ("v", lambda: [Variant("i", 1)]), ("v", lambda: [1, "a"]), ("v", lambda: (1, Variant("s", "x"))),
    ("v", lambda: {"a": 1}), ("v", lambda: {1: "a"}), ("v", lambda: Table({"a": 1})),
    ("v", lambda: collections.OrderedDict(a=1)), ("v", lambda: None), ("v", lambda: {1, 2}),
    ("v", lambda: Variant("b", 2)), ("v", lambda: enforce_type(b"ay", [1, 2])),
    ("v", lambda: enforce_type(b"ii", 1)), ("v", lambda: Variant("(i)", [1])),
    ("aa{sv}", lambda: [{"k": [{"n": (1, "x")}]}]),
]


@pytest.mark.parametrize("sig, make", AGREEMENT)
def test_the_explaining_walk_takes_what_the_encoder_takes(sig, make):
    try:
        want = _wire.encode(sig, [make()])
    except sigmod.REFUSED:
        want = None
    try:
        shaped = convert(sig, [make()])
    except sigmod.REFUSED:
        assert want is None, "the walk refuses what the encoder takes"
        return
    assert want is not None, "the walk takes what the encoder refuses: %r" % (shaped,)
    assert _wire.encode(sig, shaped) == want


def test_shape_leaves_values_without_descriptors_untouched(monkeypatch):
    def walked(*args):
        raise AssertionError("walked")
    monkeypatch.setattr(sigmod, "_convert", walked)
    table = {"a": 1, "l": [Variant("s", "x")]}
    values = [table, "x"]
    assert sigmod.shape("a{sv}s", values, None, OutgoingFds()) is values
    assert sigmod.shape("a{sv}s", (table, "x"))[0] is table
    assert sigmod.shape_one("a{sv}", table, OutgoingFds()) is table


def test_shape_takes_descriptors_also_inside_variants():
    r, w = os.pipe()
    fds = OutgoingFds()
    try:
        body = sigmod.shape("a{sv}", [{"fd": Variant("h", r), "n": 1}], None, fds)
        assert body == [{"fd": Variant("h", 0), "n": Variant("i", 1)}] and len(fds) == 1
        assert os.path.sameopenfile(fds.fds[0], r)
        deep = sigmod.shape("v", [Variant("av", [Variant("(sh)", ("a", r))])], None, fds)
        assert deep == [Variant("av", [Variant("(sh)", ("a", 0))])] and len(fds) == 1
        for table in (Table({"fd": Variant("h", r)}), collections.OrderedDict(fd=Variant("h", r))):
            assert sigmod.shape("a{sv}", [table], None, fds) == [{"fd": Variant("h", 0)}]
        assert sigmod.shape("av", [iter([Variant("h", r)])], None, fds) == [[Variant("h", 0)]]
        assert len(fds) == 1
        loop = []
        loop.append(loop)                   # bounded: the walk gives its verdict
        with pytest.raises(ValueError, match="^argument 0: a value nested too deeply to send$"):
            sigmod.shape("v", [loop], None, fds)
    finally:
        fds.close()
        os.close(r)
        os.close(w)


# -- on a bus ----------------------------------------------------------------------------

class Shape(ServiceInterface, name=IFACE):
    def __init__(self):
        super().__init__()
        self.calls = []
        self.level = 1

    @method()
    def B(self, x: "b") -> "b":
        self.calls.append(("B", x))
        return x

    @method()
    def D(self, x: "d") -> "d":
        self.calls.append(("D", x))
        return x

    @method()
    def O(self, x: "o") -> "o":
        self.calls.append(("O", x))
        return x

    @method()
    def S(self, x: "(is)") -> "(is)":
        self.calls.append(("S", x))
        return x

    @method()
    def V(self, x: "v") -> "v":
        self.calls.append(("V", x))
        return x

    @method()
    def Pairs(self, pairs: "a(si)", n: "i") -> "i":
        self.calls.append(("Pairs", pairs))
        return n

    @method()
    def ReadV(self, x: "v") -> "s":
        fd = x.value
        try:
            return os.read(fd, 100).decode()
        finally:
            os.close(fd)

    @method()
    def Wrong(self) -> "a(si)":
        return [("a", 1), ("b", "x")]

    @signal()
    def Note(self, pairs: "a(si)"):
        pass

    @dbus_property("u")
    def Level(self):
        return self.level

    @Level.setter
    def Level(self, value):
        self.level = value


@pytest.fixture(scope="module")
def served(bus_address):
    """A blocking server exporting a Shape at /s, served in a thread; a client and its
    proxy of the interface."""
    service = Shape()
    with Connection(bus_address) as server, Connection(bus_address) as client:
        export(server, "/s", service)
        done = []

        def serve():
            while not done:
                server.process(0.02)
        thread = threading.Thread(target=serve)
        thread.start()
        try:
            yield service, server, client, ProxyObject(client, server.unique_name, "/s")[IFACE]
        finally:
            done.append(True)
            thread.join(10)


@pytest.fixture
def shape(served):
    service, _, client, proxy = served
    del service.calls[:]
    yield proxy
    assert not client._core.pending         # no call left behind


# What the encoder's rule decides where the old checking walk decided otherwise:
# (method, argument, what the service receives, or None and the located refusal).
DECIDED_BY_THE_ENCODER = [
    ("B", 2, True, None),
    ("B", -1, True, None),
    ("B", 2 ** 70, True, None),
    ("D", True, 1.0, None),
    ("O", b"/a", "/a", None),
    ("O", Signature(b"/a"), "/a", None),
    ("S", iter([1, "a"]), (1, "a"), None),
    ("V", bytearray(b"x"), Variant("ay", b"x"), None),
    ("V", [Variant("i", 1)], Variant("av", [Variant("i", 1)]), None),
    ("B", Int(1), None, "x: expected a bool, got Int"),
    ("B", Level.LOW, None, "x: expected a bool, got Level"),
    ("V", {1: "a"}, None, "x<a{sv}>[key]: expected a str, got int"),
    ("V", Table({"a": 1}), None, "x: Cannot guess a D-Bus signature for type Table"),
    ("V", (), None, "x: Cannot guess a D-Bus signature for an empty tuple"),
]


@pytest.mark.parametrize("member, value, received, text", DECIDED_BY_THE_ENCODER)
def test_proxy_arguments_are_judged_by_the_encoder(served, shape, member, value, received, text):
    service = served[0]
    if text is None:
        shape.call(member, value)
        assert service.calls == [(member, received)]
        return
    with pytest.raises(TypeError) as info:
        shape.call(member, value)
    assert str(info.value) == text
    assert not service.calls


# The refusals' texts name the place in the value, on each way a value is sent.
LOCATED = "pairs[1].1: expected an int for 'i', got str"


def test_refusals_are_located_and_nothing_is_sent(served, shape):
    service, server, client, _ = served
    with pytest.raises(TypeError, match=r"^%s$" % LOCATED.replace("[", r"\[")) as info:
        shape.Pairs([("a", 1), ("b", "x")], 3)
    assert isinstance(info.value.__cause__, sigmod.REFUSED)     # the encoder refused first
    with pytest.raises(OverflowError, match=r"^n: 2147483648 out of range for 'i'$"):
        shape.Pairs([], 2 ** 31)
    with pytest.raises(TypeError, match="^expected 2 arguments for signature 'a\\(si\\)i'"):
        shape.Pairs([])
    with pytest.raises(ValueError, match=r"^x\.1: a string cannot hold NUL$"):
        shape.call("S", (1, "a\0"), no_reply=True)
    with pytest.raises(OverflowError, match=r"^value: -1 out of range for 'u'$"):
        shape.set_property("Level", -1)
    assert not client._core.pending and not service.calls
    assert shape.Pairs([("a", 1)], 5) == 5 and service.level == 1

    class Client(runtime.Client):       # as the code generator writes one
        INTERFACE = IFACE

        def Pairs(self, pairs, n):
            return self._call("Pairs", "a(si)i", (pairs, n), ("pairs", "n"), "i")

        def set_Level(self, value):
            self._set_property("Level", "u", value)
    generated = Client(client, server.unique_name, "/s")
    with pytest.raises(TypeError, match=r"^%s$" % LOCATED.replace("[", r"\[")):
        generated.Pairs([("a", 1), ("b", "x")], 3)
    with pytest.raises(TypeError, match=r"^argument 2<u>: expected an int for 'u', got str$"):
        generated.set_Level("high")
    assert generated.Pairs([], 7) == 7

    # Signals and PropertiesChanged: raised by the emitter, nothing written.
    with pytest.raises(TypeError, match=r"^%s$" % LOCATED.replace("[", r"\[")):
        service.Note([("a", 1), ("b", "x")])
    service.level = "high"
    with pytest.raises(TypeError, match=r"^changed\['Level'\]<u>: expected an int for 'u', "
                                        r"got str$"):
        service.emit_changed("Level")
    service.level = 1
    assert shape.Pairs([], 1) == 1      # the connections go on


def test_descriptor_inside_a_variant_goes_with_the_call(shape):
    r, w = os.pipe()
    try:
        os.write(w, b"through a variant")
        assert shape.ReadV(Variant("h", r)) == "through a variant"
    finally:
        os.close(r)
        os.close(w)


def test_asyncio_proxy_refusal_is_located(bus_address):
    async def main():
        server = await AsyncConnection.connect(bus_address)
        client = await AsyncConnection.connect(bus_address)
        service = Shape()
        export(server, "/s", service)
        shape = (await AsyncProxyObject(client, server.unique_name, "/s"))[IFACE]
        with pytest.raises(TypeError, match=r"^%s$" % LOCATED.replace("[", r"\[")):
            await shape.Pairs([("a", 1), ("b", "x")], 3)
        with pytest.raises(TypeError, match=r"^value: expected an int for 'u', got str$"):
            await shape.set_property("Level", "high")
        assert not client._core.pending and not service.calls
        assert await shape.B(2) is True
        await client.close()
        await server.close()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 60))
    finally:
        loop.close()


def test_checked_handle_reply_is_encoded_and_a_refusal_located(caplog):
    tree = ObjectTree(send=lambda msg: None, machine_id="0" * 32)
    tree.export("/s", Shape())
    from nolka.bus import Message
    call = Message(message_type=1, serial=3, sender=":1.5", path="/s", interface=IFACE,
                   member="Wrong")
    with caplog.at_level(logging.ERROR, logger="nolka.service"):
        reply = tree.handle(call)
    assert reply.error_name == "org.freedesktop.DBus.Error.Failed"
    assert reply.body == ["%s.Wrong failed: bad return value" % IFACE]
    assert "argument 0[1].1: expected an int for 'i', got str" in caplog.text
    call.member, call.signature, call.body = "B", "b", [True]
    assert tree.handle(call).body == [True]
