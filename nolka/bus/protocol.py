"""The bus protocol without I/O: every decision of a connection, made once.

A connection feeds the bytes (and file descriptors) it receives into
``Protocol.receive`` and takes the framed messages from ``Protocol.inbox``.
What a connection does (a call, a subscription, a name request, the
dispatch of a received message) is a flow: a generator of ``Protocol`` that
yields the steps needing I/O and returns the result. A step is a tuple:

    (SEND, [(data, fds), ...], timeout)  write these messages in order (data: bytes,
                                         or a tuple of bytes written one after the other)
    (WAIT, pending, timeout)             wait until `pending` is done, or for `timeout`
    (WAKE, pending)                      the reply of `pending` came: wake its waiter
    (AWAIT, awaitable)                   a handler's result: send back what it gives
    (REPLY, message)                     send `message` unless the connection is closing

The driver (the blocking ``Connection``, the asyncio ``AsyncConnection``, the
trio one) sends each step's answer back into the flow, or throws what went
wrong into it; it only moves bytes and wakes callers.
"""

import os

from nolka._log import get_logger
from nolka._machine_id import read_machine_id
from nolka.bus import _codec
from nolka.bus._codec import BadMessage, Message
from nolka.constants import ERROR, METHOD_CALL, METHOD_RETURN, SIGNAL
from nolka.bus.messages import NO_REPLY_EXPECTED, DBusError, error, method_call, method_return

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import (Any, Callable, Deque, Dict, Generator, Iterable, List, Optional,
                        Sequence, Set, Tuple, Union)
    from nolka.bus.match import MatchRule   # imported where it is used: it brings re
    from collections import deque
    # What a flow yields, is sent back, and returns.
    Step = Tuple[Any, ...]
    Flow = Generator[Step, Any, Any]
    # A written message: bytes, or pieces written one after the other.
    Data = Union[bytes, Tuple[bytes, ...]]
else:
    # deque from its C module: the collections package costs a command's start a few ms.
    from _collections import deque

__all__ = ["ConnectionLost", "Protocol", "Pending", "Handle", "SubscriptionBase", "BUS_NAME",
           "BUS_PATH", "BUS_INTERFACE", "SEND", "WAIT", "WAKE", "AWAIT", "REPLY", "share",
           "release", "default_max_fds", "unique_name_from_hello", "chunks"]

log = get_logger("nolka.bus")

# The steps of a flow (see the module's text).
SEND = "send"
WAIT = "wait"
WAKE = "wake"
AWAIT = "await"
REPLY = "reply"

BUS_NAME = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"
BUS_INTERFACE = "org.freedesktop.DBus"
PEER_INTERFACE = "org.freedesktop.DBus.Peer"
MAX_FDS = 253            # per message, as the bus allows
DEFAULT_MAX_FDS = 256    # held by one subscription's queue (see default_max_fds)


class ConnectionLost(ConnectionError):
    """The connection ended (closed by the peer, an I/O error, or an unframeable stream)."""


class Pending:
    """A call waiting for its reply: `reply` (a Message) or `error` once known."""

    __slots__ = ("serial", "destination", "reply", "error", "waiter", "senders", "owner_of",
                 "deadline")

    def __init__(self, serial: int, destination: "Optional[str]") -> None:
        self.serial = serial
        self.destination = destination
        self.reply = None     # type: Optional[Message]
        self.error = None     # type: Optional[BaseException]
        self.waiter = None    # type: Any  # whatever the connection uses to wake the caller
        # For a call to a well-known name on a bus: the unique names that owned
        # it while the call was out (only they can answer); None: anyone.
        self.senders = None   # type: Optional[Set[Optional[str]]]
        self.owner_of = None  # type: Optional[str]  # the name a GetNameOwner call asks about
        self.deadline = None  # type: Optional[float]  # the driver's, for its timer

    @property
    def done(self) -> bool:
        return self.reply is not None or self.error is not None

    def result(self) -> Message:
        """The reply; raises DBusError for an ERROR reply, or the connection's error."""
        if self.error is not None:
            raise self.error
        assert self.reply is not None
        if self.reply.message_type == ERROR:
            raise DBusError.from_message(self.reply)
        return self.reply


class Handle:
    """What add_handler() returns, for remove_handler()."""

    __slots__ = ("fn",)

    def __init__(self, fn: "Callable[[Message], object]") -> None:
        self.fn = fn


def default_max_fds() -> int:
    """The descriptors a subscription's queue may hold by default: 256, or an
    eighth of the process's limit on open descriptors when that is less."""
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft == resource.RLIM_INFINITY or soft <= 0:
            soft = 1 << 20
    except (ImportError, OSError, ValueError):
        soft = 1024
    return max(1, min(DEFAULT_MAX_FDS, soft // 8))


class SubscriptionBase:
    """The messages matching `rule`: given to `callback`, or queued for iteration.

    The queue holds at most `maxsize` messages and at most `max_fds` file
    descriptors (see default_max_fds); when a message does not fit, the
    oldest are dropped until it does (a message that alone has more than
    `max_fds` is dropped itself), their descriptors closed, and `dropped`
    counts them. A message taken from the queue hands its descriptors to the
    taker. `cancel()` ends the subscription and closes the descriptors of the
    messages still queued; so does the collection of a subscription.

    A callback is given each message; the descriptors left in its `fds` when
    it returns are closed (to keep one, take it out of the list, or dup it).
    Each subscription has descriptors of its own: a message that several
    subscriptions match is given to each with duplicates.
    """

    def __init__(self, connection: "Any", rule: "MatchRule",
                 callback: "Optional[Callable[[Message], object]]" = None, maxsize: int = 4096,
                 max_fds: "Optional[int]" = None) -> None:
        if maxsize < 1:
            raise ValueError("maxsize must be at least 1, not %r" % (maxsize,))
        if max_fds is None:
            max_fds = default_max_fds()
        elif max_fds < 0:
            raise ValueError("max_fds must not be negative, not %r" % (max_fds,))
        self.connection = connection
        self.rule = rule
        self.callback = callback
        self.queue = deque()  # type: Deque[Message]
        self.maxsize = maxsize
        self.max_fds = max_fds
        self.queued_fds = 0
        self.dropped = 0
        self.cancelled = False
        self.error = None     # type: Optional[BaseException]

    def deliver(self, msg: Message) -> None:
        """Takes `msg` (and its descriptors): calls the callback or queues it."""
        if self.cancelled:
            release(msg)
            return
        if self.callback is None:
            if self._push(msg):
                self._wake()
            return
        try:
            self.callback(msg)
        finally:
            if getattr(msg, "fds", None):
                release(msg)

    def _push(self, msg: Message) -> bool:
        """Queues `msg`, dropping the oldest to make room; False if `msg` itself is dropped."""
        count = len(msg.fds or ())
        if count > self.max_fds:
            release(msg)
            self.dropped += 1
            return False
        queue = self.queue
        while queue and (len(queue) >= self.maxsize or self.queued_fds + count > self.max_fds):
            self._drop(self._pop())
        queue.append(msg)
        self.queued_fds += count
        return True

    def _pop(self) -> Message:
        msg = self.queue.popleft()
        self.queued_fds -= len(msg.fds or ())
        return msg

    def _drop(self, msg: Message) -> None:
        release(msg)
        self.dropped += 1

    def discard(self) -> None:
        """Empties the queue, closing the descriptors of what it held."""
        while self.queue:
            release(self._pop())

    def lost(self, exc: BaseException) -> None:
        self.error = exc
        self._wake()

    def _wake(self) -> None:
        pass

    def cancel(self) -> None:
        """Stops the subscription and removes its match rule from the bus."""
        if not self.cancelled:
            self.cancelled = True
            self.discard()
            self.connection._unsubscribe(self)
            self._wake()

    def __del__(self) -> None:
        try:
            self.discard()
        except Exception:
            pass


def share(msg: "Any", subs: "Sequence[SubscriptionBase]"
          ) -> "List[Tuple[SubscriptionBase, Any]]":
    """[(subscription, message)]: `msg` for each of `subs`, with descriptors of its own.

    A message without descriptors is given as it is. One with descriptors is
    copied for each subscription with duplicates of them (the original stays
    with the caller, for the handlers); a subscription for which they cannot
    be duplicated (the process is out of descriptors) misses the message and
    counts it in `dropped`.
    """
    if not subs or not getattr(msg, "fds", None):
        return [(sub, msg) for sub in subs]
    from copy import copy as _copy
    shared = []                   # type: List[Tuple[SubscriptionBase, Any]]
    for sub in subs:
        copy = _copy(msg)
        copy.fds = []
        try:
            for fd in msg.fds:
                copy.fds.append(os.dup(fd))
        except OSError:
            release(copy)
            sub.dropped += 1
            continue
        shared.append((sub, copy))
    return shared


def release(msg: "Any") -> None:
    """Closes the descriptors of `msg` (a message nobody took, or one dropped)."""
    fds = getattr(msg, "fds", None)
    if fds:
        msg.fds = []
        for fd in fds:
            _close_fd(fd)


class Protocol:
    """The state of one connection, after authentication.

    `dicts` and `variants` choose how bodies are read (see the codec).
    `unix_fd` says whether file descriptors may be passed.
    """

    def __init__(self, unix_fd: bool = False, dicts: bool = True, variants: bool = True) -> None:
        self.reader = _codec.Reader(dicts=dicts, variants=variants)
        self.unix_fd = unix_fd
        self.unique_name = None   # type: Optional[str]
        self.peer = False         # peer to peer: no bus, no names
        self.inbox = deque()  # type: Deque[Union[Message, BadMessage]]
        self.pending = {}         # type: Dict[int, Pending]
        self.subscriptions = []   # type: List[SubscriptionBase]
        self.handlers = []        # type: List[Any]
        # well-known name -> unique name (or None), followed names
        self.owners = {}          # type: Dict[str, Optional[str]]
        # the names the bus says we own (NameAcquired / NameLost)
        self.names = set()        # type: Set[str]
        # well-known names followed because we call them
        self._called = set()      # type: Set[str]
        self.error = None         # type: Optional[BaseException]  # set once lost
        # called once, with no arguments, when the connection ends (closed or lost)
        self.on_end = []          # type: List[Callable[[], None]]
        self._fds = deque()  # type: Deque[int]
        self._serial = 0
        # the seconds a write of a flow without a call timeout may take (None: any)
        self.timeout = 25.0       # type: Optional[float]

    # -- outgoing

    def next_serial(self) -> int:
        serial = self._serial
        while True:
            serial = serial + 1 if serial < 0xFFFFFFFF else 1
            if serial not in self.pending:
                self._serial = serial
                return serial

    def prepare(self, msg: Message) -> "Tuple[Data, List[int]]":
        """Numbers `msg` (sets msg.serial) and writes it: returns (data, fds).

        data is bytes, or (head, tail) when a byte string of 256 KiB or more
        ends the message: the tail is that value itself, not copied.
        """
        if self.error is not None:
            raise ConnectionLost("connection is closed: %s" % self.error)
        fds = list(msg.fds or ())
        if fds:
            if not self.unix_fd:
                raise ValueError("this connection cannot pass file descriptors")
            if len(fds) > MAX_FDS:
                raise ValueError("at most %d file descriptors per message" % MAX_FDS)
            msg.unix_fds = len(fds)
        elif msg.unix_fds:
            raise ValueError("message declares %d file descriptors but has none in .fds"
                             % msg.unix_fds)
        serial = self._serial + 1
        if serial > 0xFFFFFFFF or serial in self.pending:
            serial = self.next_serial()
        else:
            self._serial = serial
        data = _codec.serialize_pieces(msg, serial)
        msg.serial = serial
        return data, fds

    def follow_calls(self, msg: Message) -> "List[Message]":
        """The bus calls to send just before the call `msg`, so that its reply
        can be checked against the owner of its well-known destination.

        The first call to a name starts following it (AddMatch for its
        NameOwnerChanged, then GetNameOwner); the bus handles them in order, so
        every owner change from then on is seen before a reply of that owner.
        """
        name = msg.destination
        if name is None or not self._follows(name):
            return []
        self._called.add(name)
        if name in self.owners:
            return []                     # already followed for a subscription
        self.owners[name] = None
        return [bus_call("AddMatch", "s", [owner_rule(name)]),
                bus_call("GetNameOwner", "s", [name])]

    def _follows(self, name: str) -> bool:
        """Whether a call to `name` must first start following its owner."""
        return self.unique_name is not None and name not in self._called and _well_known(name)

    def expect_reply(self, msg: Message) -> Pending:
        """Registers the sent call `msg` as waiting for a reply; returns its Pending."""
        assert msg.serial is not None
        serial = msg.serial
        dest = msg.destination
        pending = Pending(serial, dest)
        if dest is not None and self.unique_name is not None and dest[:1] != ":" \
                and dest != BUS_NAME:                   # a well-known name
            owner = self.owners.get(dest)
            pending.senders = {owner} if owner else set()
        elif dest == BUS_NAME and msg.member == "GetNameOwner" and msg.body \
                and msg.body[0] in self.owners:
            pending.owner_of = msg.body[0]
        self.pending[serial] = pending
        return pending

    def start_call(self, msg: Message) -> "Optional[Tuple[Data, List[int], Pending]]":
        """The call flow's first steps for a call that needs no other call before
        it: numbers and writes `msg` and registers it as waiting; returns (data,
        fds, pending), for a driver to write and wait on, then forget(msg.serial)
        and return outcome(). None for any other call (run the call() flow)."""
        dest = msg.destination
        if msg.flags & NO_REPLY_EXPECTED or (
                dest is not None and dest[:1] != ":" and self._follows(dest)):
            return None
        data, fds = self.prepare(msg)
        return data, fds, self.expect_reply(msg)

    @staticmethod
    def outcome(msg: Message, pending: Pending, timeout: "Optional[float]") -> Message:
        """What a call returns once its waiting is over: its reply; DBusError for
        an ERROR reply, the connection's error, or TimeoutError."""
        reply = pending.reply
        if pending.error is None and reply is not None and reply.message_type != ERROR:
            return reply
        if reply is None and pending.error is None:
            raise TimeoutError("no reply to %s.%s from %s within %gs"
                               % (msg.interface, msg.member, msg.destination, timeout or 0))
        return pending.result()

    def forget(self, serial: "Optional[int]") -> None:
        """The reply to `serial`, should it come, is no longer wanted."""
        self.pending.pop(serial, None)  # type: ignore[arg-type]

    # -- incoming

    def receive(self, data: "Union[bytes, int]", fds: "Sequence[int]" = ()) -> None:
        """Takes bytes (and the descriptors that came with them) from the peer.

        `data` is the bytes, or the count of those just read into
        `reader.space()` (see _io.recv_into).

        Framed messages go to `inbox`. Raises ConnectionLost when the stream
        cannot be framed any more (the connection must be closed).

        A sender passes a message's descriptors with its first byte, so those
        of one read belong to the messages that start in it, in order; those
        nobody declares are closed at once (only a message still incomplete
        keeps up to MAX_FDS for itself). A message declaring more than came
        with it becomes a BadMessage (reported and skipped).
        """
        if not fds and not self._fds:
            # The common case, no descriptors anywhere: the messages as framed.
            lost = None
            try:
                items = self.reader.feed(data) if data else ()
            except ValueError as exc:
                items = list(getattr(exc, "messages", None) or ())
                lost = ConnectionLost("malformed message header from the peer: %s" % exc)
            inbox = self.inbox
            for item in items:
                if item.__class__ is not BadMessage and item.unix_fds:  # type: ignore[union-attr]
                    item = self._attach_fds(item,  # type: ignore[arg-type]
                                            deque())   # they are missing
                inbox.append(item)
            if lost is not None:
                raise lost
            return
        carried = self.reader.buffered > 0    # a message begun in an earlier read
        held, self._fds = self._fds, deque()
        if fds and not self.unix_fd:
            # Passing was not agreed: none are taken, and a message declaring
            # some is one whose descriptors are missing.
            _close_fds(fds)
            fds = ()
        fresh = deque(fds)
        lost = None
        try:
            items = self.reader.feed(data) if data else []
        except ValueError as exc:
            # What was framed before the bad header still counts, if the reader kept it.
            items = list(getattr(exc, "messages", None) or ())
            lost = ConnectionLost("malformed message header from the peer: %s" % exc)
        for index, item in enumerate(items):
            source = held if carried and index == 0 else fresh
            if isinstance(item, _codec.BadMessage):
                _close_fds(_take(source, item.header.unix_fds or 0))
            elif item.unix_fds:
                item = self._attach_fds(item, source)
            self.inbox.append(item)
        if lost is None and self.reader.buffered > 0:
            # Unframed bytes are left: a message that began in this read keeps
            # these descriptors, one begun earlier its own.
            keep = fresh if items or not carried else held
            self._fds.extend(_take(keep, MAX_FDS))
        _close_fds(held)
        _close_fds(fresh)
        if lost is not None:
            raise lost

    def _attach_fds(self, item: Message, source: "Deque[int]") -> "Union[Message, BadMessage]":
        declared = item.unix_fds or 0
        if declared <= min(len(source), MAX_FDS):
            item.fds = _take(source, declared)
            return item
        came = min(len(source), declared)
        _close_fds(_take(source, declared))
        item.body = []
        if not self.unix_fd:
            why = "the message declares %d file descriptors, but passing them was not agreed" \
                % declared
        else:
            why = "the message declares %d file descriptors but %d came with it" % (declared, came)
        return _codec.BadMessage(item, b"", ValueError(why))  # type: ignore[call-arg]

    def route(self, msg: "Any") -> "Tuple[Optional[Pending], List[SubscriptionBase]]":
        """Where `msg` goes: (pending call or None, [subscriptions]).

        A reply fills its Pending when its serial is that of a waiting call and
        its sender is the peer the call went to; anything else is routed to the
        subscriptions whose rule matches (and then to the handlers).
        """
        kind = getattr(msg, "message_type", None)
        if kind == SIGNAL:
            if msg.sender == BUS_NAME and msg.interface == BUS_INTERFACE:
                self._bus_signal(msg)
            owners = self.owners
            return None, [s for s in self.subscriptions if s.rule.matches(msg, owners)]
        if kind is None:                   # a BadMessage
            head = msg.header
            pending = self.pending.get(head.reply_serial)
            if head.message_type in (METHOD_RETURN, ERROR) \
                    and pending is not None and self._reply_from(pending, head.sender):
                del self.pending[head.reply_serial]
                pending.error = ValueError("the reply cannot be read: %s" % (msg.error,))
                return pending, []
            return None, []
        if kind == METHOD_RETURN or kind == ERROR:
            pending = self.pending.get(msg.reply_serial)
            if pending is not None and (self.peer or _reply_from(pending, msg.sender) or (
                    kind == ERROR and msg.sender == BUS_NAME)):
                del self.pending[msg.reply_serial]
                pending.reply = msg
                if pending.owner_of is not None:
                    # Taken here, in stream order, not when the caller wakes.
                    owner = msg.body[0] if kind == METHOD_RETURN and msg.body \
                        and isinstance(msg.body[0], str) else None
                    self._new_owner(pending.owner_of, owner)
                return pending, []
        subs = [s for s in self.subscriptions if s.rule.matches(msg, self.owners)]
        return None, subs

    def _reply_from(self, pending: Pending, sender: "Optional[str]") -> bool:
        # Peer to peer there are no names: the one peer answers whatever the destination.
        return self.peer or _reply_from(pending, sender)

    def _bus_signal(self, msg: Message) -> None:
        body = msg.body
        member = msg.member
        if member == "NameOwnerChanged":
            if msg.signature == "sss" and body[0] in self.owners:
                self._new_owner(body[0], body[2] or None)
        elif member in ("NameAcquired", "NameLost") and msg.signature == "s" \
                and msg.destination == self.unique_name:
            if member == "NameAcquired":
                self.names.add(body[0])
            else:
                self.names.discard(body[0])

    def _new_owner(self, name: str, owner: "Optional[str]") -> None:
        if name not in self.owners:
            return
        self.owners[name] = owner
        if owner and name in self._called:
            for pending in self.pending.values():
                if pending.destination == name and pending.senders is not None:
                    pending.senders.add(owner)

    def addressed_to_us(self, msg: Message) -> bool:
        """Whether the method call `msg` was sent to us, and not only seen through
        an eavesdropping rule: no destination (peer to peer), our unique name
        or a name we own."""
        dest = msg.destination
        return self.unique_name is None or dest is None or dest == self.unique_name \
            or dest in self.names

    @staticmethod
    def release(msg: "Any") -> None:
        """Closes the descriptors of a message nobody took."""
        release(msg)

    def automatic_reply(self, msg: "Any") -> "Optional[Message]":
        """The reply for a method call no handler took (None when none is due).

        org.freedesktop.DBus.Peer is answered; any other call gets UnknownMethod.
        """
        if isinstance(msg, _codec.BadMessage):
            msg, bad = msg.header, msg
        else:
            bad = None
        if msg.message_type != METHOD_CALL or msg.flags & NO_REPLY_EXPECTED:
            return None
        if not self.addressed_to_us(msg):
            return None           # seen through an eavesdropping rule, not ours to answer
        if bad is not None:
            return error(msg, "org.freedesktop.DBus.Error.InvalidArgs",
                         "the arguments cannot be read: %s" % (bad.error,))
        if msg.interface in (PEER_INTERFACE, None):
            if msg.member == "Ping" and not msg.signature:
                return method_return(msg)
            if msg.member == "GetMachineId" and not msg.signature:
                machine_id = read_machine_id()
                if machine_id:
                    return method_return(msg, "s", [machine_id])
        return error(msg, "org.freedesktop.DBus.Error.UnknownMethod",
                     "No such method %r on interface %r at object path %r (signature %r)"
                     % (msg.member, msg.interface, msg.path, msg.signature))

    # -- subscriptions

    def add_subscription(self, sub: SubscriptionBase) -> "List[Message]":
        """Registers `sub`; returns the calls to make to the bus for it, in order.

        On a bus: AddMatch for its rule; for a rule whose sender is a
        well-known name not followed yet, also AddMatch for that name's
        NameOwnerChanged and GetNameOwner (give its reply to set_owner).
        """
        self.subscriptions.append(sub)
        if self.unique_name is None:
            return []                     # peer to peer: matched here only
        calls = [bus_call("AddMatch", "s", [str(sub.rule)])]
        sender = sub.rule.sender
        if sender is not None and _well_known(sender) and sender not in self.owners:
            self.owners[sender] = None
            calls.append(bus_call("AddMatch", "s", [owner_rule(sender)]))
            calls.append(bus_call("GetNameOwner", "s", [sender]))
        return calls

    def set_owner(self, name: str, owner: "Optional[str]") -> None:
        """The answer to GetNameOwner(name), unless NameOwnerChanged told first."""
        if name in self.owners and self.owners[name] is None:
            self.owners[name] = owner

    def remove_subscription(self, sub: SubscriptionBase) -> "List[Message]":
        """Forgets `sub`; returns the RemoveMatch calls to send (they expect no reply)."""
        try:
            self.subscriptions.remove(sub)
        except ValueError:
            return []
        rules = [str(sub.rule)]
        sender = sub.rule.sender
        if sender in self.owners and sender not in self._called \
                and not any(s.rule.sender == sender for s in self.subscriptions):
            del self.owners[sender]
            rules.append(owner_rule(sender))
        if self.unique_name is None or self.error is not None:
            return []
        calls = [bus_call("RemoveMatch", "s", [rule]) for rule in rules]
        for msg in calls:
            msg.flags |= NO_REPLY_EXPECTED
        return calls

    # -- flows: what a connection does, with its I/O as steps

    def call(self, msg: Message, timeout: "Optional[float]" = 25.0) -> "Flow":
        """The method call `msg`: its reply (a Message), DBusError for an ERROR
        reply, TimeoutError once `timeout` seconds pass (None: no limit).

        The reply must come from the peer the call went to. The calls that
        follow a well-known destination's owner go in the same write, first.
        """
        if msg.flags & NO_REPLY_EXPECTED:
            raise ValueError("call() of a message flagged NO_REPLY_EXPECTED: use send()")
        batch = []                # type: List[Tuple[Data, List[int]]]
        for first in self.follow_calls(msg):
            batch.append(self.prepare(first))
            self.expect_reply(first)      # its reply is taken as it is read
        try:
            batch.append(self.prepare(msg))
        except BaseException:
            if batch:
                yield SEND, batch, timeout
            raise
        pending = self.expect_reply(msg)
        try:
            yield SEND, batch, timeout
            yield WAIT, pending, timeout
        finally:
            self.forget(msg.serial)
        return self.outcome(msg, pending, timeout)

    def subscribe(self, sub: SubscriptionBase) -> "Flow":
        """Registers `sub` and asks the bus for its messages; returns `sub`."""
        try:
            for msg in self.add_subscription(sub):
                if msg.member != "GetNameOwner":
                    yield from self.call(msg)
                    continue
                try:
                    yield from self.call(msg)  # the owner is taken from the reply as it is read
                except DBusError:
                    pass                  # no owner yet: NameOwnerChanged tells
        except BaseException:
            self.remove_subscription(sub)
            raise
        return sub

    def unsubscribe(self, sub: SubscriptionBase) -> "Flow":
        """Forgets `sub` and removes its match rules from the bus (no reply awaited)."""
        calls = self.remove_subscription(sub)
        if calls:
            yield SEND, [self.prepare(msg) for msg in calls], self.timeout

    def add_match(self, rule: "Union[str, MatchRule]") -> "Flow":
        """Asks the bus for the messages matching `rule`."""
        from nolka.bus.match import MatchRule
        yield from self.call(bus_call("AddMatch", "s", [str(MatchRule.parse(rule))]))

    def remove_match(self, rule: "Union[str, MatchRule]") -> "Flow":
        from nolka.bus.match import MatchRule
        yield from self.call(bus_call("RemoveMatch", "s", [str(MatchRule.parse(rule))]))

    def request_name(self, name: str, flags: int = 0) -> "Flow":
        """RequestName: 1 (primary owner), 2 (in queue), 3 (exists) or 4 (already owner)."""
        _codec.validate_bus_name(name)
        reply = yield from self.call(bus_call("RequestName", "su", [name, flags]))
        return reply.body[0]

    def release_name(self, name: str) -> "Flow":
        """ReleaseName: 1 (released), 2 (non-existent) or 3 (not owner)."""
        _codec.validate_bus_name(name)
        reply = yield from self.call(bus_call("ReleaseName", "s", [name]))
        return reply.body[0]

    def add_handler(self, fn: "Callable[[Message], object]") -> Handle:
        """Offers every received message that is not an awaited reply to fn (see dispatch)."""
        handle = Handle(fn)
        self.handlers.append(handle)
        return handle

    def remove_handler(self, handle: Handle) -> None:
        try:
            self.handlers.remove(handle)
        except ValueError:
            pass

    def dispatch(self, msg: "Any", awaits: bool = True) -> "Iterable[Step]":
        """The steps of a received message, in this order: the pending call it
        answers (WAKE); else the subscriptions whose rule it matches, each with
        descriptors of its own; then the handlers in turn until one takes it
        (returns true; an awaitable result is an AWAIT step); the descriptors
        of a message nobody took are closed, and a method call nobody took gets
        its automatic reply (REPLY).

        A reply's steps are a tuple; any other message's a flow (a generator),
        but for a signal without descriptors: it is delivered at once, in the
        same order, and its steps are (), or the flow of the rest once a
        handler's result is awaitable. With `awaits` false (a driver without a
        loop) a handler's result is taken as it is, awaitable or not, and
        there is no AWAIT step.
        """
        if msg.__class__ is Message and msg.message_type == SIGNAL and not msg.fds:
            # route() and _deliver() of a signal, with nothing to share or to wait for.
            if msg.sender == BUS_NAME and msg.interface == BUS_INTERFACE:
                self._bus_signal(msg)
            subs = self.subscriptions
            if subs:
                owners = self.owners
                matched = []      # all taken first: a callback may change the list
                for sub in subs:
                    if sub.rule.matches(msg, owners):
                        matched.append(sub)
                for sub in matched:
                    try:
                        sub.deliver(msg)
                    except Exception:
                        log.exception("subscription callback failed on %r", msg)
            if self.handlers:
                handlers = self.handlers[:]
                for index, handle in enumerate(handlers):
                    try:
                        result = handle.fn(msg)
                        if awaits and result is not None and result is not True \
                                and result is not False and _isawaitable(result):
                            return self._handled_later(msg, handlers[index + 1:], result)
                        if result:
                            return ()
                    except Exception:
                        log.exception("message handler failed on %r", msg)
            if msg.fds:
                release(msg)      # put there by a callback or a handler
            return ()
        pending, subs = self.route(msg)
        if pending is not None:
            return ((WAKE, pending),) if pending.waiter is not None else ()
        return self._deliver(msg, subs, awaits)

    def _handled_later(self, msg: "Any", handlers: "List[Handle]", awaitable: "Any") -> "Flow":
        """The rest of a signal's dispatch once a handler's result is `awaitable`:
        what it gives, then the handlers after it in turn."""
        try:
            if (yield AWAIT, awaitable):
                return
        except Exception:
            log.exception("message handler failed on %r", msg)
        for handle in handlers:
            try:
                result = handle.fn(msg)
                if result is not None and result is not True and result is not False \
                        and _isawaitable(result):
                    result = yield AWAIT, result
                if result:
                    return
            except Exception:
                log.exception("message handler failed on %r", msg)
        release(msg)

    def _deliver(self, msg: "Any", subs: "List[SubscriptionBase]", awaits: bool) -> "Flow":
        if subs:
            for sub, mine in share(msg, subs):
                try:
                    sub.deliver(mine)
                except Exception:
                    log.exception("subscription callback failed on %r", msg)
        kind = getattr(msg, "message_type", None)
        if kind is None:
            log.warning("skipped a message that cannot be read: %r", msg)
        else:
            for handle in self.handlers[:]:
                try:
                    result = handle.fn(msg)
                    if awaits and result is not None and result is not True \
                            and result is not False and _isawaitable(result):
                        result = yield AWAIT, result
                    if result:
                        return
                except Exception:
                    log.exception("message handler failed on %r", msg)
            release(msg)
            if kind != METHOD_CALL:
                return
        reply = self.automatic_reply(msg)
        if reply is not None and self.error is None:
            yield REPLY, reply

    def refusal(self, msg: Message, handling: int) -> "Optional[Message]":
        """For a message past a driver's limit of `handling` messages at work:
        closes its descriptors; the LimitsExceeded error to send for a call."""
        log.warning("too many messages with coroutine handlers at work (%d): %r dropped",
                    handling, msg)
        release(msg)
        if msg.message_type == METHOD_CALL and not msg.flags & NO_REPLY_EXPECTED \
                and self.addressed_to_us(msg) and self.error is None:
            return error(msg, "org.freedesktop.DBus.Error.LimitsExceeded",
                         "too many calls in progress")
        return None

    # -- the end

    def lost(self, exc: BaseException) -> "Tuple[List[Pending], List[SubscriptionBase]]":
        """The connection ended: every pending call and subscription gets `exc`.

        Returns the pending calls and subscriptions to wake.
        """
        ending = self.error is None
        if self.error is None:
            self.error = exc
        pending = list(self.pending.values())
        self.pending.clear()
        for p in pending:
            p.error = self.error
        subs = list(self.subscriptions)
        for s in subs:
            s.lost(self.error)
        while self._fds:
            _close_fd(self._fds.popleft())
        if ending:
            ended, self.on_end = self.on_end, []
            for fn in ended:
                try:
                    fn()
                except Exception:
                    log.exception("end of connection callback %r failed", fn)
        return pending, subs


def chunks(batch: "Sequence[Tuple[Data, Sequence[int]]]"
           ) -> "List[Tuple[Data, Sequence[int]]]":
    """The messages of a SEND step joined into as few writes as their descriptors allow:
    a message with descriptors starts a write of its own (they go with its first byte),
    and one in pieces (a big tail not copied) is a write of its own too."""
    if len(batch) == 1:
        return batch  # type: ignore[return-value]
    out = []                      # type: List[Tuple[Data, Sequence[int]]]
    parts = []                    # type: List[bytes]
    fds = ()                      # type: Sequence[int]
    for data, these in batch:
        if (these or isinstance(data, tuple)) and parts:
            out.append((b"".join(parts), fds))
            parts = []
        if isinstance(data, tuple):
            out.append((data, these))
            continue
        if these:
            fds = these
        elif not parts:
            fds = ()
        parts.append(data)
    if parts:
        out.append((b"".join(parts), fds))
    return out


def _isawaitable(value: "Any") -> bool:
    import inspect
    return inspect.isawaitable(value)


def _well_known(name: "Optional[str]") -> bool:
    return name is not None and not name.startswith(":") and name != BUS_NAME


def owner_rule(name: str) -> str:
    """The rule for the bus's NameOwnerChanged signals about `name`."""
    return "type='signal',sender='%s',interface='%s',member='NameOwnerChanged',arg0='%s'" % (
        BUS_NAME, BUS_INTERFACE, name)


def _reply_from(pending: Pending, sender: "Optional[str]") -> bool:
    """Whether a reply from `sender` can answer the call of `pending`.

    (The bus itself may also answer any call with an ERROR: no such name,
    no reply in time, a limit exceeded.)"""
    destination = pending.destination
    if destination is None:
        return True                       # peer to peer: no names
    if destination.startswith(":") or destination == BUS_NAME:
        return sender == destination
    # A well-known name: the bus lets any connection send a reply, so only
    # a unique name that owned the name while the call was out may answer.
    if pending.senders is None:
        return True                       # peer to peer
    return sender in pending.senders


def _take(queue: "Deque[int]", count: int) -> "List[int]":
    return [queue.popleft() for _ in range(min(count, len(queue)))]


def _close_fds(fds: "Iterable[int]") -> None:
    for fd in fds:
        _close_fd(fd)
    if isinstance(fds, deque):
        fds.clear()


def _close_fd(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


def match_rule(rule: "Union[str, MatchRule, None]" = None, **kwargs: "Any") -> "MatchRule":
    """A MatchRule from a rule, its text, or keywords (type defaults to "signal")."""
    from nolka.bus.match import MatchRule
    if rule is not None:
        return MatchRule.parse(rule)
    kwargs.setdefault("type", "signal")
    return MatchRule(**kwargs)


def unique_name_from_hello(reply: Message) -> str:
    """The unique name that the bus's reply to Hello gives us.

    Raises ConnectionLost for a reply that holds no valid unique name (the
    caller closes the connection): a peer that answers so is not a bus.
    """
    body = reply.body
    name = body[0] if reply.signature == "s" and len(body) == 1 else None
    if isinstance(name, str) and name.startswith(":"):
        try:
            _codec.validate_bus_name(name)
            return name
        except ValueError:
            pass
    raise ConnectionLost("the bus answered Hello with %s, not a unique name"
                         % ("(%r) %r" % (reply.signature, body) if body else "an empty reply"))


def bus_call(member: str, signature: str = "", body: "Iterable[Any]" = ()) -> Message:
    """A call to the bus itself."""
    return method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, member, signature, body)
