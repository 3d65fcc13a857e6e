"""Watching and owning bus names, and starting services by name, on a private dbus-daemon,
with GDBus (g_bus_watch_name, g_bus_own_name) and dbus-fast as peers."""

import asyncio
import os
import sys
import threading
import time

import pytest

import nolka
from nolka.bus import (BUS_INTERFACE, BUS_PATH, NO_AUTO_START, Connection, errors, method_call,
                       signal)
from nolka.bus import names
from nolka.bus.aio import AsyncConnection
from nolka.bus.names import ALLOW_REPLACEMENT, DO_NOT_QUEUE, REPLACE_EXISTING

from bus_daemon import BusDaemon
from gpeer import GPeer, have_gi

need_gi = pytest.mark.skipif(not have_gi(), reason="no /usr/bin/python3 with python3-gi")


class Log:
    """Records callbacks as tuples, for watches and ownerships alike."""

    def __init__(self):
        self.events = []

    def appeared(self, name, owner):
        self.events.append(("appeared", owner))

    def vanished(self, name):
        self.events.append(("vanished",))

    def acquired(self, name):
        self.events.append(("acquired",))

    def lost(self, name):
        self.events.append(("lost",))

    def queued(self, name):
        self.events.append(("queued",))

    def watch(self):
        return dict(appeared=self.appeared, vanished=self.vanished)

    def own(self):
        return dict(acquired=self.acquired, lost=self.lost, queued=self.queued)

    def take(self):
        events, self.events = self.events, []
        return events


def settle(conns, until, timeout=10.0):
    """Processes the blocking connections until until() holds."""
    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, "nothing came in time"
        for conn in conns:
            conn.process(0.02)


def test_watch_and_own_on_blocking_connections(bus_address):
    name = "org.nolka.Test.Names.Blocking"
    with Connection(bus_address) as w, Connection(bus_address) as a, \
            Connection(bus_address) as b, Connection(bus_address) as c:
        seen, la, lb, lc = Log(), Log(), Log(), Log()
        watch = names.watch_name(w, name, **seen.watch())
        assert seen.take() == [("vanished",)] and watch.known and watch.owner is None
        with pytest.raises(TimeoutError):
            watch.wait(0.1)

        # a may be replaced and then leaves; b waits in the queue; c will not queue.
        own_a = names.own_name(a, name, ALLOW_REPLACEMENT | DO_NOT_QUEUE, **la.own())
        own_b = names.own_name(b, name, 0, **lb.own())
        own_c = names.own_name(c, name, DO_NOT_QUEUE, **lc.own())
        assert (la.take(), lb.take(), lc.take()) == ([("acquired",)], [("queued",)], [("lost",)])
        assert (own_a.owned, own_b.state, own_c.state) == (True, "queued", "lost")
        assert watch.wait(5) == a.unique_name
        settle([w], lambda: seen.events)
        assert seen.take() == [("appeared", a.unique_name)]

        # c takes it over: a loses it for good, b stays queued.
        own_c.release()
        own_c = names.own_name(c, name, REPLACE_EXISTING, **lc.own())
        assert lc.take() == [("acquired",)]
        settle([a, w], lambda: la.events and len(seen.events) == 2)
        assert la.take() == [("lost",)] and not own_a.owned
        assert seen.take() == [("vanished",), ("appeared", c.unique_name)]

        # c gives it up: b, queued, gets it.
        assert own_c.release() == 1
        settle([b, w], lambda: lb.events and len(seen.events) == 2)
        assert lb.take() == [("acquired",)] and own_b.owned
        assert seen.take() == [("vanished",), ("appeared", b.unique_name)]
        assert lc.take() == []                 # no callback after release

        # The end of the watch: b closing is not reported any more.
        watch.cancel()
        b.close()
        w.process(0.3)
        assert seen.take() == []
        with pytest.raises(RuntimeError):
            watch.wait(0.1)


def test_wait_returns_once_another_thread_takes_the_name(bus_address):
    name = "org.nolka.Test.Names.Later"
    with Connection(bus_address) as w, Connection(bus_address) as a:
        watch = names.watch_name(w, name)
        timer = threading.Timer(0.2, a.request_name, args=(name,))
        timer.start()
        try:
            assert watch.wait(10) == a.unique_name
        finally:
            timer.join()
            watch.cancel()


def test_watches_started_while_the_owner_changes_end_right(bus_address):
    # Many watches started while another connection takes and drops the name
    # as fast as it can: once it stops, each watch has the final owner.
    name = "org.nolka.Test.Names.Busy"
    with Connection(bus_address) as w, Connection(bus_address) as a:
        stop = threading.Event()

        def toggle():
            while not stop.is_set():
                a.request_name(name)
                a.release_name(name)
            a.request_name(name)
        thread = threading.Thread(target=toggle)
        thread.start()
        watches = []
        try:
            for _ in range(30):
                watches.append(names.watch_name(w, name))
        finally:
            stop.set()
            thread.join(30)
        # Our own call goes after every change the bus has sent us.
        w.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId"))
        assert [x.owner for x in watches] == [a.unique_name] * len(watches)
        for x in watches:
            x.cancel()


def test_a_change_seen_before_the_answer_is_read_wins_over_it(bus_address):
    # The bus answered GetNameOwner ("no owner"), then the name got an owner
    # and its signal was dispatched before the caller took the answer.
    name = "org.nolka.Test.Names.Order"
    with Connection(bus_address) as conn:
        seen = Log()
        watch = names.NameWatch(conn, name, **seen.watch())
        changed = signal(BUS_PATH, BUS_INTERFACE, "NameOwnerChanged", "sss", [name, "", ":1.77"])
        watch._on_signal(changed)
        watch._start(None)
        assert (watch.owner, seen.take()) == (":1.77", [("appeared", ":1.77")])
        watch._on_signal(signal(BUS_PATH, BUS_INTERFACE, "NameOwnerChanged", "sss",
                                [name, ":1.77", ":1.78"]))
        assert seen.take() == [("vanished",), ("appeared", ":1.78")]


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


def test_watch_and_own_on_asyncio(bus_address):
    name = "org.nolka.Test.Names.Async"

    async def main():
        w, a, b = [await AsyncConnection.connect(bus_address) for _ in range(3)]
        try:
            seen, la, lb = Log(), Log(), Log()
            appeared_async = []

            async def later(name, owner):      # a coroutine callback
                appeared_async.append(owner)
            watch = await names.watch_name_async(w, name, appeared=later,
                                                 vanished=seen.vanished)
            assert seen.take() == [("vanished",)] and watch.known
            with pytest.raises(TimeoutError):
                await watch.wait(0.1)
            waiter = asyncio.ensure_future(watch.wait(10))
            own_a = await names.own_name_async(a, name, ALLOW_REPLACEMENT, **la.own())
            assert la.take() == [("acquired",)]
            assert await waiter == a.unique_name
            await until(lambda: appeared_async)
            assert appeared_async == [a.unique_name]

            own_b = await names.own_name_async(b, name, REPLACE_EXISTING, **lb.own())
            assert lb.take() == [("acquired",)]
            await until(lambda: la.events)
            assert la.take() == [("lost",)] and own_a.state == "lost"
            await until(lambda: watch.owner == b.unique_name)
            assert seen.take() == [("vanished",)]
            # a was queued when replaced: it gets the name back once b leaves.
            assert await own_b.release() == 1
            await until(lambda: la.events and len(appeared_async) == 3)
            assert la.take() == [("acquired",)] and own_a.owned
            assert appeared_async == [a.unique_name, b.unique_name, a.unique_name]
            assert seen.take() == [("vanished",)]
            assert await own_a.release() == 1 and await own_a.release() is None
            await until(lambda: seen.events)
            assert seen.take() == [("vanished",)]
            watch.cancel()
            with pytest.raises(RuntimeError):
                await watch.wait(1)
        finally:
            for conn in (w, a, b):
                await conn.close()
    run(main())


def test_bad_requests_are_refused_before_sending(bus_address):
    with Connection(bus_address) as conn:
        for bad, exc in [("not a name", ValueError), (":1.5", ValueError)]:
            with pytest.raises(exc):
                names.own_name(conn, bad)
        with pytest.raises(ValueError):
            names.own_name(conn, "org.nolka.Test.Flags", 8)
        with pytest.raises(ValueError):
            names.watch_name(conn, "org..bad")
        assert conn._core.handlers == []       # nothing left behind


def end(conn, how):
    """Ends a blocking connection: closed by us, or its stream ending under it."""
    if how == "closed":
        conn.close()
        return
    conn._sock.shutdown(2)
    with pytest.raises(ConnectionError):
        for _ in range(3):
            conn.process(1)


@pytest.mark.parametrize("how", ["closed", "lost"])
def test_the_end_of_the_connection_is_reported(bus_address, how):
    # An ownership held, one queued, a watch of a name with an owner and one
    # without: each is told once, and the bus shows the names gone.
    held, queued = "org.nolka.Test.Names.End.Held", "org.nolka.Test.Names.End.Queued"
    with Connection(bus_address) as other, Connection(bus_address) as conn:
        first = names.own_name(other, queued)
        mine, behind, seen, nobody = Log(), Log(), Log(), Log()
        own = names.own_name(conn, held, **mine.own())
        own_queued = names.own_name(conn, queued, **behind.own())
        watch = names.watch_name(conn, queued, **seen.watch())
        empty = names.watch_name(conn, "org.nolka.Test.Names.End.Nobody", **nobody.watch())
        assert (mine.take(), behind.take(), seen.take(), nobody.take()) == \
            ([("acquired",)], [("queued",)], [("appeared", other.unique_name)], [("vanished",)])
        after = names.watch_name(other, held)
        assert after.owner == conn.unique_name

        end(conn, how)
        assert (mine.take(), behind.take(), seen.take(), nobody.take()) == \
            ([("lost",)], [("lost",)], [("vanished",)], [])
        assert (own.state, own_queued.state, watch.owner, watch.known) == \
            ("lost", "lost", None, True)
        assert own.release() is None and own_queued.release() is None
        with pytest.raises(ConnectionError):
            watch.wait(1)
        watch.cancel()
        assert conn._core.on_end == []
        settle([other], lambda: after.owner is None)
        # The queue behind `other` is empty: releasing leaves the name ownerless.
        assert first.release() == 1
        assert other.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner", "s",
                                      [queued])).body == [False]
        assert (mine.take(), behind.take(), seen.take()) == ([], [], [])
        after.cancel()


def test_released_and_cancelled_are_not_told_of_the_end(bus_address):
    with Connection(bus_address) as conn:
        mine, seen = Log(), Log()
        own = names.own_name(conn, "org.nolka.Test.Names.End.Gone", **mine.own())
        watch = names.watch_name(conn, "org.nolka.Test.Names.End.Gone", **seen.watch())
        assert watch.owner == conn.unique_name
        own.release()
        watch.cancel()
        assert conn._core.on_end == []
        conn.close()
        assert mine.take() == [("acquired",)] and own.state == "released"


@pytest.mark.parametrize("how", ["closed", "lost"])
def test_the_end_of_an_asyncio_connection_is_reported(bus_address, how):
    name = "org.nolka.Test.Names.End.Async"

    async def main():
        conn = await AsyncConnection.connect(bus_address)
        other = await AsyncConnection.connect(bus_address)
        try:
            mine, seen, told = Log(), Log(), []

            async def lost(name):             # a coroutine callback still runs
                told.append(name)
            own = await names.own_name_async(conn, name, acquired=mine.acquired, lost=lost)
            watch = await names.watch_name_async(conn, "org.freedesktop.DBus", **seen.watch())
            theirs = await names.watch_name_async(other, name)
            assert await theirs.wait(5) == conn.unique_name
            never = await names.watch_name_async(conn, name + ".Never")
            waiting = asyncio.ensure_future(never.wait(30))
            await asyncio.sleep(0.05)
            if how == "closed":
                await conn.close()
            else:
                conn._sock.shutdown(2)        # the stream ends under it
            with pytest.raises(ConnectionError):
                await asyncio.wait_for(waiting, 10)
            await until(lambda: told)
            assert told == [name] and own.state == "lost"
            assert mine.take() == [("acquired",)]
            assert seen.take() == [("appeared", "org.freedesktop.DBus"), ("vanished",)]
            assert await own.release() is None
            with pytest.raises(ConnectionError):
                await watch.wait(1)
            await until(lambda: theirs.owner is None)
            theirs.cancel()
        finally:
            await conn.close()
            await other.close()
    run(main())


@need_gi
def test_gdbus_watches_and_owns_against_us(bus_address):
    ours, theirs = "org.nolka.Test.Names.Ours", "org.nolka.Test.Names.Theirs"
    peer = GPeer(bus_address)
    try:
        with Connection(bus_address) as conn:
            # GDBus watches a name we own and give up.
            peer.send("watch " + ours)
            assert peer.expect("vanished").split()[1] == ours
            own = names.own_name(conn, ours)
            assert peer.expect("appeared").split()[1:] == [ours, conn.unique_name]
            own.release()
            assert peer.expect("vanished").split()[1] == ours
            peer.send("unwatch " + ours)
            peer.expect("unwatched")

            # We watch a name GDBus owns with ALLOW_REPLACEMENT, then take it over.
            seen, mine = Log(), Log()
            watch = names.watch_name(conn, theirs, **seen.watch())
            peer.send("own %s 1" % theirs)       # G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT
            peer.expect("acquired " + theirs)
            settle([conn], lambda: len(seen.events) == 2)
            assert seen.take() == [("vanished",), ("appeared", peer.unique_name)]
            own = names.own_name(conn, theirs, REPLACE_EXISTING, **mine.own())
            assert mine.take() == [("acquired",)]
            peer.expect("lost " + theirs)
            # We give it up: GDBus, queued behind us, has it again.
            own.release()
            peer.expect("acquired " + theirs)
            peer.send("unown " + theirs)
            settle([conn], lambda: watch.known and watch.owner is None)
            # GDBus takes it from us (REPLACE, 2); we were queued, so we get it after.
            own = names.own_name(conn, theirs, ALLOW_REPLACEMENT, **mine.own())
            peer.send("own %s 2" % theirs)
            peer.expect("acquired " + theirs)
            settle([conn], lambda: own.state == "lost")
            peer.send("unown " + theirs)
            settle([conn], lambda: own.owned)
            assert mine.take() == [("acquired",), ("lost",), ("acquired",)]
            settle([conn], lambda: watch.owner == conn.unique_name)
            watch.cancel()
    finally:
        peer.close()


def test_dbus_fast_takes_over_and_gives_back(bus_address):
    pytest.importorskip("dbus_fast")
    from dbus_fast import NameFlag
    from dbus_fast.aio import MessageBus
    name = "org.nolka.Test.Names.Fast"

    async def main():
        conn = await AsyncConnection.connect(bus_address)
        fast = await MessageBus(bus_address=bus_address).connect()
        try:
            seen, mine = Log(), Log()
            watch = await names.watch_name_async(conn, name, **seen.watch())
            own = await names.own_name_async(conn, name, ALLOW_REPLACEMENT, **mine.own())
            await fast.request_name(name, NameFlag.REPLACE_EXISTING)
            await until(lambda: own.state == "lost" and watch.owner == fast.unique_name)
            await fast.release_name(name)
            await until(lambda: own.owned and watch.owner == conn.unique_name)
            assert mine.take() == [("acquired",), ("lost",), ("acquired",)]
            assert seen.take() == [("vanished",), ("appeared", conn.unique_name), ("vanished",),
                                   ("appeared", fast.unique_name), ("vanished",),
                                   ("appeared", conn.unique_name)]
            watch.cancel()
        finally:
            fast.disconnect()
            await conn.close()
    run(main())


ACTIVATED = "org.nolka.Test.Activated"


@pytest.fixture
def activating_bus(tmp_path):
    services = tmp_path / "services"
    services.mkdir()
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "activated_service.py")
    for name in (ACTIVATED, ACTIVATED + "Two"):
        (services / (name + ".service")).write_text(
            "[D-BUS Service]\nName=%s\nExec=%s %s %s\n" % (name, sys.executable, script, name))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(os.path.abspath(nolka.__file__)))]
        + os.environ.get("PYTHONPATH", "").split(os.pathsep)).rstrip(os.pathsep))
    with BusDaemon(str(tmp_path), service_dir=str(services), env=env) as daemon:
        yield daemon.address


def hello(dest, flags=0):
    return method_call(dest, "/org/nolka/Test/Activated", ACTIVATED, "Hello", flags=flags)


def test_start_service_by_name_and_no_auto_start(activating_bus):
    with Connection(activating_bus) as conn:
        with pytest.raises(errors.NameHasNoOwner):
            conn.call(hello(ACTIVATED, NO_AUTO_START), 10)      # not started by this call
        watch = names.watch_name(conn, ACTIVATED)
        assert watch.owner is None
        assert names.start_service_by_name(conn, ACTIVATED) == names.START_REPLY_SUCCESS
        assert watch.wait(10)
        pid = conn.call(hello(ACTIVATED, NO_AUTO_START), 10).body[0]
        assert names.start_service_by_name(conn, ACTIVATED) == \
            names.START_REPLY_ALREADY_RUNNING
        assert conn.call(hello(ACTIVATED), 10).body[0] == pid
        with pytest.raises(errors.ServiceUnknown):
            names.start_service_by_name(conn, "org.nolka.Test.NotProvided")
        watch.cancel()

    async def main():
        aconn = await AsyncConnection.connect(activating_bus)
        try:
            two = ACTIVATED + "Two"
            with pytest.raises(errors.NameHasNoOwner):
                await aconn.call(hello(two, NO_AUTO_START), 10)
            assert await names.start_service_by_name_async(aconn, two) == 1
            assert (await aconn.call(hello(two, NO_AUTO_START), 10)).body[0] > 0
        finally:
            await aconn.close()
    run(main())
