"""The asyncio connection: the blocking connection's shape, with coroutines.

    conn = await AsyncConnection.session()
    reply = await conn.call(method_call(...))
    sub = await conn.subscribe(interface="org.example.Iface")
    async for msg in sub:
        ...
    await conn.close()

Many calls may wait at once; each reply goes to its caller by serial and
sender. Cancelling a call forgets its reply. When the connection is lost,
every waiting call and subscription raises ConnectionLost. `send` is a plain
method: it writes at once, or queues what the socket does not take yet.
Handlers and subscription callbacks may be coroutine functions.

A subscription's coroutine callback runs for one message at a time, in the
order they came, in one task of the subscription; the messages waiting for it
are held in the subscription's queue, bounded as for iteration (`maxsize`
messages, `max_fds` descriptors, the oldest dropped and counted in
`dropped`). So is a plain callback that returns an awaitable: what it
returns is awaited in turn, and at most `maxsize` of them wait.
"""

import asyncio
import collections
import heapq
import socket
import time

from nolka._log import get_logger
from nolka.constants import SIGNAL
from nolka.bus import _io
from nolka.bus._codec import Message
from nolka.bus._driver import AsyncDriver, AsyncSubscriptionBase
from nolka.bus._driver import discard_awaitable as _discard_awaitable
from nolka.bus.address import Address
from nolka.bus.match import MatchRule
from nolka.bus.address import (AddressError, parse_address, session_bus_address,
                               socket_targets, system_bus_address)
from nolka.bus.auth import DEFAULT_MECHANISMS, AuthenticationError, ClientAuth
from nolka.bus.protocol import (AWAIT, SEND, WAIT, WAKE, ConnectionLost, Pending,
                                SubscriptionBase, bus_call, chunks)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Awaitable, Callable, Deque, List, Optional, Sequence, Set, Tuple, Type, TypeVar, Union
    _C = TypeVar("_C", bound="AsyncConnection")

__all__ = ["AsyncConnection", "AsyncSubscription"]

log = get_logger("nolka.bus")



class AsyncSubscription(AsyncSubscriptionBase):
    """Messages matching a rule; ``async for msg in sub`` receives them.

    Iteration ends when the subscription is cancelled or the connection
    closed, and raises ConnectionLost when the connection is lost. For
    callbacks see AsyncSubscriptionBase.
    """

    _waiter = None                      # type: Optional[asyncio.Future[None]]
    _cancelled = (asyncio.CancelledError,)
    connection: "AsyncConnection"

    async def get(self, timeout: "Optional[float]" = None) -> "Optional[Message]":
        """The next message, or None after `timeout` seconds or once cancelled."""
        while not self.queue:
            if self.cancelled:
                return None
            if self.error is not None:
                raise self.error
            self._waiter = asyncio.get_event_loop().create_future()
            try:
                await asyncio.wait_for(self._waiter, timeout)
            except asyncio.TimeoutError:
                return None
            finally:
                self._waiter = None
        return self._pop()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)


def _written(item: "List[Any]") -> None:
    """Runs the when_written callbacks kept behind a queued [data, fds] entry."""
    for fn in item[2:]:
        try:
            fn()
        except Exception:
            log.exception("a when_written callback failed")


def _coalesce(out: "Deque[List[Any]]") -> None:
    """Joins the first entries of `out` that carry no descriptors into one write."""
    first = out.popleft()
    parts = [first[0]]
    size = len(first[0])
    after = first[2:]
    while out and not out[0][1] and size + len(out[0][0]) <= _JOIN_BYTES:
        item = out.popleft()
        parts.append(item[0])
        size += len(item[0])
        after.extend(item[2:])
    if len(parts) == 1:
        out.appendleft(first)     # nothing to join: a big entry is not copied
        return
    out.appendleft([memoryview(b"".join(parts)), first[1]] + after)


_JOIN_BYTES = 256 * 1024      # joined for one send at most (about a socket's buffer)
_STREAM_READS = 4             # reads in a loop turn while each brings several signals alone


def _clock_of(loop: asyncio.AbstractEventLoop) -> "Callable[[], float]":
    """loop.time, or for asyncio's own loops the monotonic clock it reads (a Python call fewer)."""
    return time.monotonic if type(loop).time is asyncio.BaseEventLoop.time else loop.time


def _connected_at_once(sock: socket.socket, target: "Any") -> bool:
    """Connects the non-blocking unix socket `sock` if that needs no waiting (a local
    socket's listener takes it at once unless its backlog is full)."""
    try:
        sock.connect(target)
    except (BlockingIOError, InterruptedError):
        return False
    return True


async def _open_socket(address: "Union[str, Sequence[Address]]", timeout: "Optional[float]",
                       loop: asyncio.AbstractEventLoop) -> "Tuple[socket.socket, Address]":
    addresses = parse_address(address) if isinstance(address, str) else list(address)
    failures = []                 # type: List[str]
    for one in addresses:
        try:
            targets = socket_targets(one)
        except AddressError as exc:
            if len(addresses) == 1:
                raise
            failures.append("%s: %s" % (one, exc))
            continue
        except OSError as exc:
            failures.append("%s: %s" % (one, exc))
            continue
        for family, kind, proto, target in targets:
            sock = socket.socket(family, kind, proto)
            sock.setblocking(False)
            try:
                if family == socket.AF_UNIX and _connected_at_once(sock, target):
                    return sock, one
                await asyncio.wait_for(loop.sock_connect(sock, target), timeout)
                return sock, one
            except (OSError, asyncio.TimeoutError) as exc:
                sock.close()
                failures.append("%s: %s" % (one, exc or "timed out"))
            except BaseException:
                sock.close()
                raise
    raise ConnectionError("cannot connect to %s" % "; ".join(failures))


async def _authenticate(sock: socket.socket, auth: ClientAuth,
                        loop: asyncio.AbstractEventLoop) -> None:
    await loop.sock_sendall(sock, auth.start())
    while not auth.done:
        data = await loop.sock_recv(sock, 4096)
        if not data:
            raise AuthenticationError("the server closed the connection while authenticating")
        reply = auth.feed(data)
        if reply:
            await loop.sock_sendall(sock, reply)


class AsyncConnection(AsyncDriver):
    """An asyncio connection to a message bus (or, with bus=False, to a peer).

    Made by ``await AsyncConnection.connect(address)``, ``.session()`` or
    ``.system()``; the keywords are those of the blocking Connection.

    What the socket does not take yet is queued; a peer that lets more than
    `max_queued` bytes wait (it does not read) has the connection closed:
    the send, and every waiting call, raises ConnectionLost. Coroutine
    handlers work on at most `max_handling` messages at once: past that, a
    method call is answered org.freedesktop.DBus.Error.LimitsExceeded and
    any other message is dropped (its descriptors closed).
    """

    max_queued = 64 * 1024 * 1024
    # Messages that coroutine handlers may work on at once; past it, a method
    # call is answered LimitsExceeded and anything else is dropped.
    max_handling = 4096
    _kind = "AsyncConnection"

    def __init__(self, sock: socket.socket, address: "Any", auth: "Any",
                 loop: asyncio.AbstractEventLoop, dicts: bool = True,
                 variants: bool = True) -> None:
        self._begin(sock, address, auth.guid, auth.unix_fd, False, dicts, variants)
        self._loop = loop
        self._out = collections.deque()    # type: Deque[List[Any]]  # [memoryview, fds] to write
        self._queued = 0                   # their bytes
        self._handling = 0                 # messages with coroutine handlers at work
        self._tasks = set()                # type: Set[asyncio.Future[Any]]
        self._drained = None               # type: Optional[asyncio.Future[None]]
        self._ended = loop.create_future()  # type: asyncio.Future[None]
        # the deadlines of the calls out, (when, serial), and one timer for the earliest
        self._deadlines = []               # type: List[Tuple[float, int]]
        self._timer = None                 # type: Optional[asyncio.TimerHandle]
        self._timer_at = 0.0
        self._holding = False              # what is sent waits for _flush, soon
        self._clock = _clock_of(loop)
        self.closed = False
        self.unique_name = None            # type: Optional[str]
        if auth.leftover:
            self._core.receive(auth.leftover)
        loop.add_reader(sock.fileno(), self._on_readable)

    @classmethod
    async def connect(cls: "Type[_C]", address: "Union[str, Sequence[Address]]",
                      timeout: "Optional[float]" = 25.0, bus: bool = True,
                      negotiate_unix_fd: bool = True,
                      mechanisms: "Sequence[str]" = DEFAULT_MECHANISMS,
                      dicts: bool = True, variants: bool = True) -> "_C":
        loop = asyncio.get_event_loop()
        sock, used = await _open_socket(address, timeout, loop)
        try:
            auth = ClientAuth(mechanisms,
                              negotiate_unix_fd=negotiate_unix_fd and _io.passes_fds(sock),
                              expected_guid=used.options.get("guid"))
            try:
                await asyncio.wait_for(_authenticate(sock, auth, loop), timeout)
            except asyncio.TimeoutError:
                raise auth.timed_out(timeout or 0.0)
            except AuthenticationError:
                raise
            except OSError as exc:
                raise AuthenticationError("the connection failed while authenticating: %s"
                                          % exc)
        except BaseException:
            sock.close()
            raise
        self = cls(sock, used, auth, loop, dicts, variants)
        self._core.peer = not bus
        if bus:
            try:
                self._welcomed(await self.call(bus_call("Hello"), timeout))
            except BaseException:
                await self.close()
                raise
        return self

    @classmethod
    async def peer(cls: "Type[_C]", address: "Union[str, Sequence[Address]]", **kwargs: "Any") -> "_C":
        """A connection to a peer at `address` (no bus: no Hello, names or match rules)."""
        return await cls.connect(address, bus=False, **kwargs)

    @classmethod
    def _accepted(cls: "Type[_C]", sock: socket.socket, address: "Any", auth: "Any",
                  loop: asyncio.AbstractEventLoop, dicts: bool = True,
                  variants: bool = True) -> "_C":
        """The server's end of a peer connection, on a socket `auth` (a ServerAuth)
        accepted; what the client sent past BEGIN is dispatched soon after."""
        leftover, fds = auth.leftover, auth.leftover_fds
        auth.leftover, auth.leftover_fds = b"", []
        self = cls(sock, address, auth, loop, dicts, variants)
        self._core.peer = True
        self.credentials = auth.credentials
        if leftover or fds:
            loop.call_soon(self._received, leftover, fds)
        return self

    @classmethod
    async def session(cls: "Type[_C]", **kwargs: "Any") -> "_C":
        """The session bus (see Connection.session)."""
        return await cls.connect(session_bus_address(), **kwargs)

    @classmethod
    async def system(cls: "Type[_C]", **kwargs: "Any") -> "_C":
        """The system bus (see Connection.system)."""
        return await cls.connect(system_bus_address(), **kwargs)

    # -- sending

    def send(self, msg: Message) -> int:
        """Sends `msg` (numbering it); returns its serial."""
        data, fds = self._core.prepare(msg)
        self._write(data, fds)
        return msg.serial or 0

    def when_written(self, fn: "Callable[[], object]") -> None:
        """Calls fn() once everything sent so far has been written, or the
        connection is lost (at once when nothing waits)."""
        if self._out:
            self._out[-1].append(fn)
        else:
            fn()

    async def call(self, msg: Message, timeout: "Optional[float]" = 25.0) -> Message:
        """Sends the method call `msg` and returns its reply (see Connection.call)."""
        core = self._core
        started = core.start_call(msg)
        if started is None:
            return await self._run(core.call(msg, timeout))  # type: ignore[no-any-return]
        # The call flow's steps for a plain call, run here: write, wait, forget.
        data, fds, pending = started
        try:
            if len(core.pending) > 1 and not self._holding:
                self._hold()      # other calls are out: a burst, written together
                self._write(data, fds)
            elif self._holding or self._out or fds or data.__class__ is not bytes \
                    or self._queued > self.max_queued:
                self._write(data, fds)
            else:
                # Nothing waits to be written: _write()'s straight send.
                try:
                    sent = self._sock.send(data)
                except (BlockingIOError, InterruptedError):
                    sent = 0
                except OSError as exc:
                    lost = ConnectionLost("sending failed: %s" % exc)
                    self._lose(lost)
                    raise lost
                if sent != len(data):
                    self._queue(data, (), sent)
            if pending.reply is None and pending.error is None:
                pending.waiter = waiter = self._loop.create_future()
                if timeout is not None:
                    # _arm()'s common case: a deadline after the timer's.
                    when = pending.deadline = self._clock() + timeout
                    heap = self._deadlines
                    if self._timer is None or when < self._timer_at \
                            or len(heap) >= 2 * len(core.pending) + 64:
                        self._arm(pending, when)
                    else:
                        heapq.heappush(heap, (when, pending.serial))
                await waiter
        finally:
            core.pending.pop(pending.serial, None)
        return core.outcome(msg, pending, timeout)

    async def _run(self, flow: "Any") -> "Any":
        """Runs a flow of the protocol (see nolka.bus.protocol) on this connection."""
        try:
            step = flow.send(None)
            while True:
                try:
                    tag = step[0]
                    if tag is SEND:
                        if len(self._core.pending) > 1:
                            self._hold()  # other calls are out: a burst, written together
                        for data, fds in chunks(step[1]):
                            self._write(data, fds)
                    elif tag is WAIT:
                        pending = step[1]
                        if not pending.done:
                            pending.waiter = waiter = self._loop.create_future()
                            if step[2] is not None:
                                self._arm(pending, self._clock() + step[2])
                            await waiter
                    else:
                        self._step(step)
                except BaseException as exc:
                    step = flow.throw(exc)
                else:
                    step = flow.send(None)
        except StopIteration as stop:
            return stop.value

    def _arm(self, pending: Pending, when: float) -> None:
        """Wakes `pending` at its deadline `when` (on self._clock): one timer for
        the connection, at the earliest deadline of the calls out."""
        pending.deadline = when
        heap = self._deadlines
        heapq.heappush(heap, (when, pending.serial))
        if self._timer is None or when < self._timer_at:
            if self._timer is not None:
                self._timer.cancel()
            self._timer = self._loop.call_at(when, self._expire)
            self._timer_at = when
        if len(heap) > 2 * len(self._core.pending) + 64:
            # Most are of calls answered: keep those still out.
            live = self._core.pending
            heap[:] = [entry for entry in heap if entry[1] in live
                       and live[entry[1]].deadline == entry[0]]
            heapq.heapify(heap)

    def _expire(self) -> None:
        self._timer = None
        now = self._clock()
        heap = self._deadlines
        live = self._core.pending
        while heap:
            when, serial = heap[0]
            pending = live.get(serial)
            if pending is None or pending.deadline != when:
                heapq.heappop(heap)       # answered, or forgotten
                continue
            if when > now:
                self._timer = self._loop.call_at(when, self._expire)
                self._timer_at = when
                return
            heapq.heappop(heap)
            pending.deadline = None
            waiter = pending.waiter
            if waiter is not None and not waiter.done():
                waiter.set_result(None)

    def _write(self, data: "Any", fds: "Sequence[int]") -> None:
        if data.__class__ is tuple:
            # In pieces: a big tail is written as it is, not copied into the message.
            for piece in data:
                self._write(piece, fds)
                fds = ()
            return
        if self._queued > self.max_queued:
            lost = ConnectionLost("the peer does not read what we send: more than %d bytes "
                                  "wait to be written, so the connection is closed"
                                  % self.max_queued)
            self._lose(lost)
            raise lost
        if not self._out and not self._holding:
            try:
                sent = self._sock.send(data) if not fds else _io.send_some(self._sock, data, fds)
            except (BlockingIOError, InterruptedError):
                sent = 0
            except OSError as exc:
                lost = ConnectionLost("sending failed: %s" % exc)
                self._lose(lost)
                raise lost
            if sent == len(data):
                return
            self._queue(data, fds, sent)
            return
        self._out.append([memoryview(data), fds])
        self._queued += len(data)

    def _queue(self, data: "Any", fds: "Sequence[int]", sent: int) -> None:
        """Queues the rest of `data` after a send that took `sent` bytes of it,
        and waits for the socket to take more."""
        if sent:
            fds = ()
        self._loop.add_writer(self._sock.fileno(), self._on_writable)
        data = memoryview(data)[sent:]
        self._out.append([data, fds])
        self._queued += len(data)

    def _hold(self) -> None:
        """Queues what is sent until the loop's next turn, to write it in one send."""
        if not self._holding and self._sock is not None:
            self._holding = True
            self._loop.call_soon(self._flush)

    def _flush(self) -> None:
        self._holding = False
        if self._out and self._sock is not None:
            self._on_writable()
            if self._out and self._sock is not None:
                self._loop.add_writer(self._sock.fileno(), self._on_writable)

    def _on_writable(self) -> None:
        out = self._out
        while out:
            if len(out) > 1 and not out[1][1]:
                _coalesce(out)
            item = out[0]
            try:
                sent = _io.send_some(self._sock, item[0], item[1])
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                self._lose(ConnectionLost("sending failed: %s" % exc))
                return
            item[1] = ()
            item[0] = item[0][sent:]
            self._queued -= sent
            if item[0]:
                return
            out.popleft()
            _written(item)
        self._loop.remove_writer(self._sock.fileno())
        if self._drained is not None and not self._drained.done():
            self._drained.set_result(None)

    # -- receiving

    def _on_readable(self) -> None:
        core = self._core
        # A read of several signals alone (a stream) reads again at once, a
        # few times, before the loop's next turn: more have likely come.
        for _ in range(_STREAM_READS):
            try:
                data, fds = _io.recv_into(self._sock, self._unix, core.reader)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                self._lose(ConnectionLost("receiving failed: %s" % exc))
                return
            if not data:
                self._lose(ConnectionLost("the peer closed the connection"))
                return
            if not self._received(data, fds) or self._sock is None:
                return

    def _received(self, data: "Union[bytes, int]", fds: "Sequence[int]") -> bool:
        """Frames and dispatches; True when it was several signals and nothing else."""
        core = self._core
        if self._sock is None:
            for fd in fds:
                _io._close(fd)
            return False
        lost = None
        try:
            core.receive(data, fds)
        except ConnectionLost as exc:
            lost = exc
        inbox = core.inbox
        stream = len(inbox) > 1
        if stream:
            # The replies to a burst of calls go out together; a batch of
            # signals alone is answered by nothing, and costs no loop turn.
            for item in inbox:
                if item.__class__ is not Message or getattr(item, "message_type", None) != SIGNAL:
                    self._hold()
                    stream = False
                    break
        while inbox:
            self._dispatch(inbox.popleft())
        if lost is not None:
            self._lose(lost)
            return False
        return stream

    def _dispatch(self, msg: "Any") -> None:
        flow = self._core.dispatch(msg)   # type: Any
        for step in flow:
            if step[0] is AWAIT:
                # A coroutine handler: the rest of the flow goes on in a task.
                if self._handling >= self.max_handling:
                    flow.close()
                    _discard_awaitable(step[1])
                    reply = self._core.refusal(msg, self._handling)
                    if reply is not None and not self.closed:
                        self._send_quietly(reply)
                    return
                self._handling += 1
                self._spawn(self._go_on(flow, step[1]))
                return
            self._step(step)

    async def _go_on(self, flow: "Any", awaitable: "Any") -> None:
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
            self._handling -= 1

    def _step(self, step: "Any") -> None:
        """A step of a flow that needs no waiting: WAKE or REPLY."""
        if step[0] is WAKE:
            waiter = step[1].waiter
            if not waiter.done():
                waiter.set_result(None)
        elif not self.closed:
            self._send_quietly(step[1])

    def _send_quietly(self, msg: Message) -> None:
        if self._core.error is None:
            try:
                self.send(msg)
            except ConnectionLost:
                pass                      # the connection is closed; the caller is told

    def _spawn(self, awaitable: "Awaitable[Any]") -> None:
        task = asyncio.ensure_future(awaitable)
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    def _task_done(self, task: "asyncio.Future[Any]") -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("a handler task failed", exc_info=task.exception())

    async def run_forever(self) -> None:
        """Waits until the connection is closed (returns) or lost (raises)."""
        await asyncio.shield(self._ended)
        self._raise_if_lost()

    # -- subscriptions (handlers, matches and names: see AsyncDriver)

    async def subscribe(self, callback: "Optional[Callable[[Message], object]]" = None,
                        rule: "Union[str, MatchRule, None]" = None, maxsize: int = 4096,
                        max_fds: "Optional[int]" = None, **criteria: "Any") -> AsyncSubscription:
        """As Connection.subscribe; iterate with ``async for``. A coroutine
        callback runs for one message at a time (see the module's text)."""
        rule = _io.subscription_rule(rule, criteria)
        sub = AsyncSubscription(self, rule, callback, maxsize, max_fds)
        return await self._run(self._core.subscribe(sub))  # type: ignore[no-any-return]

    def _unsubscribe(self, sub: SubscriptionBase) -> None:
        for step in self._core.unsubscribe(sub):
            for data, fds in chunks(step[1]):
                self._write(data, fds)

    # -- the end

    def _lose(self, exc: BaseException) -> None:
        if self._core.error is not None and self._sock is None:
            return
        pending, subs = self._core.lost(exc)
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        del self._deadlines[:]
        for p in pending:
            if p.waiter is not None and not p.waiter.done():
                p.waiter.set_result(None)
        if self._sock is not None:
            fd = self._sock.fileno()
            self._loop.remove_reader(fd)
            self._loop.remove_writer(fd)
            self._sock.close()
            self._sock = None
        while self._out:
            _written(self._out.popleft())
        self._queued = 0
        if self._drained is not None and not self._drained.done():
            self._drained.set_result(None)
        if not self._ended.done():
            self._ended.set_result(None)

    async def close(self, timeout: "Optional[float]" = 5.0) -> None:
        """Writes what is queued (for at most `timeout` seconds), then closes."""
        if self.closed:
            return
        if self._out and self._sock is not None:
            self._drained = self._loop.create_future()
            try:
                await asyncio.wait_for(self._drained, timeout)
            except asyncio.TimeoutError:
                pass
        self.closed = True
        self._end_subscriptions()
        for task in list(self._tasks):
            task.cancel()
        self._lose(ConnectionLost("the connection was closed"))

    async def __aenter__(self: "_C") -> "_C":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

