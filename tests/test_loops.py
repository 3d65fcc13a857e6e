"""Connections driven by other event loops, on a private dbus-daemon: a selectors loop
around the blocking connection's socket, trio and anyio, and GLib's main loop."""

import os
import selectors
import subprocess
import sys
import threading
import time

import pytest

import nolka
from nolka.bus import Connection, errors, method_call, signal
from nolka.bus import names
from nolka.service import ServiceInterface, export, method

from gpeer import SYSTEM_PYTHON, have_gi

HERE = os.path.dirname(os.path.abspath(__file__))


class Doubler(ServiceInterface, name="org.nolka.Test.Doubler"):
    @method()
    def Double(self, x: "i") -> "i":
        return 2 * x

    @method()
    def Refuse(self) -> "":
        raise errors.AccessDenied("no")


def test_a_selectors_loop_drives_a_service_and_a_subscription(bus_address):
    with Connection(bus_address) as served:
        export(served, "/d", Doubler())
        heard = []
        served.subscribe(lambda msg: heard.append(msg.body[0]), interface="org.nolka.Test.Tick")
        answers, failures = [], []

        def client():
            try:
                with Connection(bus_address) as conn:
                    for x in range(20):
                        msg = method_call(served.unique_name, "/d", "org.nolka.Test.Doubler",
                                          "Double", "i", [x])
                        answers.append(conn.call(msg, 10).body[0])
                        conn.send(signal("/t", "org.nolka.Test.Tick", "Tick", "u", [x]))
            except Exception as exc:          # reported below, in the test's thread
                failures.append(exc)
        thread = threading.Thread(target=client)
        sel = selectors.DefaultSelector()
        sel.register(served.fileno(), selectors.EVENT_READ)
        thread.start()
        deadline = time.monotonic() + 20
        try:
            while (thread.is_alive() or len(heard) < 20) and time.monotonic() < deadline:
                for _ in sel.select(0.05):
                    start = time.monotonic()
                    served.process_pending()
                    assert time.monotonic() - start < 1.0     # it never waits
        finally:
            sel.close()
            thread.join(10)
        assert not failures, failures
        assert answers == [2 * x for x in range(20)] and heard == list(range(20))
        assert served.process_pending() == 0                  # nothing left, no waiting


def test_process_pending_raises_once_the_connection_is_lost(bus_address):
    conn = Connection(bus_address)
    try:
        conn._sock.shutdown(2)            # the stream ends under the connection
        with pytest.raises(ConnectionError):
            for _ in range(3):
                conn.process_pending()
    finally:
        conn.close()


class Served:
    """Doubler on a blocking connection, processed by a thread of its own."""

    def __init__(self, address):
        self.conn = Connection(address)
        export(self.conn, "/d", Doubler())
        self.done = False
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.done:
            self.conn.process(0.02)

    def close(self):
        self.done = True
        self.thread.join(10)
        self.conn.close()


@pytest.fixture(scope="module")
def doubler(bus_address):
    served = Served(bus_address)
    yield served.conn.unique_name
    served.close()


async def structured(address, dest):
    """The same program for trio and for anyio on asyncio."""
    anyio = pytest.importorskip("anyio")
    from nolka.bus.trio import open_connection
    async with open_connection(address) as conn, open_connection(address) as other:
        assert conn.unique_name.startswith(":")
        call = method_call(dest, "/d", "org.nolka.Test.Doubler", "Double", "i", [21])
        assert (await conn.call(call, 10)).body == [42]
        with pytest.raises(errors.AccessDenied):
            await conn.call(method_call(dest, "/d", "org.nolka.Test.Doubler", "Refuse"), 10)
        with pytest.raises(errors.ServiceUnknown):
            await conn.call(method_call("org.nolka.Test.Nobody", "/d", "org.nolka.Test.Doubler",
                                        "Double", "i", [1]), 10)
        # Many calls at once, each answered to its caller.
        results = {}

        async def one(x):
            msg = method_call(dest, "/d", "org.nolka.Test.Doubler", "Double", "i", [x])
            results[x] = (await conn.call(msg, 10)).body[0]
        async with anyio.create_task_group() as tg:
            for x in range(30):
                tg.start_soon(one, x)
        assert results == {x: 2 * x for x in range(30)}
        # Signals: iterated, and to a coroutine callback.
        heard = []

        async def on_tick(msg):
            heard.append(msg.body[0])
        await conn.subscribe(on_tick, interface="org.nolka.Test.Tick")
        async with await conn.subscribe(interface="org.nolka.Test.Tick") as sub:
            for x in range(3):
                await other.send(signal("/t", "org.nolka.Test.Tick", "Tick", "u", [x]))
            assert [(await sub.get(10)).body[0] for _ in range(3)] == [0, 1, 2]
        with anyio.fail_after(10):
            while len(heard) < 3:
                await anyio.sleep(0.01)
        assert heard == [0, 1, 2]
        # A name watched, waited for, owned and taken over.
        seen = []
        watch = await names.watch_name_async(
            conn, "org.nolka.Test.Structured", appeared=lambda n, owner: seen.append(owner),
            vanished=lambda n: seen.append(None))
        assert seen == [None]
        with pytest.raises(TimeoutError):
            await watch.wait(0.1)
        got = []

        async def waiter():
            got.append(await watch.wait(10))
        async with anyio.create_task_group() as tg:
            tg.start_soon(waiter)
            await anyio.sleep(0.05)
            own = await names.own_name_async(conn, "org.nolka.Test.Structured",
                                             names.ALLOW_REPLACEMENT)
        assert got == [conn.unique_name] and seen == [None, conn.unique_name]
        assert own.owned
        assert await other.request_name("org.nolka.Test.Structured",
                                        names.REPLACE_EXISTING) == 1
        with anyio.fail_after(10):
            while own.owned:
                await anyio.sleep(0.01)
        assert own.state == "lost"
        assert await watch.wait(10) == other.unique_name
        with pytest.raises(TimeoutError):
            await _silent_call(conn, other)
        # The end of the connection: a waiting wait raises, the ownership is lost.
        mine = await names.own_name_async(other, "org.nolka.Test.Structured.Mine")
        pending = await names.watch_name_async(other, "org.nolka.Test.Structured.Never")
        ended = []

        async def waits_for_ever():
            try:
                await pending.wait(30)
            except ConnectionError as exc:
                ended.append(exc)
        async with anyio.create_task_group() as tg:
            tg.start_soon(waits_for_ever)
            await anyio.sleep(0.05)
            await other.close()
        assert len(ended) == 1 and mine.state == "lost" and await mine.release() is None
        with anyio.fail_after(10):
            while watch.owner is not None:
                await anyio.sleep(0.01)
        assert seen[-1:] == [None]
    # The block closed both connections.
    assert conn.closed and other.closed


async def _silent_call(conn, other):
    # `other` takes the call and never answers: the caller's timeout ends it.
    other.add_handler(lambda msg: msg.member == "Wait")
    await conn.call(method_call(other.unique_name, "/none", "org.nolka.Test.Silent", "Wait"), 0.2)


def test_trio_connection(bus_address, doubler):
    trio = pytest.importorskip("trio")
    trio.run(structured, bus_address, doubler)


def test_anyio_on_asyncio(bus_address, doubler):
    anyio = pytest.importorskip("anyio")
    anyio.run(structured, bus_address, doubler, backend="asyncio")


@pytest.mark.skipif(not have_gi(), reason="no /usr/bin/python3 with python3-gi")
def test_a_glib_main_loop_serves_and_calls_without_threads(bus_address):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(nolka.__file__)))
    # The system python3 runs the nolka these tests import: only if it was built for it.
    # (nolka.bus imports the codec lazily, so ask for what the program imports.)
    if subprocess.run([SYSTEM_PYTHON, "-c", "from nolka.bus import errors, method_call"], env=env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("the system python3 cannot import this build of nolka")
    proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "glib_program.py"), bus_address],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, env=env)
    try:
        line = proc.stdout.readline().split()
        if not line or line[0] != "READY":
            pytest.fail("the GLib program did not start: %s" % proc.stderr.read())
        program = line[1]
        served = Served(bus_address)
        silent = Connection(bus_address)        # never reads: its calls go unanswered
        try:
            with Connection(bus_address) as conn:
                for x in (1, 2):
                    assert conn.call(method_call(program, "/d", "org.nolka.Test.Doubler",
                                                 "Double", "i", [x]), 10).body == [2 * x]
                    conn.send(signal("/t", "org.nolka.Test.Tick", "Tick", "u", [x]))
                assert [proc.stdout.readline().strip() for _ in (1, 2)] == ["tick 1", "tick 2"]
            proc.stdin.write("call %s %s\n" % (served.conn.unique_name, silent.unique_name))
            proc.stdin.flush()
            said = sorted(proc.stdout.readline().strip() for _ in range(3))
            assert said == ["error AccessDenied True", "reply 42", "timeout"]
        finally:
            served.close()
            silent.close()
    finally:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
