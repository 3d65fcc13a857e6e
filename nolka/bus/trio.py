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
wait() too). Exporting services needs the blocking or the asyncio connection.
"""

import collections
import inspect
import logging
import socket
import typing

import anyio

from nolka.bus import _codec, _io
from nolka.bus.address import connect_socket, session_bus_address, system_bus_address
from nolka.bus.auth import DEFAULT_MECHANISMS, AuthenticationError, ClientAuth
from nolka.bus.messages import NO_REPLY_EXPECTED, DBusError
from nolka.bus.protocol import (ConnectionLost, Protocol, SubscriptionBase, bus_call, release,
                                share)

__all__ = ["TrioConnection", "AnyioConnection", "TrioSubscription", "open_connection",
           "open_session", "open_system"]

log = logging.getLogger("nolka.bus")

_wait_readable = getattr(anyio, "wait_readable", None) or anyio.wait_socket_readable
_wait_writable = getattr(anyio, "wait_writable", None) or anyio.wait_socket_writable


class TrioSubscription(SubscriptionBase):
    """Messages matching a rule; ``async for msg in sub`` receives them."""

    _event = None    # type: typing.Any

    def __aiter__(self):
        return self

    async def __anext__(self):
        msg = await self.get()
        if msg is None:
            raise StopAsyncIteration
        return msg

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

    _running = False

    def deliver(self, msg):
        if self.cancelled or self.callback is None:
            SubscriptionBase.deliver(self, msg)
            return
        try:
            result = self.callback(msg)
        except BaseException:
            release(msg)
            raise
        if not inspect.isawaitable(result):
            release(msg)
            return
        # Coroutine callbacks run one after the other, in the order of the
        # messages; each message's descriptors are closed once its callback ended.
        later = self.__dict__.setdefault("_later", collections.deque())
        later.append((msg, result))
        if not self._running:
            self._running = True
            self.connection._spawn(self._run_later(later))

    async def _run_later(self, later):
        try:
            while later:
                msg, awaitable = later.popleft()
                try:
                    await awaitable
                except Exception:
                    log.exception("subscription callback failed on %r", msg)
                finally:
                    release(msg)
        finally:
            self._running = False

    def _wake(self):
        if self._event is not None:
            self._event.set()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.cancel()


class _Handle:
    __slots__ = ("fn",)

    def __init__(self, fn):
        self.fn = fn


def _open_blocking(address, timeout, negotiate_unix_fd, mechanisms):
    """Connects and authenticates (in a worker thread): (socket, address, auth)."""
    sock, used = connect_socket(address, timeout)
    try:
        sock.settimeout(timeout)
        auth = ClientAuth(mechanisms, negotiate_unix_fd=negotiate_unix_fd and
                          _io.passes_fds(sock))
        sock.sendall(auth.start())
        while not auth.done:
            data = sock.recv(4096)
            if not data:
                raise AuthenticationError("the server closed the connection while "
                                          "authenticating")
            reply = auth.feed(data)
            if reply:
                sock.sendall(reply)
        sock.setblocking(False)
    except socket.timeout:
        sock.close()
        raise AuthenticationError("no answer while authenticating within %gs" % timeout)
    except BaseException:
        sock.close()
        raise
    return sock, used, auth


class TrioConnection:
    """A connection run by trio (or anyio); made by `open_connection`."""

    _structured = True        # waits are anyio's (see names.AsyncNameWatch.wait)

    def __init__(self, sock, address, auth, tasks, dicts=True, variants=True):
        self._sock = sock
        self.address = address
        self.guid = auth.guid
        self._unix = _io.passes_fds(sock)
        self._core = Protocol(unix_fd=auth.unix_fd, dicts=dicts, variants=variants)
        self._tasks = tasks
        self._send_lock = anyio.Lock()
        self._ended = anyio.Event()
        self.closed = False
        self.unique_name = None    # type: typing.Optional[str]
        if auth.leftover:
            self._core.receive(auth.leftover)

    @property
    def unix_fd(self):
        return self._core.unix_fd

    # -- sending

    async def send(self, msg):
        # type: (typing.Any) -> int
        """Sends `msg` (numbering it); returns its serial."""
        async with self._send_lock:
            with anyio.CancelScope(shield=True):
                data, fds = self._core.prepare(msg)
                await self._write(data, fds)
        return msg.serial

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
        if msg.flags & NO_REPLY_EXPECTED:
            raise ValueError("call() of a message flagged NO_REPLY_EXPECTED: use send()")
        async with self._send_lock:
            # Not cancelled halfway: a message written in part would end the stream.
            with anyio.CancelScope(shield=True):
                for first in self._core.follow_calls(msg):
                    head, head_fds = self._core.prepare(first)
                    self._core.expect_reply(first)    # its reply is taken as it is read
                    await self._write(head, head_fds)
                data, fds = self._core.prepare(msg)
                pending = self._core.expect_reply(msg)
                pending.waiter = anyio.Event()
                try:
                    await self._write(data, fds)
                except BaseException:
                    self._core.forget(msg.serial)
                    raise
        try:
            with anyio.move_on_after(timeout):
                await pending.waiter.wait()
            if not pending.done:
                raise TimeoutError("no reply to %s.%s from %s within %ss"
                                   % (msg.interface, msg.member, msg.destination, timeout))
        finally:
            self._core.forget(msg.serial)
        return pending.result()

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
        pending, subs = self._core.route(msg)
        if pending is not None:
            if pending.waiter is not None:
                pending.waiter.set()
            return
        for sub, mine in share(msg, subs):
            try:
                sub.deliver(mine)
            except Exception:
                log.exception("subscription callback failed on %r", msg)
        if isinstance(msg, _codec.BadMessage):
            log.warning("skipped a message that cannot be read: %r", msg)
            self._auto_reply(msg)
        else:
            self._handle(msg, list(self._core.handlers), 0)

    def _handle(self, msg, handlers, start):
        for i in range(start, len(handlers)):
            try:
                result = handlers[i].fn(msg)
                if inspect.isawaitable(result):
                    self._spawn(self._handle_later(msg, handlers, i, result))
                    return
                if result:
                    return
            except Exception:
                log.exception("message handler failed on %r", msg)
        self._auto_reply(msg)

    async def _handle_later(self, msg, handlers, i, awaitable):
        try:
            if await awaitable:
                return
        except Exception:
            log.exception("message handler failed on %r", msg)
        self._handle(msg, handlers, i + 1)

    def _auto_reply(self, msg):
        self._core.release(msg)
        reply = self._core.automatic_reply(msg)
        if reply is not None and not self.closed and self._core.error is None:
            self._spawn(self._send_quietly(reply))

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

    async def run_forever(self):
        """Waits until the connection is closed (returns) or lost (raises)."""
        await self._ended.wait()
        if not self.closed:
            raise self._core.error

    # -- handlers, matches and subscriptions (see Connection)

    def add_handler(self, fn):
        handle = _Handle(fn)
        self._core.handlers.append(handle)
        return handle

    def remove_handler(self, handle):
        try:
            self._core.handlers.remove(handle)
        except ValueError:
            pass

    async def add_match(self, rule):
        await self.call(_io.add_match_call(rule))

    async def remove_match(self, rule):
        await self.call(_io.remove_match_call(rule))

    async def subscribe(self, callback=None, rule=None, maxsize=4096, **criteria):
        """As Connection.subscribe; iterate with ``async for``."""
        rule = _io.subscription_rule(rule, criteria)
        sub = TrioSubscription(self, rule, callback, maxsize)
        try:
            for msg in self._core.add_subscription(sub):
                if msg.member != "GetNameOwner":
                    await self.call(msg)
                    continue
                try:
                    await self.call(msg)  # the owner is taken from the reply as it is read
                except DBusError:
                    pass
        except BaseException:
            self._core.remove_subscription(sub)
            raise
        return sub

    def _unsubscribe(self, sub):
        for msg in self._core.remove_subscription(sub):
            if self._sock is None:
                break
            self._spawn(self._send_quietly(msg))

    async def request_name(self, name, flags=0):
        _codec.validate_bus_name(name)
        return (await self.call(bus_call("RequestName", "su", [name, flags]))).body[0]

    async def release_name(self, name):
        _codec.validate_bus_name(name)
        return (await self.call(bus_call("ReleaseName", "s", [name]))).body[0]

    # -- the end

    def _lose(self, exc):
        if self._core.error is None:
            pending, _ = self._core.lost(exc)
            for p in pending:
                if p.waiter is not None:
                    p.waiter.set()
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

    def __repr__(self):
        return "<TrioConnection %s %s>" % (self.unique_name or "",
                                           "closed" if self.closed else self.address)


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
        conn = self._conn = TrioConnection(sock, used, auth, tasks, dicts, variants)
        tasks.start_soon(conn._read_forever)
        if bus:
            try:
                conn.unique_name = (await conn.call(bus_call("Hello"), timeout)).body[0]
                conn._core.unique_name = conn.unique_name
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

