"""The blocking connection.

    with Connection.session() as conn:
        reply = conn.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "ListNames"))
        for msg in conn.subscribe(interface="org.example.Iface"):
            ...

Messages are read and dispatched by whichever thread waits (in `call`,
`process`, `run_forever` or a subscription's iteration); other threads
waiting at the same time are woken when their reply or message has come.
Callbacks and handlers run in the reading thread.
"""

import select
import socket
import threading
import time

from nolka._log import get_logger
from nolka.bus import _io
from nolka.bus._driver import Driver, open_blocking
from nolka.bus.address import session_bus_address, system_bus_address
from nolka.bus.auth import DEFAULT_MECHANISMS
from nolka.bus.protocol import (REPLY, SEND, WAIT, ConnectionLost, SubscriptionBase, bus_call,
                                chunks)
from nolka.bus._codec import Message
from nolka.bus.address import Address
from nolka.bus.match import MatchRule

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import (Any, Callable, List, Optional, Sequence, Tuple, Type, TypeVar,
                        Union)
    _C = TypeVar("_C", bound="Connection")
    from nolka.bus.protocol import Data

__all__ = ["Connection", "Subscription"]

log = get_logger("nolka.bus")


_DONTWAIT = getattr(socket, "MSG_DONTWAIT", 0)
_OUT_LIMIT = 65536                # held-back bytes that are written without waiting for the rest
_monotonic = time.monotonic
_get_ident = threading.get_ident


class _Stalled(Exception):
    pass


class Subscription(SubscriptionBase):
    """Signals (or other messages) matching a rule; iterate to receive them.

    Iteration blocks, reading the connection, until a message comes; it stops
    when the subscription is cancelled or the connection closed, and raises
    ConnectionLost when the connection is lost.
    """

    connection: "Connection"

    def __iter__(self) -> "Subscription":
        return self

    def __next__(self) -> Message:
        msg = self.get()
        if msg is None:
            raise StopIteration
        return msg

    def get(self, timeout: "Optional[float]" = None) -> "Optional[Message]":
        """The next message, or None after `timeout` seconds or once cancelled."""
        conn = self.connection
        conn._wait(lambda: bool(self.queue or self.cancelled or self.error), timeout)
        if self.queue:
            return self._pop()
        if self.error is not None and not self.cancelled:
            raise self.error
        return None

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


class Connection(Driver):
    """A blocking connection to a message bus (or, with bus=False, to a peer).

    Connects to the first address of `address` that answers, authenticates
    (`mechanisms` in order), asks for file-descriptor passing on unix sockets
    and says Hello; `unique_name` is then ours. `dicts` and `variants` choose
    how received bodies are given (see the codec).
    """

    _sock: socket.socket

    def __init__(self, address: "Union[str, Sequence[Address]]", timeout: "Optional[float]" = 25.0,
                 bus: bool = True, negotiate_unix_fd: bool = True,
                 mechanisms: "Sequence[str]" = DEFAULT_MECHANISMS, dicts: bool = True,
                 variants: bool = True) -> None:
        # The whole exchange has `timeout` seconds, however the server answers.
        sock, used, auth = open_blocking(address, timeout, negotiate_unix_fd, mechanisms)
        sock.settimeout(None)
        self._setup(sock, used, auth, auth.leftover, (), not bus, timeout, dicts, variants)
        if bus:
            try:
                self._welcomed(self.call(bus_call("Hello"), timeout))
            except BaseException:
                self.close()
                raise

    def _setup(self, sock: socket.socket, address: "Any", auth: "Any", leftover: bytes,
               fds: "Sequence[int]", peer: bool, timeout: "Optional[float]", dicts: bool,
               variants: bool) -> None:
        core = self._begin(sock, address, auth.guid, auth.unix_fd, peer, dicts, variants)
        core.timeout = self._timeout = timeout
        self._poll = select.poll()       # not select(): descriptors past 1023 work too
        self._poll.register(sock.fileno(), select.POLLIN)
        self._eager = False               # the last read framed several messages
        self._send_lock = threading.Lock()
        # A C lock (re-entrant: a subscription's __del__ may cancel it while held)
        # under the Condition, so that the hot path takes it without Python calls.
        self._mutex = threading.RLock()
        self._cond = threading.Condition(self._mutex)
        self._sleepers = 0                # threads in _cond.wait, counted under _mutex
        self._reader = None               # type: Optional[int]
        self._dispatched = 0
        # Messages sent by handlers while a read's messages are dispatched (the
        # thread doing it is _corked), written together at its end.
        self._corked = None               # type: Optional[int]
        self._out = []                    # type: List[bytes]
        self._out_size = 0
        self._out_timeout = None          # type: Optional[float]  # the least given to send()
        self.closed = False
        self.unique_name = None
        if leftover or fds:
            self._core.receive(leftover, fds)

    @classmethod
    def peer(cls: "Type[_C]", address: "Union[str, Sequence[Address]]", **kwargs: "Any") -> "_C":
        """A connection to a peer at `address` (no bus: no Hello, names or match rules)."""
        return cls(address, bus=False, **kwargs)

    @classmethod
    def _accepted(cls: "Type[_C]", sock: socket.socket, address: "Any", auth: "Any",
                  timeout: "Optional[float]" = 25.0, dicts: bool = True,
                  variants: bool = True) -> "_C":
        """The server's end of a peer connection, on a socket `auth` (a ServerAuth) accepted."""
        self = cls.__new__(cls)
        self.credentials = auth.credentials
        sock.settimeout(None)
        self._setup(sock, address, auth, auth.leftover, auth.leftover_fds, True, timeout, dicts,
                    variants)
        return self

    @classmethod
    def session(cls: "Type[_C]", **kwargs: "Any") -> "_C":
        """The session bus (DBUS_SESSION_BUS_ADDRESS)."""
        return cls(session_bus_address(), **kwargs)

    @classmethod
    def system(cls: "Type[_C]", **kwargs: "Any") -> "_C":
        """The system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard socket)."""
        return cls(system_bus_address(), **kwargs)

    # -- sending

    def send(self, msg: Message, timeout: "Optional[float]" = None) -> int:
        """Sends `msg` (numbering it); returns its serial.

        A peer that does not read can hold a send for at most `timeout`
        seconds (None: the connection's timeout); the connection is then
        closed, since part of a message may have gone, and ConnectionLost
        raised. Sent by a handler, a message without descriptors goes out
        with the others sent while the messages of the same read are
        dispatched, in order, once they are (or before any wait).
        """
        if timeout is None:
            timeout = self._timeout
        deadline = None
        lock = self._send_lock
        if not lock.acquire(False):
            deadline = None if timeout is None else _monotonic() + timeout
            self._acquire(deadline)
        try:
            data, fds = self._core.prepare(msg)
            # In pieces (a big tail, written as it is), with descriptors, or not
            # from a handler of the read being dispatched: written now.
            if isinstance(data, tuple) or fds or self._corked != _get_ident():
                if self._out:
                    if deadline is None and timeout is not None:
                        deadline = _monotonic() + timeout
                    self._flush(deadline)
                if not fds and not isinstance(data, tuple):
                    # Most messages go whole in one send: no deadline to work out.
                    sent = 0
                    try:
                        sent = self._sock.send(data, _DONTWAIT)
                    except OSError:
                        pass              # _write meets it again and acts on it
                    if sent == len(data):
                        return msg.serial or 0
                    if deadline is None and timeout is not None:
                        deadline = _monotonic() + timeout
                    self._write(memoryview(data)[sent:] if sent else data, (), deadline)
                else:
                    if deadline is None and timeout is not None:
                        deadline = _monotonic() + timeout
                    self._write(data, fds, deadline)
            else:
                self._out.append(data)
                self._out_size += len(data)
                if timeout != self._timeout:
                    self._hold_timeout(timeout)
                if self._out_size >= _OUT_LIMIT:
                    self._flush(None)
        finally:
            lock.release()
        return msg.serial or 0

    def _hold_timeout(self, timeout: "Optional[float]") -> None:
        """A held message's own timeout: the held ones are written within the least."""
        least = self._timeout if self._out_timeout is None else self._out_timeout
        if timeout is not None and (least is None or timeout < least):
            self._out_timeout = timeout

    def _flush(self, deadline: "Optional[float]") -> None:
        """Writes the messages held back by send() (with the send lock held) within
        `deadline` and the least of their timeouts (None: the connection's)."""
        out = self._out
        timeout = self._out_timeout
        if timeout is None:
            timeout = self._timeout
        if timeout is not None:
            later = _monotonic() + timeout
            if deadline is None or later < deadline:
                deadline = later
        self._out = []
        self._out_size = 0
        self._out_timeout = None
        self._write(out[0] if len(out) == 1 else b"".join(out), (), deadline)

    def _flush_held(self, wait: bool = True) -> None:
        """Writes what send() held back; a loss it meets is the connection's, already told.
        With `wait` false nothing is written while another send holds the lock."""
        lock = self._send_lock
        try:
            if not lock.acquire(False):
                if not wait:
                    return
                self._acquire(None if self._timeout is None else _monotonic() + self._timeout)
            try:
                if self._out:
                    self._flush(None)
            finally:
                lock.release()
        except (ConnectionLost, TimeoutError):
            pass

    def _acquire(self, deadline: "Optional[float]") -> None:
        wait = -1 if deadline is None else max(deadline - time.monotonic(), 0)
        if not self._send_lock.acquire(timeout=wait):
            raise TimeoutError("cannot send in time: another send is held up by a peer "
                               "that does not read")

    def call(self, msg: Message, timeout: "Optional[float]" = 25.0) -> Message:
        """Sends the method call `msg` and returns its reply.

        The reply must come from the peer the call went to. Raises DBusError
        for an ERROR reply, TimeoutError after `timeout` seconds (None waits
        for ever) and ConnectionLost if the connection ends first.
        """
        return self._run(self._core.call(msg, timeout))  # type: ignore[no-any-return]

    def _run(self, flow: "Any") -> "Any":
        """Runs a flow of the protocol (see nolka.bus.protocol): its SEND and WAIT steps."""
        deadline = None               # that of the last write, for the wait after it
        try:
            step = flow.send(None)
            while True:
                try:
                    if step[0] is SEND:
                        deadline = self._send_step(step)
                    elif step[0] is WAIT:
                        pending = step[1]
                        self._wait_until(lambda: pending.done, deadline)
                except BaseException as exc:
                    step = flow.throw(exc)
                else:
                    step = flow.send(None)
        except StopIteration as stop:
            return stop.value

    def _send_step(self, step: "Tuple[Any, ...]") -> "Optional[float]":
        """Writes the messages of a SEND step; returns the deadline it was given."""
        timeout = step[2]
        deadline = None if timeout is None else _monotonic() + timeout
        lock = self._send_lock
        if not lock.acquire(False):
            self._acquire(deadline)
        try:
            if self._out:
                self._flush(deadline)
            for data, fds in chunks(step[1]):
                self._write(data, fds, deadline)
        finally:
            lock.release()
        return deadline

    def _write(self, data: "Union[Data, memoryview]", fds: "Sequence[int]",
               deadline: "Optional[float]") -> None:
        if isinstance(data, tuple):
            # In pieces: a big tail is written as it is, not copied into the message.
            for piece in data:
                self._write(piece, fds, deadline)
                fds = ()
            return
        if not fds:
            # Most messages go whole in one send.
            try:
                sent = self._sock.send(data, _DONTWAIT)
            except OSError:
                sent = 0                  # the loop below meets it again and acts on it
            if sent == len(data):
                return
            view = memoryview(data)[sent:]
        else:
            view = memoryview(data)
        try:
            while view:
                try:
                    sent = _io.send_some(self._sock, view, fds, _DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        raise _Stalled()
                    poll = select.poll()
                    poll.register(self._sock.fileno(), select.POLLOUT)
                    poll.poll(None if remaining is None else remaining * 1000.0 + 1)
                    continue
                fds = ()
                view = view[sent:]
        except _Stalled:
            lost = ConnectionLost("the peer does not read what we send: a message could not "
                                  "be written in time, so the connection is closed")
            self._lose(lost)
            raise lost
        except OSError as exc:
            lost = ConnectionLost("sending failed: %s" % exc)
            self._lose(lost)
            raise lost

    # -- receiving

    def _wait(self, predicate: "Callable[[], bool]", timeout: "Optional[float]") -> bool:
        """Reads and dispatches until predicate() holds (True) or `timeout` ends (False)."""
        return self._wait_until(predicate, None if timeout is None else _monotonic() + timeout)

    def _wait_until(self, predicate: "Callable[[], bool]", deadline: "Optional[float]") -> bool:
        """_wait with a deadline (time.monotonic) in place of a timeout.

        One thread at a time reads (the reader); the others sleep on _cond
        until it has dispatched. With nobody asleep, no notification is made.
        """
        me = _get_ident()
        mutex = self._mutex
        tried = False
        while True:
            with mutex:
                while True:
                    if predicate():
                        return True
                    if self._core.error is not None:
                        return bool(predicate())
                    if deadline is None:
                        remaining = None          # type: Optional[float]
                    else:
                        remaining = deadline - _monotonic()
                        if remaining <= 0 and tried:
                            return False
                    outer = self._reader
                    if outer is None or outer == me:
                        break
                    self._sleepers += 1
                    try:
                        self._cond.wait(remaining)
                    finally:
                        self._sleepers -= 1
                    tried = True
                self._reader = me
            try:
                self._read(None if remaining is None else max(remaining, 0))
                tried = True
            finally:
                with mutex:
                    self._reader = outer
                    if self._sleepers:
                        self._cond.notify_all()
                    ready = predicate()
            if ready:
                return True

    def _read(self, timeout: "Optional[float]") -> None:
        core = self._core
        if self._out:
            self._flush_held()            # nothing we sent waits while we wait
        if not core.inbox:
            try:
                # With no time limit a blocking socket's own receive waits: no poll first.
                if timeout is None and self._sock.gettimeout() is None:
                    data, fds = _io.recv_into(self._sock, self._unix, core.reader)
                elif self._eager and _io.DONTWAIT:
                    # The last read brought several messages (a stream): more
                    # are likely there, read without the poll's system call.
                    try:
                        data, fds = _io.recv_into(self._sock, self._unix, core.reader,
                                                  _io.DONTWAIT)
                    except (BlockingIOError, InterruptedError):
                        self._eager = False
                        if not self._poll.poll(None if timeout is None else timeout * 1000.0):
                            return
                        data, fds = _io.recv_into(self._sock, self._unix, core.reader)
                else:
                    if not self._poll.poll(None if timeout is None else timeout * 1000.0):
                        return
                    data, fds = _io.recv_into(self._sock, self._unix, core.reader)
            except (BlockingIOError, InterruptedError):
                return
            except (OSError, ValueError) as exc:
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
            if lost is not None:
                # What was framed before the bad header is delivered first.
                self._dispatch_inbox()
                self._lose(lost)
                return
        inbox = core.inbox
        self._eager = len(inbox) > 1
        if len(inbox) == 1:
            # Nothing to write together with: sent as it comes (the usual
            # sequential call).
            self._dispatch(inbox.popleft())
            if not inbox:
                return
        self._dispatch_inbox()

    def _dispatch_inbox(self) -> None:
        """Dispatches what was framed; what handlers send meanwhile is written at the end."""
        inbox = self._core.inbox
        outer = self._corked
        self._corked = _get_ident()
        try:
            while inbox:
                self._dispatch(inbox.popleft())
        finally:
            self._corked = outer
            if self._out:
                self._flush_held()

    def _dispatch(self, msg: "Any") -> None:
        self._dispatched += 1
        # Threads waiting for a reply wait on _cond (no WAKE to act on), and a
        # handler's result is taken as it is (no AWAIT).
        for step in self._core.dispatch(msg, False):
            if step[0] is REPLY and not self.closed:
                try:
                    self.send(step[1])
                except (ConnectionLost, ValueError):
                    pass

    def process(self, timeout: "Optional[float]" = None) -> int:
        """Waits up to `timeout` seconds (None: until something comes) for messages,
        dispatches those that came, and returns how many."""
        start = self._dispatched
        self._wait_until(lambda: self._dispatched != start,
                         None if timeout is None else _monotonic() + timeout)
        self._raise_if_lost()
        return self._dispatched - start

    def fileno(self) -> int:
        """The socket's descriptor, for a foreign event loop to watch for reading;
        call process_pending() when it is readable."""
        return self._sock.fileno()

    def process_pending(self) -> int:
        """Dispatches what has arrived, without waiting; returns how many messages.

        For a foreign loop (selectors, a GUI toolkit's): wait for fileno() to
        be readable, then call this. It reads once; anything left makes the
        socket readable again. Raises ConnectionLost once the connection is lost.
        """
        return self.process(0)

    def run_forever(self) -> None:
        """Dispatches messages until the connection is closed (returns) or lost (raises)."""
        self._wait_until(lambda: self.closed or self._core.error is not None, None)
        self._raise_if_lost()

    # -- matches and subscriptions (handlers: see Driver)

    def add_match(self, rule: "Union[str, MatchRule]") -> None:
        """Asks the bus for the messages matching `rule` (str or MatchRule)."""
        self._run(self._core.add_match(rule))

    def remove_match(self, rule: "Union[str, MatchRule]") -> None:
        """Tells the bus that the messages matching `rule` are no longer wanted."""
        self._run(self._core.remove_match(rule))

    def subscribe(self, callback: "Optional[Callable[[Message], object]]" = None,
                  rule: "Union[str, MatchRule, None]" = None, maxsize: int = 4096,
                  max_fds: "Optional[int]" = None, **criteria: "Any") -> Subscription:
        """Subscribes to the messages matching `rule`, or the criteria given as
        keywords (sender, path, path_namespace, interface, member, destination,
        args, arg_paths, arg0namespace; type defaults to "signal").

        With a callback, callback(msg) is called for each (the descriptors
        left in msg.fds when it returns are closed); without, iterate over
        the returned Subscription, whose queue keeps at most `maxsize`
        messages and `max_fds` descriptors (see SubscriptionBase). Its
        cancel() removes the match.
        """
        rule = _io.subscription_rule(rule, criteria)
        sub = Subscription(self, rule, callback, maxsize, max_fds)
        return self._run(self._core.subscribe(sub))  # type: ignore[no-any-return]

    def _unsubscribe(self, sub: SubscriptionBase) -> None:
        try:
            self._run(self._core.unsubscribe(sub))
        except ConnectionLost:
            pass
        with self._cond:
            self._cond.notify_all()

    # -- names

    def request_name(self, name: str, flags: int = 0) -> int:
        """RequestName: returns 1 (primary owner), 2 (in queue), 3 (exists) or 4 (already owner)."""
        return self._run(self._core.request_name(name, flags))  # type: ignore[no-any-return]

    def release_name(self, name: str) -> int:
        """ReleaseName: returns 1 (released), 2 (non-existent) or 3 (not owner)."""
        return self._run(self._core.release_name(name))  # type: ignore[no-any-return]

    # -- the end

    def _lose(self, exc: BaseException) -> None:
        self._out = []
        self._out_size = 0
        with self._cond:
            if self._core.error is None:
                self._core.lost(exc)
            self._cond.notify_all()
        try:
            self._sock.close()
        except OSError:
            pass

    def close(self) -> None:
        """Closes the connection; pending calls raise ConnectionLost, subscriptions end."""
        if self.closed:
            return
        if self._out:
            self._flush_held(wait=False)      # a send held up by the peer: no waiting for it
        self.closed = True
        self._end_subscriptions()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._lose(ConnectionLost("the connection was closed"))

    def __enter__(self: "_C") -> "_C":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

