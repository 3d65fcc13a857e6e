"""The trio (and anyio) connection: the asyncio connection's shape, for structured concurrency.

    async with open_connection(address) as conn:       # or open_session(), open_system()
        reply = await conn.call(method_call(...))
        async with await conn.subscribe(interface="org.example.Iface") as sub:
            async for msg in sub:
                ...

Written on anyio, so it runs under ``trio.run`` and under anyio on either of
its back ends (install the extra: ``pip install nolka[trio]``; Python 3.9 and
later). The connection's reader is a task of the ``async with`` block, which
closes the connection when it ends. Calls, signals, match rules and handlers
(which may be coroutine functions) are those of AsyncConnection, and
`names.watch_name_async` and `names.own_name_async` work on it (a watch's
wait() too). `nolka.service.export` serves objects on it: each call in a
task of the connection's group, and methods may be coroutines.
"""

import collections
import typing

import anyio

from nolka._log import get_logger
from nolka.bus import _io
from nolka.bus._driver import AsyncDriver, AsyncSubscriptionBase, open_blocking
from nolka.bus.address import session_bus_address, system_bus_address
from nolka.bus.auth import DEFAULT_MECHANISMS
from nolka.bus.protocol import AWAIT, SEND, WAIT, WAKE, ConnectionLost, bus_call, chunks

__all__ = ["TrioConnection", "AnyioConnection", "TrioSubscription", "open_connection",
           "open_session", "open_system"]

log = get_logger("nolka.bus")

_wait_readable = getattr(anyio, "wait_readable", None) or anyio.wait_socket_readable
_wait_writable = getattr(anyio, "wait_writable", None) or anyio.wait_socket_writable


class TrioSubscription(AsyncSubscriptionBase):
    """Messages matching a rule; ``async for msg in sub`` receives them (for
    callbacks see AsyncSubscriptionBase)."""

    _event = None    # type: typing.Any

    async def get(self, timeout=None):
        # type: (typing.Optional[float]) -> typing.Any
        """The next message, or None after `timeout` seconds or once cancelled."""
        with anyio.move_on_after(timeout):
            while not self.queue:
                if self.cancelled:
                    return None
                if self.error is not None:
                    raise self.error
                self._event = anyio.Event()
                await self._event.wait()
        return self._pop() if self.queue else None

    def _wake(self):
        if self._event is not None:
            self._event.set()


def _run_all(callbacks):
    for fn in callbacks:
        try:
            fn()
        except Exception:
            log.exception("a callback of a written message failed")


def _open_blocking(address, timeout, negotiate_unix_fd, mechanisms):
    """Connects and authenticates (in a worker thread): (socket, address, auth)."""
    sock, used, auth = open_blocking(address, timeout, negotiate_unix_fd, mechanisms)
    sock.setblocking(False)
    return sock, used, auth


class TrioConnection(AsyncDriver):
    """A connection run by trio (or anyio); made by `open_connection`."""

    _structured = True        # waits are anyio's (see names.AsyncNameWatch.wait)
    _kind = "TrioConnection"

    def __init__(self, sock, address, auth, tasks, dicts=True, variants=True, peer=False):
        self._begin(sock, address, auth.guid, auth.unix_fd, peer, dicts, variants)
        self._tasks = tasks
        self._send_lock = anyio.Lock()
        # [data, fds, callbacks...] numbered by send_nowait, written in that order
        self._out = collections.deque()    # type: typing.Deque[typing.List[typing.Any]]
        self._flushing = False
        self._ended = anyio.Event()
        self.closed = False
        self.unique_name = None    # type: typing.Optional[str]
        if auth.leftover:
            self._core.receive(auth.leftover)

    # -- sending

    async def send(self, msg):
        # type: (typing.Any) -> int
        """Sends `msg` (numbering it); returns its serial."""
        async with self._send_lock:
            with anyio.CancelScope(shield=True):
                await self._write_queued()
                data, fds = self._core.prepare(msg)
                await self._write(data, fds)
        return msg.serial

    def send_nowait(self, msg):
        # type: (typing.Any) -> int
        """Numbers `msg` and queues it, written by a task of the connection
        before anything sent after it; returns its serial. Services send so, so
        that a signal emitted by a method goes out before the method's reply."""
        data, fds = self._core.prepare(msg)
        self._out.append([data, fds])
        if not self._flushing:
            self._flushing = True
            self._spawn(self._flush())
        return msg.serial

    def when_written(self, fn):
        """Calls fn() once everything queued by send_nowait so far has been
        written, or the connection is lost (at once when nothing waits)."""
        if self._out:
            self._out[-1].append(fn)
        else:
            fn()

    async def _flush(self):
        try:
            async with self._send_lock:
                with anyio.CancelScope(shield=True):
                    await self._write_queued()
        except ConnectionLost:
            pass                              # the queue was dropped with the connection
        finally:
            self._flushing = False

    async def _write_queued(self):
        # Called holding the send lock.
        while self._out:
            entry = self._out[0]
            await self._write(entry[0], entry[1])
            self._out.popleft()
            _run_all(entry[2:])

    def _drop_queued(self):
        while self._out:
            _run_all(self._out.popleft()[2:])

    async def _write(self, data, fds):
        view = memoryview(data)
        while view:
            try:
                sent = _io.send_some(self._sock, view, fds)
            except (BlockingIOError, InterruptedError):
                await _wait_writable(self._sock)
                continue
            except OSError as exc:
                lost = ConnectionLost("sending failed: %s" % exc)
                self._lose(lost)
                raise lost
            fds = ()
            view = view[sent:]

    async def call(self, msg, timeout=25.0):
        # type: (typing.Any, typing.Optional[float]) -> typing.Any
        """Sends the method call `msg` and returns its reply (see Connection.call)."""
        return await self._run(self._core.call(msg, timeout))

    async def _run(self, flow):
        """Runs a flow of the protocol (see nolka.bus.protocol) on this connection."""
        try:
            step = flow.send(None)
            while True:
                try:
                    if step[0] is SEND:
                        await self._send_batch(step[1])
                    elif step[0] is WAIT:
                        pending = step[1]
                        if not pending.done:
                            pending.waiter = anyio.Event()
                            with anyio.move_on_after(step[2]):
                                await pending.waiter.wait()
                except BaseException as exc:
                    step = flow.throw(exc)
                else:
                    step = flow.send(None)
        except StopIteration as stop:
            return stop.value

    async def _send_batch(self, batch):
        async with self._send_lock:
            # Not cancelled halfway: a message written in part would end the stream.
            with anyio.CancelScope(shield=True):
                await self._write_queued()
                for data, fds in chunks(batch):
                    await self._write(data, fds)

    # -- receiving

    async def _read_forever(self):
        core = self._core
        try:
            while True:
                try:
                    data, fds = _io.recv(self._sock, self._unix)
                except (BlockingIOError, InterruptedError):
                    await _wait_readable(self._sock)
                    continue
                except OSError as exc:
                    self._lose(ConnectionLost("receiving failed: %s" % exc))
                    return
                if not data:
                    self._lose(ConnectionLost("the peer closed the connection"))
                    return
                lost = None
                try:
                    core.receive(data, fds)
                except ConnectionLost as exc:
                    lost = exc
                while core.inbox:
                    self._dispatch(core.inbox.popleft())
                if lost is not None:
                    self._lose(lost)
                    return
                await anyio.sleep(0)          # others run between reads
        except (anyio.ClosedResourceError, ValueError, OSError):
            self._lose(ConnectionLost("the connection was closed"))

    def _dispatch(self, msg):
        flow = self._core.dispatch(msg)
        for step in flow:
            if step[0] is AWAIT:
                self._spawn(self._go_on(flow, step[1]))
                return
            self._step(step)

    async def _go_on(self, flow, awaitable):
        """The rest of a dispatch flow after a handler's awaitable."""
        try:
            while True:
                try:
                    result = await awaitable
                except Exception as exc:
                    step = flow.throw(exc)
                else:
                    step = flow.send(result)
                while step[0] is not AWAIT:
                    self._step(step)
                    step = next(flow)
                awaitable = step[1]
        except StopIteration:
            pass
        finally:
            flow.close()

    def _step(self, step):
        if step[0] is WAKE:
            step[1].waiter.set()
        elif not self.closed:
            self._spawn(self._send_quietly(step[1]))

    async def _send_quietly(self, msg):
        try:
            await self.send(msg)
        except ConnectionLost:
            pass

    def _spawn(self, awaitable):
        async def run():
            try:
                await awaitable
            except Exception:
                log.exception("a handler task failed")
        self._tasks.start_soon(run)

    def _start_task(self, awaitable, done):
        """Runs `awaitable` in the connection's task group; returns a handle whose
        cancel() ends it. done(handle) is called once it has ended."""
        scope = anyio.CancelScope()

        async def run():
            try:
                with scope:
                    await awaitable
            except Exception:
                log.exception("a handler task failed")
            finally:
                done(scope)
        self._tasks.start_soon(run)
        return scope

    async def run_forever(self):
        """Waits until the connection is closed (returns) or lost (raises)."""
        await self._ended.wait()
        self._raise_if_lost()

    # -- subscriptions (handlers, matches and names: see AsyncDriver)

    async def subscribe(self, callback=None, rule=None, maxsize=4096, **criteria):
        """As Connection.subscribe; iterate with ``async for``."""
        rule = _io.subscription_rule(rule, criteria)
        sub = TrioSubscription(self, rule, callback, maxsize)
        return await self._run(self._core.subscribe(sub))

    def _unsubscribe(self, sub):
        step = next(self._core.unsubscribe(sub), None)   # forgotten now, written soon
        if step is not None and self._sock is not None:
            self._spawn(self._send_batch_quietly(step[1]))

    async def _send_batch_quietly(self, batch):
        try:
            await self._send_batch(batch)
        except ConnectionLost:
            pass

    # -- the end

    def _lose(self, exc):
        if self._core.error is None:
            pending, _ = self._core.lost(exc)
            for p in pending:
                if p.waiter is not None:
                    p.waiter.set()
        self._drop_queued()
        self._ended.set()

    async def close(self):
        """Closes the connection; waiting calls raise ConnectionLost."""
        if self.closed:
            return
        self.closed = True
        for sub in list(self._core.subscriptions):
            sub.cancelled = True
            sub._wake()
        self._lose(ConnectionLost("the connection was closed"))
        self._tasks.cancel_scope.cancel()   # the socket is closed once the reader has ended

    def _release(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None


AnyioConnection = TrioConnection


class open_connection:
    """``async with open_connection(address, **options) as conn``: a TrioConnection
    whose reader runs in the block; the keywords are those of Connection."""

    def __init__(self, address, timeout=25.0, bus=True, negotiate_unix_fd=True,
                 mechanisms=DEFAULT_MECHANISMS, dicts=True, variants=True):
        self._args = (address, timeout, bus, negotiate_unix_fd, mechanisms, dicts, variants)
        self._group = None    # type: typing.Any
        self._conn = None     # type: typing.Optional[TrioConnection]

    async def __aenter__(self):
        address, timeout, bus, negotiate, mechanisms, dicts, variants = self._args
        if isinstance(address, str) and not address:
            raise ValueError("no address")
        sock, used, auth = await anyio.to_thread.run_sync(
            _open_blocking, address, timeout, negotiate, mechanisms)
        self._group = anyio.create_task_group()
        tasks = await self._group.__aenter__()
        conn = self._conn = TrioConnection(sock, used, auth, tasks, dicts, variants, not bus)
        tasks.start_soon(conn._read_forever)
        if bus:
            try:
                conn._welcomed(await conn.call(bus_call("Hello"), timeout))
            except BaseException as exc:
                await conn.close()
                try:
                    await self._group.__aexit__(type(exc), exc, exc.__traceback__)
                finally:
                    conn._release()
                raise
        return conn

    async def __aexit__(self, *exc):
        await self._conn.close()
        try:
            return await self._group.__aexit__(*exc)
        finally:
            self._conn._release()


def open_session(**kwargs):
    """The session bus (DBUS_SESSION_BUS_ADDRESS)."""
    return open_connection(session_bus_address(), **kwargs)


def open_system(**kwargs):
    """The system bus."""
    return open_connection(system_bus_address(), **kwargs)

