"""Peer to peer without a bus daemon: server-side authentication, the keyring,
the blocking and asyncio servers, and GDBus, dbus-fast and jeepney as peers."""

import asyncio
import binascii
import hashlib
import os
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import load_module

from nolka.bus import (AuthenticationError, Connection, ConnectionLost, DBusError, method_call,
                       signal)
from nolka.bus.aio import AsyncConnection
from nolka.bus.auth import ClientAuth
from nolka.bus.keyring import EXPIRE_AFTER, NEW_COOKIE_AFTER, Keyring
from nolka.bus.server import AsyncServer, Server
from nolka.bus.server_auth import Credentials, ServerAuth, peer_credentials
from nolka.service import (AsyncProxyObject, ProxyObject, ServiceError, ServiceInterface, export,
                           method)
from nolka.service import signal as dbus_signal

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"
GUID = "0123456789abcdef0123456789abcdef"
UID = os.getuid()


def hexs(text):
    return binascii.hexlify(text.encode()).decode()


class Calc(ServiceInterface, name="org.nolka.Calc"):
    @method()
    def Add(self, a: "i", b: "i") -> "i":
        return a + b

    @method()
    def ReadFd(self, fd: "h") -> "s":
        with os.fdopen(fd, "rb", buffering=0) as f:      # the method's own descriptor
            return f.read(100).decode()

    @method()
    def Echo(self, text: "s", options: "a{sv}", big: "x") -> "s":
        return "%s|%s|%d" % (text, ",".join("%s=%s" % (k, v.value) for k, v in
                                            sorted(options.items())), big)

    @method()
    def Fail(self, why: "s"):
        raise ServiceError("refused: " + why, name="org.nolka.Calc.Error.Refused")

    @method()
    def Shout(self, text: "s"):
        self.Said(text)

    @dbus_signal()
    def Said(self, text: "s"):
        pass


def serve_calc(conn):
    export(conn, "/calc", Calc())


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home of its own, so that cookie keyrings are made there."""
    path = tmp_path / "home"
    path.mkdir(mode=0o700)
    monkeypatch.setenv("HOME", str(path))
    return path


# -- the authentication conversation, without sockets ---------------------------------------

def converse(server, lines):
    """Feeds the client's lines (a nul byte first) and returns the server's answers."""
    out = []
    for i, line in enumerate(lines):
        out.append(server.feed((b"\0" if i == 0 else b"") + line.encode() + b"\r\n").decode())
    return out


MINE = Credentials(UID, 0, 1234)


@pytest.mark.parametrize("lines, answers, mechanism", [
    (["AUTH EXTERNAL " + hexs(str(UID)), "NEGOTIATE_UNIX_FD", "BEGIN"],
     ["OK %s\r\n" % GUID, "AGREE_UNIX_FD\r\n", ""], "EXTERNAL"),
    (["AUTH EXTERNAL", "DATA", "BEGIN"], ["DATA\r\n", "OK %s\r\n" % GUID, ""], "EXTERNAL"),
    (["AUTH", "AUTH EXTERNAL " + hexs(str(UID)), "BEGIN"],
     ["REJECTED EXTERNAL\r\n", "OK %s\r\n" % GUID, ""], "EXTERNAL"),
    (["AUTH EXTERNAL " + hexs(str(UID + 1)), "AUTH ANONYMOUS", "CANCEL",
      "AUTH EXTERNAL " + hexs(str(UID)), "BEGIN"],
     ["REJECTED EXTERNAL\r\n"] * 3 + ["OK %s\r\n" % GUID, ""], "EXTERNAL"),
    (["AUTH EXTERNAL zz", "DATA 00", "AUTH EXTERNAL " + hexs(str(UID)), "HELLO", "BEGIN"],
     ["REJECTED EXTERNAL\r\n", "ERROR \"expected AUTH\"\r\n", "OK %s\r\n" % GUID,
      "ERROR \"expected BEGIN\"\r\n", ""], "EXTERNAL"),
])
def test_external_conversations(lines, answers, mechanism):
    server = ServerAuth(GUID, MINE, ["EXTERNAL"], unix_fd=True)
    assert converse(server, lines) == answers
    assert server.done and server.mechanism == mechanism
    assert (server.credentials.uid, server.credentials.pid) == (UID, 1234)


@pytest.mark.parametrize("digits", ["3", "zz", "31 30", "ff", "c3a4"])
def test_external_refuses_what_is_not_hex_of_ascii(digits):
    server = ServerAuth(GUID, MINE, ["EXTERNAL"])
    assert converse(server, ["AUTH EXTERNAL " + digits]) == ["REJECTED EXTERNAL\r\n"]
    assert server.refusals == ["EXTERNAL: the response is not hex"]


@pytest.mark.parametrize("context", ["../escape", "a b", "a.b", "k\u00e4", "tab\t", ""])
def test_keyring_context_is_printable_ascii(tmp_path, context):
    with pytest.raises(ValueError, match="unsafe keyring context"):
        Keyring(str(tmp_path), context=context)


def test_policy_anonymous_and_fd_passing():
    refuse = ServerAuth(GUID, MINE, ["EXTERNAL"], policy=lambda c: c.pid != 1234)
    assert converse(refuse, ["AUTH EXTERNAL"])[0] == "DATA\r\n"
    assert refuse.feed(b"DATA\r\n") == b"REJECTED EXTERNAL\r\n" and not refuse.done
    assert "refused by the policy" in refuse.refusals[0]
    # Someone else's uid: the default policy says no, ANONYMOUS is not offered.
    other = ServerAuth(GUID, Credentials(UID + 1, 0, 1), ["EXTERNAL"])
    assert converse(other, ["AUTH EXTERNAL", "DATA", "AUTH ANONYMOUS"]) == [
        "DATA\r\n", "REJECTED EXTERNAL\r\n", "REJECTED EXTERNAL\r\n"]
    anon = ServerAuth(GUID, None, ["ANONYMOUS"], unix_fd=False)
    assert converse(anon, ["AUTH ANONYMOUS " + hexs("trace"), "NEGOTIATE_UNIX_FD", "BEGIN"]) == [
        "OK %s\r\n" % GUID, "ERROR \"file descriptors cannot be passed on this connection\"\r\n",
        ""]
    assert anon.mechanism == "ANONYMOUS" and not anon.unix_fd
    # On tcp there are no credentials: EXTERNAL cannot succeed.
    tcp = ServerAuth(GUID, None, ["EXTERNAL"])
    assert converse(tcp, ["AUTH EXTERNAL " + hexs(str(UID))]) == ["REJECTED EXTERNAL\r\n"]


def test_bytes_past_begin_are_left_over():
    server = ServerAuth(GUID, MINE, ["EXTERNAL"])
    out = server.feed(b"\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n\x6cmessage bytes")
    assert out == ("DATA\r\nOK %s\r\n" % GUID).encode()
    assert server.done and server.leftover == b"\x6cmessage bytes"
    server.feed(b" and more")
    assert server.leftover == b"\x6cmessage bytes and more"


@pytest.mark.parametrize("data, error", [
    (b"AUTH EXTERNAL\r\n", "did not start with a nul byte"),
    (b"\0" + b"A" * 20000, "line from the client too long"),
    (b"\0" + b"A" * 20000 + b"\r\n", "line from the client too long"),
    (b"\0BEGIN\r\n", "BEGIN before it was authenticated"),
    (b"\0AUTH EXTERNAL\r\nBEGIN\r\n", "BEGIN before it was authenticated"),
    (b"\0" + b"AUTH NOPE\r\n" * 9, "rejected 9 times"),
    (b"\0" + b"DATA\r\n" * 12000, "more than 65536 bytes"),
    (b"\0AUTH \xff\r\n", "not ASCII"),
])
def test_misbehaving_clients_end_the_conversation(data, error):
    server = ServerAuth(GUID, MINE, ["EXTERNAL"])
    with pytest.raises(AuthenticationError, match=error):
        for i in range(0, len(data), 4096):
            server.feed(data[i:i + 4096])


def pump(client, server):
    """Runs nolka's client against the server conversation in memory."""
    data = client.start()
    for _ in range(20):
        answer = server.feed(data)
        if client.done:
            return
        data = client.feed(answer)
    raise AssertionError("the conversation did not end")


def test_cookie_sha1_against_the_client(tmp_path):
    keys = tmp_path / "keys"
    ring = Keyring(str(keys))
    server = ServerAuth(GUID, None, ["DBUS_COOKIE_SHA1"], keyring=ring)
    client = ClientAuth(["DBUS_COOKIE_SHA1"], keyring_dir=str(keys))
    pump(client, server)
    assert client.guid == GUID and server.done and server.mechanism == "DBUS_COOKIE_SHA1"
    assert server.credentials.uid == UID
    assert stat.S_IMODE(os.stat(str(keys)).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(ring.path).st_mode) == 0o600
    # A wrong digest and someone else's identity are rejected.
    wrong = ServerAuth(GUID, None, ["DBUS_COOKIE_SHA1"], keyring=ring)
    challenge = converse(wrong, ["AUTH DBUS_COOKIE_SHA1 " + hexs(str(UID))])[0]
    context, cookie_id, server_challenge = binascii.unhexlify(challenge.split()[1]).split()
    assert (context, int(cookie_id)) == (b"org_freedesktop_general", ring.current()[0])
    assert wrong.feed(b"DATA " + hexs("abc " + "0" * 40).encode() + b"\r\n") == \
        b"REJECTED DBUS_COOKIE_SHA1\r\n"
    secret = ring.lookup(int(cookie_id))
    right = hashlib.sha1(b"%s:abc:%s" % (server_challenge, secret.encode())).hexdigest()
    again = ServerAuth(GUID, None, ["DBUS_COOKIE_SHA1"], keyring=ring)
    challenge = converse(again, ["AUTH DBUS_COOKIE_SHA1 " + hexs(str(UID))])[0]
    assert binascii.unhexlify(challenge.split()[1]).split()[2] != server_challenge
    stranger = ServerAuth(GUID, None, ["DBUS_COOKIE_SHA1"], keyring=ring)
    assert converse(stranger, ["AUTH DBUS_COOKIE_SHA1 " + hexs(str(UID + 1))]) == [
        "REJECTED DBUS_COOKIE_SHA1\r\n"]
    # The digest of the first challenge does not open the second.
    assert again.feed(b"DATA " + hexs("abc " + right).encode() + b"\r\n") == \
        b"REJECTED DBUS_COOKIE_SHA1\r\n"


def test_keyring_rotates_expires_and_checks_permissions(tmp_path):
    now = [1000000.0]
    ring = Keyring(str(tmp_path / "keys"), clock=lambda: now[0])
    first = ring.current()
    assert ring.current() == first
    now[0] += NEW_COOKIE_AFTER + 1
    second = ring.current()
    assert second != first and ring.lookup(first[0]) == first[2]   # still valid for answers
    now[0] += EXPIRE_AFTER - NEW_COOKIE_AFTER
    assert ring.lookup(first[0]) is None and ring.lookup(second[0]) == second[2]
    with open(ring.path) as f:
        assert len(f.read().splitlines()) == 2      # the expired one goes at the next write
    ring.current()
    with open(ring.path) as f:
        assert str(first[0]) not in [line.split()[0] for line in f.read().splitlines()]
    # A cookie dated in the future is not trusted; lines that are not cookies are dropped.
    with open(ring.path, "a") as f:
        f.write("77 %d %s\n" % (now[0] + 3600, "ab" * 32))
        f.write("9%s 1 ab\n\u00b2 1 ab\n1 2 zz\n" % ("9" * 5000))
    assert ring.lookup(77) is None
    assert [c[0] for c in ring._read()] == [second[0], 77]
    os.chmod(ring.path, 0o644)
    with pytest.raises(AuthenticationError, match="mode 0600"):
        ring.current()
    os.chmod(ring.path, 0o600)
    os.chmod(ring.directory, 0o755)
    with pytest.raises(AuthenticationError, match="must be 0700"):
        ring.current()
    with pytest.raises(ValueError):
        Keyring(str(tmp_path), context="../escape")


# -- the blocking server ----------------------------------------------------------------------

def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.01)


@pytest.fixture
def unix_server(tmp_path):
    with Server("unix:dir=" + str(tmp_path), serve_calc).start() as server:
        yield server


def test_blocking_server_and_client(unix_server, tmp_path):
    assert unix_server.address.startswith("unix:path=%s/dbus-" % tmp_path)
    assert unix_server.address.endswith(",guid=" + unix_server.guid)
    with Connection.peer(unix_server.address) as conn:
        assert conn.unique_name is None and conn.unix_fd and conn.guid == unix_server.guid
        calc = ProxyObject(conn, None, "/calc")["org.nolka.Calc"]
        assert calc.Add(2, 40) == 42
        with pytest.raises(DBusError) as info:
            calc.Fail("no")
        assert (info.value.name, info.value.text) == ("org.nolka.Calc.Error.Refused",
                                                      "refused: no")
        # Signals come without AddMatch: subscriptions are matched here.
        heard = conn.subscribe(interface="org.nolka.Calc", member="Said")
        ignored = conn.subscribe(interface="org.nolka.Other")
        calc.Shout("hello")
        assert heard.get(5).body == ["hello"] and ignored.get(0) is None
        r, w = os.pipe()
        os.write(w, b"through a pipe")
        os.close(w)
        msg = method_call(None, "/calc", "org.nolka.Calc", "ReadFd", "h", [0])
        msg.fds = [r]
        assert conn.call(msg).body == ["through a pipe"]
        os.close(r)
        assert conn.call(method_call(None, "/", "org.freedesktop.DBus.Peer", "Ping")).body == []
        wait_until(lambda: len(unix_server.connections) == 1)
        served = unix_server.connections[0]
        assert (served.credentials.uid, served.credentials.pid) == (UID, os.getpid())
        assert served.credentials.mechanism == "EXTERNAL"
    wait_until(lambda: not unix_server.connections)
    # The GUID in the address is the server's: another server there is refused.
    with pytest.raises(AuthenticationError, match="GUID"):
        Connection.peer(unix_server.address.replace(unix_server.guid, "0" * 32))


@pytest.mark.parametrize("destination", [None, "org.freedesktop.DBus", ":1.9", "org.nolka.Any"])
def test_a_peer_answers_whatever_the_destination(unix_server, destination):
    """A peer connection has no names: the one peer's reply is taken whatever the call named."""
    with Connection.peer(unix_server.address, timeout=5) as conn:
        msg = method_call(destination, "/calc", "org.nolka.Calc", "Add", "ii", [1, 2])
        assert conn.call(msg, timeout=5).body == [3]


def test_generated_clients_on_a_peer_connection(unix_server, tmp_path):
    from nolka.codegen.generate import collect, generate
    xml = "<node name=\"/calc\">%s</node>" % Calc().introspect().to_xml()
    path = tmp_path / "calc_client.py"
    path.write_text(generate(collect([(xml, None)])))
    module = load_module(path, "calc_client")
    with Connection.peer(unix_server.address) as conn:
        calc = module.Calc(conn)               # no bus name: the path is the default
        assert calc.bus_name is None and calc.Add(1, 2) == 3
        with calc.on_Said() as said:
            calc.Shout("generated")
            assert next(iter(said)) == ("generated",)

    async def main():
        conn = await AsyncConnection.peer(unix_server.address)
        assert await module.AsyncCalc(conn).Add(4, 4) == 8
        await conn.close()
    run(main())


def test_server_calls_back_and_signals_its_clients(tmp_path):
    """The server's side is a connection like any other: it calls the client's
    objects and broadcasts to every client."""
    answers = []
    heard = []

    def greet(conn):
        conn.subscribe(lambda msg: heard.append(msg.body), member="Hello")
        answers.append(ProxyObject(conn, None, "/client")["org.nolka.Calc"].Add(1, 1))

    with Server("unix:abstract=nolka-test-%d-%s" % (os.getpid(), tmp_path.name), greet) \
            .start() as server:
        assert server.address.startswith("unix:abstract=nolka-test-")
        clients = [Connection.peer(server.address) for _ in range(3)]
        subs = [c.subscribe(member="News") for c in clients]
        for c in clients:
            export(c, "/client", Calc())
        while len(answers) < 3:
            for c in clients:
                c.process(0.05)
        for served in server.connections:
            served.send(signal("/server", "org.nolka.Server", "News", "s", ["all"]))
        assert [s.get(5).body for s in subs] == [["all"]] * 3
        for i, c in enumerate(clients):
            c.send(signal("/client", "org.nolka.Client", "Hello", "u", [i]))
        wait_until(lambda: len(heard) == 3)
        for c in clients:
            c.close()
    assert answers == [2, 2, 2] and sorted(heard) == [[0], [1], [2]]


def test_tcp_with_cookies_and_accept(home):
    with Server("tcp:host=127.0.0.1,port=0").start() as server:
        assert server.address.startswith("tcp:host=127.0.0.1,port=")
        assert int(server.address.split("port=")[1].split(",")[0]) > 0
        client = Connection.peer(server.address)
        served = server.accept(10)
        assert served.credentials.mechanism == "DBUS_COOKIE_SHA1" and not served.unix_fd
        export(served, "/calc", Calc())
        threading.Thread(target=_run_quietly, args=(served,), daemon=True).start()
        assert ProxyObject(client, None, "/calc")["org.nolka.Calc"].Add(3, 4) == 7
        keys = home / ".dbus-keyrings"
        assert stat.S_IMODE(os.stat(str(keys)).st_mode) == 0o700
        client.close()
        assert server.accept(0.05) is None


def _run_quietly(conn):
    try:
        conn.run_forever()
    except ConnectionLost:
        pass


def test_policy_refuses_and_anonymous_is_opt_in(tmp_path):
    with Server("unix:dir=" + str(tmp_path), serve_calc, policy=lambda c: False).start() as s:
        with pytest.raises(AuthenticationError, match="EXTERNAL"):
            Connection.peer(s.address, timeout=5)
        with pytest.raises(AuthenticationError):
            Connection.peer(s.address, mechanisms=["ANONYMOUS"], timeout=5)
    with Server("unix:dir=" + str(tmp_path), serve_calc, policy=lambda c: False,
                allow_anonymous=True).start() as s:
        with Connection.peer(s.address, timeout=5) as conn:   # falls back to ANONYMOUS
            assert ProxyObject(conn, None, "/calc")["org.nolka.Calc"].Add(1, 2) == 3
            assert s.connections[0].credentials.mechanism == "ANONYMOUS"
    for mechanisms in (["ANONYMOUS"], ["PLAIN"], []):
        with pytest.raises(ValueError):
            Server("unix:dir=" + str(tmp_path), mechanisms=mechanisms)
    assert not [n for n in os.listdir(str(tmp_path)) if n.startswith("dbus-")]


def raw_client(address):
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(address.split("path=")[1].split(",")[0])
    sock.settimeout(10)
    return sock


def closed_by_peer(sock):
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    return True


def test_bounds_on_clients(tmp_path):
    with Server("unix:dir=" + str(tmp_path), serve_calc, auth_timeout=1.5,
                max_connections=3, max_pending=2).start() as server:
        good = Connection.peer(server.address)
        calc = ProxyObject(good, None, "/calc")["org.nolka.Calc"]
        # Silent clients hold a place for auth_timeout, then are closed.
        silent = [raw_client(server.address) for _ in range(2)]
        start = time.monotonic()
        late = raw_client(server.address)            # no room: closed at once
        assert closed_by_peer(late) and time.monotonic() - start < 1.2
        assert all(closed_by_peer(s) for s in silent)
        assert time.monotonic() - start >= 1.4
        # A client that sends what cannot be framed loses its connection only.
        bad = raw_client(server.address)
        bad.sendall(b"\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n")
        assert bad.recv(4096).startswith(b"DATA\r\nOK ")
        bad.sendall(b"X" * 64)
        assert closed_by_peer(bad)
        at_once = raw_client(server.address)
        at_once.sendall(b"\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n" + b"X" * 64)
        assert closed_by_peer(at_once)
        at_once.close()
        # So does one that floods the conversation.
        flood = raw_client(server.address)
        flood.sendall(b"\0" + b"A" * 17000)
        assert closed_by_peer(flood)
        assert calc.Add(20, 22) == 42
        for s in silent + [late, bad, flood]:
            s.close()
        good.close()


def authenticated_raw_client(address):
    sock = raw_client(address)
    sock.sendall(b"\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n")
    assert sock.recv(4096).startswith(b"DATA\r\nOK ")
    return sock


def test_a_client_that_does_not_read_is_dropped(tmp_path):
    with Server("unix:dir=" + str(tmp_path), serve_calc, timeout=0.5).start() as server:
        good = Connection.peer(server.address)
        stuck = authenticated_raw_client(server.address)
        wait_until(lambda: len(server.connections) == 2)
        served = server.connections[1]                  # in the order they came
        start = time.monotonic()
        with pytest.raises(ConnectionLost, match="does not read"):
            for _ in range(1000):
                served.send(signal("/s", "org.nolka.S", "Big", "ay", [b"x" * 65536]))
        assert len(server.connections) == 1
        assert time.monotonic() - start < 10
        assert ProxyObject(good, None, "/calc")["org.nolka.Calc"].Add(2, 2) == 4
        stuck.close()
        good.close()


# -- the asyncio server -----------------------------------------------------------------------

def run(coro):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 30))
    finally:
        loop.close()
        asyncio.set_event_loop(None)


def test_async_server_iterator_and_callback(tmp_path, home):
    async def main():
        server = await AsyncServer.listen("unix:dir=" + str(tmp_path))
        client = await AsyncConnection.peer(server.address)
        served = await server.accept(10)
        assert served.credentials.uid == UID and served.unix_fd
        export(served, "/calc", Calc())
        calc = (await AsyncProxyObject.introspect(client, None, "/calc"))["org.nolka.Calc"]
        assert await calc.Add(5, 6) == 11
        sub = await client.subscribe(member="Said")
        await calc.Shout("async")
        assert (await sub.get(5)).body == ["async"]
        # The client's calls pipelined right after BEGIN are served once exported.
        await client.close()
        await server.close()
        assert await server.accept() is None

        async def serve(conn):
            serve_calc(conn)
            await conn.run_forever()          # holds no place among those authenticating
        tcp = await AsyncServer.listen("tcp:host=127.0.0.1,port=0", serve, max_pending=2)
        clients = [await AsyncConnection.peer(tcp.address) for _ in range(3)]
        results = await asyncio.gather(*[
            c.call(method_call(None, "/calc", "org.nolka.Calc", "Add", "ii", [i, 1]))
            for i, c in enumerate(clients)])
        assert [r.body for r in results] == [[1], [2], [3]]
        assert [c.credentials.mechanism for c in tcp.connections] == ["DBUS_COOKIE_SHA1"] * 3
        await tcp.close()
        for c in clients:
            with pytest.raises(ConnectionLost):
                await c.call(method_call(None, "/calc", "org.nolka.Calc", "Add", "ii", [1, 1]))
            await c.close()
    run(main())


@pytest.mark.parametrize("iterate", [False, True])
def test_async_server_serves_what_comes_with_begin(tmp_path, iterate):
    """A client may send its first call in the same write as BEGIN: it is served
    by what the program exports, in the callback or once taken from the iterator."""
    async def main():
        server = await AsyncServer.listen("unix:dir=" + str(tmp_path),
                                          None if iterate else serve_calc)
        from nolka.bus import _codec
        call = _codec.serialize(method_call(None, "/calc", "org.nolka.Calc", "Add", "ii",
                                            [1, 2]), 1)
        loop = asyncio.get_event_loop()
        sock = raw_client(server.address)
        sock.setblocking(False)
        await loop.sock_sendall(sock, b"\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n" + call)
        if iterate:
            await asyncio.sleep(0.1)        # authenticated and waiting to be taken
            async for conn in server:
                serve_calc(conn)
                break
        got = b""
        while len(got.split(b"\r\n", 2)) < 3 or len(got.split(b"\r\n", 2)[2]) < 16:
            got += await asyncio.wait_for(loop.sock_recv(sock, 4096), 10)
        data, ok, reply = got.split(b"\r\n", 2)
        assert ok.startswith(b"OK ") and reply[:2] == b"\x6c\x02"     # a METHOD_RETURN
        sock.close()
        await server.close()
    run(main())


def test_async_server_bounds(tmp_path):
    async def main():
        server = await AsyncServer.listen("unix:dir=" + str(tmp_path), serve_calc,
                                          auth_timeout=1.5, max_connections=2)
        loop = asyncio.get_event_loop()
        good = await AsyncConnection.peer(server.address)
        silent = raw_client(server.address)
        start = time.monotonic()
        late = raw_client(server.address)              # no room: closed at once
        for sock in (silent, late):
            sock.setblocking(False)
        assert await asyncio.wait_for(loop.sock_recv(late, 10), 5) == b""
        assert time.monotonic() - start < 1.2
        assert await asyncio.wait_for(loop.sock_recv(silent, 10), 5) == b""
        assert time.monotonic() - start >= 1.4
        reply = await good.call(method_call(None, "/calc", "org.nolka.Calc", "Add", "ii", [1, 1]))
        assert reply.body == [2]
        for sock in (silent, late):
            sock.close()
        await good.close()
        await server.close()
    run(main())


def test_async_server_bounds_what_a_client_that_does_not_read_holds(tmp_path):
    async def main():
        server = await AsyncServer.listen("unix:dir=" + str(tmp_path), serve_calc,
                                          max_queued=1 << 20)
        good = await AsyncConnection.peer(server.address)
        stuck = raw_client(server.address)
        stuck.setblocking(False)
        loop = asyncio.get_event_loop()
        await loop.sock_sendall(stuck, b"\0AUTH EXTERNAL\r\nDATA\r\nBEGIN\r\n")
        assert (await loop.sock_recv(stuck, 4096)).startswith(b"DATA\r\nOK ")
        while len(server.connections) < 2:
            await asyncio.sleep(0.01)
        served = server.connections[1]                  # in the order they came
        with pytest.raises(ConnectionLost, match="does not read"):
            for _ in range(1000):
                served.send(signal("/s", "org.nolka.S", "Big", "ay", [b"x" * 65536]))
        assert len(server.connections) == 1
        reply = await good.call(method_call(None, "/calc", "org.nolka.Calc", "Add", "ii", [2, 3]))
        assert reply.body == [5]
        stuck.close()
        await good.close()
        await server.close()
    run(main())


@pytest.mark.parametrize("address, told", [
    ("unix:path=TMP/sock", "unix:path=TMP/sock,guid="),
    ("unix:dir=TMP", "unix:path=TMP/dbus-"),
    ("unix:tmpdir=TMP", "unix:path=TMP/dbus-"),
    ("unix:abstract=nolka-TAG", "unix:abstract=nolka-TAG,guid="),
    ("tcp:host=127.0.0.1,port=0,family=ipv4", "tcp:host=127.0.0.1,port="),
])
def test_listen_addresses(address, told, tmp_path):
    tag = "%d-%s" % (os.getpid(), tmp_path.name)
    fill = lambda text: text.replace("TMP", str(tmp_path)).replace("TAG", tag)
    kwargs = {"mechanisms": ["ANONYMOUS"], "allow_anonymous": True} \
        if address.startswith("tcp") else {}
    server = Server(fill(address), serve_calc, **kwargs).start()
    try:
        assert server.address.startswith(fill(told))
        with Connection.peer(server.address, mechanisms=["EXTERNAL", "ANONYMOUS"]) as conn:
            assert conn.guid == server.guid
            assert ProxyObject(conn, None, "/calc")["org.nolka.Calc"].Add(1, 1) == 2
    finally:
        server.close()
    assert not [n for n in os.listdir(str(tmp_path)) if n == "sock" or n.startswith("dbus-")]


@pytest.mark.parametrize("address, error", [
    ("unix:path=/a,abstract=b", "exactly one of"),
    ("unix:runtime=yes", "exactly one of"),
    ("tcp:host=127.0.0.1,port=99999", "bad port"),
    ("tcp:host=127.0.0.1,nonce=1", "unknown keys"),
    ("launchd:env=X", "cannot listen on transport"),
    ("unix:path=/a;unix:path=/b", "one address"),
])
def test_listen_address_errors(address, error):
    from nolka.bus import AddressError
    with pytest.raises(AddressError, match=error):
        Server(address)


def test_a_path_in_use_is_not_taken_over(tmp_path):
    path = str(tmp_path / "sock")
    with Server("unix:path=" + path):
        with pytest.raises(OSError):
            Server("unix:path=" + path)
        assert os.path.exists(path)


def test_the_example_server(tmp_path):
    import signal as os_signal
    import sys
    import nolka
    root = os.environ.get("NOLKA_SOURCE_ROOT") or os.path.dirname(HERE)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nolka.__file__)))
    proc = subprocess.Popen([sys.executable, os.path.join(root, "examples", "peer_server.py"),
                             "--listen", "unix:dir=%s" % tmp_path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, env=env,
                            preexec_fn=lambda: os_signal.signal(os_signal.SIGINT,
                                                                os_signal.SIG_DFL))
    try:
        address = proc.stdout.readline().strip()
        assert address.startswith("unix:path=") and ",guid=" in address, proc.stderr.read()
        a, b = Connection.peer(address), Connection.peer(address)
        heard = a.subscribe(interface="org.nolka.Chat", member="Said")
        chat_a = ProxyObject(a, None, "/org/nolka/Chat")["org.nolka.Chat"]
        chat_b = ProxyObject(b, None, "/org/nolka/Chat")["org.nolka.Chat"]
        assert chat_a.get_property("Clients") == 2
        assert chat_b.Say("hi") == 2
        assert heard.get(5).body == ["hi", 2]
        b.close()
        wait_until(lambda: chat_a.get_property("Clients") == 1)
        assert chat_a.Say("alone") == 1
        a.close()
    finally:
        proc.send_signal(os_signal.SIGINT)
        assert proc.wait(10) == 0
        proc.stdout.close()
        proc.stderr.close()
    assert not [n for n in os.listdir(str(tmp_path)) if n.startswith("dbus-")]


# -- the command ------------------------------------------------------------------------------

def nolka_command(*args, env=None, timeout=60):
    import sys
    return subprocess.run([sys.executable, "-m", "nolka"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env,
                          timeout=timeout)


def test_nolka_serve_and_peer_commands(tmp_path):
    import json
    import signal as os_signal
    import sys
    import nolka
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nolka.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "nolka", "serve", "--listen",
                             "unix:dir=%s" % tmp_path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, env=env)
    try:
        address = proc.stdout.readline().strip()
        assert address.startswith("unix:path=") and ",guid=" in address
        echo = ["-", "/org/nolka/Echo"]
        got = nolka_command("call", "--peer", address, *echo, "org.nolka.Echo.Echo", "v", "42",
                            env=env)
        assert (got.returncode, got.stdout) == (0, "v <i 42>\n"), got.stderr
        got = nolka_command("--json", "--peer", address, "call", *echo, "org.nolka.Echo.Echo",
                            "hello", env=env)     # the signature from introspection
        assert got.returncode == 0 and json.loads(got.stdout) == {"signature": "v",
                                                                  "body": ["hello"]}
        got = nolka_command("tree", "--peer", address, "-", env=env)
        assert got.stdout.split() == ["/", "/org", "/org/nolka", "/org/nolka/Echo"]
        got = nolka_command("emit", "--peer", address, "/x", "org.nolka.X.Y", "s", "hi",
                            "--timeout", "5", env=env)
        assert got.returncode == 0, got.stderr
        for args, code, text in [
                (["list"], 2, "list needs a bus"),
                (["call", "-", "/org/nolka/Echo", "org.nolka.Echo.Nope"], 1, "UnknownMethod"),
                (["get-property", "-", "/org/nolka/Echo", "org.nolka.Echo.X"], 1,
                 "UnknownProperty")]:
            got = nolka_command(args[0], "--peer", address, *args[1:], env=env)
            assert got.returncode == code and text in got.stderr, got.stderr
        got = nolka_command("call", "-", "/x", "a.b.C", env=env)     # no --peer: - is no name
        assert got.returncode == 2
    finally:
        proc.send_signal(os_signal.SIGTERM)
        assert proc.wait(10) == 128 + os_signal.SIGTERM
        proc.stdout.close()
        proc.stderr.close()
    assert not [n for n in os.listdir(str(tmp_path)) if n.startswith("dbus-")]


# -- GDBus ------------------------------------------------------------------------------------

def need_gi():
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip("no system interpreter")
    check = subprocess.run([SYSTEM_PYTHON, "-c", "from gi.repository import Gio"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if check.returncode != 0:
        pytest.skip("GLib's gi is not installed")


def gio_client(address, env=None):
    proc = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "gdbus_p2p.py"), "client", address],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60, env=env)
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), proc.stderr
    import json
    return {item["step"]: item for item in map(json.loads, proc.stdout.splitlines()[:-1])}


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_gio_client_calls_a_nolka_server(transport, tmp_path, home):
    need_gi()
    address = "unix:dir=%s" % tmp_path if transport == "unix" else "tcp:host=127.0.0.1,port=0"
    mechanisms = []

    def serve(conn):
        mechanisms.append(conn.credentials.mechanism)
        serve_calc(conn)
    with Server(address, serve).start() as server:
        steps = gio_client(server.address, env=dict(os.environ))
    assert mechanisms == ["EXTERNAL" if transport == "unix" else "DBUS_COOKIE_SHA1"]
    assert steps["connected"]["unique_name"] is None
    assert steps["add"]["value"] == 42
    assert steps["big_endian"]["value"] == "big|k=7|-1099511627776"
    assert steps["error"]["value"][0] == "org.nolka.Calc.Error.Refused"
    assert steps["error"]["value"][1].endswith("refused: why")
    assert steps["signal"]["value"] == ["hello"]
    if transport == "unix":
        assert steps["fd"]["value"] == "through a pipe"
    else:
        assert "fd" not in steps


@pytest.fixture
def gio_server(request, tmp_path, home):
    need_gi()
    address, *extra = request.param
    proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "gdbus_p2p.py"), "server",
                             address.replace("TMP", str(tmp_path))] + extra,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            universal_newlines=True)
    line = proc.stdout.readline().split()
    assert line[0] == "ready", line
    yield line[1]
    proc.stdin.close()
    proc.wait(10)
    proc.stdout.close()


G = ("/org/nolka/G", "org.nolka.G")


@pytest.mark.parametrize("gio_server, mechanisms", [
    (("unix:tmpdir=TMP",), None),
    (("tcp:host=127.0.0.1",), None),
    (("tcp:host=127.0.0.1", "anonymous"), ["ANONYMOUS"]),
], indirect=["gio_server"])
def test_nolka_client_calls_a_gio_server(gio_server, mechanisms):
    kwargs = {"mechanisms": mechanisms} if mechanisms else {}
    with Connection.peer(gio_server, **kwargs) as conn:
        raw = []
        reader = conn._core.reader

        class Tap:    # offers no space(), so reads come as bytes: the first byte of each is noted
            buffered = property(lambda self: reader.buffered)

            def feed(self, data):
                raw.append(data[:1])
                return reader.feed(data)
        conn._core.reader = Tap()
        g = ProxyObject(conn, None, G[0])[G[1]]
        assert g.Concat(["a", "b", "c"]) == "abc"
        raw.clear()
        assert g.BigEndian({"x": 1, "a": "b"}) == ("a,x", -2 ** 40, [0.5, -1.25])
        assert raw[0] == b"B"
        with pytest.raises(DBusError) as info:
            g.Fail()
        assert (info.value.name, info.value.text) == ("org.nolka.G.Error.Refused", "no, thanks")
        sub = conn.subscribe(interface=G[1], member="Said")
        g.Emit("hi")
        assert sub.get(5).body == ["hi"]
        assert conn.unix_fd == gio_server.startswith("unix:")
        if conn.unix_fd:
            r, w = os.pipe()
            os.write(w, b"pipe!")
            os.close(w)
            msg = method_call(None, G[0], G[1], "ReadFd", "h", [0])
            msg.fds = [r]
            assert conn.call(msg).body == ["pipe!"]
            os.close(r)
            reply = conn.call(method_call(None, G[0], G[1], "MakeFd", "s", ["made"]))
            assert reply.body == [0] and len(reply.fds) == 1
            assert os.read(reply.fds[0], 10) == b"made"
            os.close(reply.fds[0])


def test_async_client_calls_a_gio_server(tmp_path, home):
    need_gi()
    proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "gdbus_p2p.py"), "server",
                             "unix:dir=%s" % tmp_path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, universal_newlines=True)
    try:
        address = proc.stdout.readline().split()[1]

        async def main():
            conn = await AsyncConnection.peer(address)
            g = (await AsyncProxyObject.introspect(conn, None, G[0]))[G[1]]
            assert await asyncio.gather(*[g.Concat([str(i), "x"]) for i in range(20)]) == \
                ["%dx" % i for i in range(20)]
            with pytest.raises(DBusError):
                await g.Fail()
            await conn.close()
        run(main())
    finally:
        proc.stdin.close()
        proc.wait(10)
        proc.stdout.close()


# -- dbus-fast and jeepney --------------------------------------------------------------------

def test_jeepney_client(unix_server):
    """jeepney's connection classes say Hello, so its messages are driven by hand."""
    jeepney = pytest.importorskip("jeepney")
    from jeepney.auth import Authenticator, BEGIN
    from jeepney.low_level import Parser
    sock = raw_client(unix_server.address)
    auth = Authenticator()
    for line in auth:
        sock.sendall(line)
        auth.feed(sock.recv(1024))
    sock.sendall(BEGIN)
    parser = Parser()
    # jeepney wants a destination; on a peer connection it names nobody and is ignored.
    calc = jeepney.DBusAddress("/calc", bus_name="org.nolka.Any", interface="org.nolka.Calc")

    def call(serial, member, signature, body):
        sock.sendall(jeepney.new_method_call(calc, member, signature, body).serialise(serial))
        while True:
            for msg in parser.feed(sock.recv(4096)):
                if msg.header.fields.get(jeepney.HeaderFields.reply_serial) == serial:
                    return msg
    try:
        assert call(1, "Add", "ii", (20, 3)).body == (23,)
        reply = call(2, "Fail", "s", ("x",))
        assert reply.header.message_type == jeepney.MessageType.error
        assert reply.header.fields[jeepney.HeaderFields.error_name] == \
            "org.nolka.Calc.Error.Refused"
        assert reply.body == ("refused: x",)
    finally:
        sock.close()


def test_dbus_fast_client(unix_server):
    pytest.importorskip("dbus_fast")
    from dbus_fast import Message, MessageType
    from dbus_fast.aio import MessageBus

    async def main():
        bus = MessageBus(bus_address=unix_server.address)
        # It says Hello, which a peer answers with an error; this version takes
        # the error's text for its unique name and goes on.
        await asyncio.wait_for(bus.connect(), 10)
        reply = await bus.call(Message(path="/calc", interface="org.nolka.Calc", member="Add",
                                       signature="ii", body=[4, 5]))
        assert reply.message_type == MessageType.METHOD_RETURN and reply.body == [9]
        bus.disconnect()
    run(main())
