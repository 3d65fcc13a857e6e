"""File descriptors as "h" values through services, proxies and generated clients, on a private
dbus-daemon: nolka on both ends, then GDBus (Gio) and dbus-fast as the other end, both ways."""

import asyncio
import contextlib
import gc
import os
import subprocess
import sys
import tempfile
import threading
import time

import pytest

pytest.importorskip("nolka.bus")
from nolka.bus import Connection, DBusError  # noqa: E402
from nolka.bus.aio import AsyncConnection  # noqa: E402
from nolka.service import (  # noqa: E402
    AsyncProxyObject, HandOver, ProxyObject, ServiceInterface, dbus_property, export, method,
    signal)
from nolka.service.fds import OutgoingFds, take_fds  # noqa: E402
from nolka.types import Variant  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
IFACE = "org.nolka.Files"


def open_fds():
    # garbage of earlier tests (a file, a socket) must not close a descriptor mid-count
    gc.collect()
    return len(os.listdir("/proc/self/fd"))


def is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def pipe_with(data):
    """The read end of a pipe holding `data` (its write end closed)."""
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def read_all(fd):
    """What `fd` gives until its end; `fd` is closed."""
    with os.fdopen(fd, "rb", buffering=0) as f:
        return f.read()


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Files(ServiceInterface, name=IFACE):
    """Every place an "h" can stand: arguments, results, nested, a property, a signal."""

    def __init__(self, log_path):
        ServiceInterface.__init__(self)
        self.log = os.open(log_path, os.O_RDONLY)
        self.ignored = []

    @method()
    def Read(self, fd: "h") -> "s":
        return read_all(fd).decode()

    @method("(sh)a{sh}av", "s")
    def ReadAll(self, pair, table, variants):
        parts = [pair[0] + "=" + read_all(pair[1]).decode()]
        parts += ["%s=%s" % (k, read_all(v).decode()) for k, v in sorted(table.items())]
        parts += [read_all(v.value).decode() for v in variants]
        return ",".join(parts)

    @method("h", "")
    def Ignore(self, fd):
        self.ignored.append(fd)        # it is ours: kept here, closed by the test

    @method("s", "h")
    def Open(self, text):
        return HandOver(pipe_with(text.encode()))

    @method("s", "(sh)ahv")
    def OpenMany(self, text):
        return ((text, HandOver(pipe_with(b"pair"))),
                [HandOver(pipe_with(b"one")), HandOver(pipe_with(b"two"))],
                Variant("h", HandOver(pipe_with(b"variant"))))

    @method("s", "ahv")
    def OpenArray(self, text):
        return ([HandOver(pipe_with(b"one")), HandOver(pipe_with(b"two"))],
                Variant("h", HandOver(pipe_with(text.encode()))))

    @method("", "hh")
    def SameTwice(self):
        return self.log, self.log       # lent: it stays ours, and travels once

    @dbus_property("h")
    def Log(self):
        return self.log

    @Log.setter
    def Log(self, fd):
        os.close(self.log)
        self.log = fd

    @signal("sh")
    def Opened(self, name, fd):
        pass

    @method("s", "")
    def Announce(self, text):
        self.Opened(text, HandOver(pipe_with(text.encode())))


@pytest.fixture
def log_file():
    with tempfile.NamedTemporaryFile(prefix="nolka-fds-") as f:
        f.write(b"log")
        f.flush()
        yield f.name


@contextlib.contextmanager
def served(address, service, **server_kwargs):
    """A blocking server exporting `service` at /f, served in a thread, and a client."""
    with Connection(address, **server_kwargs) as server, Connection(address) as client:
        export(server, "/f", service)
        done = []

        def serve():
            while not done:
                server.process(0.02)
        thread = threading.Thread(target=serve)
        thread.start()
        try:
            yield server, client
        finally:
            done.append(True)
            thread.join(10)


def exercise(files, log_inode):
    """Every "h" use through the proxy interface `files`; returns nothing left open."""
    r = pipe_with(b"int")
    assert files.Read(r) == "int"
    assert is_open(r)                           # lent: still the caller's
    os.close(r)
    with os.fdopen(pipe_with(b"object"), "rb") as f:
        assert files.Read(f) == "object"        # anything with fileno()
    fds = [pipe_with(x) for x in (b"p", b"a", b"b", b"v")]
    assert files.ReadAll(("pair", fds[0]), {"a": fds[1], "b": fds[2]},
                         [Variant("h", fds[3])]) == "pair=p,a=a,b=b,v"
    for fd in fds:
        os.close(fd)
    assert read_all(files.Open("opened")) == b"opened"
    (text, pair_fd), array, variant = files.OpenMany("x")
    assert (text, read_all(pair_fd)) == ("x", b"pair")
    assert [read_all(fd) for fd in array] == [b"one", b"two"]
    assert variant.signature == "h" and read_all(variant.value) == b"variant"
    first, second = files.SameTwice()
    assert first != second                      # each "h" is its own descriptor
    assert os.fstat(first).st_ino == os.fstat(second).st_ino == log_inode
    os.close(first)
    os.close(second)
    fd = files.get_property("Log")
    assert os.fstat(fd).st_ino == log_inode
    os.close(fd)
    props = files.get_all_properties()
    assert os.fstat(props["Log"]).st_ino == log_inode
    os.close(props["Log"])


def test_descriptors_through_a_proxy_and_a_service(bus_address, log_file):
    log_inode = os.stat(log_file).st_ino
    service = Files(log_file)
    with served(bus_address, service) as (server, client):
        files = ProxyObject(client, server.unique_name, "/f")[IFACE]
        exercise(files, log_inode)              # once for what is made on first use
        base = open_fds()
        for _ in range(3):
            exercise(files, log_inode)
        r = pipe_with(b"kept")
        files.Ignore(r)
        os.close(r)
        assert len(service.ignored) == 1 and read_all(service.ignored.pop()) == b"kept"
        # Set: the service is given a descriptor of its own, and keeps it.
        with tempfile.TemporaryFile() as other:
            files.set_property("Log", other)
            fd = files.get_property("Log")
            assert os.fstat(fd).st_ino == os.fstat(other.fileno()).st_ino
            os.close(fd)
        # The old Log was closed, the new one is kept: no more and no fewer than before.
        assert wait_for(lambda: open_fds() == base), (open_fds(), base)
    os.close(service.log)


def test_descriptor_in_a_signal_reaches_a_proxy_callback(bus_address, log_file):
    service = Files(log_file)
    with served(bus_address, service) as (server, client):
        files = ProxyObject(client, server.unique_name, "/f")[IFACE]
        got = []
        sub = files.on_signal("Opened", lambda name, fd: got.append((name, read_all(fd))))
        files.Announce("signalled")
        while not got:
            client.process(5)
        assert got == [("signalled", b"signalled")]
        sub.cancel()
    os.close(service.log)


def test_a_signal_keeps_no_descriptor_once_its_callbacks_ran(bus_address, log_file):
    service = Files(log_file)
    with served(bus_address, service) as (server, client):
        files = ProxyObject(client, server.unique_name, "/f")[IFACE]
        got = []
        sub = files.on_signal("Opened", lambda name, fd: got.append(read_all(fd)))
        files.Announce("first")
        while len(got) < 1:
            client.process(5)
        base = open_fds()
        for n in range(5):
            files.Announce("again")
            while len(got) < n + 2:
                client.process(5)
        sub.cancel()
        assert open_fds() == base
    os.close(service.log)


def test_no_descriptor_goes_where_none_can_pass(bus_address, log_file):
    service = Files(log_file)
    with served(bus_address, service) as (server, _):
        with Connection(bus_address, negotiate_unix_fd=False) as plain:
            assert not plain.unix_fd
            files = ProxyObject(plain, server.unique_name, "/f")[IFACE]
            r = pipe_with(b"x")
            base = open_fds()
            serial = plain._core._serial
            for call in (lambda: files.Read(r), lambda: files.set_property("Log", r),
                         lambda: files.call("Read", r, no_reply=True)):
                with pytest.raises(ValueError, match="cannot be sent on this connection"):
                    call()
            assert plain._core._serial == serial    # nothing was sent
            assert open_fds() == base and is_open(r)
            os.close(r)
    os.close(service.log)
    # A service on a connection without fd passing answers with an error, and keeps nothing.
    service = Files(log_file)
    with served(bus_address, service, negotiate_unix_fd=False) as (server, client):
        files = ProxyObject(client, server.unique_name, "/f")[IFACE]
        base = open_fds()
        with pytest.raises(DBusError, match="cannot be passed on this connection"):
            files.Open("x")
        with pytest.raises(ValueError, match="cannot be sent on this connection"):
            service.Opened("x", 0)
        assert wait_for(lambda: open_fds() == base)
    os.close(service.log)


def test_descriptors_with_asyncio(bus_address, log_file):
    log_inode = os.stat(log_file).st_ino
    service = Files(log_file)

    async def main():
        server = await AsyncConnection.connect(bus_address)
        client = await AsyncConnection.connect(bus_address)
        export(server, "/f", service)
        obj = await AsyncProxyObject.introspect(client, server.unique_name, "/f")
        files = obj[IFACE]
        base = None
        for _ in range(3):
            r = pipe_with(b"async")
            assert await files.Read(r) == "async"
            os.close(r)
            fds = [pipe_with(x) for x in (b"p", b"a", b"v")]
            assert await files.ReadAll(("pair", fds[0]), {"a": fds[1]},
                                       [Variant("h", fds[2])]) == "pair=p,a=a,v"
            for fd in fds:
                os.close(fd)
            (_, pair_fd), array, variant = await files.OpenMany("x")
            assert [read_all(fd) for fd in [pair_fd] + array + [variant.value]] == [
                b"pair", b"one", b"two", b"variant"]
            fd = await files.get_property("Log")
            assert os.fstat(fd).st_ino == log_inode
            os.close(fd)
            # Sent without a reply: the caller may close its descriptor at once.
            r = pipe_with(b"quiet")
            await files.call("Ignore", r, no_reply=True)
            os.close(r)
            while not service.ignored:
                await asyncio.sleep(0.01)
            assert read_all(service.ignored.pop()) == b"quiet"
            got = asyncio.get_event_loop().create_future()
            sub = await files.on_signal("Opened", lambda name, fd: got.set_result(read_all(fd)))
            await files.Announce("async signal")
            assert await asyncio.wait_for(got, 10) == b"async signal"
            sub.cancel()
            await asyncio.sleep(0.05)
            if base is None:
                base = open_fds()
        assert open_fds() == base
        await client.close()
        await server.close()

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 60))
    finally:
        loop.close()
    os.close(service.log)


# -- the pieces -------------------------------------------------------------------------


def test_outgoing_descriptors_are_duplicates_taken_once():
    r, w = os.pipe()
    try:
        fds = OutgoingFds()
        assert [fds.add(r), fds.add(w), fds.add(r)] == [0, 1, 0]
        dups = fds.take()
        assert len(dups) == 2 and r not in dups and w not in dups
        for fd in dups:
            os.close(fd)
        handed = os.dup(r)
        fds.add(HandOver(handed))
        assert fds.fds == [handed]              # given away: no duplicate
        fds.close()
        assert not is_open(handed)
        for bad, error in [(True, TypeError), ("3", TypeError), (-1, ValueError),
                           (2 ** 40, ValueError)]:
            with pytest.raises(error):
                OutgoingFds().add(bad)
        closed = os.dup(r)
        os.close(closed)
        with pytest.raises(ValueError, match="not an open file descriptor"):
            OutgoingFds().add(closed)
        full = OutgoingFds()
        with pytest.raises(ValueError, match="at most 253"):
            for _ in range(254):
                full.add(HandOver(os.dup(r)))
        full.close()
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.parametrize("signature, body, count, error", [
    ("h", [0], 1, None),
    ("(sh)", [("a", 1)], 2, None),
    ("a{sh}", [{"a": 0, "b": 1}], 2, None),
    ("av", [[Variant("h", 0), Variant("(h)", (1,)), Variant("s", "x")]], 2, None),
    ("ah", [[0, 0, 0]], 2, None),                  # the same one thrice: the first, two copies
    ("s", ["no descriptor named"], 2, None),
    ("hh", [0, 2], 2, "index 2 out of range: 2 came"),
    ("ah", [[0] * 300], 2, "more than 253"),
])
def test_received_descriptors_are_given_out_once_and_the_rest_closed(signature, body, count,
                                                                     error):
    r, w = os.pipe()
    came = [os.dup(r) for _ in range(count)]
    base = open_fds()
    try:
        if error:
            with pytest.raises(ValueError, match=error):
                take_fds(signature, body, came)
            assert open_fds() == base - count         # nothing given out stays open
            return
        out = take_fds(signature, body, came)
        given = []

        def walk(value):
            if isinstance(value, Variant):
                walk(value.value)
            elif isinstance(value, dict):
                for v in value.values():
                    walk(v)
            elif isinstance(value, (list, tuple)):
                for v in value:
                    walk(v)
            elif isinstance(value, int):
                given.append(value)
        walk(out)
        assert all(is_open(fd) for fd in given) and len(set(given)) == len(given)
        assert open_fds() == base - count + len(given)
        for fd in given:
            os.close(fd)
    finally:
        os.close(r)
        os.close(w)


# -- GDBus (Gio) and dbus-fast as the other end ------------------------------------------

def _has(python, module):
    if not os.path.exists(python):
        return False
    return subprocess.run([python, "-c", "import " + module], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


PEERS = {
    "gio": (SYSTEM_PYTHON, "gi.repository.Gio", "gdbus_fd_peer.py", "org.nolka.GioFiles",
            "gio"),
    "dbus-fast": (sys.executable, "dbus_fast", "dbus_fast_fd_peer.py", "org.nolka.FastFiles",
                  "fast"),
}


@pytest.fixture(params=sorted(PEERS))
def peer(request):
    python, module, script, name, tag = PEERS[request.param]
    if not _has(python, module):
        pytest.skip("%s is not installed for %s" % (module, python))
    return request.param, python, os.path.join(HERE, script), name, tag


def test_a_peer_service_through_a_nolka_proxy(bus_address, peer):
    kind, python, script, name, tag = peer
    proc = subprocess.Popen([python, script, "service", bus_address], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("ready"), proc.stderr.read()
        with Connection(bus_address) as conn:
            files = ProxyObject(conn, name, "/f")[IFACE]
            files.Read(pipe_with(b"warm up"))
            base = open_fds()
            for n in range(3):
                r = pipe_with(b"to %s" % kind.encode())
                assert files.Read(r) == "to " + kind
                os.close(r)
                if kind != "dbus-fast":       # dbus-fast 5.2 cannot read an "h" in a structure
                    r = pipe_with(b"paired")
                    assert files.ReadPair(("n", r)) == "n=paired"
                    os.close(r)
                assert read_all(files.Open("from " + kind)) == b"from " + kind.encode()
                text, fd = files.OpenPair("y")
                assert (text, read_all(fd)) == ("y", b"%s:y" % tag.encode())
            assert open_fds() == base
            got = []
            sub = files.on_signal("Opened", lambda text, fd: got.append([text, read_all(fd)]))
            files.Announce("signalled")
            while not got:
                conn.process(5)
            assert got == [["signalled", b"signalled"]]
            sub.cancel()
            assert wait_for(lambda: open_fds() == base)
    finally:
        proc.stdin.close()
        proc.terminate()
        proc.wait(10)
        proc.stdout.close()
        proc.stderr.close()


def test_a_peer_client_of_a_nolka_service(bus_address, log_file, peer):
    kind, python, script, _, tag = peer
    service = Files(log_file)
    with served(bus_address, service) as (server, _):
        base = open_fds()
        proc = subprocess.run([python, script, "client", bus_address, server.unique_name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        import json
        seen = json.loads(proc.stdout)
        assert seen["read"] == "from " + ("gio" if kind == "gio" else "dbus-fast")
        assert seen["read_all"] == "pair=p,a=a,v"
        assert seen["open"] == "opened for " + kind
        assert seen["open_many"] == ["x", "pair", "one", "two", "variant"]
        if kind == "gio":
            assert seen["count"] == 4                # each descriptor travelled once
        else:
            assert seen["signal"] == ["signalled to dbus-fast", "signalled to dbus-fast"]
        # Whatever the service was sent, made or handed over is closed once served.
        assert wait_for(lambda: open_fds() == base), (open_fds(), base)
    os.close(service.log)


def test_a_queued_call_keeps_its_descriptor_until_written(tmp_path):
    """On asyncio a send the socket does not take yet waits in a queue: the caller may close its
    descriptor at once, the duplicate travels once the peer reads, and is closed then."""
    from nolka.bus.server import Server
    xml = ('<node><interface name="org.nolka.Q"><method name="Take"><arg type="h"/></method>'
           '<method name="Big"><arg type="ay"/></method></interface></node>')
    with Server("unix:dir=%s" % tmp_path).start() as server:
        async def main():
            client = await AsyncConnection.connect(server.address, bus=False)
            peer = server.accept(10)
            taken = []
            peer.add_handler(lambda msg: msg.member == "Take" and taken.append(msg) or bool(taken))
            proxy = AsyncProxyObject(client, None, "/q", xml)["org.nolka.Q"]
            base = open_fds()
            # The peer reads nothing yet: this fills the socket, and the rest waits in the queue.
            await proxy.call("Big", b"x" * (8 << 20), no_reply=True)
            assert client._out, "the socket took it all: nothing was queued"
            r = pipe_with(b"queued")
            await proxy.call("Take", r, no_reply=True)
            os.close(r)                          # at once: the message holds a duplicate
            assert open_fds() == base + 1        # that duplicate
            reader = threading.Thread(target=lambda: [peer.process(0.05) for _ in range(400)
                                                      if not taken])
            reader.start()
            while reader.is_alive():
                await asyncio.sleep(0.01)
            reader.join()
            (msg,) = taken
            fd = msg.fds[0]
            assert read_all(fd) == b"queued"
            assert open_fds() == base            # the duplicate was closed once written
            await client.close()
            peer.close()

        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(asyncio.wait_for(main(), 60))
        finally:
            loop.close()
