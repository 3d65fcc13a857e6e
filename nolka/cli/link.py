"""The command's own connection, for commands that only call: connect, authenticate, Hello, call.

nolka.bus.Connection serves programs (threads, subscriptions, handlers, routing); importing it
costs a command's start more than the call itself. A Link takes from the bus layer only the
address, the authentication and the codec, and checks replies as the Connection does: a reply
answers our serial, from the peer the call went to (the destination itself when it is a unique
name or the bus; for a well-known name, a unique name that owned it while the call was out,
followed by NameOwnerChanged as the Connection follows it), or it is an ERROR from the bus.
Peer to peer there are no names: the one peer answers. File descriptors that come are closed;
calls to us are answered as the Connection answers them when nothing is exported.
"""

import _socket
import os
import sys
import time

from ..bus import _codec
from ..bus.address import connect_socket
from ..bus.auth import DEFAULT_MECHANISMS, AuthenticationError, ClientAuth
from ..bus.errors import error_from_message
from ..constants import ERROR, METHOD_CALL, METHOD_RETURN, SIGNAL

__all__ = ["Link", "method_call"]

BUS_NAME = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"
_RECV_SIZE = 65536
_MAX_FDS = 253
_INT = 4    # bytes of one descriptor in SCM_RIGHTS
_CMSG_SPACE = _socket.CMSG_SPACE(_MAX_FDS * _INT) if hasattr(_socket, "CMSG_SPACE") else 0
_CLOEXEC = getattr(_socket, "MSG_CMSG_CLOEXEC", 0)
_PEER = "org.freedesktop.DBus.Peer"
_PREFIX = "org.freedesktop.DBus.Error."
_MAX_OWNERS = 64    # owners of one name kept while calls to it are out; more are not taken


def _checked(check, value, what):
    if value is not None:
        try:
            check(value)
        except (ValueError, TypeError) as exc:
            raise type(exc)("%s: %s" % (what, exc))
    return value


def method_call(destination, path, interface, member, signature="", body=(), flags=0):
    """The METHOD_CALL nolka.bus.method_call makes, checked as it checks it."""
    return _codec.Message(
        message_type=METHOD_CALL, flags=flags,
        destination=_checked(_codec.validate_bus_name, destination, "destination"),
        path=_checked(_codec.validate_object_path, path, "path"),
        interface=_checked(_codec.validate_interface_name, interface, "interface"),
        member=_checked(_codec.validate_member_name, member, "member"),
        signature=_checked(_codec.validate_signature, signature, "signature"),
        body=list(body))


def _close_fds(fds):
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def _owner_rule(name):
    return ("type='signal',sender='%s',interface='%s',member='NameOwnerChanged',arg0='%s'"
            % (BUS_NAME, BUS_NAME, name))


class Link:
    """One connection for a few calls in a row, from one thread; `call` as Connection.call."""

    def __init__(self, address, timeout=25.0, bus=True):
        sock, self.address = connect_socket(address, timeout, factory=_socket.socket)
        deadline = None if timeout is None else time.monotonic() + timeout

        def within():
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise _socket.timeout()
                sock.settimeout(remaining)
        unix = sock.family == _socket.AF_UNIX
        auth = None
        try:
            auth = ClientAuth(DEFAULT_MECHANISMS, negotiate_unix_fd=unix,
                              expected_guid=self.address.options.get("guid"))
            within()
            sock.sendall(auth.start())
            while not auth.done:
                within()
                data = sock.recv(4096)
                if not data:
                    raise AuthenticationError("the server closed the connection while "
                                              "authenticating")
                reply = auth.feed(data)
                if reply:
                    within()
                    sock.sendall(reply)
        except _socket.timeout:
            sock.close()
            if auth is None:
                raise
            raise auth.timed_out(timeout or 0.0)
        except AuthenticationError:
            sock.close()
            raise
        except OSError as exc:
            sock.close()
            raise AuthenticationError("the connection failed while authenticating: %s" % exc)
        except BaseException:
            sock.close()
            raise
        self._sock = sock
        self._unix = unix
        self._reader = _codec.Reader()
        self._inbox = []
        self._serial = 0
        self._timeout = timeout
        self.bus = bus
        self.unique_name = None
        self._leftover = auth.leftover
        self._owners = {}      # well-known name -> unique names that may answer a call to it
        if bus:
            try:
                self.unique_name = self._hello()
            except BaseException:
                self.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    # -- calls

    def call(self, msg, timeout=25.0):
        """Sends the method call `msg` and returns its reply; DBusError for an ERROR reply,
        TimeoutError after `timeout` seconds, ConnectionError when the connection ends."""
        deadline = None if timeout is None else time.monotonic() + timeout
        name = msg.destination
        if self.bus and name is not None and not name.startswith(":") and name != BUS_NAME \
                and name not in self._owners:
            # Followed first, in this order, so that every owner from now on is known
            # before a reply of its can come (the bus handles our messages in order).
            self._owners[name] = set()
            self._send(self._bus_call("AddMatch", "s", [_owner_rule(name)]))
            owner = self._send(self._bus_call("GetNameOwner", "s", [name]))
        else:
            owner = None
        serial = self._send(msg)
        while True:
            got = self._next(deadline)
            if got is None:
                raise TimeoutError("no reply to %s.%s from %s within %gs"
                                   % (msg.interface, msg.member, msg.destination, timeout or 0))
            if isinstance(got, _codec.BadMessage):   # framed, but its body cannot be read
                head = got.header
                if head.message_type in (METHOD_RETURN, ERROR) and head.reply_serial == serial \
                        and self._answers(name, head.sender):
                    raise ValueError("the reply cannot be read: %s" % (got.error,))
                if head.message_type == METHOD_CALL:
                    self._answer(head, "the arguments cannot be read: %s" % (got.error,))
                continue
            kind = got.message_type
            if kind == SIGNAL:
                if got.sender == BUS_NAME and got.member == "NameOwnerChanged" \
                        and got.signature == "sss" and got.body[0] in self._owners \
                        and got.body[2] and len(self._owners[got.body[0]]) < _MAX_OWNERS:
                    self._owners[got.body[0]].add(got.body[2])
                continue
            if kind == METHOD_CALL:
                self._answer(got)
                continue
            if kind != METHOD_RETURN and kind != ERROR:
                continue
            if owner is not None and got.reply_serial == owner and got.sender == BUS_NAME:
                if kind == METHOD_RETURN and got.signature == "s":
                    self._owners[name].add(got.body[0])
                continue
            if got.reply_serial != serial:
                continue
            if self._answers(name, got.sender) or (kind == ERROR and got.sender == BUS_NAME):
                if kind == ERROR:
                    raise error_from_message(got)
                return got

    def _answer(self, msg, unreadable=None):
        """Answers a call to us as the Connection does when nothing is exported: the Peer
        interface's Ping and GetMachineId, UnknownMethod for anything else."""
        if msg.flags & 1 or not (self.unique_name is None or msg.destination is None
                                 or msg.destination == self.unique_name):
            return   # NO_REPLY_EXPECTED, or seen through an eavesdropping rule
        answer = dict(reply_serial=msg.serial, destination=msg.sender)
        if unreadable is not None:
            answer.update(message_type=ERROR, error_name=_PREFIX + "InvalidArgs",
                          signature="s", body=[unreadable])
        elif msg.interface in (_PEER, None) and msg.member == "Ping" and not msg.signature:
            answer.update(message_type=METHOD_RETURN)
        else:
            machine_id = None
            if msg.interface in (_PEER, None) and msg.member == "GetMachineId" \
                    and not msg.signature:
                from .._machine_id import read_machine_id
                machine_id = read_machine_id()
            if machine_id:
                answer.update(message_type=METHOD_RETURN, signature="s", body=[machine_id])
            else:
                answer.update(message_type=ERROR, error_name=_PREFIX + "UnknownMethod",
                              signature="s", body=[
                                  "No such method %r on interface %r at object path %r "
                                  "(signature %r)" % (msg.member, msg.interface, msg.path,
                                                      msg.signature)])
        try:
            self._send(_codec.Message(**answer))
        except ConnectionError:
            pass   # the call's own wait tells that the connection ended

    def _answers(self, destination, sender):
        if not self.bus or destination is None:
            return True                    # peer to peer: no names
        if destination.startswith(":") or destination == BUS_NAME:
            return sender == destination
        return sender in self._owners.get(destination, ())

    @staticmethod
    def _bus_call(member, signature="", body=()):
        return method_call(BUS_NAME, BUS_PATH, BUS_NAME, member, signature, body)

    def _hello(self):
        reply = self.call(self._bus_call("Hello"), self._timeout)
        body = reply.body
        name = body[0] if reply.signature == "s" and len(body) == 1 else None
        if isinstance(name, str) and name.startswith(":"):
            try:
                _codec.validate_bus_name(name)
                return name
            except ValueError:
                pass
        raise ConnectionError("the bus answered Hello with %s, not a unique name"
                              % ("(%r) %r" % (reply.signature, body) if body
                                 else "an empty reply"))

    # -- the socket

    def _send(self, msg):
        if self._sock is None:
            raise ConnectionError("the connection was closed")
        serial = self._serial = self._serial + 1
        data = _codec.serialize(msg, serial)
        msg.serial = serial
        self._sock.settimeout(self._timeout)
        try:
            self._sock.sendall(data)
        except OSError as exc:
            self.close()
            raise ConnectionError("sending failed: %s" % (exc.strerror or exc))
        return serial

    def _next(self, deadline):
        """The next message that came; None once `deadline` has passed."""
        while not self._inbox:
            data = self._leftover
            self._leftover = b""
            if not data:
                if self._sock is None:
                    raise ConnectionError("the connection was closed")
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    return None
                self._sock.settimeout(remaining)
                try:
                    data = self._recv()
                except _socket.timeout:
                    return None
                except OSError as exc:
                    self.close()
                    raise ConnectionError("receiving failed: %s" % (exc.strerror or exc))
                if not data:
                    self.close()
                    raise ConnectionError("the peer closed the connection")
            try:
                items = self._reader.feed(data)
            except ValueError as exc:   # FramingError: the stream cannot be read on
                self.close()
                raise ConnectionError("the peer sent a stream that cannot be read: %s" % exc)
            self._inbox.extend(items)
        return self._inbox.pop(0)

    def _recv(self):
        if not self._unix:
            return self._sock.recv(_RECV_SIZE)
        data, ancdata, flags, _ = self._sock.recvmsg(_RECV_SIZE, _CMSG_SPACE, _CLOEXEC)
        for level, kind, payload in ancdata:
            if level == _socket.SOL_SOCKET and kind == _socket.SCM_RIGHTS:
                _close_fds(int.from_bytes(payload[i:i + _INT], sys.byteorder, signed=True)
                           for i in range(0, len(payload) - len(payload) % _INT, _INT))
        return data
