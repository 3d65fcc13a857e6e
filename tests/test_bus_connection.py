"""Blocking and asyncio connections against a private dbus-daemon."""

import asyncio
import os
import socket
import threading
import time

import pytest

from bus_daemon import BusDaemon
from nolka.bus import (BUS_INTERFACE, BUS_NAME, BUS_PATH, NO_REPLY_EXPECTED, AuthenticationError,
                       Connection, ConnectionLost, DBusError, error, method_call, method_return,
                       signal)
from nolka.bus import _io
from nolka.bus.aio import AsyncConnection
from nolka.types import Variant

ECHO = "org.nolka.Test.Echo"


def bus(member, signature="", body=()):
    return method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, member, signature, body)


def run(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 60))
    finally:
        loop.close()


def big_body(read_fd):
    """A large body of every kind of container; the fd goes as index 0."""
    records = [("name%d" % i, {"n": Variant("u", i), "nested": Variant("v", Variant("as", ["x"] * (i % 4))),
                               "pair": Variant("(ds)", (i / 3.0, "\u00e4%d" % i))},
                ["/org/nolka/o%d" % j for j in range(i % 5)])
               for i in range(300)]
    table = {"k%d" % i: (i - 150, Variant("a{sv}", {"deep": Variant("ay", bytes([i % 256]) * 3)}))
             for i in range(200)}
    return ("a(sa{sv}ao)a{s(iv)}ayathvag",
            [records, table, os.urandom(300000), list(range(0, 2 ** 64 - 1, 2 ** 50)), 0,
             Variant("(yb)", (255, True)), ["", "a{sv}", "(ii)"]], [read_fd])


def echo_handler(conn):
    """Answers Echo with the body (and the descriptors) it was given, Fail with an error."""
    def handle(msg):
        if msg.message_type != 1 or msg.interface != ECHO:
            return False
        if msg.member == "Fail":
            conn.send(error(msg, "org.nolka.Test.Error.Failed", "failed on purpose"))
        elif msg.member == "Echo":
            reply = method_return(msg, msg.signature, msg.body)
            reply.fds = list(msg.fds)
            conn.send(reply)
            for fd in msg.fds:
                os.close(fd)
        elif msg.member == "Silent":
            pass
        return True
    return handle


@pytest.fixture
def echo_server(bus_address):
    conn = Connection(bus_address)
    conn.add_handler(echo_handler(conn))
    thread = threading.Thread(target=conn.run_forever, daemon=True)
    thread.start()
    yield conn
    conn.close()
    thread.join(10)
    assert not thread.is_alive()


def test_bus_driver_calls(bus_address):
    with Connection(bus_address) as conn:
        assert conn.unique_name.startswith(":") and conn.unix_fd
        assert conn.request_name("org.nolka.Test.Names") == 1
        assert conn.request_name("org.nolka.Test.Names") == 4
        names = conn.call(bus("ListNames")).body[0]
        assert {BUS_NAME, conn.unique_name, "org.nolka.Test.Names"} <= set(names)
        assert conn.call(bus("GetNameOwner", "s", ["org.nolka.Test.Names"])).body == \
            [conn.unique_name]
        with Connection(bus_address) as other:
            assert other.request_name("org.nolka.Test.Names", 4) == 3
            assert other.release_name("org.nolka.Test.Names") == 3
        assert conn.release_name("org.nolka.Test.Names") == 1
        assert conn.release_name("org.nolka.Test.Names") == 2
        with pytest.raises(DBusError) as info:
            conn.call(bus("GetNameOwner", "s", ["org.nolka.Test.Names"]))
        assert info.value.name == "org.freedesktop.DBus.Error.NameHasNoOwner"
        assert "org.nolka.Test.Names" in info.value.text
        assert info.value.message.error_name == info.value.name


def test_complex_body_and_fds_both_ways(bus_address, echo_server):
    read_fd, write_fd = os.pipe()
    try:
        with Connection(bus_address) as conn:
            signature, body, fds = big_body(read_fd)
            msg = method_call(echo_server.unique_name, "/org/nolka/Echo", ECHO, "Echo",
                              signature, body)
            msg.fds = fds
            reply = conn.call(msg)
            assert reply.sender == echo_server.unique_name
            assert reply.signature == signature
            records, table, blob, numbers, index, var, sigs = reply.body
            assert blob == body[2] and numbers == body[3] and sigs == body[6]
            assert records[7] == ("name7", {"n": Variant("u", 7),
                                            "nested": Variant("v", Variant("as", ["x"] * 3)),
                                            "pair": Variant("(ds)", (7 / 3.0, "\u00e47"))},
                                  ["/org/nolka/o%d" % j for j in range(2)])
            assert records == body[0] and table == body[1] and var == body[5]
            assert index == 0 and len(reply.fds) == 1
            got = reply.fds[0]
            assert got not in (read_fd, write_fd)
            os.write(write_fd, b"through the bus")
            assert os.read(got, 100) == b"through the bus"
            os.close(got)
    finally:
        os.close(read_fd)
        os.close(write_fd)


# Big byte strings that end a message are written as they are, after the message's head.
BLOBS = [("ay", lambda blob, fd: [blob]), ("hay", lambda blob, fd: [0, blob]),
         ("(say)", lambda blob, fd: [("x", blob)]), ("ayu", lambda blob, fd: [blob, 7])]


def test_big_byte_strings_go_whole_both_ways(bus_address, echo_server):
    blob = bytes(range(256)) * (3 << 12)
    read_fd, write_fd = os.pipe()

    def calls():
        for signature, body in BLOBS:
            msg = method_call(echo_server.unique_name, "/", ECHO, "Echo", signature,
                              body(blob, read_fd))
            msg.fds = [read_fd] if "h" in signature else []
            yield msg

    def check(reply, msg):
        assert reply.signature == msg.signature and reply.body == msg.body
        assert len(reply.fds) == len(msg.fds)
        for fd in reply.fds:
            assert os.path.sameopenfile(fd, read_fd)
            os.close(fd)

    async def concurrently():
        async with await AsyncConnection.connect(bus_address) as conn:
            # Small calls queued around the big ones are written in order, nothing joined to them.
            msgs = []
            for msg in calls():
                msgs += [msg, method_call(echo_server.unique_name, "/", ECHO, "Echo", "u", [1])]
            replies = await asyncio.gather(*[conn.call(m) for m in msgs])
            for reply, msg in zip(replies, msgs):
                check(reply, msg)
    try:
        with Connection(bus_address) as conn:
            for msg in calls():
                check(conn.call(msg), msg)
        run(concurrently())
    finally:
        os.close(read_fd)
        os.close(write_fd)


def test_async_call_larger_than_the_socket_takes_at_once(bus_address, echo_server):
    # One call out at a time, each bigger than the send buffer: the first send
    # takes a part, the rest waits for the socket, and a small call after it
    # goes behind it.
    async def main():
        async with await AsyncConnection.connect(bus_address) as conn:
            conn._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            for size in (100 << 10, 250 << 10):
                blob = os.urandom(size)
                big = conn.call(method_call(echo_server.unique_name, "/", ECHO, "Echo", "ay",
                                            [blob]))
                reply = await big
                assert reply.body == [blob]
                assert not conn._out and conn._queued == 0
            first = asyncio.ensure_future(conn.call(method_call(
                echo_server.unique_name, "/", ECHO, "Echo", "ay", [blob])))
            await asyncio.sleep(0)
            assert conn._out          # the big call's rest is queued
            small = await conn.call(method_call(echo_server.unique_name, "/", ECHO, "Echo",
                                                "u", [7]))
            assert small.body == [7] and (await first).body == [blob]
    run(main())


def test_error_reply_unknown_method_and_timeout(bus_address, echo_server):
    with Connection(bus_address) as conn:
        with pytest.raises(DBusError) as info:
            conn.call(method_call(echo_server.unique_name, "/", ECHO, "Fail"))
        assert (info.value.name, info.value.text) == ("org.nolka.Test.Error.Failed",
                                                      "failed on purpose")
        with pytest.raises(DBusError, match="UnknownMethod"):
            conn.call(method_call(echo_server.unique_name, "/x", "org.nolka.None", "Nothing"))
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="Silent"):
            conn.call(method_call(echo_server.unique_name, "/", ECHO, "Silent"), timeout=0.3)
        assert 0.3 <= time.monotonic() - start < 5
        assert not conn._core.pending
        # The connection still works after a timeout.
        assert conn.call(method_call(echo_server.unique_name, "/", ECHO, "Echo", "s",
                                     ["again"])).body == ["again"]


def test_threads_share_one_blocking_connection(bus_address, echo_server):
    """Calls from several threads while another thread dispatches: each gets its own reply."""
    with Connection(bus_address) as conn:
        ticks = []
        conn.subscribe(ticks.append, interface="org.nolka.Test.Tick")
        stop = threading.Event()

        def dispatch():
            while not stop.is_set():
                conn.process(0.05)

        results = {}

        def caller(n):
            results[n] = [conn.call(method_call(echo_server.unique_name, "/", ECHO, "Echo", "ss",
                                                [str(n), str(i)])).body for i in range(30)]

        threads = [threading.Thread(target=dispatch)] + \
            [threading.Thread(target=caller, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for n in range(20):
            echo_server.send(signal("/t", "org.nolka.Test.Tick", "T", "u", [n]))
        for t in threads[1:]:
            t.join(30)
        deadline = time.monotonic() + 5
        while len(ticks) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()
        threads[0].join(10)
        assert results == {n: [[str(n), str(i)] for i in range(30)] for n in range(6)}
        assert [m.body[0] for m in ticks] == list(range(20))


def test_signals_through_match_rules(bus_address):
    with Connection(bus_address) as sender, Connection(bus_address) as receiver:
        assert sender.request_name("org.nolka.Test.Sender") == 1
        seen = []
        by_name = receiver.subscribe(seen.append, sender="org.nolka.Test.Sender",
                                     interface="org.nolka.Test.Sig")
        it = receiver.subscribe(interface="org.nolka.Test.Sig", member="Tick")
        unrelated = receiver.subscribe(interface="org.nolka.Test.Other")
        for n in range(3):
            sender.send(signal("/org/nolka/S", "org.nolka.Test.Sig", "Tick", "ua{sv}",
                               [n, {"n": Variant("u", n)}]))
        sender.send(signal("/org/nolka/S", "org.nolka.Test.Sig", "Tock"))
        got = [next(it) for _ in range(3)]
        assert [m.body for m in got] == [[n, {"n": Variant("u", n)}] for n in range(3)]
        assert all(m.sender == sender.unique_name for m in got)
        deadline = time.monotonic() + 5
        while len(seen) < 4 and time.monotonic() < deadline:
            receiver.process(0.2)
        assert [m.member for m in seen] == ["Tick"] * 3 + ["Tock"]
        assert unrelated.get(timeout=0.1) is None
        by_name.cancel()
        it.cancel()
        assert list(it) == []
        sender.send(signal("/org/nolka/S", "org.nolka.Test.Sig", "Tick", "ua{sv}", [9, {}]))
        receiver.process(0.3)
        assert len(seen) == 4


def test_subscription_by_name_follows_a_new_owner(bus_address):
    name = "org.nolka.Test.Moving"
    with Connection(bus_address) as first, Connection(bus_address) as second, \
            Connection(bus_address) as receiver:
        assert first.request_name(name, 1) == 1            # allow replacement
        sub = receiver.subscribe(sender=name, interface="org.nolka.Test.Move")
        first.send(signal("/m", "org.nolka.Test.Move", "From", "s", ["first"]))
        assert sub.get(timeout=5).body == ["first"]
        assert second.request_name(name, 2) == 1           # replace existing
        # Once the bus said the name moved, the old owner's signals no longer match.
        while receiver._core.owners.get(name) != second.unique_name:
            receiver.process(5)
        first.send(signal("/m", "org.nolka.Test.Move", "From", "s", ["first again"]))
        second.send(signal("/m", "org.nolka.Test.Move", "From", "s", ["second"]))
        got = sub.get(timeout=5)
        assert got.body == ["second"] and got.sender == second.unique_name
        assert sub.get(timeout=0.2) is None


def test_lost_connection_raises_in_calls_and_subscriptions(tmp_path):
    daemon = BusDaemon(str(tmp_path)).start()
    try:
        waiter = Connection(daemon.address)
        server = Connection(daemon.address)
        sub = waiter.subscribe(interface="org.nolka.Test.Never")
        errors = []

        def wait_in_subscription():
            try:
                next(sub)
            except ConnectionLost as exc:
                errors.append(exc)

        thread = threading.Thread(target=wait_in_subscription, daemon=True)
        thread.start()
        threading.Timer(0.5, daemon.stop).start()
        with pytest.raises(ConnectionLost):
            waiter.call(method_call(server.unique_name, "/", "org.nolka.Test.X", "Hang"),
                        timeout=30)
        thread.join(10)
        assert len(errors) == 1
        with pytest.raises(ConnectionLost):
            waiter.send(signal("/", "org.nolka.Test.X", "After"))
    finally:
        daemon.stop()


def _watch_the_end(conn, seen):
    """on_close callbacks on an open connection: one kept, one failing, one taken back."""
    def failing():
        raise RuntimeError("a failing end callback")

    def dropped():
        seen.append("dropped")
    conn.on_close(lambda: seen.append(("ended", conn.error)))
    conn.on_close(failing)
    conn.on_close(dropped)
    conn.remove_on_close(dropped)
    conn.remove_on_close(dropped)          # not there any more: nothing happens
    assert conn.error is None and seen == []


def _check_the_end(conn, seen, caplog, closed):
    assert len(seen) == 1 and seen[0][0] == "ended"
    assert isinstance(conn.error, ConnectionLost) and seen[0][1] is conn.error
    assert "a failing end callback" in caplog.text
    conn.on_close(lambda: seen.append("late"))     # after the end: called at once
    assert seen[1:] == ["late"]
    assert repr(conn) == "<%s %s %s>" % (type(conn).__name__, conn.unique_name,
                                         "closed" if closed else conn.address)


@pytest.mark.parametrize("kind", ["blocking", "asyncio", "trio"])
@pytest.mark.parametrize("end", ["closed", "lost"])
def test_end_hook_and_error_of_every_connection(tmp_path, caplog, kind, end):
    daemon = BusDaemon(str(tmp_path)).start()
    seen = []
    try:
        if kind == "blocking":
            conn = Connection(daemon.address)
            _watch_the_end(conn, seen)
            if end == "closed":
                conn.close()
            else:
                daemon.stop()
                with pytest.raises(ConnectionLost):
                    for _ in range(100):      # what came before the loss is dispatched first
                        conn.process(10)
            _check_the_end(conn, seen, caplog, end == "closed")
            conn.close()
        else:
            async def main(conn):
                _watch_the_end(conn, seen)
                if end == "closed":
                    await conn.close()
                else:
                    daemon.stop()
                    with pytest.raises(ConnectionLost):
                        await conn.run_forever()
                _check_the_end(conn, seen, caplog, end == "closed")
                await conn.close()

            if kind == "asyncio":
                async def on_asyncio():
                    await main(await AsyncConnection.connect(daemon.address))
                run(on_asyncio())
            else:
                trio = pytest.importorskip("trio")
                from nolka.bus.trio import open_connection

                async def on_trio():
                    async with open_connection(daemon.address) as conn:
                        await main(conn)
                trio.run(on_trio)
        assert len(seen) == 2             # closing again called nothing more
    finally:
        daemon.stop()


def test_cookie_and_anonymous_over_tcp(tcp_bus_address, tmp_path, monkeypatch):
    with Connection(tcp_bus_address, mechanisms=["DBUS_COOKIE_SHA1"]) as conn:
        assert conn.unique_name.startswith(":") and not conn.unix_fd
        assert "guid=" + conn.guid in tcp_bus_address and conn.call(bus("GetId")).body
    with Connection(tcp_bus_address, mechanisms=["ANONYMOUS"]) as conn:
        assert conn.call(bus("ListNames")).body
    home = tmp_path / "home"
    (home / ".dbus-keyrings").mkdir(parents=True)
    os.chmod(str(home / ".dbus-keyrings"), 0o755)
    monkeypatch.setenv("HOME", str(home))
    with pytest.raises(AuthenticationError,
                       match="DBUS_COOKIE_SHA1 .*accessible by group or others"):
        Connection(tcp_bus_address, mechanisms=["EXTERNAL", "DBUS_COOKIE_SHA1"])


def test_socket_past_descriptor_1023(bus_address):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1200
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY
                                                    else min(want, hard), hard))
    held = []
    try:
        while not held or held[-1] < 1100:
            held.append(os.open(os.devnull, os.O_RDONLY))
        with Connection(bus_address) as conn:
            assert conn._sock.fileno() > 1024
            assert conn.call(bus("GetNameOwner", "s", [BUS_NAME])).body == [BUS_NAME]
            assert conn.process(0.01) == 0
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_unreachable_address_is_a_clear_error(tmp_path):
    with pytest.raises(ConnectionError, match="cannot connect to unix:path=.*missing"):
        Connection("unix:path=%s" % (tmp_path / "missing"))


# ---------------------------------------------------------------------------
# asyncio

def test_async_calls_signals_and_fds(bus_address, echo_server):
    async def main():
        async with await AsyncConnection.connect(bus_address) as conn:
            assert conn.unique_name.startswith(":") and conn.unix_fd
            assert await conn.request_name("org.nolka.Test.Async") == 1
            assert await conn.call(bus("GetNameOwner", "s", ["org.nolka.Test.Async"])) \
                is not None
            # Many concurrent calls, each answered to its own caller.
            calls = [conn.call(method_call(echo_server.unique_name, "/", ECHO, "Echo", "u", [n]))
                     for n in range(200)]
            replies = await asyncio.gather(*calls)
            assert [r.body for r in replies] == [[n] for n in range(200)]
            with pytest.raises(DBusError, match="failed on purpose"):
                await conn.call(method_call(echo_server.unique_name, "/", ECHO, "Fail"))
            read_fd, write_fd = os.pipe()
            signature, body, fds = big_body(read_fd)
            msg = method_call(echo_server.unique_name, "/", ECHO, "Echo", signature, body)
            msg.fds = fds
            reply = await conn.call(msg)
            assert reply.body == [body[0], body[1], body[2], body[3], 0, body[5], body[6]]
            os.write(write_fd, b"async")
            assert os.read(reply.fds[0], 10) == b"async"
            for fd in reply.fds + [read_fd, write_fd]:
                os.close(fd)
            # Signals, by iteration and by coroutine callback.
            got = []

            async def on_signal(msg):
                await asyncio.sleep(0)
                got.append(msg.body)

            sub = await conn.subscribe(interface="org.nolka.Test.ASig")
            await conn.subscribe(on_signal, interface="org.nolka.Test.ASig", member="B")
            echo_server.send(signal("/a", "org.nolka.Test.ASig", "A", "s", ["one"]))
            echo_server.send(signal("/a", "org.nolka.Test.ASig", "B", "s", ["two"]))
            first = await sub.get(timeout=5)
            second = await sub.__anext__()
            assert (first.member, second.member) == ("A", "B")
            for _ in range(50):
                if got:
                    break
                await asyncio.sleep(0.02)
            assert got == [["two"]]
            sub.cancel()
            assert [m async for m in sub] == []
    run(main())


def test_async_cancel_timeout_and_lost_connection(tmp_path):
    daemon = BusDaemon(str(tmp_path)).start()
    try:
        async def main():
            server = await AsyncConnection.connect(daemon.address)
            answered = []

            def slow(msg):
                if msg.member == "Later":
                    answered.append(msg)
                    return True
                return False
            server.add_handler(slow)
            conn = await AsyncConnection.connect(daemon.address)
            task = asyncio.ensure_future(conn.call(
                method_call(server.unique_name, "/", "org.nolka.Test.X", "Later")))
            while not answered:
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert not conn._core.pending
            # The late reply is dropped; the connection goes on.
            server.send(method_return(answered[0], "s", ["late"]))
            with pytest.raises(TimeoutError):
                await conn.call(method_call(server.unique_name, "/", "org.nolka.Test.X",
                                            "Later"), timeout=0.2)
            assert not conn._core.pending
            assert (await conn.call(bus("GetId"))).body
            # Losing the connection: every pending call and subscription raises.
            sub = await conn.subscribe(interface="org.nolka.Test.Never")
            pending = [asyncio.ensure_future(conn.call(
                method_call(server.unique_name, "/", "org.nolka.Test.X", "Later"), timeout=30))
                for _ in range(5)]
            waiting = asyncio.ensure_future(sub.get())
            ended = asyncio.ensure_future(conn.run_forever())
            await asyncio.sleep(0.2)
            daemon.stop()
            results = await asyncio.gather(*pending, waiting, ended, return_exceptions=True)
            assert all(isinstance(r, ConnectionLost) for r in results), results
            with pytest.raises(ConnectionLost):
                conn.send(signal("/", "org.nolka.Test.X", "After"))
            await conn.close()
            await server.close()
        run(main())
    finally:
        daemon.stop()


def test_async_call_to_a_well_known_name_times_out(bus_address):
    # The first call to the name goes after the calls that follow its owner,
    # the second straight: both end at their deadline.
    async def main():
        server = await AsyncConnection.connect(bus_address)
        assert (await server.call(bus("RequestName", "su", ["org.nolka.Test.Slow", 4]))).body == [1]
        server.add_handler(lambda msg: msg.member == "Later")
        conn = await AsyncConnection.connect(bus_address)
        for timeout in (0.3, 0.2):
            start = time.monotonic()
            with pytest.raises(TimeoutError):
                await conn.call(method_call("org.nolka.Test.Slow", "/", "org.nolka.Test.X",
                                            "Later"), timeout=timeout)
            assert timeout - 0.05 < time.monotonic() - start < timeout + 2
            assert not conn._core.pending
        await conn.close()
        await server.close()
    run(main())


def test_async_calls_out_together_time_out_by_their_own_deadlines(bus_address, echo_server,
                                                                  monkeypatch):
    writes = []
    send_some = _io.send_some
    monkeypatch.setattr(_io, "send_some", lambda sock, *args: writes.append(sock) or
                        send_some(sock, *args))

    async def main():
        conn = await AsyncConnection.connect(bus_address)
        dest = echo_server.unique_name

        async def timed(member, timeout):
            start = time.monotonic()
            try:
                reply = await conn.call(method_call(dest, "/", ECHO, member, "s", [member]),
                                        timeout=timeout)
                return member, reply.body, time.monotonic() - start
            except TimeoutError:
                return member, None, time.monotonic() - start
        # The later deadline first, so the one timer has to be moved earlier.
        results = await asyncio.gather(timed("Silent", 0.6), timed("Silent", 0.2),
                                       timed("Echo", 5), timed("Silent", 1))
        assert [(m, body) for m, body, _ in results] == [
            ("Silent", None), ("Silent", None), ("Echo", ["Echo"]), ("Silent", None)]
        assert 0.55 < results[0][2] < 3 and 0.15 < results[1][2] < 0.55
        # A burst written together comes back whole and in order; what waits for
        # deadlines does not grow with the calls made.
        del writes[:]
        replies = await asyncio.gather(*[conn.call(method_call(dest, "/", ECHO, "Echo", "u", [i]))
                                         for i in range(300)])
        assert [r.body for r in replies] == [[i] for i in range(300)]
        assert writes.count(conn._sock) < 30      # not one send per call
        for i in range(300):
            await conn.call(method_call(dest, "/", ECHO, "Echo", "u", [i]))
        assert not conn._core.pending and len(conn._deadlines) < 70
        await conn.close()
    run(main())


def test_async_no_reply_send_and_cookie_over_tcp(tcp_bus_address):
    async def main():
        conn = await AsyncConnection.connect(tcp_bus_address)
        msg = bus("ListNames")
        msg.flags = NO_REPLY_EXPECTED
        with pytest.raises(ValueError, match="NO_REPLY_EXPECTED"):
            await conn.call(msg)
        serial = conn.send(msg)
        assert serial == msg.serial and serial > 1
        assert not conn._core.pending
        assert conn.guid and not conn.unix_fd
        await conn.close()
        with pytest.raises(ConnectionLost):
            await conn.call(bus("ListNames"))
    run(main())


class PeerServer:
    """A peer on a unix socket that accepts one client (EXTERNAL, fd passing)
    and then writes the bytes it is given."""

    def __init__(self, path):
        import socket as socket_module
        self.listener = socket_module.socket(socket_module.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(1)
        self.address = "unix:path=" + path
        self.conn = None
        self.ready = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        conn, _ = self.listener.accept()
        data = b""
        while b"BEGIN\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            if data.endswith(b"\r\n") and b"AUTH EXTERNAL" in data.splitlines()[-1]:
                conn.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
            elif data.endswith(b"NEGOTIATE_UNIX_FD\r\n"):
                conn.sendall(b"AGREE_UNIX_FD\r\n")
        self.conn = conn
        self.ready.set()

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


def test_unreadable_body_is_skipped_and_a_bad_header_ends_the_connection(tmp_path):
    from nolka.bus import _codec
    server = PeerServer(str(tmp_path / "peer"))
    try:
        conn = Connection(server.address, bus=False)
        assert server.ready.wait(10) and conn.unique_name is None
        seen = []
        conn.add_handler(lambda msg: seen.append(msg) or True)
        sub = conn.subscribe(member="Good")     # peer to peer: matched here only
        bad = bytearray(_codec.serialize(signal("/p", "org.nolka.Test.P", "Bad", "b", [True]), 1))
        bad[-4] = 7
        good = _codec.serialize(signal("/p", "org.nolka.Test.P", "Good", "s", ["ok"]), 2)
        server.conn.sendall(bytes(bad) + good)
        while not seen:
            conn.process(5)
        assert [m.member for m in seen] == ["Good"] and sub.get(0).body == ["ok"]
        server.conn.sendall(b"X" * 16)
        with pytest.raises(ConnectionLost, match="malformed message header"):
            while True:
                conn.process(5)
        with pytest.raises(ConnectionLost):
            conn.call(method_call(None, "/", None, "Ping"))
        conn.close()
    finally:
        server.close()


def test_unclaimed_descriptors_are_closed(tmp_path):
    from nolka.bus import _codec
    import array
    import socket as socket_module
    server = PeerServer(str(tmp_path / "peer"))
    read_fd, write_fd = os.pipe()
    try:
        with Connection(server.address, bus=False) as conn:
            assert server.ready.wait(10) and conn.unix_fd
            kept = []
            conn.add_handler(lambda msg: msg.member == "Keep" and kept.append(msg) or bool(kept))
            for member in ("Drop", "Keep"):
                msg = signal("/p", "org.nolka.Test.P", member, "h", [0])
                msg.unix_fds = 1
                server.conn.sendmsg([_codec.serialize(msg, 1)], [(
                    socket_module.SOL_SOCKET, socket_module.SCM_RIGHTS,
                    array.array("i", [read_fd]))])
            while not kept:
                conn.process(5)
            got = kept[0].fds
            assert len(got) == 1
            os.fstat(got[0])          # still open: it is the handler's now
            os.close(got[0])
        # The dropped message's descriptor was closed: only ours are left on the pipe.
        os.close(write_fd)
        write_fd = None
        assert os.read(read_fd, 1) == b""
    finally:
        os.close(read_fd)
        if write_fd is not None:
            os.close(write_fd)
        server.close()


def test_abstract_socket_and_address_list(tmp_path):
    name = "nolka-test-%d" % os.getpid()
    with BusDaemon(str(tmp_path), listen="unix:abstract=" + name) as daemon:
        assert "abstract=" in daemon.address
        listed = "unix:path=%s;%s" % (tmp_path / "absent", daemon.address)
        with Connection(listed) as conn:
            assert conn.address.options["abstract"] == name
            assert conn.call(bus("GetNameOwner", "s", [BUS_NAME])).body == [BUS_NAME]


def test_async_coroutine_handlers_answer_calls(bus_address):
    async def main():
        server = await AsyncConnection.connect(bus_address)

        async def slow_answer(msg):
            if msg.member != "Double":
                return False
            await asyncio.sleep(0.01)
            server.send(method_return(msg, "i", [msg.body[0] * 2]))
            return True

        server.add_handler(slow_answer)
        client = await AsyncConnection.connect(bus_address)
        dest = server.unique_name
        replies = await asyncio.gather(*[client.call(method_call(
            dest, "/", "org.nolka.Test.Math", "Double", "i", [n])) for n in range(20)])
        assert [r.body for r in replies] == [[2 * n] for n in range(20)]
        # A coroutine that declines leaves the call to the automatic answer.
        with pytest.raises(DBusError, match="UnknownMethod"):
            await client.call(method_call(dest, "/", "org.nolka.Test.Math", "Triple"))
        ping = await client.call(method_call(dest, "/", "org.freedesktop.DBus.Peer", "Ping"))
        assert ping.sender == dest and ping.body == []
        await client.close()
        await server.close()
    run(main())


def test_reply_to_a_well_known_name_only_from_its_owner(bus_address):
    """Any client may send a METHOD_RETURN to us: only the name's owner is believed."""
    name = "org.nolka.Test.Owned"
    with Connection(bus_address) as owner, Connection(bus_address) as forger, \
            Connection(bus_address) as caller:
        assert owner.request_name(name) == 1
        calls = []
        owner.add_handler(lambda msg: msg.member == "Do" and (calls.append(msg) or True))

        def answer_forged_first():
            while not calls:
                owner.process(0.1)
            forged = method_return(calls[0], "s", ["forged"])
            forged.destination = caller.unique_name
            forger.send(forged)
            forger.call(bus("GetId"))            # the bus has routed the forged reply
            owner.send(method_return(calls[0], "s", ["genuine"]))

        async def async_caller():
            async with await AsyncConnection.connect(bus_address) as conn:
                reply = await conn.call(method_call(name, "/o", "org.x.I", "Do"), 10)
                return reply.sender, reply.body

        for make_call in (
                lambda: caller.call(method_call(name, "/o", "org.x.I", "Do"), 10),
                lambda: run(async_caller())):
            del calls[:]
            thread = threading.Thread(target=answer_forged_first)
            thread.start()
            reply = make_call()
            thread.join(10)
            sender, body = (reply.sender, reply.body) if not isinstance(reply, tuple) else reply
            assert (sender, body) == (owner.unique_name, ["genuine"])
        with pytest.raises(DBusError) as info:    # the bus's own errors still come through
            caller.call(method_call("org.nolka.Test.Nobody", "/o", "org.x.I", "Do"), 10)
        assert info.value.name == "org.freedesktop.DBus.Error.ServiceUnknown"


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_descriptors_go_only_to_the_message_that_declares_them(tmp_path, caplog):
    """Stray descriptors are closed at once and never given to a later message;
    a message short of the descriptors it declares is reported and skipped."""
    from nolka.bus import _codec
    import array
    import socket as socket_module
    server = PeerServer(str(tmp_path / "peer"))
    stray_r, stray_w = os.pipe()
    real_r, real_w = os.pipe()

    def send(member, declared, fds, serial):
        msg = signal("/p", "org.nolka.Test.P", member, "h" if declared else "", [0] if declared else [])
        msg.unix_fds = declared or None
        server.conn.sendmsg([_codec.serialize(msg, serial)], [(
            socket_module.SOL_SOCKET, socket_module.SCM_RIGHTS, array.array("i", fds))])
    try:
        with Connection(server.address, bus=False) as conn:
            assert server.ready.wait(10)
            seen = []
            conn.add_handler(lambda msg: seen.append(msg) or True)
            base = _open_fds()
            for serial in range(1, 5):                      # 4 x 200 strays
                send("Stray", 0, [stray_r] * 200, serial)
                while len(seen) < serial:
                    conn.process(5)
                assert _open_fds() == base and not conn._core._fds
            send("Short", 5, [stray_r] * 2, 10)             # declares 5, sends 2
            send("Real", 1, [real_r], 11)
            while not any(m.member == "Real" for m in seen):
                conn.process(5)
            assert [m.member for m in seen] == ["Stray"] * 4 + ["Real"]
            assert any("declares 5 file descriptors but 2 came" in r.getMessage()
                       for r in caplog.records)
            got = seen[-1].fds
            assert len(got) == 1 and os.fstat(got[0]).st_ino == os.fstat(real_r).st_ino
            os.close(got[0])
            assert _open_fds() == base
        # Every copy of the stray pipe's read end is closed: its writer sees EPIPE.
        os.close(stray_r)
        stray_r = None
        with pytest.raises(BrokenPipeError):
            os.write(stray_w, b"x")
    finally:
        for fd in (stray_r, stray_w, real_r, real_w):
            if fd is not None:
                os.close(fd)
        server.close()


def _big_signal():
    return signal("/p", "org.nolka.Test.P", "Big", "ay", [b"x" * (4 << 20)])


@pytest.mark.parametrize("how", ["send", "call"])
def test_a_peer_that_does_not_read_cannot_stall_a_send(tmp_path, how):
    server = PeerServer(str(tmp_path / "peer"))
    try:
        with Connection(server.address, bus=False) as conn:
            assert server.ready.wait(10)
            start = time.monotonic()
            with pytest.raises(ConnectionLost, match="does not read"):
                if how == "send":
                    conn.send(_big_signal(), timeout=1)
                else:
                    conn.call(method_call(None, "/p", "org.nolka.Test.P", "M", "ay",
                                          [b"x" * (4 << 20)]), timeout=1)
            assert time.monotonic() - start < 5
            with pytest.raises(ConnectionLost):
                conn.send(signal("/p", "org.nolka.Test.P", "Small"))
    finally:
        server.close()


def test_async_queue_is_bounded_for_a_peer_that_does_not_read(tmp_path):
    server = PeerServer(str(tmp_path / "peer"))

    async def main():
        conn = await AsyncConnection.connect(server.address, bus=False)
        conn.max_queued = 1 << 20
        waiting = asyncio.ensure_future(conn.call(method_call(None, "/p", "org.x.I", "M")))
        await asyncio.sleep(0)
        with pytest.raises(ConnectionLost, match="does not read"):
            for _ in range(10):
                conn.send(_big_signal())
        assert conn._queued == 0 and not conn._out
        with pytest.raises(ConnectionLost):
            await waiting
        await conn.close()
    try:
        run(main())
    finally:
        server.close()


def test_reply_read_before_a_malformed_header_is_delivered(tmp_path):
    import struct
    from nolka.bus import _codec
    server = PeerServer(str(tmp_path / "peer"))
    try:
        with Connection(server.address, bus=False) as conn:
            assert server.ready.wait(10)

            def answer():
                data = server.conn.recv(65536)
                reply = _codec.Message(message_type=2, reply_serial=struct.unpack_from(
                    "<I", data, 8)[0], signature="s", body=["the reply"])
                bad = bytearray(_codec.serialize(signal("/p", "org.x.I", "S"), 2))
                bad[0] = ord("X")
                server.conn.sendall(_codec.serialize(reply, 1) + bytes(bad))
            thread = threading.Thread(target=answer)
            thread.start()
            assert conn.call(method_call(None, "/p", "org.x.I", "M"), 10).body == ["the reply"]
            thread.join(10)
            with pytest.raises(ConnectionLost, match="malformed message header"):
                conn.process(5)
    finally:
        server.close()


def _arrived(sock, reader):
    """The messages that have reached `sock` so far, without waiting."""
    import select
    got = []
    while select.select([sock], [], [], 0)[0]:
        data = sock.recv(65536)
        if not data:
            break
        got.extend(reader.feed(data))
    return got


@pytest.mark.parametrize("then", ["fds", "wait", "close"])
def test_what_handlers_send_during_one_read_is_written_together(tmp_path, then):
    """Messages sent while the calls of one read are dispatched go out in one
    write once they all are, in order; a message with descriptors, a wait or
    close() in a handler writes what is held first, at once."""
    from nolka.bus import _codec
    server = PeerServer(str(tmp_path / "peer"))
    read_fd, write_fd = os.pipe()
    conn = Connection(server.address, bus=False)
    try:
        assert server.ready.wait(10)
        reader = _codec.Reader()
        early = []                # what the peer had got when each handler ran

        def handle(msg):
            early.append(len(_arrived(server.conn, reader)))
            conn.send(method_return(msg, "s", [msg.member]))
            if msg.member == "Last":
                if then == "fds":
                    sig = signal("/p", "org.nolka.Test.P", "Fd", "h", [0])
                    sig.fds = [read_fd]
                    conn.send(sig)
                elif then == "wait":
                    conn.process(0.05)
                else:
                    conn.close()
                early.append(_arrived(server.conn, reader))
            return True
        conn.add_handler(handle)
        members = ["One", "Two", "Last"]
        server.conn.sendall(b"".join(
            _codec.serialize(method_call(None, "/p", "org.nolka.Test.P", m), i + 1)
            for i, m in enumerate(members)))
        while len(early) < 4:
            conn.process(5)
        # Nothing went out while the read's calls were being dispatched; then
        # everything, in the order it was sent.
        assert early[:3] == [0, 0, 0]
        got = early[3]
        assert [(m.reply_serial, m.body) for m in got[:3]] == [(1, ["One"]), (2, ["Two"]),
                                                              (3, ["Last"])]
        assert [m.member for m in got[3:]] == (["Fd"] if then == "fds" else [])
    finally:
        conn.close()
        server.close()
        os.close(read_fd)
        os.close(write_fd)


def test_big_replies_sent_during_one_read_go_whole(tmp_path):
    """A reply with a big tail (written in pieces) sent by a handler while the
    calls of one read are dispatched goes out whole, in order with the others."""
    from nolka.bus import _codec
    server = PeerServer(str(tmp_path / "peer"))
    conn = Connection(server.address, bus=False)
    blob = bytes(range(256)) * 2048             # 512 KiB: past the size sent as its own piece
    got = []

    def read_replies():
        reader = _codec.Reader()
        server.conn.settimeout(10)
        while len(got) < 3:
            data = server.conn.recv(1 << 20)
            if not data:
                break
            got.extend(reader.feed(data))
    try:
        assert server.ready.wait(10)
        conn.add_handler(lambda msg: conn.send(
            method_return(msg, "ay" if msg.member != "Small" else "s",
                          [blob] if msg.member != "Small" else ["small"])) or True)
        members = ["Big", "Small", "Big"]
        reading = threading.Thread(target=read_replies, daemon=True)
        reading.start()
        server.conn.sendall(b"".join(
            _codec.serialize(method_call(None, "/p", "org.nolka.Test.P", m), i + 1)
            for i, m in enumerate(members)))
        while reading.is_alive():
            conn.process(0.1)
        assert [(m.reply_serial, m.body) for m in got] == [(1, [blob]), (2, ["small"]),
                                                          (3, [blob])]
    finally:
        conn.close()
        server.close()


@pytest.mark.parametrize("end", ["closed by a handler", "closed by the peer"])
def test_run_forever_dispatches_until_closed_or_lost(tmp_path, end):
    """run_forever dispatches every message that came, then returns once the
    connection is closed and raises ConnectionLost once it is lost."""
    import socket as socket_module
    from nolka.bus import _codec
    server = PeerServer(str(tmp_path / "peer"))
    conn = Connection(server.address, bus=False)
    try:
        assert server.ready.wait(10)
        seen, outcome = [], []

        def handle(msg):
            seen.append(msg.member)
            if msg.member == "Stop":
                conn.close()
            return True
        conn.add_handler(handle)

        def run():
            try:
                conn.run_forever()
                outcome.append("returned")
            except ConnectionLost:
                outcome.append("lost")
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        last = "Stop" if end == "closed by a handler" else "Last"
        server.conn.sendall(b"".join(
            _codec.serialize(signal("/p", "org.nolka.Test.P", m), i + 1)
            for i, m in enumerate(["One", "Two", last])))
        if end == "closed by the peer":
            server.conn.shutdown(socket_module.SHUT_RDWR)
        thread.join(10)
        assert not thread.is_alive()
        assert seen == ["One", "Two", last]
        assert outcome == (["returned"] if end == "closed by a handler" else ["lost"])
    finally:
        conn.close()
        server.close()


class _CountingPoll:
    def __init__(self, poll):
        self.poll_, self.calls = poll, 0

    def poll(self, *args):
        self.calls += 1
        return self.poll_.poll(*args)


def _counting_reads(monkeypatch):
    reads = [0]
    recv_into = _io.recv_into

    def counted(*args):
        reads[0] += 1
        return recv_into(*args)
    monkeypatch.setattr(_io, "recv_into", counted)
    return reads


def test_a_stream_of_signals_is_read_without_a_poll_a_read_and_quiet_still_waits(
        bus_address, monkeypatch):
    """A stream read with a time limit skips the poll while reads bring several messages;
    once nothing comes, process() waits its timeout (neither at once nor for ever), and then
    reads again."""
    with Connection(bus_address) as sender, Connection(bus_address) as receiver:
        got = []
        receiver.subscribe(lambda msg: got.append(msg.body[0]), interface="org.nolka.Test.Stream")
        receiver.call(bus("GetId"))       # the match is in place before the stream
        n = 2000
        for i in range(n):
            sender.send(signal("/s", "org.nolka.Test.Stream", "T", "u", [i]))
        poll = receiver._poll = _CountingPoll(receiver._poll)
        reads = _counting_reads(monkeypatch)
        deadline = time.monotonic() + 30
        while len(got) < n and time.monotonic() < deadline:
            receiver.process(5)
        assert got == list(range(n))
        assert reads[0] > 1 and poll.calls < reads[0]
        start = time.monotonic()
        assert receiver.process(0.3) == 0
        assert 0.25 <= time.monotonic() - start < 5
        sender.send(signal("/s", "org.nolka.Test.Stream", "T", "u", [n]))
        assert receiver.process(5) == 1 and got[-1] == n


def test_asyncio_reads_a_stream_of_signals_in_a_turn_and_answers_after(bus_address, monkeypatch):
    """asyncio: a stream of signals arrives whole and in order, some of it read again within a loop
    turn; a call made from a signal's callback and one after the stream get their replies."""
    async def go():
        async with await AsyncConnection.connect(bus_address) as sender, \
                await AsyncConnection.connect(bus_address) as receiver:
            got = []
            calls = []
            n = 2000

            def on_signal(msg):
                got.append(msg.body[0])
                if msg.body[0] == n // 2:
                    calls.append(asyncio.ensure_future(receiver.call(bus("GetId"))))
            await receiver.subscribe(on_signal, interface="org.nolka.Test.Stream")
            await receiver.call(bus("GetId"))
            turns = [0]
            on_readable = receiver._on_readable

            def counted():
                turns[0] += 1
                on_readable()
            receiver._loop.remove_reader(receiver._sock.fileno())
            receiver._loop.add_reader(receiver._sock.fileno(), counted)
            reads = _counting_reads(monkeypatch)
            for i in range(n):
                sender.send(signal("/s", "org.nolka.Test.Stream", "T", "u", [i]))
            deadline = time.monotonic() + 30
            while len(got) < n and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert got == list(range(n))
            assert turns[0] < reads[0]
            assert (await calls[0]).body == (await receiver.call(bus("GetId"))).body
    run(go())
