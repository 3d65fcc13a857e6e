"""Bus names: watching one, owning one, starting a service by name.

    watch = watch_name(conn, "org.example.Player",
                       appeared=lambda name, owner: print(name, "is", owner),
                       vanished=lambda name: print(name, "is gone"))
    owner = watch.wait(timeout=5)       # the owner, once there is one
    watch.cancel()

    own = own_name(conn, "org.example.Player", ALLOW_REPLACEMENT,
                   acquired=lambda name: ..., lost=lambda name: ...)
    own.release()

    start_service_by_name(conn, "org.example.Player")     # 1 started, 2 running

The asyncio forms are `watch_name_async`, `own_name_async` and
`start_service_by_name_async` (awaited; a watch's `wait` is awaited too), for
AsyncConnection and for the trio connection (nolka.bus.trio).
Callbacks run where the connection dispatches messages (`process` and
`call` on a blocking connection, the event loop on asyncio, where they may
be coroutine functions).

A watch reports the current state once it is known (appeared or vanished),
then every change; a change of owner is reported as vanished, then
appeared. It subscribes to the name's NameOwnerChanged before asking
GetNameOwner, and takes the last change it saw over the answer, so no
change falls between the two.

An ownership reports acquired, lost (also when the request is refused) and
queued (the name has an owner and we wait in its queue); a queued or lost
ownership that the bus later gives the name reports acquired again.

When the connection ends (closed, or lost), a watch of a name that had an
owner reports vanished and an ownership not lost already reports lost
(where the end is seen: in `close`, or where the connection reads);
nothing is reported after that.
"""

import threading
import time

from nolka._log import get_logger
from nolka.bus import _codec
from nolka.constants import (NAME_FLAG_ALLOW_REPLACEMENT, NAME_FLAG_DO_NOT_QUEUE,
                             NAME_FLAG_REPLACE_EXISTING, REQUEST_NAME_ALREADY_OWNER,
                             REQUEST_NAME_IN_QUEUE, REQUEST_NAME_PRIMARY_OWNER, SIGNAL)
from nolka.bus.errors import NameHasNoOwner
from nolka.bus.protocol import BUS_INTERFACE, BUS_NAME, BUS_PATH, bus_call

__all__ = ["NameWatch", "AsyncNameWatch", "NameOwnership", "AsyncNameOwnership", "watch_name",
           "watch_name_async", "own_name", "own_name_async", "start_service_by_name",
           "start_service_by_name_async", "ALLOW_REPLACEMENT", "REPLACE_EXISTING",
           "DO_NOT_QUEUE", "START_REPLY_SUCCESS", "START_REPLY_ALREADY_RUNNING"]

log = get_logger("nolka.bus")

ALLOW_REPLACEMENT = NAME_FLAG_ALLOW_REPLACEMENT
REPLACE_EXISTING = NAME_FLAG_REPLACE_EXISTING
DO_NOT_QUEUE = NAME_FLAG_DO_NOT_QUEUE
START_REPLY_SUCCESS = 1
START_REPLY_ALREADY_RUNNING = 2

_FLAGS = ALLOW_REPLACEMENT | REPLACE_EXISTING | DO_NOT_QUEUE

TYPE_CHECKING = False
if TYPE_CHECKING:
    import typing
    Callback = typing.Optional[typing.Callable[..., typing.Any]]


def _run(connection, fn, *args):
    # type: (typing.Any, Callback, typing.Any) -> None
    if fn is None:
        return
    try:
        result = fn(*args)
        import inspect   # here, so that the command's start does not pay for it
        if inspect.isawaitable(result):
            connection._spawn(result)
    except Exception:
        log.exception("name callback %r failed", fn)


def _owner_changes(name, callback):
    """The subscription criteria for NameOwnerChanged about `name`."""
    return dict(callback=callback, sender=BUS_NAME, path=BUS_PATH, interface=BUS_INTERFACE,
                member="NameOwnerChanged", args={0: name})


# -- watching ------------------------------------------------------------------------------


class _Watch:
    """What watches on either connection share: the state and its reports."""

    def __init__(self, connection, name, appeared, vanished):
        # type: (typing.Any, str, Callback, Callback) -> None
        _codec.validate_bus_name(name)
        self.connection = connection
        self.name = name
        self.owner = None         # type: typing.Optional[str]
        self.known = False        # whether the first state is known (and reported)
        self.cancelled = False
        self._appeared = appeared
        self._vanished = vanished
        self._seen = None         # type: typing.Optional[typing.List[typing.Optional[str]]]
        self._lock = threading.RLock()
        self._subscription = None  # type: typing.Any
        connection.on_close(self._connection_ended)

    def _connection_ended(self):
        # type: () -> None
        with self._lock:
            if self.cancelled:
                return
            self.cancelled = True
            self.known = True
            old, self.owner = self.owner, None
            if old is not None:
                _run(self.connection, self._vanished, self.name)
        self._subscription = None         # the bus dropped its rule with the connection

    def _on_signal(self, msg):
        # type: (typing.Any) -> None
        if msg.signature != "sss" or msg.body[0] != self.name:
            return
        with self._lock:
            if self.cancelled:
                return
            new = msg.body[2] or None
            if not self.known:
                self._seen = [new]         # newer than GetNameOwner's answer, or as new
            else:
                self._change(new)

    def _start(self, answered):
        # type: (typing.Optional[str]) -> None
        with self._lock:
            if self.cancelled or self.known:
                return
            # The bus handles AddMatch before GetNameOwner: a change it reports
            # before the answer is no newer than the answer, and one after it
            # is newer, so the last change seen (if any) is the state now.
            current = self._seen[0] if self._seen is not None else answered
            self._seen = None
            self.known = True
            self.owner = current
            if current is not None:
                _run(self.connection, self._appeared, self.name, current)
            else:
                _run(self.connection, self._vanished, self.name)

    def _change(self, new):
        # type: (typing.Optional[str]) -> None
        old = self.owner
        if new == old:
            return
        self.owner = new
        if old is not None:
            _run(self.connection, self._vanished, self.name)
        if new is not None:
            _run(self.connection, self._appeared, self.name, new)

    def _end(self):
        # type: () -> typing.Any
        with self._lock:
            if self.cancelled:
                return None
            self.cancelled = True
        self.connection.remove_on_close(self._connection_ended)
        sub, self._subscription = self._subscription, None
        return sub

    def _ended(self):
        # type: () -> None
        error = self.connection.error
        if error is not None:
            raise error
        raise RuntimeError("the watch of %s has ended" % self.name)

    def __repr__(self):
        return "<%s %s %s>" % (type(self).__name__, self.name,
                               self.owner if self.known else "(unknown)")


def _answer(reply_or_error):
    # type: (typing.Any) -> typing.Optional[str]
    body = reply_or_error.body
    return body[0] if body and isinstance(body[0], str) and body[0] else None


class NameWatch(_Watch):
    """A watch of one name on a blocking Connection (made by `watch_name`).

    `owner` is the unique name owning it (None: no owner), `known` whether
    that is known yet; `cancel()` ends the watch (also as a context manager).
    """

    def wait(self, timeout=None):
        # type: (typing.Optional[float]) -> str
        """The owner, reading the connection until there is one; TimeoutError
        after `timeout` seconds (None: no limit)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.cancelled or self.owner is None:
            if self.cancelled:
                self._ended()
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                raise TimeoutError("%s has no owner after %ss" % (self.name, timeout))
            self.connection.process(remaining)
        return self.owner

    def cancel(self):
        # type: () -> None
        """Ends the watch: no callback runs after it."""
        sub = self._end()
        if sub is not None:
            sub.cancel()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cancel()


class AsyncNameWatch(_Watch):
    """A watch of one name on an AsyncConnection or a TrioConnection (made by
    `watch_name_async`)."""

    def __init__(self, connection, name, appeared, vanished):
        _Watch.__init__(self, connection, name, appeared, vanished)
        self._waiters = []        # type: typing.List[typing.Callable[[], None]]

    def _change(self, new):
        _Watch._change(self, new)
        self._wake()

    def _start(self, answered):
        _Watch._start(self, answered)
        self._wake()

    def _connection_ended(self):
        _Watch._connection_ended(self)
        self._wake()

    def _wake(self):
        if self.owner is not None or self.cancelled:
            waiters, self._waiters = self._waiters, []
            for wake in waiters:
                wake()

    async def wait(self, timeout=None):
        # type: (typing.Optional[float]) -> str
        """The owner, once there is one; TimeoutError after `timeout` seconds,
        the connection's error once it has ended."""
        if getattr(self.connection, "_structured", False):
            return await self._wait_anyio(timeout)
        import asyncio
        loop = asyncio.get_event_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while self.cancelled or self.owner is None:
            if self.cancelled:
                self._ended()
            remaining = None if deadline is None else deadline - loop.time()
            if remaining is not None and remaining <= 0:
                raise TimeoutError("%s has no owner after %ss" % (self.name, timeout))
            fut = loop.create_future()
            wake = lambda fut=fut: fut.done() or fut.set_result(None)   # noqa: E731
            self._waiters.append(wake)
            try:
                await asyncio.wait_for(asyncio.shield(fut), remaining)
            except asyncio.TimeoutError:
                pass
            finally:
                if wake in self._waiters:
                    self._waiters.remove(wake)
        return self.owner

    async def _wait_anyio(self, timeout):
        # type: (typing.Optional[float]) -> str
        import anyio
        with anyio.move_on_after(timeout):
            while self.cancelled or self.owner is None:
                if self.cancelled:
                    self._ended()
                event = anyio.Event()
                self._waiters.append(event.set)
                try:
                    await event.wait()
                finally:
                    if event.set in self._waiters:
                        self._waiters.remove(event.set)
            return self.owner
        raise TimeoutError("%s has no owner after %ss" % (self.name, timeout))

    def cancel(self):
        # type: () -> None
        sub = self._end()
        self._wake()
        if sub is not None:
            sub.cancel()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.cancel()


def watch_name(connection, name, appeared=None, vanished=None):
    # type: (typing.Any, str, Callback, Callback) -> NameWatch
    """Watches `name` on a blocking connection: appeared(name, owner) when it
    gets an owner, vanished(name) when it loses it; the state now is reported
    before this returns."""
    watch = NameWatch(connection, name, appeared, vanished)
    watch._subscription = connection.subscribe(**_owner_changes(name, watch._on_signal))
    try:
        try:
            owner = _answer(connection.call(bus_call("GetNameOwner", "s", [name])))
        except NameHasNoOwner:
            owner = None
        watch._start(owner)
    except BaseException:
        watch.cancel()
        raise
    return watch


async def watch_name_async(connection, name, appeared=None, vanished=None):
    # type: (typing.Any, str, Callback, Callback) -> AsyncNameWatch
    """As watch_name, on an AsyncConnection; callbacks may be coroutine functions."""
    watch = AsyncNameWatch(connection, name, appeared, vanished)
    watch._subscription = await connection.subscribe(**_owner_changes(name, watch._on_signal))
    try:
        try:
            owner = _answer(await connection.call(bus_call("GetNameOwner", "s", [name])))
        except NameHasNoOwner:
            owner = None
        watch._start(owner)
    except BaseException:
        watch.cancel()
        raise
    return watch


# -- owning --------------------------------------------------------------------------------


class _Ownership:
    """What ownerships on either connection share.

    `state` is "requesting", "acquired", "queued", "lost" or "released".
    """

    def __init__(self, connection, name, flags, acquired, lost, queued):
        # type: (typing.Any, str, int, Callback, Callback, Callback) -> None
        _codec.validate_bus_name(name)
        if name.startswith(":"):
            raise ValueError("a unique name cannot be requested: %s" % name)
        if not isinstance(flags, int) or flags & ~_FLAGS:
            raise ValueError("RequestName flags are ALLOW_REPLACEMENT, REPLACE_EXISTING and "
                             "DO_NOT_QUEUE, not %r" % (flags,))
        self.connection = connection
        self.name = name
        self.flags = flags
        self.state = "requesting"
        self._done = False        # released, or the connection ended
        self._callbacks = {"acquired": acquired, "lost": lost, "queued": queued}
        self._lock = threading.RLock()
        self._handle = connection.add_handler(self._on_message)
        connection.on_close(self._connection_ended)

    @property
    def owned(self):
        # type: () -> bool
        """Whether we are the name's primary owner."""
        return self.state == "acquired"

    def _set(self, state):
        # type: (str) -> None
        with self._lock:
            if self.state == state or self._done:
                return
            self.state = state
            _run(self.connection, self._callbacks[state], self.name)

    def _connection_ended(self):
        # type: () -> None
        # The bus gives up our names with the connection. (A request still
        # unanswered raises ConnectionLost in own_name instead.)
        with self._lock:
            if self.state != "requesting":
                self._set("lost")
            self._end("lost")

    def _on_message(self, msg):
        # type: (typing.Any) -> bool
        if getattr(msg, "message_type", None) == SIGNAL and msg.sender == BUS_NAME \
                and msg.interface == BUS_INTERFACE and msg.signature == "s" \
                and msg.body[0] == self.name \
                and msg.destination == self.connection.unique_name:
            if msg.member == "NameAcquired":
                self._set("acquired")
            elif msg.member == "NameLost":
                self._set("lost")
        return False                      # others see it too

    def _answered(self, code):
        # type: (int) -> None
        with self._lock:
            if self.state != "requesting":
                return                    # NameAcquired or NameLost told first
            if code in (REQUEST_NAME_PRIMARY_OWNER, REQUEST_NAME_ALREADY_OWNER):
                self._set("acquired")
            elif code == REQUEST_NAME_IN_QUEUE:
                self._set("queued")
            else:                         # REQUEST_NAME_EXISTS
                self._set("lost")

    def _end(self, state="released"):
        # type: (str) -> bool
        """Stops following the name; False when stopped already."""
        with self._lock:
            if self._done:
                return False
            self._done = True
            self.state = state
        self.connection.remove_on_close(self._connection_ended)
        self.connection.remove_handler(self._handle)
        return True

    def __repr__(self):
        return "<%s %s %s>" % (type(self).__name__, self.name, self.state)


class NameOwnership(_Ownership):
    """A name requested on a blocking Connection (made by `own_name`)."""

    def release(self):
        # type: () -> typing.Optional[int]
        """Gives the name up (or leaves its queue); no callback runs after it.
        Returns ReleaseName's answer, or None when released already."""
        if not self._end():
            return None
        if self.connection.closed:
            return None
        return self.connection.call(bus_call("ReleaseName", "s", [self.name])).body[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


class AsyncNameOwnership(_Ownership):
    """A name requested on an AsyncConnection (made by `own_name_async`)."""

    async def release(self):
        # type: () -> typing.Optional[int]
        if not self._end():
            return None
        if self.connection.closed:
            return None
        return (await self.connection.call(bus_call("ReleaseName", "s", [self.name]))).body[0]

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.release()


def own_name(connection, name, flags=0, acquired=None, lost=None, queued=None):
    # type: (typing.Any, str, int, Callback, Callback, Callback) -> NameOwnership
    """Requests `name` with `flags` (ALLOW_REPLACEMENT, REPLACE_EXISTING,
    DO_NOT_QUEUE) on a blocking connection. acquired(name), lost(name) and
    queued(name) tell each change; the answer to the request is reported
    before this returns."""
    own = NameOwnership(connection, name, flags, acquired, lost, queued)
    try:
        own._answered(connection.call(bus_call("RequestName", "su", [name, flags])).body[0])
    except BaseException:
        own._end()
        raise
    return own


async def own_name_async(connection, name, flags=0, acquired=None, lost=None, queued=None):
    # type: (typing.Any, str, int, Callback, Callback, Callback) -> AsyncNameOwnership
    """As own_name, on an AsyncConnection; callbacks may be coroutine functions."""
    own = AsyncNameOwnership(connection, name, flags, acquired, lost, queued)
    try:
        reply = await connection.call(bus_call("RequestName", "su", [name, flags]))
        own._answered(reply.body[0])
    except BaseException:
        own._end()
        raise
    return own


# -- activation ----------------------------------------------------------------------------


def start_service_by_name(connection, name, timeout=25.0):
    # type: (typing.Any, str, typing.Optional[float]) -> int
    """Asks the bus to start the service for `name` (StartServiceByName):
    START_REPLY_SUCCESS (1) or START_REPLY_ALREADY_RUNNING (2); a name that no
    service provides raises errors.ServiceUnknown. A call that must not start
    its destination is sent with the NO_AUTO_START flag instead."""
    _codec.validate_bus_name(name)
    return connection.call(bus_call("StartServiceByName", "su", [name, 0]), timeout).body[0]


async def start_service_by_name_async(connection, name, timeout=25.0):
    # type: (typing.Any, str, typing.Optional[float]) -> int
    _codec.validate_bus_name(name)
    return (await connection.call(bus_call("StartServiceByName", "su", [name, 0]),
                                  timeout)).body[0]
