"""Services exported on the trio connection, under trio.run and under anyio on asyncio,
on a private dbus-daemon; a blocking nolka connection and gdbus call them."""

import os
import shutil
import subprocess

import pytest

from nolka.bus import Connection, DBusError, errors, method_call
from nolka.types import Variant
from nolka.service import (ERROR, HandOver, ProxyObject, ServiceError, ServiceInterface,
                           dbus_property, export, method, signal)

anyio = pytest.importorskip("anyio")

IFACE = "org.nolka.Test.Worker"
PROPS = "org.freedesktop.DBus.Properties"


class Worker(ServiceInterface, name=IFACE):
    def __init__(self):
        ServiceInterface.__init__(self)
        self.label = "none"
        self.gate = anyio.Event()
        self.holding = 0
        self.ended = []

    @method()
    def Double(self, x: "i") -> "i":
        return 2 * x

    @method()
    async def Later(self, delay: "d", tag: "s") -> "s":
        await anyio.sleep(delay)
        self.Done(tag)                 # out before the reply
        return tag

    @method()
    async def Hold(self) -> "s":
        self.holding += 1
        try:
            await self.gate.wait()
            return "released"
        finally:
            self.holding -= 1
            self.ended.append("hold")

    @method()
    def Refuse(self):
        raise errors.AccessDenied("no")

    @method()
    async def Busy(self):
        await anyio.sleep(0)
        raise ServiceError("not now", name="org.nolka.Test.Error.Busy")

    @method()
    def Crash(self):
        raise RuntimeError("a secret path /etc/x")

    @dbus_property()
    def Label(self) -> "s":
        return self.label

    @Label.setter
    def Label(self, value):
        self.label = value

    @signal("s")
    def Done(self, tag):
        pass

    @method("s", "h")
    async def Open(self, text):
        await anyio.sleep(0)
        self.Opened(text, HandOver(pipe_with(b"signal " + text.encode())))
        return HandOver(pipe_with(text.encode()))

    @signal("sh")
    def Opened(self, name, fd):
        pass


def pipe_with(data):
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def read_all(fd):
    with os.fdopen(fd, "rb", buffering=0) as f:
        return f.read()


def call(conn, dest, member, signature="", body=(), interface=IFACE, timeout=10):
    return conn.call(method_call(dest, "/w", interface, member, signature, body), timeout)


def blocking_client(address, dest):
    """The checks a blocking connection makes, run in a worker thread."""
    with Connection(address) as conn:
        assert call(conn, dest, "Double", "i", [21]).body == [42]
        sub = conn.subscribe(interface=IFACE, member="Done")
        assert call(conn, dest, "Later", "ds", [0.01, "first"]).body == ["first"]
        heard = sub.get(0)              # it came before the reply: no waiting
        assert heard is not None and heard.body == ["first"] and heard.sender == dest
        sub.cancel()
        for member, name, text in [
                ("Refuse", "org.freedesktop.DBus.Error.AccessDenied", "no"),
                ("Busy", "org.nolka.Test.Error.Busy", "not now")]:
            with pytest.raises(DBusError) as info:
                call(conn, dest, member)
            assert (info.value.name, info.value.text) == (name, text)
        with pytest.raises(errors.AccessDenied):
            call(conn, dest, "Refuse")
        with pytest.raises(DBusError) as info:
            call(conn, dest, "Crash")
        assert info.value.name == ERROR.FAILED and "secret" not in (info.value.text or "")
        with pytest.raises(errors.UnknownMethod):
            call(conn, dest, "Nothing")
        # Properties, and PropertiesChanged on a set.
        changed = conn.subscribe(interface=PROPS, member="PropertiesChanged")
        assert call(conn, dest, "Get", "ss", [IFACE, "Label"], PROPS).body[0].value == "none"
        call(conn, dest, "Set", "ssv", [IFACE, "Label", Variant("s", "new")], PROPS)
        msg = changed.get(10)
        assert msg is not None and msg.body[0] == IFACE and msg.body[1]["Label"].value == "new"
        got = call(conn, dest, "GetAll", "s", [IFACE], PROPS).body[0]
        assert {k: v.value for k, v in got.items()} == {"Label": "new"}
        xml = call(conn, dest, "Introspect", interface="org.freedesktop.DBus.Introspectable")
        assert 'name="Later"' in xml.body[0] and 'name="Done"' in xml.body[0]
        # Descriptors in a reply and in a signal arrive (the service closes its own: see serve).
        worker = ProxyObject(conn, dest, "/w")[IFACE]
        got = []
        sub = worker.on_signal("Opened", lambda name, fd: got.append((name, read_all(fd))))
        assert read_all(worker.Open("piped")) == b"piped"
        while not got:
            conn.process(5)
        assert got == [("piped", b"signal piped")]
        sub.cancel()


async def serve(address):
    from nolka.bus.trio import open_connection
    async with open_connection(address) as server, open_connection(address) as other:
        worker = Worker()
        service = export(server, "/w", worker)
        dest = server.unique_name
        before = open_fds()
        await anyio.to_thread.run_sync(blocking_client, address, dest)
        with anyio.fail_after(10):
            while open_fds() != before:       # the client's and the pipes' ends closed
                await anyio.sleep(0.01)
        if shutil.which("gdbus"):
            # In a thread: the loop serves while gdbus waits.
            done = await anyio.to_thread.run_sync(lambda: subprocess.run(
                ["gdbus", "call", "--address", address, "--dest", dest, "--object-path", "/w",
                 "--method", IFACE + ".Later", "0.0", "from-gdbus"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                timeout=20))
            assert (done.returncode, done.stdout.strip()) == (0, "('from-gdbus',)"), done.stderr
        # Coroutine methods run at once, each in a task; past max_pending, LimitsExceeded.
        service.max_pending = 3
        answers, refused = [], []

        async def hold():
            try:
                answers.append((await other.call(method_call(dest, "/w", IFACE, "Hold"),
                                                 10)).body[0])
            except DBusError as exc:
                refused.append(exc.name)
        with anyio.fail_after(20):
            async with anyio.create_task_group() as tg:
                for _ in range(5):
                    tg.start_soon(hold)
                while len(refused) < 2 or worker.holding < 3:
                    await anyio.sleep(0.01)
                # Every call counts, a plain one too.
                with pytest.raises(errors.LimitsExceeded):
                    await other.call(method_call(dest, "/w", IFACE, "Double", "i", [4]), 10)
                assert answers == [] and worker.holding == 3
                worker.gate.set()
        assert answers == ["released"] * 3
        assert refused == ["org.freedesktop.DBus.Error.LimitsExceeded"] * 2
        reply = await other.call(method_call(dest, "/w", IFACE, "Double", "i", [4]), 10)
        assert reply.body == [8]
        # Closing the service cancels the calls it is serving; the connection answers after.
        worker.gate = anyio.Event()
        worker.ended = []
        service.max_pending = 1024
        with anyio.fail_after(20):
            async with anyio.create_task_group() as tg:
                tg.start_soon(hold)
                while worker.holding < 1:
                    await anyio.sleep(0.01)
                service.close()
                while worker.holding:
                    await anyio.sleep(0.01)
                tg.cancel_scope.cancel()       # that call is never answered
        assert worker.ended == ["hold"]
        with pytest.raises(errors.UnknownMethod):
            await other.call(method_call(dest, "/w", IFACE, "Double", "i", [1]), 10)


def test_a_service_on_trio(bus_address):
    trio = pytest.importorskip("trio")
    trio.run(serve, bus_address)


def test_a_service_on_anyio_on_asyncio(bus_address):
    anyio.run(serve, bus_address, backend="asyncio")
