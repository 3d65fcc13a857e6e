"""What a peer sends is bounded and checked: fake peers that speak the protocol
badly on purpose, and a private dbus-daemon for what a real bus does."""

import array
import asyncio
import gc
import os
import socket
import threading
import time
import warnings

import pytest

from bus_daemon import BusDaemon
from conftest import run_python
from nolka.bus import (AddressError, AuthenticationError, Connection, ConnectionLost, DBusError,
                       _codec, method_call, signal)
from nolka.bus.aio import AsyncConnection
from nolka.cli.link import Link

GUID = "0123456789abcdef0123456789abcdef"
IFACE = "org.nolka.Test.Hostile"


def run(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 60))
    finally:
        loop.close()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def connect(kind, address, **kwargs):
    """A connection of `kind` ("blocking", "async", or "link": the command's own); an async
    one is made and closed in a loop of its own, so that what it raises is seen here."""
    if kind in ("blocking", "link"):
        conn = (Connection if kind == "blocking" else Link)(address, **kwargs)
        conn.close()
        return conn

    async def main():
        conn = await AsyncConnection.connect(address, **kwargs)
        await conn.close()
        return conn
    return run(main())


def read_lines(conn, buf):
    """(line, rest) from the socket: one CRLF-ended line, or (None, b"") at its end."""
    while b"\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        buf += chunk
    line, rest = buf.split(b"\r\n", 1)
    return line, rest


def authenticate(conn, ok=b"OK " + GUID.encode() + b"\r\n", agree_fds=True):
    """The server's side of a plain EXTERNAL conversation; returns the bytes after BEGIN."""
    buf = b""
    first = conn.recv(1)
    assert first == b"\0"
    while True:
        line, buf = read_lines(conn, buf)
        if line is None:
            return None
        if line.startswith(b"AUTH EXTERNAL"):
            conn.sendall(ok)
        elif line.startswith(b"AUTH"):
            conn.sendall(b"REJECTED EXTERNAL\r\n")
        elif line == b"NEGOTIATE_UNIX_FD":
            conn.sendall(b"AGREE_UNIX_FD\r\n" if agree_fds else b"ERROR\r\n")
        elif line == b"BEGIN":
            return buf
        else:
            conn.sendall(b"ERROR\r\n")


class FakePeer:
    """A unix socket whose one client is handled by talk(conn) in a thread."""

    made = 0

    def __init__(self, directory, talk):
        FakePeer.made += 1
        self.path = os.path.join(str(directory), "peer%d" % FakePeer.made)
        self.address = "unix:path=" + self.path
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.talk = talk
        self.failure = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            try:
                self.talk(conn)
            except OSError:
                pass                      # the client gave up first
            except BaseException as exc:
                self.failure = exc

    def close(self):
        self.listener.close()
        self.thread.join(10)
        if self.failure is not None:
            raise self.failure


@pytest.fixture
def peer(tmp_path):
    made = []

    def make(talk):
        made.append(FakePeer(tmp_path, talk))
        return made[-1]
    yield make
    for p in made:
        p.close()


def first_message(conn, rest):
    """The first message the client sends after BEGIN."""
    reader = _codec.Reader()
    got = reader.feed(rest) if rest else []
    while not got:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError("the client closed before sending a message")
        got = reader.feed(chunk)
    return got[0]


def send_fds(conn, data, fds):
    conn.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])


# ---------------------------------------------------------------------------
# Authentication

def _trickle(conn):
    conn.recv(4096)
    for _ in range(100):
        conn.sendall(b"D")               # a line that never ends, a byte at a time
        time.sleep(0.1)


def _answer_every_line(answer):
    def talk(conn):
        buf = b""
        while True:
            line, buf = read_lines(conn, buf)
            if line is None:
                return
            conn.sendall(answer)
    return talk


def _silent(conn):
    conn.recv(4096)
    time.sleep(3)


def _close_at_auth(conn):
    conn.recv(4096)
    conn.sendall(b"ERROR\r\n")


@pytest.mark.parametrize("kind", ["blocking", "async", "link"])
@pytest.mark.parametrize("talk, text", [
    (_silent, r"^no answer while authenticating within 1s$"),
    (_trickle, r"^authentication did not end within 1s: the server sent [0-9]+ bytes, and no "
                r"line end$"),
    (_answer_every_line(b"DATA\r\n"), r"^the server sent DATA 5 times for EXTERNAL without "
                                      r"accepting or rejecting it$"),
    (_answer_every_line(b"DATA 00\r\nDATA 00\r\n"), r"sent DATA 5 times"),
    (_answer_every_line(b"ERROR\r\n"), r"^the server sent 64 lines without ending "
                                       r"authentication \(the last: 'ERROR'\)$"),
    (_close_at_auth, r"(closed the connection|connection failed) while authenticating"),
], ids=["silent", "trickle", "endless-data", "data-twice-per-line", "endless-error", "close"])
def test_authentication_ends_in_time_with_what_went_wrong(peer, kind, talk, text):
    server = peer(talk)
    start = time.monotonic()
    with pytest.raises(AuthenticationError, match=text):
        connect(kind, server.address, timeout=1)
    assert time.monotonic() - start < 4


def _hello_answer(signature, body, ok=b"OK " + GUID.encode() + b"\r\n"):
    def talk(conn):
        rest = authenticate(conn, ok)
        try:
            hello = first_message(conn, rest)
        except EOFError:
            return                         # refused before Hello
        assert hello.member == "Hello"
        reply = _codec.Message(message_type=2, reply_serial=hello.serial,
                               sender="org.freedesktop.DBus", signature=signature, body=body)
        conn.sendall(_codec.serialize(reply, 1))
        conn.recv(4096)                    # until the client closes
    return talk


@pytest.mark.parametrize("kind", ["blocking", "async", "link"])
@pytest.mark.parametrize("signature, body, shown", [
    ("", [], "an empty reply"),
    ("u", [7], "('u') [7]"),
    ("s", ["org.nolka.Name"], "('s') ['org.nolka.Name']"),
    ("s", [":"], "('s') [':']"),
    ("s", [":1..5"], "('s') [':1..5']"),
    ("ss", [":1.5", ":1.6"], "('ss') [':1.5', ':1.6']"),
], ids=["empty", "int", "well-known", "colon", "empty-element", "two"])
def test_hello_reply_without_a_unique_name_is_refused(peer, kind, signature, body, shown):
    server = peer(_hello_answer(signature, body))
    before = open_fds()
    with pytest.raises(ConnectionLost) as info:
        connect(kind, server.address, timeout=5)
    assert str(info.value) == "the bus answered Hello with %s, not a unique name" % shown
    server.thread.join(10)                   # its end of the socket closed too
    assert open_fds() == before


@pytest.mark.parametrize("kind", ["blocking", "async", "link"])
def test_server_guid_is_checked(peer, kind):
    server = peer(_hello_answer("s", [":1.42"]))
    assert connect(kind, server.address + ",guid=" + GUID.upper()).unique_name == ":1.42"
    server = peer(_hello_answer("s", [":1.42"]))
    other = "f" * 32
    with pytest.raises(AuthenticationError, match="the server's GUID %s is not the %s that the "
                       "address names" % (GUID, other)):
        connect(kind, server.address + ",guid=" + other)
    server = peer(_hello_answer("s", [":1.42"], ok=b"OK 0123-not-hex\r\n"))
    with pytest.raises(AuthenticationError, match="GUID '0123-not-hex' is not 32 hex digits"):
        connect(kind, server.address)


def _bus_with_forged_replies(owner, unreadable=False, answers=None):
    """A bus that answers Hello, and each call with a forged METHOD_RETURN (from :1.66, a
    name that neither is nor owns the destination) before the true one from `owner` (with
    `unreadable`, a boolean of 2); for a well-known destination it first answers AddMatch
    and GetNameOwner (`owner`). With `answers` (a list), before the replies `owner` calls
    the client (Peer.Ping, and Frob, which it does not have), and the list takes what the
    client answers."""
    def talk(conn):
        rest = authenticate(conn)
        reader = _codec.Reader()
        got = reader.feed(rest) if rest else []
        serial = 0
        while True:
            while not got:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                got = reader.feed(chunk)
            msg = got.pop(0)
            if msg.message_type != 1:
                answers.append(msg)
                continue
            if msg.destination == "org.freedesktop.DBus":
                answer = {"Hello": ":1.1", "GetNameOwner": owner}.get(msg.member)
                replies = [("org.freedesktop.DBus", answer)]
            else:
                replies = [(":1.66", "forged"), (owner, "true")]
                for member, iface in ([("Ping", "org.freedesktop.DBus.Peer"), ("Frob", IFACE)]
                                      if answers is not None else []):
                    serial += 1
                    ask = _codec.Message(message_type=1, sender=owner, destination=":1.1",
                                         path="/", interface=iface, member=member)
                    conn.sendall(_codec.serialize(ask, serial))
            for sender, text in replies:
                serial += 1
                bad = unreadable and text == "true"
                reply = _codec.Message(message_type=2, reply_serial=msg.serial, sender=sender,
                                       signature="b" if bad else "s" if text else "",
                                       body=[True] if bad else [text] if text else [])
                data = bytearray(_codec.serialize(reply, serial))
                if bad:
                    data[-4] = 2
                conn.sendall(bytes(data))
    return talk


@pytest.mark.parametrize("destination", ["org.nolka.Named", ":1.7"])
@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_a_connection_takes_a_reply_only_from_the_callee(peer, kind, destination):
    """The first call to a well-known name follows its owner first; the calls after it, and
    every call to a unique name, take the plain path: each believes only the callee."""
    def calls(address, unreadable):
        if kind == "blocking":
            with Connection(address, timeout=5) as conn:
                out = []
                for _ in range(2):
                    try:
                        reply = conn.call(method_call(destination, "/", IFACE, "Echo"), 5)
                        out.append((reply.sender, reply.body))
                    except ValueError as exc:
                        out.append(str(exc))
                assert not conn._core.pending
                return out

        async def main():
            conn = await AsyncConnection.connect(address, timeout=5)
            out = []
            for _ in range(2):
                try:
                    reply = await conn.call(method_call(destination, "/", IFACE, "Echo"), 5)
                    out.append((reply.sender, reply.body))
                except ValueError as exc:
                    out.append(str(exc))
            assert not conn._core.pending
            await conn.close()
            return out
        return run(main())
    assert calls(peer(_bus_with_forged_replies(":1.7")).address, False) == \
        [(":1.7", ["true"])] * 2
    got = calls(peer(_bus_with_forged_replies(":1.7", unreadable=True)).address, True)
    assert len(got) == 2 and all(isinstance(text, str) and
                                 text.startswith("the reply cannot be read: ") for text in got)


@pytest.mark.parametrize("destination", ["org.nolka.Named", ":1.7"])
def test_the_commands_link_takes_a_reply_only_from_the_callee(peer, destination):
    from nolka.cli.link import method_call
    server = peer(_bus_with_forged_replies(":1.7"))
    with Link(server.address, timeout=5) as link:
        assert link.unique_name == ":1.1"
        for _ in range(2):   # the second time the name is already followed
            reply = link.call(method_call(destination, "/", IFACE, "Echo"), timeout=5)
            assert (reply.sender, reply.body) == (":1.7", ["true"])
    # Calls to the client while it waits are answered as the Connection answers them.
    answers = []
    server = peer(_bus_with_forged_replies(":1.7", answers=answers))
    with Link(server.address, timeout=5) as link:
        assert link.call(method_call(destination, "/", IFACE, "Echo"), timeout=5).body == ["true"]
    server.thread.join(10)
    assert [(m.message_type, m.destination, m.error_name) for m in answers] == [
        (2, ":1.7", None), (3, ":1.7", "org.freedesktop.DBus.Error.UnknownMethod")]
    assert answers[1].body == ["No such method 'Frob' on interface %r at object path '/' "
                               "(signature '')" % IFACE]
    # A reply that cannot be read fails its call at once, as the Connection's does.
    server = peer(_bus_with_forged_replies(":1.7", unreadable=True))
    with Link(server.address, timeout=5) as link:
        with pytest.raises(ValueError, match="^the reply cannot be read: "):
            link.call(method_call(destination, "/", IFACE, "Echo"), timeout=5)


def test_the_commands_link_closes_the_descriptors_that_come(peer, pipe):
    """While each call waits, the peer sends a signal and a call to the client, then the
    reply (a return, then an error), each with a descriptor: the Link keeps none of them."""
    answers = []

    def with_fd(**fields):
        msg = _codec.Message(unix_fds=1, **fields)
        return _codec.serialize(msg, 100 + len(answers) * 10 + fields["message_type"])

    def talk(conn):
        rest = authenticate(conn)
        reader = _codec.Reader()
        got = reader.feed(rest) if rest else []
        while True:
            while not got:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                got = reader.feed(chunk)
            msg = got.pop(0)
            if msg.message_type != 1:
                answers.append(msg)
                continue
            send_fds(conn, with_fd(message_type=4, path="/p", interface=IFACE, member="S"),
                     [pipe[0]])
            send_fds(conn, with_fd(message_type=1, path="/", interface=IFACE, member="Frob"),
                     [pipe[0]])
            reply = dict(message_type=2, signature="h", body=[0]) if msg.member == "Give" \
                else dict(message_type=3, error_name=IFACE + ".Failed")
            send_fds(conn, with_fd(reply_serial=msg.serial, **reply), [pipe[0]])

    server = peer(talk)
    with Link(server.address, timeout=5, bus=False) as link:
        before = open_fds()
        reply = link.call(method_call(None, "/", IFACE, "Give"), timeout=5)
        assert (reply.body, reply.fds) == ([0], [])
        with pytest.raises(DBusError, match=IFACE + ".Failed"):
            link.call(method_call(None, "/", IFACE, "Fail"), timeout=5)
        assert open_fds() == before
        with_fds = method_call(None, "/", IFACE, "Take", "h", [0])
        with_fds.fds = [pipe[0]]
        with pytest.raises(ValueError, match="passes no file descriptors"):
            link.call(with_fds, timeout=5)
    server.thread.join(10)
    assert [(m.message_type, m.error_name) for m in answers] == [
        (3, "org.freedesktop.DBus.Error.UnknownMethod")] * 2


def test_guid_of_a_real_daemon(tmp_path):
    with BusDaemon(str(tmp_path)) as daemon:
        assert "guid=" in daemon.address
        with Connection(daemon.address) as conn:
            assert daemon.address.endswith("guid=" + conn.guid)
        wrong = daemon.address[:-32] + "0" * 32
        with pytest.raises(AuthenticationError, match="is not the 0{32} that the address names"):
            Connection(wrong)


@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_descriptors_are_refused_when_passing_was_not_agreed(peer, kind, caplog):
    """The peer sends descriptors anyway: they are closed, and the message that
    declares them is skipped as one whose descriptors are missing."""
    r, w = os.pipe()

    def talk(conn):
        authenticate(conn, agree_fds=False)
        with_fds = signal("/p", IFACE, "WithFds", "h", [0])
        with_fds.unix_fds = 1
        send_fds(conn, _codec.serialize(with_fds, 1), [r] * 3)
        conn.sendall(_codec.serialize(signal("/p", IFACE, "After", "s", ["ok"]), 2))
        conn.recv(4096)

    server = peer(talk)

    def check(conn, seen):
        assert not conn.unix_fd and [m.member for m in seen] == ["After"]
        os.close(r)
        with pytest.raises(BrokenPipeError):       # no copy of the read end is left open
            os.write(w, b"x")

    try:
        if kind == "blocking":
            with Connection(server.address, bus=False) as conn:
                seen = []
                conn.add_handler(lambda msg: seen.append(msg) or True)
                while not seen:
                    conn.process(5)
                check(conn, seen)
        else:
            async def main():
                conn = await AsyncConnection.connect(server.address, bus=False)
                seen = []
                conn.add_handler(lambda msg: seen.append(msg) or True)
                while not seen:
                    await asyncio.sleep(0.01)
                check(conn, seen)
                await conn.close()
            run(main())
    finally:
        os.close(w)
    assert any("declares 1 file descriptors, but passing them was not agreed" in r.getMessage()
               for r in caplog.records)


# ---------------------------------------------------------------------------
# Subscriptions hold a bounded number of messages and descriptors


def _with_fds(n, serial_note, fd):
    msg = signal("/p", IFACE, "Fds", "u" + "h" * n, [serial_note] + list(range(n)))
    msg.fds = [fd] * n
    return msg


@pytest.fixture
def pipe():
    r, w = os.pipe()
    yield r, w
    os.close(r)
    os.close(w)


def _wait_for(predicate, process, what):
    deadline = time.monotonic() + 20
    while not predicate():
        assert time.monotonic() < deadline, what
        process()


@pytest.mark.parametrize("how", ["cancel", "close", "lost-and-collected"])
def test_a_full_queue_closes_what_it_drops(tmp_path, pipe, how):
    """100 signals of 2 descriptors into maxsize=10: 10 kept, 90 dropped and closed;
    what is left is closed when the subscription ends."""
    with BusDaemon(str(tmp_path)) as daemon, Connection(daemon.address) as sender:
        conn = Connection(daemon.address)
        sub = conn.subscribe(maxsize=10, interface=IFACE)
        before = open_fds()
        for n in range(100):
            sender.send(_with_fds(2, n, pipe[0]))
        _wait_for(lambda: sub.dropped + len(sub.queue) == 100, lambda: conn.process(1),
                  "signals did not come")
        assert (len(sub.queue), sub.dropped, sub.queued_fds) == (10, 90, 20)
        assert open_fds() == before + 20
        assert [m.body[0] for m in sub.queue] == list(range(90, 100))
        first = sub.get(0)
        assert first.body[0] == 90 and sub.queued_fds == 18 and open_fds() == before + 20
        for fd in first.fds:                           # taken: the taker's to close
            os.close(fd)
        if how == "cancel":
            sub.cancel()
            assert not sub.queue and sub.get(0) is None
        elif how == "close":
            conn.close()
            assert not sub.queue
        else:
            daemon.stop()
            with pytest.raises(ConnectionLost):
                while True:
                    conn.process(1)
            assert len(sub.queue) == 9                 # still there to read after the loss
            del sub, conn
            gc.collect()
        assert open_fds() <= before
    if how == "cancel":
        conn.close()


@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_a_queue_is_bounded_by_descriptors(tmp_path, pipe, kind):
    """Signals of 5 descriptors into a queue of max_fds=12: at most 2 are held;
    one larger than the budget alone is dropped. (The bus passes at most 16 a message.)"""
    with BusDaemon(str(tmp_path)) as daemon, Connection(daemon.address) as sender:
        def send_all(unique_name):
            for n in range(30):
                sender.send(_with_fds(5, n, pipe[0]))
            sender.send(_with_fds(16, 30, pipe[0]))
            sender.send(signal("/p", IFACE, "End"))

        def check(sub, before):
            assert sub.dropped == 29 and sub.queued_fds == 10
            assert [m.body[0] for m in list(sub.queue)[:2]] == [28, 29]
            assert sub.queue[-1].member == "End" and len(sub.queue) == 3
            assert open_fds() == before + 10
            sub.cancel()
            assert open_fds() == before

        if kind == "blocking":
            with Connection(daemon.address) as conn:
                sub = conn.subscribe(max_fds=12, interface=IFACE)
                before = open_fds()
                send_all(conn.unique_name)
                _wait_for(lambda: sub.queue and sub.queue[-1].member == "End",
                          lambda: conn.process(1), "signals did not come")
                check(sub, before)
        else:
            async def main():
                conn = await AsyncConnection.connect(daemon.address)
                sub = await conn.subscribe(max_fds=12, interface=IFACE)
                before = open_fds()
                send_all(conn.unique_name)
                while not (sub.queue and sub.queue[-1].member == "End"):
                    await asyncio.sleep(0.01)
                check(sub, before)
                await conn.close()
            run(main())


def test_default_descriptor_budget_is_well_under_the_limit():
    import resource
    from nolka.bus.protocol import default_max_fds
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    assert default_max_fds() == min(256, soft // 8)
    out = run_python("""
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, hard))
        from nolka.bus.protocol import SubscriptionBase
        print(SubscriptionBase(None, None).max_fds)
        """)
    assert out.split() == ["25"]


def test_each_subscription_and_handler_has_descriptors_of_its_own(tmp_path, pipe):
    with BusDaemon(str(tmp_path)) as daemon, Connection(daemon.address) as sender, \
            Connection(daemon.address) as conn:
        first = conn.subscribe(interface=IFACE)
        second = conn.subscribe(interface=IFACE)
        called = []

        def keep_one(msg):
            called.append(msg.fds[:])
            msg.fds.pop(0)                       # taken; the other is closed on return
        conn.subscribe(keep_one, interface=IFACE)
        handled = []
        conn.add_handler(lambda msg: msg.member == "Fds" and (handled.append(msg) or True))
        before = open_fds()
        sender.send(_with_fds(2, 0, pipe[0]))
        _wait_for(lambda: handled, lambda: conn.process(1), "the signal did not come")
        one, two = first.get(0), second.get(0)
        sets = [one.fds, two.fds, handled[0].fds, called[0]]
        assert len({fd for fds in sets for fd in fds}) == 8      # four pairs, all different
        assert open_fds() == before + 2 + 2 + 2 + 1
        os.close(called[0][0])
        for fd in one.fds + two.fds + handled[0].fds:
            os.fstat(fd)                         # each still open, whoever closed theirs
            os.close(fd)
        assert open_fds() == before


@pytest.mark.parametrize("kind", ["asyncio", "trio"])
@pytest.mark.parametrize("make_callback", ["coroutine-function", "returns-a-coroutine"])
def test_a_slow_coroutine_callback_has_a_bounded_backlog(tmp_path, make_callback, kind):
    """2000 signals to a callback that waits: one task runs them in order, at most
    maxsize wait, the oldest dropped; none is left never awaited."""
    if kind == "trio":
        trio = pytest.importorskip("trio")
        sleep, Event = trio.sleep, trio.Event
    else:
        sleep, Event = asyncio.sleep, asyncio.Event
    with BusDaemon(str(tmp_path)) as daemon, Connection(daemon.address) as sender:
        async def main(conn):
            release = Event()
            seen = []

            async def slow(msg):
                seen.append(msg.body[0])
                await release.wait()

            callback = slow if make_callback == "coroutine-function" else (lambda msg: slow(msg))
            sub = await conn.subscribe(callback, maxsize=50, interface=IFACE)
            tasks_before = len(conn._tasks) if kind == "asyncio" else None
            sender.send(signal("/p", IFACE, "N", "u", [0]))
            while not seen:
                await sleep(0.01)
            for n in range(1, 2000):
                sender.send(signal("/p", IFACE, "N", "u", [n]))
            sender.send(signal("/p", IFACE, "N", "u", [2000]))
            while not (sub.queue and sub.queue[-1].body[0] == 2000):
                await sleep(0.01)
            if kind == "asyncio":
                assert len(conn._tasks) == tasks_before + 1
            assert len(sub.queue) == 50 and sub.dropped == 2000 - 50
            release.set()
            while len(seen) < 51:
                await sleep(0.01)
            assert seen == [0] + list(range(1951, 2001))
            await conn.close()

        async def on_asyncio():
            await main(await AsyncConnection.connect(daemon.address))

        async def on_trio():
            from nolka.bus.trio import open_connection
            with trio.fail_after(60):
                async with open_connection(daemon.address) as conn:
                    await main(conn)

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if kind == "trio":
                trio.run(on_trio)
            else:
                run(on_asyncio())
            gc.collect()
        assert not [w for w in caught if "never awaited" in str(w.message)]


@pytest.fixture
def fd_limit():
    """The soft limit on open descriptors lowered to 4096 for the test."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096 or open_fds() > 1000:
        pytest.skip("needs a hard limit of 4096 descriptors or more")
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    try:
        yield 4096
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_a_flood_of_descriptors_stays_within_the_budget(peer, pipe, fd_limit, kind):
    """78 signals of 253 descriptors (19 734, far past the limit) from a peer:
    the queue keeps one at a time, and the connection goes on."""
    def talk(conn):
        authenticate(conn)
        for n in range(78):
            msg = _with_fds(253, n, 0)
            msg.fds = []
            msg.unix_fds = 253
            send_fds(conn, _codec.serialize(msg, n + 1), [pipe[0]] * 253)
        conn.sendall(_codec.serialize(signal("/p", IFACE, "End"), 100))
        conn.recv(4096)

    server = peer(talk)
    peaks = []

    def check(sub, before):
        assert sub.max_fds == 256 and sub.dropped == 77
        assert [m.body[0] for m in list(sub.queue)[:1]] == [77] and sub.queue[-1].member == "End"
        assert max(peaks) - before <= 256 + 253     # the queue's, and one read's on the way
        sub.cancel()
        assert open_fds() == before

    if kind == "blocking":
        with Connection(server.address, bus=False) as conn:
            sub = conn.subscribe(interface=IFACE)
            before = open_fds()
            while not (sub.queue and sub.queue[-1].member == "End"):
                conn.process(5)
                peaks.append(open_fds())
            check(sub, before)
    else:
        async def main():
            conn = await AsyncConnection.connect(server.address, bus=False)
            sub = await conn.subscribe(interface=IFACE)
            before = open_fds()
            while not (sub.queue and sub.queue[-1].member == "End"):
                await asyncio.sleep(0)
                peaks.append(open_fds())
            check(sub, before)
            await conn.close()
        run(main())


@pytest.mark.parametrize("how", ["cancel", "close"])
def test_a_full_async_queue_closes_what_it_drops(tmp_path, pipe, how):
    with BusDaemon(str(tmp_path)) as daemon, Connection(daemon.address) as sender:
        async def main():
            conn = await AsyncConnection.connect(daemon.address)
            sub = await conn.subscribe(maxsize=10, interface=IFACE)
            before = open_fds()
            for n in range(100):
                sender.send(_with_fds(2, n, pipe[0]))
            while sub.dropped + len(sub.queue) < 100:
                await asyncio.sleep(0.01)
            assert (len(sub.queue), sub.dropped, open_fds()) == (10, 90, before + 20)
            first = await sub.get(0)
            assert first.body[0] == 90
            for fd in first.fds:
                os.close(fd)
            if how == "cancel":
                sub.cancel()
                assert await sub.get(0) is None
            await conn.close()
            assert not sub.queue and open_fds() <= before
        run(main())


def test_a_path_with_a_nul_is_not_an_abstract_socket(tmp_path):
    name = "nolka-test-nul-%d" % os.getpid()
    with BusDaemon(str(tmp_path), listen="unix:abstract=" + name):
        with Connection("unix:abstract=" + name) as conn:
            assert conn.unique_name.startswith(":")
        for kind in ("blocking", "async"):
            with pytest.raises(AddressError, match="the path holds a NUL byte"):
                connect(kind, "unix:path=%00" + name)


def test_coroutine_handlers_work_on_a_bounded_number_of_messages(tmp_path):
    """30 calls to a coroutine handler that waits, with max_handling=10: 10 are
    worked on, 20 answered LimitsExceeded at once; the count returns to 0."""
    from nolka.bus import DBusError, method_call, method_return

    with BusDaemon(str(tmp_path)) as daemon:
        async def main():
            server = await AsyncConnection.connect(daemon.address)
            server.max_handling = 10
            go = asyncio.Event()

            async def slow(msg):
                if msg.member != "Slow":
                    return False
                await go.wait()
                server.send(method_return(msg, "s", ["done"]))
                return True
            server.add_handler(slow)
            client = await AsyncConnection.connect(daemon.address)
            calls = [asyncio.ensure_future(client.call(method_call(
                server.unique_name, "/", IFACE, "Slow"), 10)) for _ in range(30)]
            while sum(c.done() for c in calls) < 20:
                await asyncio.sleep(0.01)
            assert server._handling == 10
            go.set()
            results = await asyncio.gather(*calls, return_exceptions=True)
            refused = [r for r in results if isinstance(r, DBusError)]
            assert len(refused) == 20 and {r.name for r in refused} == {
                "org.freedesktop.DBus.Error.LimitsExceeded"}
            assert [r.body for r in results if not isinstance(r, DBusError)] == [["done"]] * 10
            assert server._handling == 0
            await client.close()
            await server.close()
        run(main())
