"""What every connection has that is not I/O, written once.

A connection (the blocking ``Connection``, the asyncio ``AsyncConnection``,
the trio ``TrioConnection``) is a driver of a ``Protocol`` (its ``_core``):
it runs the protocol's flows and moves bytes. The members here only ask the
protocol or start one of its flows. ``Driver`` is the part of every
connection; ``AsyncDriver`` adds the flows that are awaited, and
``AsyncSubscriptionBase`` the iteration of a subscription with ``async for``
and the bounded queue of what waits for its coroutine callback.
"""

import sys

from nolka._log import get_logger
from nolka.bus import _io
from nolka.bus.address import connect_socket
from nolka.bus.auth import ClientAuth, authenticate
from nolka.bus.protocol import (Protocol, SubscriptionBase, _isawaitable, release,
                                unique_name_from_hello)

TYPE_CHECKING = False
if TYPE_CHECKING:
    import socket
    from typing import Any, Callable, Deque, Optional, Sequence, Tuple, Type, TypeVar, Union
    from nolka.bus._codec import Message
    from nolka.bus.address import Address
    from nolka.bus.match import MatchRule
    from nolka.bus.protocol import Handle
    from collections import deque
    _S = TypeVar("_S", bound="AsyncSubscriptionBase")
else:
    from _collections import deque

__all__ = ["Driver", "AsyncDriver", "AsyncSubscriptionBase", "open_blocking",
           "is_coroutine_function", "discard_awaitable"]

log = get_logger("nolka.bus")


def open_blocking(address: "Union[str, Sequence[Address]]", timeout: "Optional[float]",
                  negotiate_unix_fd: bool, mechanisms: "Sequence[str]"
                  ) -> "Tuple[socket.socket, Address, ClientAuth]":
    """Connects to the first address that answers and authenticates, all of it blocking
    (the exchange within `timeout` seconds): (socket, the address used, the ClientAuth)."""
    sock, used = connect_socket(address, timeout)
    try:
        auth = ClientAuth(mechanisms, negotiate_unix_fd=negotiate_unix_fd and _io.passes_fds(sock),
                          expected_guid=used.options.get("guid"))
    except BaseException:
        sock.close()
        raise
    authenticate(sock, auth, timeout)          # closes the socket if it fails
    return sock, used, auth


class Driver:
    """The members every connection shares; the I/O is the connection's own."""

    _kind = "Connection"         # the name its repr gives
    _core: "Protocol"
    _sock: "Any"                 # on asyncio and trio None once lost
    _unix: bool
    address: "Any"
    guid: "Optional[str]"
    closed: bool
    unique_name: "Optional[str]"
    credentials = None       # type: Any  # a server's end: the client's server_auth.Credentials

    def _begin(self, sock: "Any", address: "Any", guid: "Optional[str]", unix_fd: bool,
               peer: bool, dicts: bool, variants: bool) -> Protocol:
        """Sets up what every connection starts with, once authenticated; returns its protocol."""
        self._sock = sock
        self.address = address
        self.guid = guid
        self._unix = _io.passes_fds(sock)
        core = self._core = Protocol(unix_fd=unix_fd, dicts=dicts, variants=variants)
        core.peer = peer
        return core

    def _welcomed(self, reply: "Message") -> None:
        """Takes the bus's answer to Hello: our unique name."""
        self.unique_name = self._core.unique_name = unique_name_from_hello(reply)

    @property
    def unix_fd(self) -> bool:
        """Whether file descriptors can be passed on this connection."""
        return self._core.unix_fd

    @property
    def error(self) -> "Optional[BaseException]":
        """What ended the connection (a ConnectionLost, also once closed); None while open."""
        return self._core.error

    def on_close(self, fn: "Callable[[], object]") -> None:
        """Calls fn() once when the connection ends, closed or lost; at once if it has ended.

        fn runs where the end is seen (in close(), or where the connection
        reads); what it raises is logged.
        """
        core = self._core
        if core.error is None:
            core.on_end.append(fn)  # type: ignore[arg-type]
            if core.error is None:
                return
            # It ended meanwhile (another thread): the end may have taken the list before fn
            # was in it. Whoever takes fn out calls it.
            try:
                core.on_end.remove(fn)  # type: ignore[arg-type]
            except ValueError:
                return
        try:
            fn()
        except Exception:
            log.exception("end of connection callback %r failed", fn)

    def remove_on_close(self, fn: "Callable[[], object]") -> None:
        """Forgets fn, given to on_close() (nothing if it is not there, or was called)."""
        try:
            self._core.on_end.remove(fn)  # type: ignore[arg-type]
        except ValueError:
            pass

    def _raise_if_lost(self) -> None:
        if self._core.error is not None and not self.closed:
            raise self._core.error

    def _end_subscriptions(self) -> None:
        """Closing: every subscription is cancelled and its queue emptied."""
        for sub in list(self._core.subscriptions):
            sub.cancelled = True
            sub.discard()

    # -- handlers

    def add_handler(self, fn: "Callable[[Message], object]") -> "Handle":
        """Calls fn(msg) for every incoming message that is not an awaited reply.

        fn returns True when it took the message (for a method call: it
        answers it), and with it the descriptors in its `fds`, which it then
        closes; those of a message nobody takes are closed. A method call
        nobody takes gets an UnknownMethod error. On the asyncio and trio
        connections fn may be a coroutine function: what it gives is the result.
        Returns a handle for remove_handler().
        """
        return self._core.add_handler(fn)

    def remove_handler(self, handle: "Handle") -> None:
        """Stops calling the handler of `handle` (from add_handler)."""
        self._core.remove_handler(handle)

    def addressed_to_us(self, msg: "Message") -> bool:
        """Whether the method call `msg` was sent to us, not only seen through an
        eavesdropping rule (for a handler that answers calls)."""
        return self._core.addressed_to_us(msg)

    def __repr__(self) -> str:
        return "<%s %s %s>" % (self._kind, self.unique_name or "",
                               "closed" if self.closed else self.address)


class AsyncDriver(Driver):
    """The flows of a connection whose callers await them (asyncio, trio)."""

    if TYPE_CHECKING:
        async def _run(self, flow: "Any") -> "Any":
            ...

    async def add_match(self, rule: "Union[str, MatchRule]") -> None:
        """Asks the bus for the messages matching `rule` (str or MatchRule)."""
        await self._run(self._core.add_match(rule))

    async def remove_match(self, rule: "Union[str, MatchRule]") -> None:
        """Tells the bus that the messages matching `rule` are no longer wanted."""
        await self._run(self._core.remove_match(rule))

    async def request_name(self, name: str, flags: int = 0) -> int:
        """RequestName: 1 primary owner, 2 in queue, 3 exists, 4 already owner."""
        return await self._run(self._core.request_name(name, flags))  # type: ignore[no-any-return]

    async def release_name(self, name: str) -> int:
        """ReleaseName: 1 released, 2 non-existent, 3 not owner."""
        return await self._run(self._core.release_name(name))  # type: ignore[no-any-return]


class AsyncSubscriptionBase(SubscriptionBase):
    """A subscription of a connection whose callers await (asyncio, trio).

    It is iterated with ``async for`` (the connection's `get` gives each
    message) and cancelled by ``async with``. A coroutine callback runs for
    one message at a time, in the order they came, in one task of the
    subscription; the messages waiting for it are held in the queue, bounded
    as for iteration (`maxsize` messages, `max_fds` descriptors, the oldest
    dropped and counted in `dropped`). So is a plain callback that returns an
    awaitable: what it returns is awaited in turn.
    """

    # The loop's cancellation where it is an Exception (asyncio before 3.8): not logged.
    _cancelled = ()          # type: Tuple[Type[BaseException], ...]

    if TYPE_CHECKING:
        async def get(self, timeout: "Optional[float]" = None) -> "Optional[Message]":
            ...

    def __init__(self, connection: "Any", rule: "MatchRule",
                 callback: "Optional[Callable[[Message], object]]" = None, maxsize: int = 4096,
                 max_fds: "Optional[int]" = None) -> None:
        SubscriptionBase.__init__(self, connection, rule, callback, maxsize, max_fds)
        self._coroutine = callback is not None and is_coroutine_function(callback)
        # beside `queue`, one for each message: what a plain callback returned, or None
        self._later = deque()   # type: Deque[Any]
        self._running = False

    def deliver(self, msg: "Message") -> None:
        if self.cancelled or self.callback is None:
            SubscriptionBase.deliver(self, msg)
            return
        if self._coroutine:
            self._queue_for_callback(msg, None)
            return
        try:
            result = self.callback(msg)
        except BaseException:
            release(msg)
            raise
        if result is not None and result is not True and result is not False \
                and _isawaitable(result):
            self._queue_for_callback(msg, result)
        elif getattr(msg, "fds", None):
            release(msg)

    def _queue_for_callback(self, msg: "Message", awaitable: "Any") -> None:
        if not self._push(msg):
            discard_awaitable(awaitable)
            return
        self._later.append(awaitable)
        if not self._running:
            self._running = True
            self.connection._spawn(self._run())

    def _pop(self) -> "Message":
        msg = SubscriptionBase._pop(self)
        if self._later:
            discard_awaitable(self._later.popleft())
        return msg

    def _take(self) -> "Tuple[Message, Any]":
        later = self._later.popleft()
        return SubscriptionBase._pop(self), later

    async def _run(self) -> None:
        try:
            while self.queue and not self.cancelled:
                msg, awaitable = self._take()
                try:
                    if awaitable is None and self.callback is not None:
                        awaitable = self.callback(msg)
                    if _isawaitable(awaitable):
                        await awaitable
                except self._cancelled:
                    raise
                except Exception:
                    log.exception("subscription callback failed on %r", msg)
                finally:
                    release(msg)
        finally:
            self._running = False
            if self.cancelled:
                self.discard()

    def __aiter__(self: "_S") -> "_S":
        return self

    async def __anext__(self) -> "Message":
        msg = await self.get()
        if msg is None:
            raise StopAsyncIteration
        return msg

    async def __aenter__(self: "_S") -> "_S":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.cancel()


def is_coroutine_function(fn: "Any") -> bool:
    """Whether calling fn makes a coroutine (through partials and __call__)."""
    import functools
    import inspect
    while isinstance(fn, functools.partial):
        fn = fn.func
    return inspect.iscoroutinefunction(fn) or inspect.iscoroutinefunction(
        getattr(fn, "__call__", None))


def discard_awaitable(awaitable: "Any") -> None:
    """Drops an awaitable that will not be awaited, without a warning that it never was."""
    if awaitable is None:
        return
    import inspect
    if inspect.iscoroutine(awaitable):
        awaitable.close()
        return
    asyncio = sys.modules.get("asyncio")     # a Future means asyncio is loaded
    if asyncio is not None and isinstance(awaitable, asyncio.Future):
        awaitable.cancel()
