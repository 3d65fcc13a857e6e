"""Services and proxies end to end, on a private dbus-daemon, with GDBus and libdbus as peers."""

import asyncio
import collections.abc
import os
import shutil
import signal as os_signal
import subprocess
import sys
import threading
import time

import pytest

import nolka
bus = pytest.importorskip("nolka.bus")
from nolka.bus import Connection, DBusError, method_call  # noqa: E402
from nolka.bus.aio import AsyncConnection  # noqa: E402
from nolka.service import (  # noqa: E402
    AsyncProxyObject, ERROR, ProxyObject, ServiceError, ServiceInterface, dbus_property, export,
    method, signal, walk_tree)
from nolka.types import ObjectPath, Variant  # noqa: E402
from nolka import _wire  # noqa: E402
from nolka.service import ObjectTree  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("NOLKA_SOURCE_ROOT") or os.path.dirname(HERE)
EXAMPLE = os.path.join(ROOT, "examples", "service.py")
SYSTEM_PYTHON = "/usr/bin/python3"
PROPS = "org.freedesktop.DBus.Properties"
NAME, PATH = "org.nolka.Example", "/org/nolka/Example"

need_gdbus = pytest.mark.skipif(shutil.which("gdbus") is None, reason="gdbus is not installed")
need_dbus_send = pytest.mark.skipif(shutil.which("dbus-send") is None,
                                    reason="dbus-send is not installed")


@pytest.fixture(scope="module")
def address(bus_address):
    return bus_address


def start(cmd, ready):
    """Starts a peer program and waits for the line starting with `ready`."""
    # The program imports the nolka these tests import, installed or in the tree.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nolka.__file__)))
    # A suite started in the background inherits an ignored SIGINT; the peer gets the default.
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, env=env,
                            preexec_fn=lambda: os_signal.signal(os_signal.SIGINT, os_signal.SIG_DFL))
    line = proc.stdout.readline()
    if not line.startswith(ready):
        proc.kill()
        raise AssertionError("%s did not start: %r %s" % (cmd, line, proc.stderr.read()))
    return proc


def stop(proc):
    proc.stdin.close()
    proc.terminate()
    try:
        proc.wait(10)
    finally:
        proc.stdout.close()
        proc.stderr.close()


@pytest.fixture(scope="module")
def example(address):
    """examples/service.py, serving on the private bus."""
    proc = start([sys.executable, EXAMPLE, "--address", address], "serving")
    yield proc
    stop(proc)


@pytest.fixture
def conn(address):
    with Connection(address) as c:
        yield c


def raw_call(conn, path, interface, member, signature="", body=(), dest=NAME):
    return conn.call(method_call(dest, path, interface, member, signature=signature, body=body))


def run(*cmd):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=30)
    return proc.returncode, proc.stdout.strip(), proc.stderr.strip()


# -- the example, through a nolka proxy --------------------------------------------------

def test_example_through_a_proxy(example, conn):
    obj = ProxyObject(conn, NAME, PATH)
    ex = obj["org.nolka.Example"]
    before = ex.get_property("Count")
    assert ex.Add(2, 3) == 5
    assert ex.Echo({"k": [1, 2]}) == Variant("a{sv}", {"k": Variant("ai", [1, 2])})
    assert ex.Echo(ObjectPath(b"/x")) == Variant("o", "/x")
    assert ex.get_property("Count") == before + 3
    assert ex.call("Add", 1, 2, no_reply=True) is None
    assert ex.get_property("Count") == before + 4  # served in order, with no reply
    assert ex.get_all_properties() == {"Count": before + 4}
    with pytest.raises(AttributeError, match="not writable"):
        ex.set_property("Count", 1)


def test_walk_the_example_tree(example, conn):
    walked = [(path, node is not None and node.interface(NAME) is not None, error)
              for path, node, error in walk_tree(conn, NAME)]
    assert walked == [("/", False, None), ("/org", False, None), ("/org/nolka", False, None),
                      (PATH, True, None)]
    assert [path for path, _, _ in walk_tree(conn, NAME, max_nodes=2)] == ["/", "/org"]
    (path, node, error), = walk_tree(conn, "org.nolka.Nobody", "/")
    assert node is None and isinstance(error, DBusError)


def test_example_signals_reach_a_subscriber(example, conn, address):
    obj = ProxyObject(conn, NAME, PATH)
    ex = obj["org.nolka.Example"]
    before = ex.get_property("Count")
    called, changed = [], []
    ex.on_signal("Called", called.append)
    obj[PROPS].on_signal("PropertiesChanged",
                         lambda iface, values, invalid: changed.append((iface, values, invalid)))
    with Connection(address) as other:
        ProxyObject(other, NAME, PATH)["org.nolka.Example"].Add(1, 1)
    deadline = time.monotonic() + 10
    while (not called or not changed) and time.monotonic() < deadline:
        conn.process(timeout=0.2)
    assert called == ["Add"]
    (iface, values, invalid), = changed
    assert iface == "org.nolka.Example" and invalid == []
    assert values == {"Count": Variant("u", before + 1)}


@pytest.mark.parametrize("path, interface, member, signature, body, error", [
    ("/org/nolka/Nothing", NAME, "Add", "ii", [1, 2], ERROR.UNKNOWN_OBJECT),
    (PATH, "org.nolka.Other", "Add", "ii", [1, 2], ERROR.UNKNOWN_INTERFACE),
    (PATH, NAME, "Subtract", "ii", [1, 2], ERROR.UNKNOWN_METHOD),
    (PATH, NAME, "_answered", "s", ["x"], ERROR.UNKNOWN_METHOD),
    (PATH, NAME, "Add", "s", ["1"], ERROR.INVALID_ARGS),
    (PATH, PROPS, "Get", "ss", [NAME, "Nope"], ERROR.UNKNOWN_PROPERTY),
    (PATH, PROPS, "Set", "ssv", [NAME, "Count", Variant("u", 1)], ERROR.PROPERTY_READ_ONLY),
    (PATH, NAME, "Add", "ii", [2 ** 31 - 1, 1], ERROR.FAILED),     # the sum is not an int32
])
def test_standard_errors_by_name(example, conn, path, interface, member, signature, body, error):
    with pytest.raises(DBusError) as info:
        raw_call(conn, path, interface, member, signature, body)
    assert info.value.name == error


def test_example_owns_its_name_and_stops_on_interrupt(example, address, tmp_path):
    from bus_daemon import BusDaemon
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nolka.__file__)))
    second = subprocess.run([sys.executable, EXAMPLE, "--address", address], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=60)
    assert second.returncode == 1 and "org.nolka.Example is taken" in second.stderr
    with BusDaemon(str(tmp_path)) as daemon:
        proc = start([sys.executable, EXAMPLE, "--address", daemon.address], "serving")
        try:
            proc.send_signal(os_signal.SIGINT)
            assert proc.wait(20) == 0
            assert proc.stderr.read() == ""
        finally:
            stop(proc)


# -- the example, through libdbus's and GDBus's tools -------------------------------------

@need_gdbus
def test_example_through_gdbus(example, address):
    base = ["gdbus", "call", "--address", address, "--dest", NAME, "--object-path", PATH,
            "--method"]
    assert run(*base, NAME + ".Add", "2", "40") == (0, "(42,)", "")
    assert run(*base, NAME + ".Echo", "<@a{sv} {'a': <uint64 7>}>") == (
        0, "(<{'a': <uint64 7>}>,)", "")
    code, out, err = run(*base, NAME + ".Add", "1")
    assert code != 0 and "org.freedesktop.DBus.Error.InvalidArgs" in err
    code, out, err = run("gdbus", "introspect", "--address", address, "--dest", NAME,
                         "--object-path", PATH)
    assert code == 0, err
    assert "interface org.nolka.Example {" in out
    assert "Add(in  i a," in out and "out i " in out
    assert "Called(s member);" in out
    assert "readonly u Count = " in out
    code, out, err = run("gdbus", "introspect", "--address", address, "--dest", NAME,
                         "--object-path", "/org/nolka")
    assert code == 0 and "node Example" in out


@need_dbus_send
def test_example_through_dbus_send(example, address):
    base = ["dbus-send", "--bus=" + address, "--print-reply", "--dest=" + NAME, PATH]
    code, out, err = run(*base, NAME + ".Add", "int32:-2", "int32:5")
    assert code == 0 and out.splitlines()[-1].strip() == "int32 3"
    code, out, err = run(*base, NAME + ".Echo", "variant:string:hi")
    assert code == 0 and out.splitlines()[-1].strip() == 'variant       string "hi"'
    code, out, err = run(*base, PROPS + ".Get", "string:" + NAME, "string:Count")
    assert code == 0 and out.splitlines()[-1].split()[:2] == ["variant", "uint32"]
    code, out, err = run(*base, NAME + ".Nope")
    assert code != 0 and "org.freedesktop.DBus.Error.UnknownMethod" in err


# -- a GDBus service through a nolka proxy -------------------------------------------------

@pytest.fixture(scope="module")
def gdbus_peer(address):
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip("no system interpreter")
    check = subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if check.returncode != 0:
        pytest.skip("GLib's gi is not installed")
    proc = start([SYSTEM_PYTHON, os.path.join(HERE, "gdbus_service.py"), address], "ready")
    yield proc
    stop(proc)


def test_gdbus_service_through_a_proxy(gdbus_peer, conn):
    obj = ProxyObject(conn, "org.nolka.Peer", "/org/nolka/Peer")
    assert obj.children == ["child"]
    peer = obj["org.nolka.Peer"]
    assert peer.Concat(("a", "b", "c")) == "abc"
    text, count = peer.Describe({"n": 1, "s": "x", "big": 2 ** 40, "flag": True},
                                ObjectPath(b"/some/where"), [1.5, 2.5])
    assert text == "big=x:1099511627776,flag=b:true,n=i:1,s=s:'x'|/some/where|ad:[1.5, 2.5]"
    assert count == 4
    with pytest.raises(DBusError) as info:
        peer.Fail()
    assert (info.value.name, info.value.text) == ("org.nolka.Peer.Error.Refused", "no, thanks")
    assert peer.get_property("Version") == (1, 2)
    # GDBus publishes and serves a dashed property name; the proxy takes it as it is
    assert peer.get_property("power-saver-enabled") is True
    seen = []
    peer.on_signal("ModeChanged", seen.append)
    peer.set_property("Mode", "busy")
    assert peer.get_property("Mode") == "busy"
    deadline = time.monotonic() + 10
    while not seen and time.monotonic() < deadline:
        conn.process(timeout=0.2)
    assert seen == ["busy"]


def test_async_proxy_is_made_like_the_blocking_one(gdbus_peer, address):
    """AsyncProxyObject(conn, name, path) on a GDBus service: introspected on first use or
    when awaited; AsyncConnection is where Connection is."""
    from nolka.bus import AsyncConnection as from_bus
    assert from_bus is AsyncConnection

    async def main():
        conn = await from_bus.connect(address)
        try:
            obj = AsyncProxyObject(conn, "org.nolka.Peer", "/org/nolka/Peer")
            with pytest.raises(RuntimeError, match="not introspected yet: await it first"):
                obj.interfaces
            peer = obj["org.nolka.Peer"]
            # several first uses at once
            joined, version = await asyncio.gather(peer.Concat(["a", "b"]),
                                                   peer.get_property("Version"))
            assert (joined, version) == ("ab", (1, 2))
            assert "org.nolka.Peer" in obj.interfaces and obj.children == ["child"]
            with pytest.raises(AttributeError, match="has no method Missing"):
                peer.Missing
            lazy = AsyncProxyObject(conn, "org.nolka.Peer", "/org/nolka/Peer")
            with pytest.raises(AttributeError, match="has no method Missing"):
                await lazy["org.nolka.Peer"].Missing()
            with pytest.raises(KeyError, match="has no interface org.nolka.Nothing"):
                await lazy["org.nolka.Nothing"].Ping()
            with pytest.raises(ValueError, match="invalid interface name"):
                AsyncProxyObject(conn, "org.nolka.Peer", "/org/nolka/Peer")["nodots"]
            awaited = await AsyncProxyObject(conn, "org.nolka.Peer", "/org/nolka/Peer")
            assert awaited.children == ["child"]
            assert await awaited["org.nolka.Peer"].Concat(["x"]) == "x"
        finally:
            await conn.close()
    run_async(main())


# -- a richer service on asyncio, used through the async proxy and gdbus -----------------

class Tasks(ServiceInterface, name="org.nolka.Tasks"):
    def __init__(self):
        ServiceInterface.__init__(self)
        self.label = "none"

    @method()
    async def Slow(self, delay: "d", tag: "s") -> "s":
        await asyncio.sleep(delay)
        return tag

    @method()
    def Refuse(self):
        raise ServiceError("not now", name="org.nolka.Tasks.Error.Busy")

    @method()
    def Crash(self):
        raise RuntimeError("a secret path /etc/x")

    @method()
    def Lookup(self, where: "o", options: "a{sv}") -> "a{sv}":
        return {"where": where, "count": len(options)}

    @dbus_property()
    def Label(self) -> str:
        return self.label

    @Label.setter
    def Label(self, value):
        self.label = value

    @signal("s")
    def Done(self, tag):
        pass


def run_async(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 60))
    finally:
        loop.close()


def test_async_service_and_proxy(address):
    async def main():
        server = await AsyncConnection.connect(address)
        client = await AsyncConnection.connect(address)
        tasks = Tasks()
        service = export(server, "/org/nolka/Tasks", tasks, object_manager=True)
        export(server, "/org/nolka/Tasks/one", Tasks())
        obj = await AsyncProxyObject.introspect(client, server.unique_name, "/org/nolka/Tasks")
        proxy = obj["org.nolka.Tasks"]
        # Calls are served concurrently: a quick call sent after a slow one is answered first.
        slow = asyncio.ensure_future(proxy.Slow(1.0, "slow"))
        await asyncio.sleep(0.05)
        assert await proxy.Slow(0.0, "fast") == "fast"
        assert not slow.done()
        assert await slow == "slow"
        assert await proxy.Lookup("/a/b", {"x": 1}) == {
            "where": Variant("s", "/a/b"), "count": Variant("i", 1)}
        with pytest.raises(DBusError) as info:
            await proxy.Refuse()
        assert (info.value.name, info.value.text) == ("org.nolka.Tasks.Error.Busy", "not now")
        with pytest.raises(DBusError) as info:
            await proxy.Crash()
        assert info.value.name == ERROR.FAILED and "secret" not in (info.value.text or "")
        changed = []
        done = asyncio.Event()

        def on_changed(iface, values, invalid):
            changed.append(values)
            done.set()
        await obj[PROPS].on_signal("PropertiesChanged", on_changed)
        await proxy.set_property("Label", "new")
        await asyncio.wait_for(done.wait(), 10)
        assert changed == [{"Label": Variant("s", "new")}]
        assert await proxy.get_property("Label") == "new"
        managed = await obj["org.freedesktop.DBus.ObjectManager"].GetManagedObjects()
        assert list(managed) == ["/org/nolka/Tasks/one"]
        if shutil.which("gdbus"):
            # In a thread: the loop keeps serving while gdbus waits for the answer.
            code, out, err = await asyncio.get_event_loop().run_in_executor(None, lambda: run(
                "gdbus", "call", "--address", address, "--dest", server.unique_name,
                "--object-path", "/org/nolka/Tasks", "--method", "org.nolka.Tasks.Slow",
                "0.0", "from-gdbus"))
            assert (code, out) == (0, "('from-gdbus',)"), err
        service.max_pending = 1
        first = asyncio.ensure_future(proxy.Slow(1.0, "first"))
        await asyncio.sleep(0.05)
        with pytest.raises(DBusError) as info:
            await proxy.Slow(0.0, "second")
        assert info.value.name == "org.freedesktop.DBus.Error.LimitsExceeded"
        assert await first == "first"
        service.close()          # from now on the connection's own answer
        with pytest.raises(DBusError) as info:
            await proxy.Lookup("/a", {})
        assert info.value.name == ERROR.UNKNOWN_METHOD
        await client.close()
        await server.close()

    run_async(main())


class Which(ServiceInterface, name="org.nolka.Which"):
    def __init__(self, answer):
        ServiceInterface.__init__(self)
        self.answer, self.calls = answer, 0

    @method()
    def Who(self) -> "s":
        self.calls += 1
        return self.answer


def test_an_eavesdropping_service_answers_only_its_own_calls(address):
    name = "org.nolka.Test.Which"
    with Connection(address) as owner, Connection(address) as spy, \
            Connection(address) as caller:
        assert owner.request_name(name) == 1
        genuine, eavesdropper = Which("genuine"), Which("eavesdropper")
        export(owner, "/o", genuine)
        export(spy, "/o", eavesdropper)
        spy.add_match("type='method_call',eavesdrop='true'")
        done = []

        def serve(conn):
            while not done:
                conn.process(0.05)
        threads = [threading.Thread(target=serve, args=(c,)) for c in (owner, spy)]
        for thread in threads:
            thread.start()
        try:
            for dest in (name, owner.unique_name):
                reply = caller.call(method_call(dest, "/o", "org.nolka.Which", "Who"), 10)
                assert (reply.sender, reply.body) == (owner.unique_name, ["genuine"])
            time.sleep(0.2)
            assert (genuine.calls, eavesdropper.calls) == (2, 0)
            # Once the spy owns a name of its own, calls to it are answered.
            assert spy.request_name("org.nolka.Test.Spy") == 1
            assert caller.call(method_call("org.nolka.Test.Spy", "/o", "org.nolka.Which", "Who"),
                               10).body == ["eavesdropper"]
        finally:
            done.append(True)
            for thread in threads:
                thread.join(10)


class Fds(ServiceInterface, name="org.nolka.Fds"):
    @method()
    def Read(self, fd: "h") -> "s":
        with os.fdopen(fd, "rb", buffering=0) as f:     # the method's own descriptor
            return f.read(5).decode()


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def _fd_calls(dest, fd):
    """Calls that each carry a descriptor: served, refused in four ways, and not answered."""
    cases = [("/o", "org.nolka.Fds", "Read", "h", [0], None),
             ("/o", "org.nolka.Fds", "Nope", "h", [0], "UnknownMethod"),
             ("/nothing", "org.nolka.Fds", "Read", "h", [0], "UnknownObject"),
             ("/o", "org.nolka.Fds", "Read", "hh", [0, 0], "InvalidArgs"),
             ("/o", "org.nolka.Fds", "Read", "h", [7], "InvalidArgs")]
    for path, iface, member, sig, body, error in cases:
        msg = method_call(dest, path, iface, member, sig, body)
        msg.fds = [fd] * (2 if sig == "hh" else 1)
        yield msg, error
    quiet = method_call(dest, "/o", "org.nolka.Fds", "Read", "h", [0], flags=1)
    quiet.fds = [fd]
    yield quiet, "no reply"


def test_descriptors_sent_to_a_service_are_never_leaked(address):
    read_fd, write_fd = os.pipe()
    os.write(write_fd, b"hello" * 20)
    try:
        with Connection(address) as server, Connection(address) as client:
            export(server, "/o", Fds())
            done = []

            def serve():
                while not done:
                    server.process(0.05)
            thread = threading.Thread(target=serve)
            thread.start()
            try:
                base = _open_fds()
                for _ in range(5):
                    for msg, error in _fd_calls(server.unique_name, read_fd):
                        if error == "no reply":
                            client.send(msg)
                            continue
                        if error is None:
                            assert client.call(msg, 10).body == ["hello"]
                            continue
                        with pytest.raises(DBusError) as info:
                            client.call(msg, 10)
                        assert info.value.name.endswith(error)
                time.sleep(0.3)
                assert _open_fds() == base
            finally:
                done.append(True)
                thread.join(10)

        async def main():
            server = await AsyncConnection.connect(address)
            client = await AsyncConnection.connect(address)
            export(server, "/o", Fds())
            base = _open_fds()
            for _ in range(5):
                for msg, error in _fd_calls(server.unique_name, read_fd):
                    if error == "no reply":
                        client.send(msg)
                    elif error is None:
                        assert (await client.call(msg, 10)).body == ["hello"]
                    else:
                        with pytest.raises(DBusError) as info:
                            await client.call(msg, 10)
                        assert info.value.name.endswith(error)
            await client.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetId"))
            await asyncio.sleep(0.3)
            assert _open_fds() == base
            await client.close()
            await server.close()
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(asyncio.wait_for(main(), 60))
        finally:
            loop.close()
    finally:
        os.close(read_fd)
        os.close(write_fd)


class Unreadable(collections.abc.Mapping):
    """A mapping whose items cannot be read."""

    def __getitem__(self, key):
        raise RuntimeError("unreadable")

    def __iter__(self):
        raise RuntimeError("unreadable")

    def __len__(self):
        return 1


class Results(ServiceInterface, name="org.nolka.Results"):
    """Results that the encoder refuses, ones it takes as they are, and an awaitable."""

    @method()
    def Negative(self) -> "u":
        return -1

    @method()
    def Mixed(self) -> "as":
        return ["a", 1]

    @method()
    def Short(self) -> "(ii)":
        return (1,)

    @method()
    def NotPath(self) -> "o":
        return "no/slash"

    @method()
    def Broken(self) -> "a{ss}":
        return Unreadable()

    @method()
    def Generated(self) -> "as":
        return (str(i) for i in range(3))

    @method()
    def Pair(self) -> "ov":
        return ObjectPath(b"/x"), {"k": [1, 2]}

    @method()
    def Later(self, x: "i") -> "i":
        if hasattr(self, "loop"):
            future = self.loop.create_future()
            self.loop.call_soon(future.set_result, x * 2)
            return future           # a plain method giving an awaitable
        return x * 2


BAD_RESULTS = ["Negative", "Mixed", "Short", "NotPath", "Broken"]
GOOD_RESULTS = [("Generated", [["0", "1", "2"]]), ("Pair", ["/x", Variant("a{sv}", {
    "k": Variant("ai", [1, 2])})]), ("Later", [8])]


def _check_results(replies):
    for member in BAD_RESULTS:
        for with_interface in (True, False):
            exc = replies[member, with_interface]
            assert isinstance(exc, DBusError), (member, exc)
            assert (exc.name, exc.text) == (
                ERROR.FAILED, "org.nolka.Results.%s failed: bad return value" % member)
    for member, body in GOOD_RESULTS:
        assert replies[member, True] == body


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
def test_results_are_checked_by_the_encoder_that_sends_them(address, kind, caplog):
    """The reply's encoder is the check of a method's results; a refusal is the same
    Failed error, named by the interface also when the call gave none."""
    calls = [(m, w) for m in BAD_RESULTS for w in (True, False)] + [
        (m, True) for m, _ in GOOD_RESULTS]

    def message(dest, member, with_interface):
        body = [4] if member == "Later" else []
        return method_call(dest, "/r", "org.nolka.Results" if with_interface else None, member,
                           "i" if body else "", body)
    replies = {}
    if kind == "blocking":
        with Connection(address) as server, Connection(address) as client:
            export(server, "/r", Results())
            done = []
            thread = threading.Thread(target=lambda: [server.process(0.05) for _ in iter(
                lambda: bool(done), True)])
            thread.start()
            try:
                for member, w in calls:
                    try:
                        replies[member, w] = client.call(
                            message(server.unique_name, member, w), 10).body
                    except DBusError as exc:
                        replies[member, w] = exc
            finally:
                done.append(True)
                thread.join(10)
    else:
        async def main():
            server = await AsyncConnection.connect(address)
            client = await AsyncConnection.connect(address)
            results = Results()
            results.loop = asyncio.get_event_loop()
            export(server, "/r", results)
            for member, w in calls:
                try:
                    replies[member, w] = (await client.call(
                        message(server.unique_name, member, w), 10)).body
                except DBusError as exc:
                    replies[member, w] = exc
            await client.close()
            await server.close()
        run_async(main())
    _check_results(replies)
    assert "Negative returned a value that does not match 'u': argument 0: -1 out of range " \
        "for 'u'" in caplog.text


# Property values the encoder refuses: (signature, value, what the log says of it).
BAD_PROPERTIES = [
    ("u", -1, "value: -1 out of range for 'u'"),
    ("as", ["a", 1], "[1]: expected a str, got int"),
    ("(ii)", (1,), "value: expected 2 fields, got 1"),
    ("o", "no/slash", "invalid object path: 'no/slash'"),
    ("s", "a\0b", "value: a string cannot hold NUL"),
    ("a{ss}", Unreadable(), "unreadable"),
    ("v", object(), "value: Cannot guess a D-Bus signature for type object"),
    ("a{sv}", {"k": -2 ** 70}, "['k']: Cannot guess a D-Bus signature for int"),
]


def _bad_properties(bad):
    """One interface per row: a good property, the bad one, then one whose getter
    raises (a bad value before it is what GetAll answers)."""
    interfaces = []
    for i, (sig, value, _) in enumerate(bad):
        def getter(value):
            return lambda self: value

        def raises(self):
            raise ServiceError("not asked", name="org.nolka.Error.Later")
        cls = type(ServiceInterface)("Bad%d" % i, (ServiceInterface,), {
            "Good": dbus_property("s", access="read", name="Good")(lambda self: "fine"),
            "Bad": dbus_property(sig, access="read", name="Bad")(getter(value)),
            "Raises": dbus_property("s", access="read", name="Raises")(raises)},
            name="org.nolka.Bad%d" % i)
        interfaces.append(cls())
    return interfaces


def _property_calls(dest, count):
    calls = []
    for i in range(count):
        path, iface = "/p/o%d/x" % i, "org.nolka.Bad%d" % i
        calls += [
            ((i, "Get"), method_call(dest, path, PROPS, "Get", "ss", [iface, "Bad"])),
            ((i, "Get any"), method_call(dest, path, PROPS, "Get", "ss", ["", "Bad"])),
            ((i, "Get good"), method_call(dest, path, PROPS, "Get", "ss", [iface, "Good"])),
            ((i, "GetAll"), method_call(dest, path, PROPS, "GetAll", "s", [iface])),
            ((i, "GetAll any"), method_call(dest, path, None, "GetAll", "s", [""])),
            ((i, "Managed"), method_call(dest, "/p/o%d" % i, "org.freedesktop.DBus.ObjectManager",
                                         "GetManagedObjects")),
        ]
    return calls


@pytest.mark.parametrize("kind", ["tree", "blocking", "asyncio"])
def test_refused_property_values_are_answered_by_the_property_at_fault(address, kind, caplog):
    """A property value the encoder refuses fails Get, GetAll and GetManagedObjects with
    the error of that property (logged with the place of the fault), whether the
    reply is checked by the tree or by the encoder that sends it; the others are sent."""
    interfaces = _bad_properties(BAD_PROPERTIES)
    calls = _property_calls(":1.0", len(interfaces))
    replies = {}
    if kind == "tree":
        tree = ObjectTree(send=lambda msg: None)
        for i, iface in enumerate(interfaces):
            tree.add_object_manager("/p/o%d" % i)
            tree.export("/p/o%d/x" % i, iface)
        for key, msg in calls:
            msg.serial, msg.sender = 5, ":1.9"
            reply = tree.handle(msg)
            replies[key] = DBusError(reply.error_name, reply.body[0]) \
                if reply.message_type == 3 else reply.body
    elif kind == "blocking":
        with Connection(address) as server, Connection(address) as client:
            for i, iface in enumerate(interfaces):
                export(server, "/p/o%d/x" % i, iface).tree.add_object_manager("/p/o%d" % i)
            done = []
            thread = threading.Thread(target=lambda: [server.process(0.05) for _ in iter(
                lambda: bool(done), True)])
            thread.start()
            try:
                for key, msg in _property_calls(server.unique_name, len(interfaces)):
                    try:
                        replies[key] = client.call(msg, 10).body
                    except DBusError as exc:
                        replies[key] = exc
            finally:
                done.append(True)
                thread.join(10)
    else:
        async def main():
            server = await AsyncConnection.connect(address)
            client = await AsyncConnection.connect(address)
            for i, iface in enumerate(interfaces):
                export(server, "/p/o%d/x" % i, iface).tree.add_object_manager("/p/o%d" % i)
            for key, msg in _property_calls(server.unique_name, len(interfaces)):
                try:
                    replies[key] = (await client.call(msg, 10)).body
                except DBusError as exc:
                    replies[key] = exc
            await client.close()
            await server.close()
        run_async(main())
    for i, (sig, _, logged) in enumerate(BAD_PROPERTIES):
        what = "org.nolka.Bad%d.Bad" % i
        for call in ("Get", "Get any", "GetAll", "GetAll any", "Managed"):
            exc = replies[i, call]
            assert isinstance(exc, DBusError), (i, call, exc)
            assert (exc.name, exc.text) == (ERROR.FAILED, "%s failed: bad value" % what), (i, call)
        assert replies[i, "Get good"] == [Variant("s", "fine")]
        assert "%s gave a value that does not match %r: %s" % (what, sig, logged) in caplog.text
    assert "not asked" not in "".join(str(r) for r in replies.values())


def test_a_refused_property_is_left_out_of_interfaces_added(caplog):
    """InterfacesAdded leaves out each property the encoder refuses, logged; the others go."""
    sent = []
    tree = ObjectTree(send=sent.append)
    tree.add_object_manager("/p")
    interfaces = _bad_properties(BAD_PROPERTIES)
    for i, iface in enumerate(interfaces):
        del sent[:]
        tree.export("/p/o%d" % i, iface)
        (msg,) = sent
        assert msg.member == "InterfacesAdded" and msg.path == "/p"
        _wire.serialize(msg, 1)           # what was sent is what the encoder takes
        assert msg.body[0] == "/p/o%d" % i
        assert dict(msg.body[1]) == {"org.nolka.Bad%d" % i: {"Good": Variant("s", "fine")}}
        assert "reading org.nolka.Bad%d.Bad at /p/o%d" % (i, i) in caplog.text
        assert "reading org.nolka.Bad%d.Raises at /p/o%d" % (i, i) in caplog.text
    for _, _, logged in BAD_PROPERTIES:
        assert logged in caplog.text


class FdProps(ServiceInterface, name="org.nolka.FdProps"):
    def __init__(self, fd):
        super().__init__()
        self.fd = fd

    @dbus_property("a{sv}", access="read")
    def Options(self):
        return {"n": 1, "fd": Variant("h", self.fd)}


@pytest.mark.parametrize("member, signature, args", [
    ("Get", "ss", ["org.nolka.FdProps", "Options"]), ("GetAll", "s", ["org.nolka.FdProps"])])
def test_a_descriptor_inside_a_property_variant_goes_with_the_reply(member, signature, args):
    """A property value is walked when a variant in it names an "h": the reply carries
    a duplicate of the descriptor, and the value its index."""
    r, w = os.pipe()
    try:
        tree = ObjectTree()
        tree.export("/f", FdProps(r))
        msg = method_call(":1.0", "/f", PROPS, member, signature, args)
        msg.serial, msg.sender = 5, ":1.9"
        reply = tree.handle(msg, checked=False)
        try:
            assert reply.message_type == 2, reply.body
            (fd,) = reply.fds
            assert fd != r and os.path.sameopenfile(fd, r)
            value = reply.body[0] if member == "Get" else reply.body[0]["Options"]
            assert value.signature == "a{sv}" and value.value["fd"] == Variant("h", 0)
            _wire.serialize(reply, 1)
        finally:
            for fd in reply.fds:
                os.close(fd)
    finally:
        os.close(r)
        os.close(w)
