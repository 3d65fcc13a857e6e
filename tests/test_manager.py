"""The ObjectManager client and the property cache on a private dbus-daemon: nolka services on
blocking and asyncio connections, a GDBus object manager client beside ours, a dbus-fast service."""

import asyncio
import threading
import time

import pytest

from conftest import load_module

from nolka.bus import Connection, signal
from nolka.bus.aio import AsyncConnection
from nolka.codegen.generate import collect, generate
from nolka.service import (AsyncProxyObject, ProxyObject, ServiceInterface, dbus_property, export,
                           unexport)
from nolka.service.cache import (AsyncPropertyCache, PropertyCache, cache_properties,
                                 cache_properties_async)
from nolka.service import manager
from nolka.service.manager import AsyncObjectManagerClient, ObjectManagerClient
from nolka.types import Variant

from gpeer import GPeer, have_gi

NAME = "org.nolka.Test.Om"
SENSOR, EXTRA = "org.nolka.Test.Sensor", "org.nolka.Test.Extra"


class Sensor(ServiceInterface, name=SENSOR):
    def __init__(self, value, label):
        ServiceInterface.__init__(self)
        self.value, self.label, self.label_reads = value, label, 0

    @dbus_property("i")
    def Value(self):
        return self.value

    @dbus_property("s", emits_changed="invalidates")
    def Label(self):
        self.label_reads += 1
        return self.label


class Extra(ServiceInterface, name=EXTRA):
    @dbus_property("b")
    def Flag(self):
        return True


class Events:
    """Every callback of a client, recorded in order."""

    def __init__(self):
        self.seen = []

    def callbacks(self):
        def record(kind):
            return lambda *args: self.seen.append((kind,) + args)
        return {kind: record(kind) for kind in (
            "object_added", "object_removed", "interfaces_added", "interfaces_removed",
            "properties_changed")}

    def take(self):
        seen, self.seen = self.seen, []
        return seen


class Server:
    """A blocking connection owning NAME, processed by a thread of its own."""

    def __init__(self, address):
        self.conn = Connection(address)
        self.done = False
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.done and not self.conn.closed:
            try:
                self.conn.process(0.02)
            except ConnectionError:
                return

    def close(self):
        self.done = True
        self.thread.join(10)
        self.conn.close()


def settle(conn, until, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, "nothing came in time"
        conn.process(0.02)


def test_blocking_client_follows_objects_interfaces_properties_and_the_owner(bus_address):
    server = Server(bus_address)
    try:
        a = Sensor(1, "first")
        export(server.conn, "/om", object_manager=True)
        export(server.conn, "/om/a", a)
        export(server.conn, "/elsewhere", Sensor(9, "not managed"))
        server.conn.request_name(NAME)
        with Connection(bus_address) as conn:
            events = Events()
            om = ObjectManagerClient(conn, NAME, "/om", **events.callbacks())
            assert om.objects == {"/om/a": {SENSOR: {"Value": 1, "Label": "first"}}}
            assert events.take() == []                     # the first read is not reported

            b = Sensor(2, "second")
            export(server.conn, "/om/b", b)
            export(server.conn, "/om/a", Extra())
            a.value = 5
            a.emit_changed("Value", "Label")
            unexport(server.conn, "/om/a", Extra())
            unexport(server.conn, "/om/b")
            settle(conn, lambda: len(events.seen) == 5)
            assert events.take() == [
                ("object_added", "/om/b", {SENSOR: {"Value": 2, "Label": "second"}}),
                ("interfaces_added", "/om/a", {EXTRA: {"Flag": True}}),
                ("properties_changed", "/om/a", SENSOR, {"Value": 5}, ["Label"]),
                ("interfaces_removed", "/om/a", [EXTRA]),
                ("object_removed", "/om/b")]
            assert om.objects == {"/om/a": {SENSOR: {"Value": 5}}}
            assert om.interfaces("/om/a") == [SENSOR] and "/om/b" not in om

            # The owner goes: its objects go. A new owner's objects are read.
            server.close()
            settle(conn, lambda: events.seen)
            assert events.take() == [("object_removed", "/om/a")] and om.objects == {}
            server = Server(bus_address)
            export(server.conn, "/om", object_manager=True)
            export(server.conn, "/om/c", Sensor(3, "third"))
            server.conn.request_name(NAME)
            settle(conn, lambda: events.seen)
            assert events.take() == [("object_added", "/om/c",
                                      {SENSOR: {"Value": 3, "Label": "third"}})]
            om.close()
            export(server.conn, "/om/d", Sensor(4, "fourth"))
            conn.process(0.3)
            assert events.take() == []
    finally:
        server.close()


def test_typed_clients_of_the_managed_objects(bus_address, tmp_path):
    # A client module made by codegen from the interface's own description.
    path = tmp_path / "sensor_client.py"
    node = "<node>%s</node>" % Sensor(0, "").introspect().to_xml()
    path.write_text(generate(collect([(node, None)])))
    mod = load_module(path, "sensor_client")
    server = Server(bus_address)
    try:
        export(server.conn, "/om", object_manager=True)
        export(server.conn, "/om/a", Sensor(1, "first"))
        export(server.conn, "/om/b", Sensor(2, "second"), Extra())
        export(server.conn, "/om/c", Extra())
        with Connection(bus_address) as conn:
            om = ObjectManagerClient(conn, server.conn.unique_name, "/om")
            typed = om.clients(mod.Sensor)
            assert sorted(typed) == ["/om/a", "/om/b"]
            assert [typed[p].get_Value() for p in sorted(typed)] == [1, 2]
            with pytest.raises(TypeError):
                om.clients(int)
            om.close()
    finally:
        server.close()


def test_changes_while_the_objects_are_read_are_replayed_over_the_answer(bus_address):
    # A change dispatched while GetManagedObjects is out, whatever the answer
    # already holds, ends in the state the last change says.
    with Connection(bus_address) as conn:
        om = manager._Client(conn, None, "/om")          # the state, without its I/O
        added = signal("/om", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                       "oa{sa{sv}}", ["/om/x", {SENSOR: {"Value": Variant("i", 1)}}])
        changed = signal("/om/x", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         "sa{sv}as", [SENSOR, {"Value": Variant("i", 2)}, []])
        for msg in (added, changed):
            om._on_signal(msg)
        om._synced_from([{"/om/x": {SENSOR: {"Value": Variant("i", 2)}},
                          "/om/y": {SENSOR: {}}}])
        assert om.objects == {"/om/x": {SENSOR: {"Value": 2}}, "/om/y": {SENSOR: {}}}


def test_property_cache_reads_locally_and_fetches_invalidated_ones(bus_address):
    server = Server(bus_address)
    try:
        a = Sensor(1, "first")
        export(server.conn, "/p", a)
        with Connection(bus_address) as conn:
            seen = []
            props = cache_properties(ProxyObject(conn, server.conn.unique_name, "/p")[SENSOR],
                                     changed=lambda changed, invalidated: seen.append(
                                         (changed, invalidated)))
            assert (props["Value"], props["Label"], a.label_reads) == (1, "first", 1)
            a.value, a.label = 7, "renamed"
            a.emit_changed("Value", "Label")
            settle(conn, lambda: seen)
            assert seen == [({"Value": 7}, ["Label"])]
            assert props["Value"] == 7 and "Label" not in props
            assert props.get("Label") == "renamed" and props.get("Label") == "renamed"
            assert a.label_reads == 2                      # fetched once, then cached
            assert props.get("Nothing", "none") == "none"
            props.close()
            a.value = 8
            a.emit_changed("Value")
            conn.process(0.2)
            assert props["Value"] == 7 and len(seen) == 1
            with pytest.raises(ValueError):
                PropertyCache(conn, server.conn.unique_name, "/p", "bad name")
    finally:
        server.close()


def run(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 60))
    finally:
        loop.close()


async def until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "nothing came in time"
        await asyncio.sleep(0.01)


def test_asyncio_client_and_cache(bus_address):
    async def main():
        server = await AsyncConnection.connect(bus_address)
        client = await AsyncConnection.connect(bus_address)
        try:
            a = Sensor(1, "first")
            export(server, "/om", object_manager=True)
            export(server, "/om/a", a)
            await server.request_name(NAME + ".Async")
            events = Events()
            om = await AsyncObjectManagerClient.start(client, NAME + ".Async", "/om",
                                                      **events.callbacks())
            assert om.objects == {"/om/a": {SENSOR: {"Value": 1, "Label": "first"}}}
            proxy = await AsyncProxyObject.introspect(client, NAME + ".Async", "/om/a")
            props = await cache_properties_async(proxy[SENSOR])
            export(server, "/om/b", Extra())
            a.value, a.label = 3, "again"
            a.emit_changed("Value", "Label")
            await until(lambda: len(events.seen) == 2 and props["Value"] == 3)
            assert events.take() == [
                ("object_added", "/om/b", {EXTRA: {"Flag": True}}),
                ("properties_changed", "/om/a", SENSOR, {"Value": 3}, ["Label"])]
            assert "Label" not in props and await props.get("Label") == "again"
            assert props["Label"] == "again"
            await server.close()                            # the owner goes
            await until(lambda: len(events.seen) == 2)
            assert sorted(events.take()) == [("object_removed", "/om/a"),
                                             ("object_removed", "/om/b")]
            om.close()
            props.close()
        finally:
            await client.close()
            await server.close()
    run(main())


@pytest.mark.skipif(not have_gi(), reason="no /usr/bin/python3 with python3-gi")
def test_gdbus_object_manager_client_sees_what_ours_sees(bus_address):
    server = Server(bus_address)
    peer = GPeer(bus_address)
    try:
        a = Sensor(1, "first")
        export(server.conn, "/om", object_manager=True)
        export(server.conn, "/om/a", a)
        server.conn.request_name(NAME + ".G")
        with Connection(bus_address) as conn:
            events = Events()
            om = ObjectManagerClient(conn, NAME + ".G", "/om", **events.callbacks())
            peer.send("manage %s /om" % (NAME + ".G"))
            assert peer.expect("objects") == "objects /om/a:%s" % SENSOR
            export(server.conn, "/om/b", Extra())
            assert peer.expect("added") == "added /om/b %s" % EXTRA
            a.value = 6
            a.emit_changed("Value", "Label")
            assert peer.expect("changed") == "changed /om/a %s Value=6 -Label" % SENSOR
            unexport(server.conn, "/om/b")
            assert peer.expect("removed") == "removed /om/b %s" % EXTRA
            settle(conn, lambda: len(events.seen) == 3)
            assert [e[:2] for e in events.take()] == [
                ("object_added", "/om/b"), ("properties_changed", "/om/a"),
                ("object_removed", "/om/b")]
            om.close()
    finally:
        peer.close()
        server.close()


@pytest.mark.skipif(not have_gi(), reason="no /usr/bin/python3 with python3-gi")
def test_property_cache_follows_a_gdbus_service(bus_address):
    peer = GPeer(bus_address)
    try:
        with Connection(bus_address) as conn:
            seen = []
            props = PropertyCache(conn, peer.unique_name, "/org/nolka/GProps", "org.nolka.GProps",
                                  changed=lambda changed, invalidated: seen.append(
                                      (changed, invalidated)))
            assert props.values == {"Level": 1, "Label": "one"}
            peer.send("level 5")
            peer.send("label two")
            settle(conn, lambda: len(seen) == 2)
            assert seen == [({"Level": 5}, []), ({}, ["Label"])]
            assert props["Level"] == 5 and "Label" not in props
            assert props.get("Label") == "two" and props["Label"] == "two"
            props.close()
    finally:
        peer.close()


def test_dbus_fast_service_through_our_client(bus_address):
    pytest.importorskip("dbus_fast")
    from dbus_fast.aio import MessageBus
    from dbus_fast.service import PropertyAccess, ServiceInterface as FastInterface
    from dbus_fast.service import dbus_property as fast_property

    class Lamp(FastInterface):
        def __init__(self):
            FastInterface.__init__(self, "org.nolka.Test.Lamp")
            self.level = 10

        @fast_property(access=PropertyAccess.READ)
        def Level(self) -> "u":
            return self.level

    async def main():
        fast = await MessageBus(bus_address=bus_address).connect()
        conn = await AsyncConnection.connect(bus_address)
        try:
            fast.export("/fast/one", Lamp())
            events = Events()
            om = await AsyncObjectManagerClient.start(conn, fast.unique_name, "/fast",
                                                      **events.callbacks())
            assert om.objects["/fast/one"]["org.nolka.Test.Lamp"] == {"Level": 10}
            two = Lamp()
            fast.export("/fast/two", two)
            await until(lambda: events.seen)
            two.level = 42
            two.emit_properties_changed({"Level": 42})
            await until(lambda: len(events.seen) == 2)
            props = await AsyncPropertyCache.start(conn, fast.unique_name, "/fast/two",
                                                   "org.nolka.Test.Lamp")
            assert props["Level"] == 42
            two.level = 43
            two.emit_properties_changed({"Level": 43})
            await until(lambda: props["Level"] == 43)
            props.close()
            two.level = 42
            fast.unexport("/fast/two")
            await until(lambda: len(events.seen) == 4)
            assert events.take() == [
                ("object_added", "/fast/two", {"org.nolka.Test.Lamp": {"Level": 10}}),
                ("properties_changed", "/fast/two", "org.nolka.Test.Lamp", {"Level": 42}, []),
                ("properties_changed", "/fast/two", "org.nolka.Test.Lamp", {"Level": 43}, []),
                ("object_removed", "/fast/two")]
            om.close()
        finally:
            fast.disconnect()
            await conn.close()
    run(main())
