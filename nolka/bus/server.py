"""Peer-to-peer servers: D-Bus without a bus daemon.

    def serve(conn):                  # a Connection to one client
        export(conn, "/org/example/Calc", Calculator())

    with Server("unix:tmpdir=/tmp", serve) as server:
        print(server.address)         # unix:path=/tmp/dbus-…,guid=…
        server.serve_forever()

    server = await AsyncServer.listen("tcp:host=127.0.0.1,port=0")
    async for conn in server:         # an AsyncConnection to one client
        export(conn, "/org/example/Calc", Calculator())

A server listens on ``unix:path=``, ``unix:abstract=``, ``unix:dir=`` or
``unix:tmpdir=`` (a fresh socket file there) or ``tcp:host=,port=`` (port 0:
any free one; `address` tells which). Each client is authenticated as a
D-Bus server does (see ``server_auth``): on unix sockets EXTERNAL, with the
kernel's credentials checked against `policy` (default: the server's own
user only); on tcp DBUS_COOKIE_SHA1 with the server's keyring; ANONYMOUS
only with allow_anonymous=True. File descriptors may be passed on unix
sockets. The connections are peer connections: no names, no match rules;
every signal one side sends reaches the other.

Bounds: a client has `auth_timeout` seconds to authenticate and may send at
most `max_auth_bytes` meanwhile (lines of at most 16 KiB); at most
`max_pending` clients may be authenticating and `max_connections` be
connected at once, others are closed as they come. A client that breaks the
protocol, or (once connected) sends what cannot be framed or does not read
what it is sent, has its connection closed; the others go on.
"""

import asyncio
import collections
import inspect
import logging
import os
import selectors
import socket
import threading
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

from nolka.bus import _io
from nolka.bus.address import (Address, AddressError, escape, parse_address, port_of,
                               socket_path)
from nolka.bus.auth import AuthenticationError
from nolka.bus.keyring import Keyring
from nolka.bus.protocol import ConnectionLost
from nolka.bus.server_auth import (MECHANISMS, Credentials, Policy, ServerAuth, new_guid,
                                   peer_credentials, same_user)

__all__ = ["Server", "AsyncServer", "Credentials", "same_user", "listen_socket"]

log = logging.getLogger("nolka.bus.server")


def listen_socket(address: str) -> Tuple[socket.socket, Address, Optional[str]]:
    """Binds and listens on one address: (socket, address clients use, file to unlink)."""
    addresses = parse_address(address)
    if len(addresses) != 1:
        raise AddressError("a server listens on one address, not %d" % len(addresses))
    one = addresses[0]
    opts = one.options
    if one.transport == "unix":
        kinds = [k for k in ("path", "abstract", "dir", "tmpdir") if k in opts]
        if len(kinds) != 1 or set(opts) - {kinds[0], "guid"}:
            raise AddressError("unix address %s needs exactly one of path=, abstract=, dir= "
                               "or tmpdir=" % one)
        kind = kinds[0]
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            if kind == "abstract":
                sock.bind("\0" + opts["abstract"])
                return _listening(sock), Address("unix", {"abstract": opts["abstract"]}), None
            if kind == "path":
                path = socket_path(one, "path")
            else:
                path = os.path.join(socket_path(one, kind), "dbus-" + new_guid()[:12])
            sock.bind(path)
            return _listening(sock), Address("unix", {"path": path}), path
        except BaseException:
            sock.close()
            raise
    if one.transport == "tcp":
        if set(opts) - {"host", "port", "family", "bind", "guid"}:
            raise AddressError("tcp address %s has unknown keys" % one)
        family = {None: socket.AF_UNSPEC, "ipv4": socket.AF_INET,
                  "ipv6": socket.AF_INET6}.get(opts.get("family"), -1)
        if family == -1:
            raise AddressError("tcp address %s: family must be ipv4 or ipv6" % one)
        port = port_of(one, listening=True)
        host = opts.get("host", "localhost")
        infos = socket.getaddrinfo(opts.get("bind", host), port, family, socket.SOCK_STREAM,
                                   0, socket.AI_PASSIVE)
        last = None                      # type: Optional[OSError]
        for fam, kind_, proto, _, target in infos:
            sock = socket.socket(fam, kind_, proto)
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind(target)
                _listening(sock)
            except OSError as exc:
                sock.close()
                last = exc
                continue
            told = {"host": host, "port": str(sock.getsockname()[1])}
            if "family" in opts:
                told["family"] = opts["family"]
            return sock, Address("tcp", told), None
        raise last or AddressError("tcp address %s: nothing to listen on" % one)
    raise AddressError("cannot listen on transport %r in %s" % (one.transport, one))


def _listening(sock: socket.socket) -> socket.socket:
    sock.listen(64)
    sock.setblocking(False)
    return sock


def _close_fds(fds: Sequence[int]) -> None:
    for fd in fds:
        _io._close(fd)


class _Base:
    """What both servers share: the listening socket and how clients are let in."""

    def __init__(self, address: str, on_connection: Optional[Callable[[Any], Any]],
                 policy: Policy, allow_anonymous: bool, mechanisms: Optional[Sequence[str]],
                 keyring: Optional[Keyring], unix_fd: bool, auth_timeout: float,
                 max_connections: int, max_pending: int, max_auth_bytes: int,
                 dicts: bool, variants: bool) -> None:
        if mechanisms is not None:
            mechanisms = [m.upper() for m in mechanisms]
            unknown = [m for m in mechanisms if m not in MECHANISMS]
            if unknown or not mechanisms:
                raise ValueError("mechanisms must be some of %s, not %r"
                                 % (", ".join(MECHANISMS), unknown or mechanisms))
            if "ANONYMOUS" in mechanisms and not allow_anonymous:
                raise ValueError("ANONYMOUS is offered only with allow_anonymous=True")
        self._sock, self._told, self._unlink = listen_socket(address)
        self._unix = self._sock.family == socket.AF_UNIX
        self.guid = new_guid()
        self.on_connection = on_connection
        self.policy = policy
        if mechanisms is None:
            mechanisms = ["EXTERNAL"] if self._unix else ["DBUS_COOKIE_SHA1"]
            if allow_anonymous:
                mechanisms.append("ANONYMOUS")
        self.mechanisms = list(mechanisms)
        self.keyring = keyring if keyring is not None else Keyring()
        self.unix_fd = unix_fd and self._unix
        self.auth_timeout = auth_timeout
        self.max_connections = max_connections
        self.max_pending = max_pending
        self.max_auth_bytes = max_auth_bytes
        self.dicts = dicts
        self.variants = variants
        self.closed = False
        self._connections = []          # type: List[Any]
        self._connections_lock = threading.Lock()
        if self._unlink is not None:
            self._inode = os.stat(self._unlink).st_ino

    @property
    def address(self) -> str:
        """The address clients connect to, with the server's GUID."""
        return "%s:%s,guid=%s" % (self._told.transport, ",".join(
            "%s=%s" % (k, escape(v)) for k, v in self._told.options.items()), self.guid)

    def _new_auth(self, sock: socket.socket) -> ServerAuth:
        return ServerAuth(self.guid, peer_credentials(sock), self.mechanisms, self.policy,
                          self.unix_fd, self.keyring, max_bytes=self.max_auth_bytes)

    @property
    def connections(self) -> List[Any]:
        """The connections to clients that are still open."""
        with self._connections_lock:
            self._connections = [c for c in self._connections
                                 if not c.closed and c.error is None]
            return list(self._connections)

    def _add(self, conn: Any) -> None:
        with self._connections_lock:
            self._connections.append(conn)

    def _room(self, pending: int) -> bool:
        return pending < self.max_pending and \
            pending + len(self.connections) < self.max_connections

    def _close_listener(self) -> None:
        try:
            self._sock.close()
        except OSError:
            pass
        if self._unlink is not None:
            try:
                if os.stat(self._unlink).st_ino == self._inode:
                    os.unlink(self._unlink)
            except OSError:
                pass

    def __repr__(self) -> str:
        return "<%s %s%s>" % (type(self).__name__, self.address, " closed" if self.closed else "")


class _Pending:
    """A blocking server's client that is still authenticating."""

    __slots__ = ("sock", "auth", "deadline")

    def __init__(self, sock: socket.socket, auth: ServerAuth, deadline: float) -> None:
        self.sock = sock
        self.auth = auth
        self.deadline = deadline


class Server(_Base):
    """A blocking peer-to-peer server.

    One thread (`serve_forever`, or the one `start()` makes) accepts clients
    and authenticates them all through a selector. With `on_connection`,
    each new Connection gets a thread of its own that calls
    on_connection(conn) and then dispatches its messages until it ends;
    without, `accept()` gives the connections, and the program runs them.
    `timeout` bounds how long a client that does not read can hold a send.
    """

    def __init__(self, address: str = "unix:tmpdir=/tmp",
                 on_connection: Optional[Callable[[Any], Any]] = None,
                 policy: Policy = same_user, allow_anonymous: bool = False,
                 mechanisms: Optional[Sequence[str]] = None, keyring: Optional[Keyring] = None,
                 unix_fd: bool = True, auth_timeout: float = 30.0, max_connections: int = 256,
                 max_pending: int = 64, max_auth_bytes: int = 65536, timeout: float = 25.0,
                 dicts: bool = True, variants: bool = True) -> None:
        _Base.__init__(self, address, on_connection, policy, allow_anonymous, mechanisms,
                       keyring, unix_fd, auth_timeout, max_connections, max_pending,
                       max_auth_bytes, dicts, variants)
        self.timeout = timeout
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._accepted = collections.deque()    # type: Deque[Any]
        self._cond = threading.Condition()
        self._thread = None                     # type: Optional[threading.Thread]
        self._running = False

    def start(self) -> "Server":
        """Runs the accept loop in a daemon thread; returns the server."""
        if self._thread is None:
            self._thread = threading.Thread(target=self.serve_forever, daemon=True,
                                            name="nolka server %s" % self.address)
            self._thread.start()
        return self

    def serve_forever(self) -> None:
        """Accepts and authenticates clients until the server is closed."""
        if self._running:
            raise RuntimeError("the server is already running")
        self._running = True
        sel = selectors.DefaultSelector()
        pending = {}                             # type: Dict[int, _Pending]
        try:
            sel.register(self._sock, selectors.EVENT_READ)
            sel.register(self._wake_r, selectors.EVENT_READ)
            while not self.closed:
                now = time.monotonic()
                for fd, p in list(pending.items()):
                    if p.deadline <= now:
                        log.info("a client did not authenticate within %gs", self.auth_timeout)
                        self._drop(sel, pending, fd)
                wait = min([p.deadline for p in pending.values()], default=None)
                events = sel.select(None if wait is None else max(wait - now, 0))
                for key, _ in events:
                    if key.fileobj is self._wake_r:
                        try:
                            self._wake_r.recv(64)
                        except OSError:
                            pass
                    elif key.fileobj is self._sock:
                        self._accept_some(sel, pending)
                    else:
                        try:
                            self._step(sel, pending, key.fd)
                        except Exception:      # one client's fault must not stop the others
                            log.exception("authenticating a client failed")
                            if key.fd in pending:
                                self._drop(sel, pending, key.fd)
        finally:
            for fd in list(pending):
                self._drop(sel, pending, fd)
            sel.close()
            self._running = False

    def _accept_some(self, sel: selectors.BaseSelector, pending: dict) -> None:
        for _ in range(64):
            try:
                sock, _ = self._sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                log.warning("accepting a client failed: %s", exc)
                return
            if not self._room(len(pending)):
                log.warning("refused a client: %d connections, %d authenticating",
                            len(self.connections), len(pending))
                sock.close()
                continue
            sock.setblocking(False)
            pending[sock.fileno()] = _Pending(sock, self._new_auth(sock),
                                              time.monotonic() + self.auth_timeout)
            sel.register(sock, selectors.EVENT_READ)

    def _drop(self, sel: selectors.BaseSelector, pending: dict, fd: int) -> None:
        p = pending.pop(fd)
        try:
            sel.unregister(p.sock)
        except (KeyError, ValueError):
            pass
        p.sock.close()

    def _step(self, sel: selectors.BaseSelector, pending: dict, fd: int) -> None:
        p = pending[fd]
        try:
            data, fds = _io.recv(p.sock, self._unix)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            log.info("a client failed while authenticating: %s", exc)
            self._drop(sel, pending, fd)
            return
        try:
            if not data:
                raise AuthenticationError("the client closed the connection")
            reply = p.auth.feed(data)
            if reply and p.sock.send(reply) != len(reply):
                raise AuthenticationError("the client does not read its answers")
        except (AuthenticationError, OSError) as exc:
            _close_fds(fds)
            log.info("closed a client while authenticating: %s (%s)", exc,
                     "; ".join(p.auth.refusals) or "nothing refused")
            self._drop(sel, pending, fd)
            return
        if not p.auth.done:
            _close_fds(fds)
            return
        p.auth.leftover_fds = fds
        del pending[fd]
        sel.unregister(p.sock)
        self._connected(p.sock, p.auth)

    def _connected(self, sock: socket.socket, auth: ServerAuth) -> None:
        from nolka.bus.connection import Connection
        sock.setblocking(True)
        try:
            conn = Connection._accepted(sock, self._told, auth, self.timeout, self.dicts,
                                        self.variants)
        except ConnectionLost as exc:           # what came with BEGIN cannot be framed
            log.info("closed a client: %s", exc)
            _close_fds(auth.leftover_fds)
            sock.close()
            return
        self._add(conn)
        if self.on_connection is None:
            with self._cond:
                self._accepted.append(conn)
                self._cond.notify_all()
            return
        threading.Thread(target=self._run, args=(conn,), daemon=True,
                         name="nolka peer %s" % (auth.credentials,)).start()

    def _run(self, conn: Any) -> None:
        assert self.on_connection is not None
        try:
            self.on_connection(conn)
            conn.run_forever()
        except ConnectionError as exc:
            log.info("a client's connection ended: %s", exc)
        except Exception:
            log.exception("serving a client failed")
        finally:
            conn.close()

    def accept(self, timeout: Optional[float] = None) -> Optional[Any]:
        """The next new Connection (when there is no on_connection), or None
        after `timeout` seconds or once the server is closed."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while not self._accepted and not self.closed:
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    return None
                self._cond.wait(remaining)
            return self._accepted.popleft() if self._accepted else None

    def close(self, connections: bool = True) -> None:
        """Stops accepting (the socket file is removed) and, unless told
        otherwise, closes every connection."""
        if self.closed:
            return
        self.closed = True
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(10)
        self._close_listener()
        self._wake_r.close()
        self._wake_w.close()
        with self._cond:
            self._cond.notify_all()
        if connections:
            for conn in list(self.connections):
                conn.close()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class AsyncServer(_Base):
    """An asyncio peer-to-peer server; made by ``await AsyncServer.listen(...)``.

    Each new AsyncConnection goes to `on_connection` (which may be a
    coroutine function), or, without it, to ``async for conn in server``.
    A connection's `max_queued` bounds what a client that does not read can
    make us hold.
    """

    def __init__(self, address: str, on_connection: Optional[Callable[[Any], Any]] = None,
                 policy: Policy = same_user, allow_anonymous: bool = False,
                 mechanisms: Optional[Sequence[str]] = None, keyring: Optional[Keyring] = None,
                 unix_fd: bool = True, auth_timeout: float = 30.0, max_connections: int = 256,
                 max_pending: int = 64, max_auth_bytes: int = 65536,
                 max_queued: Optional[int] = None, dicts: bool = True,
                 variants: bool = True) -> None:
        _Base.__init__(self, address, on_connection, policy, allow_anonymous, mechanisms,
                       keyring, unix_fd, auth_timeout, max_connections, max_pending,
                       max_auth_bytes, dicts, variants)
        self.max_queued = max_queued
        self._loop = asyncio.get_event_loop()
        self._authenticating = set()       # type: set
        self._tasks = set()                # type: set
        self._queue = collections.deque()  # type: Deque[Tuple[socket.socket, ServerAuth]]
        self._waiter = None                # type: Optional[asyncio.Future]
        self._closed = self._loop.create_future()
        self._loop.add_reader(self._sock.fileno(), self._on_accept)

    @classmethod
    async def listen(cls, address: str = "unix:tmpdir=/tmp", on_connection=None,
                     **kwargs: Any) -> "AsyncServer":
        """Listens on `address` (the keywords are those of the class)."""
        return cls(address, on_connection, **kwargs)

    def _on_accept(self) -> None:
        for _ in range(64):
            try:
                sock, _ = self._sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                log.warning("accepting a client failed: %s", exc)
                return
            if not self._room(len(self._authenticating) + len(self._queue)):
                log.warning("refused a client: %d connections, %d authenticating",
                            len(self.connections), len(self._authenticating))
                sock.close()
                continue
            sock.setblocking(False)
            self._spawn(self._authenticate(sock), self._authenticating)

    def _spawn(self, coro: Any, into: set) -> None:
        task = asyncio.ensure_future(coro)
        into.add(task)
        task.add_done_callback(into.discard)

    async def _readable(self, sock: socket.socket) -> None:
        ready = self._loop.create_future()
        fd = sock.fileno()

        def wake() -> None:
            if not ready.done():
                ready.set_result(None)
        self._loop.add_reader(fd, wake)
        try:
            await ready
        finally:
            self._loop.remove_reader(fd)

    async def _conversation(self, sock: socket.socket, auth: ServerAuth) -> None:
        while True:
            await self._readable(sock)
            try:
                data, fds = _io.recv(sock, self._unix)
            except (BlockingIOError, InterruptedError):
                continue
            if not data:
                raise AuthenticationError("the client closed the connection")
            try:
                reply = auth.feed(data)
                if reply:
                    await self._loop.sock_sendall(sock, reply)
            except BaseException:
                _close_fds(fds)
                raise
            if auth.done:
                auth.leftover_fds = fds
                return
            _close_fds(fds)

    async def _authenticate(self, sock: socket.socket) -> None:
        auth = self._new_auth(sock)
        try:
            await asyncio.wait_for(self._conversation(sock, auth), self.auth_timeout)
        except asyncio.TimeoutError:
            log.info("a client did not authenticate within %gs", self.auth_timeout)
            sock.close()
            return
        except (AuthenticationError, OSError) as exc:
            log.info("closed a client while authenticating: %s (%s)", exc,
                     "; ".join(auth.refusals) or "nothing refused")
            sock.close()
            return
        except asyncio.CancelledError:        # an Exception before 3.8
            sock.close()
            raise
        except Exception:                      # one client's fault must not stop the others
            log.exception("authenticating a client failed")
            sock.close()
            return
        except BaseException:
            sock.close()
            raise
        if self.closed:
            sock.close()
            return
        if self.on_connection is None:
            # Made when the program takes it, so that nothing is dispatched before
            # it has exported its objects.
            self._queue.append((sock, auth))
            if self._waiter is not None and not self._waiter.done():
                self._waiter.set_result(None)
            return
        conn = self._connection(sock, auth)
        try:
            result = self.on_connection(conn)
        except Exception:
            log.exception("on_connection failed; the client is closed")
            await conn.close()
            return
        if inspect.isawaitable(result):
            # Its own task: a long one holds no place among those authenticating.
            self._spawn(self._finish(conn, result), self._tasks)

    async def _finish(self, conn: Any, awaitable: Any) -> None:
        try:
            await awaitable
        except asyncio.CancelledError:        # an Exception before 3.8
            raise
        except Exception:
            log.exception("on_connection failed; the client is closed")
            await conn.close()

    def _connection(self, sock: socket.socket, auth: ServerAuth) -> Any:
        from nolka.bus.aio import AsyncConnection
        conn = AsyncConnection._accepted(sock, self._told, auth, self._loop, self.dicts,
                                         self.variants)
        if self.max_queued is not None:
            conn.max_queued = self.max_queued
        self._add(conn)
        return conn

    def __aiter__(self) -> "AsyncServer":
        return self

    async def __anext__(self) -> Any:
        conn = await self.accept()
        if conn is None:
            raise StopAsyncIteration
        return conn

    async def accept(self, timeout: Optional[float] = None) -> Optional[Any]:
        """The next new AsyncConnection, or None after `timeout` seconds or once closed."""
        while not self._queue:
            if self.closed:
                return None
            self._waiter = self._loop.create_future()
            try:
                await asyncio.wait_for(asyncio.shield(self._waiter), timeout)
            except asyncio.TimeoutError:
                return None
            finally:
                self._waiter = None
        return self._connection(*self._queue.popleft())

    async def serve_forever(self) -> None:
        """Waits until the server is closed."""
        await asyncio.shield(self._closed)

    async def close(self, connections: bool = True) -> None:
        """Stops accepting and, unless told otherwise, closes every connection."""
        if self.closed:
            return
        self.closed = True
        self._loop.remove_reader(self._sock.fileno())
        self._close_listener()
        for task in list(self._authenticating) + list(self._tasks):
            task.cancel()
        while self._queue:
            sock, auth = self._queue.popleft()
            _close_fds(auth.leftover_fds)
            sock.close()
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)
        if connections:
            for conn in list(self.connections):
                await conn.close()
        if not self._closed.done():
            self._closed.set_result(None)

    async def __aenter__(self) -> "AsyncServer":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()
