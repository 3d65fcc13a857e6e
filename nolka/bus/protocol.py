"""The bus protocol without I/O: serials, replies, match rules and routing.

A connection feeds the bytes (and file descriptors) it receives into
``Protocol.receive``, takes the framed messages from ``Protocol.inbox`` and
hands each to ``Protocol.route``, which says where it goes: to the pending
call it answers, to the subscriptions whose rule it matches, and to the
handlers. ``Protocol.prepare`` numbers and writes an outgoing message. The
blocking and asyncio connections are thin adapters over this class.
"""

import collections
import os

from nolka.bus import _codec
from nolka.bus.match import MatchRule
from nolka.bus.messages import DBusError, MessageType, NO_REPLY_EXPECTED, error, method_return

__all__ = ["ConnectionLost", "Protocol", "Pending", "SubscriptionBase", "BUS_NAME", "BUS_PATH",
           "BUS_INTERFACE"]

BUS_NAME = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"
BUS_INTERFACE = "org.freedesktop.DBus"
PEER_INTERFACE = "org.freedesktop.DBus.Peer"
MAX_FDS = 253            # per message, as the bus allows
MAX_QUEUED_FDS = 4 * MAX_FDS


class ConnectionLost(ConnectionError):
    """The connection ended (closed by the peer, an I/O error, or an unframeable stream)."""


class Pending:
    """A call waiting for its reply: `reply` (a Message) or `error` once known."""

    __slots__ = ("serial", "destination", "reply", "error", "waiter")

    def __init__(self, serial, destination):
        self.serial = serial
        self.destination = destination
        self.reply = None
        self.error = None
        self.waiter = None  # whatever the connection uses to wake the caller

    @property
    def done(self):
        return self.reply is not None or self.error is not None

    def result(self):
        """The reply; raises DBusError for an ERROR reply, or the connection's error."""
        if self.error is not None:
            raise self.error
        if self.reply.message_type == MessageType.ERROR:
            raise DBusError.from_message(self.reply)
        return self.reply


class SubscriptionBase:
    """The messages matching `rule`: given to `callback`, or queued for iteration.

    The queue holds at most `maxsize` messages; when full, the oldest is
    dropped and `dropped` counts it. `cancel()` ends it.
    """

    def __init__(self, connection, rule, callback=None, maxsize=4096):
        self.connection = connection
        self.rule = rule
        self.callback = callback
        self.queue = collections.deque()
        self.maxsize = maxsize
        self.dropped = 0
        self.cancelled = False
        self.error = None

    def deliver(self, msg):
        if self.callback is not None:
            return self.callback(msg)
        if len(self.queue) >= self.maxsize:
            self.queue.popleft()
            self.dropped += 1
        self.queue.append(msg)
        self._wake()
        return None

    def lost(self, exc):
        self.error = exc
        self._wake()

    def _wake(self):
        pass

    def cancel(self):
        """Stops the subscription and removes its match rule from the bus."""
        if not self.cancelled:
            self.cancelled = True
            self.connection._unsubscribe(self)
            self._wake()


class Protocol:
    """The state of one connection, after authentication.

    `dicts` and `variants` choose how bodies are read (see the codec).
    `unix_fd` says whether file descriptors may be passed.
    """

    def __init__(self, unix_fd=False, dicts=True, variants=True):
        self.reader = _codec.Reader(dicts=dicts, variants=variants)
        self.unix_fd = unix_fd
        self.unique_name = None
        self.inbox = collections.deque()
        self.pending = {}
        self.subscriptions = []
        self.handlers = []
        self.owners = {}          # well-known name -> unique name, for subscriptions
        self.error = None         # set once lost
        self._fds = collections.deque()
        self._serial = 0

    # -- outgoing

    def next_serial(self):
        serial = self._serial
        while True:
            serial = serial + 1 if serial < 0xFFFFFFFF else 1
            if serial not in self.pending:
                self._serial = serial
                return serial

    def prepare(self, msg):
        """Numbers `msg` (sets msg.serial) and writes it: returns (bytes, fds)."""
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
        serial = self.next_serial()
        data = _codec.serialize(msg, serial)
        msg.serial = serial
        return data, fds

    def expect_reply(self, msg):
        """Registers the sent call `msg` as waiting for a reply; returns its Pending."""
        pending = Pending(msg.serial, msg.destination)
        self.pending[msg.serial] = pending
        return pending

    def forget(self, serial):
        """The reply to `serial`, should it come, is no longer wanted."""
        self.pending.pop(serial, None)

    # -- incoming

    def receive(self, data, fds=()):
        """Takes bytes (and the descriptors that came with them) from the peer.

        Framed messages go to `inbox`. Raises ConnectionLost when the stream
        cannot be framed any more (the connection must be closed).
        """
        self._fds.extend(fds)
        lost = None
        try:
            items = self.reader.feed(data) if data else []
        except ValueError as exc:
            # What was framed before the bad header still counts, if the reader kept it.
            items = list(getattr(exc, "messages", None) or ())
            lost = ConnectionLost("malformed message header from the peer: %s" % exc)
        if not self._fds:
            self.inbox.extend(items)      # no descriptors waiting: nothing to attach
        else:
            for item in items:
                if isinstance(item, _codec.BadMessage):
                    self._take_fds(item.header.unix_fds, close=True)
                elif item.unix_fds:
                    item.fds = self._take_fds(item.unix_fds)
                self.inbox.append(item)
        while len(self._fds) > MAX_QUEUED_FDS:
            _close_fd(self._fds.popleft())
        if lost is not None:
            raise lost

    def _take_fds(self, count, close=False):
        taken = []
        for _ in range(min(count or 0, len(self._fds))):
            taken.append(self._fds.popleft())
        if close:
            for fd in taken:
                _close_fd(fd)
            return []
        return taken

    def route(self, msg):
        """Where `msg` goes: (pending call or None, [subscriptions]).

        A reply fills its Pending when its serial is that of a waiting call and
        its sender is the peer the call went to; anything else is routed to the
        subscriptions whose rule matches (and then to the handlers).
        """
        kind = getattr(msg, "message_type", None)
        if kind == 4:
            if msg.member == "NameOwnerChanged" and msg.sender == BUS_NAME \
                    and msg.interface == BUS_INTERFACE:
                self._owner_changed(msg)
            owners = self.owners
            return None, [s for s in self.subscriptions if s.rule.matches(msg, owners)]
        if kind is None:                   # a BadMessage
            head = msg.header
            pending = self.pending.get(head.reply_serial)
            if head.message_type in (MessageType.METHOD_RETURN, MessageType.ERROR) \
                    and pending is not None and _reply_from(pending.destination, head.sender):
                del self.pending[head.reply_serial]
                pending.error = ValueError("the reply cannot be read: %s" % (msg.error,))
                return pending, []
            return None, []
        if kind == MessageType.METHOD_RETURN or kind == MessageType.ERROR:
            pending = self.pending.get(msg.reply_serial)
            if pending is not None and (_reply_from(pending.destination, msg.sender) or (
                    kind == MessageType.ERROR and msg.sender == BUS_NAME)):
                del self.pending[msg.reply_serial]
                pending.reply = msg
                return pending, []
        subs = [s for s in self.subscriptions if s.rule.matches(msg, self.owners)]
        return None, subs

    def _owner_changed(self, msg):
        body = msg.body
        if len(body) == 3 and body[0] in self.owners:
            self.owners[body[0]] = body[2] or None

    def release(self, msg):
        """Closes the descriptors of a message nobody took."""
        fds = getattr(msg, "fds", None)
        if fds:
            for fd in fds:
                _close_fd(fd)
            msg.fds = []

    def automatic_reply(self, msg):
        """The reply for a method call no handler took (None when none is due).

        org.freedesktop.DBus.Peer is answered; any other call gets UnknownMethod.
        """
        if isinstance(msg, _codec.BadMessage):
            msg, bad = msg.header, msg
        else:
            bad = None
        if msg.message_type != MessageType.METHOD_CALL or msg.flags & NO_REPLY_EXPECTED:
            return None
        dest = msg.destination
        if dest is not None and dest.startswith(":") and dest != self.unique_name:
            return None           # seen through an eavesdropping rule, not ours to answer
        if bad is not None:
            return error(msg, "org.freedesktop.DBus.Error.InvalidArgs",
                         "the arguments cannot be read: %s" % (bad.error,))
        if msg.interface in (PEER_INTERFACE, None):
            if msg.member == "Ping" and not msg.signature:
                return method_return(msg)
            if msg.member == "GetMachineId" and not msg.signature:
                machine_id = _machine_id()
                if machine_id:
                    return method_return(msg, "s", [machine_id])
        return error(msg, "org.freedesktop.DBus.Error.UnknownMethod",
                     "No such method %r on interface %r at object path %r (signature %r)"
                     % (msg.member, msg.interface, msg.path, msg.signature))

    # -- subscriptions

    def add_subscription(self, sub):
        self.subscriptions.append(sub)
        sender = sub.rule.sender
        if sender is not None and not sender.startswith(":") and sender != BUS_NAME:
            self.owners.setdefault(sender, None)

    def remove_subscription(self, sub):
        try:
            self.subscriptions.remove(sub)
        except ValueError:
            pass
        sender = sub.rule.sender
        if sender in self.owners and not any(s.rule.sender == sender for s in self.subscriptions):
            del self.owners[sender]

    # -- the end

    def lost(self, exc):
        """The connection ended: every pending call and subscription gets `exc`.

        Returns the pending calls and subscriptions to wake.
        """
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
        return pending, subs


def _reply_from(destination, sender):
    """Whether a reply from `sender` can answer a call sent to `destination`.

    (The bus itself may also answer any call with an ERROR: no such name,
    no reply in time, a limit exceeded.)"""
    if destination is None:
        return True                       # peer to peer: no names
    if destination.startswith(":") or destination == BUS_NAME:
        return sender == destination
    # A well-known name: the bus delivers the call to its owner and lets only
    # that connection answer it; the reply comes from the owner's unique name.
    return sender is not None and sender.startswith(":")


def _close_fd(fd):
    try:
        os.close(fd)
    except OSError:
        pass


def _machine_id():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path) as f:
                value = f.read(64).strip()
            if value:
                return value
        except OSError:
            continue
    return None


def match_rule(rule=None, **kwargs):
    """A MatchRule from a rule, its text, or keywords (type defaults to "signal")."""
    if rule is not None:
        return MatchRule.parse(rule)
    kwargs.setdefault("type", "signal")
    return MatchRule(**kwargs)


def bus_call(member, signature="", body=()):
    """A call to the bus itself."""
    from nolka.bus.messages import method_call
    return method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, member, signature, body)
