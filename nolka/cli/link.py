"""The command's own connection, for commands that only call: connect, authenticate, Hello, call.

nolka.bus.Connection serves programs (threads, subscriptions, handlers); importing it costs a
command's start more than the call itself. A Link is a third driver of the bus protocol
(nolka.bus.protocol), beside the blocking and the asyncio connections: it has the address, the
authentication, a bare socket and the deadline, and moves bytes; the Protocol decides the rest
(serials, the reply that answers a call and from whom, the owners of a well-known name, the
descriptors that come, the answers to calls made to us, Hello).
"""

import _socket
import sys
import time

from ..bus.address import connect_socket
from ..bus.auth import DEFAULT_MECHANISMS, ClientAuth, authenticate
from ..bus.errors import DBusError
from ..bus.messages import method_call
from ..bus.protocol import (MAX_FDS, REPLY, SEND, WAIT, ConnectionLost, Protocol, bus_call,
                            chunks, unique_name_from_hello)

__all__ = ["Link", "method_call"]

_RECV_SIZE = 65536
_INT = 4    # bytes of one descriptor in SCM_RIGHTS
_CMSG_SPACE = _socket.CMSG_SPACE(MAX_FDS * _INT) if hasattr(_socket, "CMSG_SPACE") else 0
_CLOEXEC = getattr(_socket, "MSG_CMSG_CLOEXEC", 0)


class Link:
    """One connection for a few calls in a row, from one thread; `call` as Connection.call."""

    def __init__(self, address, timeout=25.0, bus=True):
        sock, self.address = connect_socket(address, timeout, factory=_socket.socket)
        unix = sock.family == _socket.AF_UNIX
        try:
            auth = ClientAuth(DEFAULT_MECHANISMS, negotiate_unix_fd=unix,
                              expected_guid=self.address.options.get("guid"))
        except BaseException:
            sock.close()
            raise
        authenticate(sock, auth, timeout)
        self._sock = sock
        self._unix = unix
        self._timeout = timeout
        self.unique_name = None
        core = self._core = Protocol(unix_fd=auth.unix_fd)
        core.timeout = timeout
        core.peer = not bus
        try:
            if auth.leftover:
                self._receive(auth.leftover, ())
            if bus:
                self.unique_name = unique_name_from_hello(self.call(bus_call("Hello"), timeout))
                core.unique_name = self.unique_name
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
            self._core.lost(ConnectionLost("the connection was closed"))

    def call(self, msg, timeout=25.0):
        """Sends the method call `msg` and returns its reply; DBusError for an ERROR reply,
        TimeoutError after `timeout` seconds, ConnectionError when the connection ends.
        Descriptors that come with the reply are closed."""
        try:
            reply = self._run(self._core.call(msg, timeout))
        except DBusError as exc:
            self._core.release(exc.message)
            raise
        self._core.release(reply)
        return reply

    # -- the protocol's steps

    def _run(self, flow):
        deadline = None     # that of the last write, for the wait after it
        try:
            step = flow.send(None)
            while True:
                try:
                    tag = step[0]
                    if tag is SEND:
                        deadline = None if step[2] is None else time.monotonic() + step[2]
                        for data, fds in chunks(step[1]):
                            if fds:
                                raise ValueError("the command's link passes no file "
                                                 "descriptors")
                            self._write(data, deadline)
                    elif tag is WAIT:
                        self._wait(step[1], deadline)
                    elif tag is REPLY and self._sock is not None:
                        try:
                            data, _ = self._core.prepare(step[1])
                            self._write(data, None if self._timeout is None
                                        else time.monotonic() + self._timeout)
                        except (ConnectionError, ValueError):
                            pass   # the call's own wait tells that the connection ended
                except BaseException as exc:
                    step = flow.throw(exc)
                else:
                    step = flow.send(None)
        except StopIteration as stop:
            return stop.value

    def _wait(self, pending, deadline):
        """Reads and dispatches until `pending` is done or `deadline` passes (the flow then
        raises TimeoutError)."""
        while not pending.done:
            if self._sock is None:
                raise ConnectionLost("the connection was closed")
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return
            self._sock.settimeout(remaining)
            try:
                data, fds = self._recv()
            except _socket.timeout:
                return
            except OSError as exc:
                self._lose("receiving failed: %s" % (exc.strerror or exc))
                return
            if not data:
                self._lose("the peer closed the connection")
                return
            self._receive(data, fds)

    def _receive(self, data, fds):
        core = self._core
        lost = None
        try:
            core.receive(data, fds)
        except ConnectionLost as exc:
            lost = exc
        # What was framed before a bad header is dispatched first.
        while core.inbox:
            steps = core.dispatch(core.inbox.popleft(), awaits=False)
            if steps.__class__ is not tuple:   # a reply's: nobody to wake
                self._run(steps)
        if lost is not None:
            self._lose(lost)

    def _lose(self, why):
        lost = why if isinstance(why, ConnectionLost) else ConnectionLost(why)
        self._core.lost(lost)
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    # -- the socket

    def _write(self, data, deadline):
        if self._sock is None:
            raise ConnectionLost("the connection was closed")
        try:
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise _socket.timeout()
                self._sock.settimeout(remaining)
            else:
                self._sock.settimeout(None)
            for piece in (data if data.__class__ is tuple else (data,)):
                self._sock.sendall(piece)     # in pieces: a big tail is not copied
        except _socket.timeout:
            lost = ConnectionLost("the peer does not read what we send: a message could not "
                                  "be written in time, so the connection is closed")
            self._lose(lost)
            raise lost
        except OSError as exc:
            lost = ConnectionLost("sending failed: %s" % (exc.strerror or exc))
            self._lose(lost)
            raise lost

    def _recv(self):
        """(data, descriptors) of one read."""
        if not self._unix:
            return self._sock.recv(_RECV_SIZE), ()
        data, ancdata, _, _ = self._sock.recvmsg(_RECV_SIZE, _CMSG_SPACE, _CLOEXEC)
        fds = []
        for level, kind, payload in ancdata:
            if level == _socket.SOL_SOCKET and kind == _socket.SCM_RIGHTS:
                fds.extend(int.from_bytes(payload[i:i + _INT], sys.byteorder, signed=True)
                           for i in range(0, len(payload) - len(payload) % _INT, _INT))
        return data, fds
