"""The server side of D-Bus authentication, as a state machine without I/O.

    auth = ServerAuth(guid, credentials=peer_credentials(sock), unix_fd=True)
    while not auth.done:
        send(auth.feed(receive()))
    # auth.credentials, auth.mechanism, auth.unix_fd, auth.leftover

Mechanisms: EXTERNAL (the credentials the kernel gives for the socket,
checked against `policy`), DBUS_COOKIE_SHA1 (a cookie from the server's own
keyring: the client proves it can read this user's keyring), ANONYMOUS
(only when listed). A client that breaks the protocol, sends lines longer
than `max_line`, more than `max_bytes` in all or is rejected more than
`max_rejections` times raises AuthenticationError: close its socket.
"""

import hmac
import os
import pwd
import socket
import struct
from typing import Callable, List, Optional, Sequence, Tuple

from nolka.bus._sasl import MECHANISMS as MECHANISMS  # those a server may offer
from nolka.bus._sasl import cookie_digest, from_hex, to_hex
from nolka.bus.auth import AuthenticationError
from nolka.bus.keyring import Keyring

__all__ = ["Credentials", "ServerAuth", "peer_credentials", "same_user", "new_guid"]


class Credentials:
    """Who the client is: `uid`, `gid` and `pid` (None where unknown), and the
    `mechanism` it authenticated with (ANONYMOUS: no uid is vouched for)."""

    __slots__ = ("uid", "gid", "pid", "mechanism")

    def __init__(self, uid: Optional[int] = None, gid: Optional[int] = None,
                 pid: Optional[int] = None, mechanism: Optional[str] = None) -> None:
        self.uid = uid
        self.gid = gid
        self.pid = pid
        self.mechanism = mechanism

    def __repr__(self) -> str:
        return "Credentials(uid=%r, gid=%r, pid=%r, mechanism=%r)" % (
            self.uid, self.gid, self.pid, self.mechanism)


Policy = Callable[[Credentials], bool]


def same_user(credentials: Credentials) -> bool:
    """The default policy: only the user the server runs as."""
    return credentials.uid == os.getuid()


def peer_credentials(sock: socket.socket) -> Optional[Credentials]:
    """The kernel's word on the process at the other end of a unix socket, or None."""
    opt = getattr(socket, "SO_PEERCRED", None)
    if opt is None or sock.family != getattr(socket, "AF_UNIX", None):
        return None
    try:
        raw = sock.getsockopt(socket.SOL_SOCKET, opt, struct.calcsize("3i"))
    except OSError:
        return None
    pid, uid, gid = struct.unpack("3i", raw)
    return Credentials(uid, gid, pid or None)


def new_guid() -> str:
    """A server GUID: 32 hex digits."""
    return os.urandom(16).hex()


def _own_identities() -> set:
    names = {str(os.getuid())}
    try:
        names.add(pwd.getpwuid(os.getuid()).pw_name)
    except KeyError:
        pass
    return names


class ServerAuth:
    """The conversation with one client; bytes in, bytes out.

    `credentials` are the socket's (None on tcp); `mechanisms` those offered,
    in order; `policy` decides whether an authenticated user may connect
    (ANONYMOUS, when offered, is not asked); `unix_fd` whether descriptor
    passing may be agreed.
    """

    def __init__(self, guid: str, credentials: Optional[Credentials] = None,
                 mechanisms: Sequence[str] = ("EXTERNAL",), policy: Policy = same_user,
                 unix_fd: bool = False, keyring: Optional[Keyring] = None,
                 max_line: int = 16384, max_bytes: int = 65536,
                 max_rejections: int = 8) -> None:
        self.guid = guid
        self.mechanisms = [m.upper() for m in mechanisms]
        for mech in self.mechanisms:
            if mech not in MECHANISMS:
                raise ValueError("unsupported authentication mechanism %r" % mech)
        self.socket_credentials = credentials
        self.policy = policy
        self.allow_unix_fd = unix_fd
        self.keyring = keyring
        self.max_line = max_line
        self.max_bytes = max_bytes
        self.max_rejections = max_rejections
        self.done = False
        self.unix_fd = False
        self.credentials = None        # type: Optional[Credentials]
        self.mechanism = None          # type: Optional[str]
        self.leftover = b""
        self.leftover_fds = []         # type: List[int]
        self._buf = b""
        self._seen = 0
        self._nul = False
        self._state = "auth"           # auth, data, begin
        self._mech = None              # type: Optional[str]
        self._rejections = 0
        self.refusals = []             # type: List[str]
        self._challenge = None         # type: Optional[Tuple[int, str, str]]

    def feed(self, data: bytes) -> bytes:
        """Takes bytes from the client; returns the bytes to answer (maybe empty).

        Once `done`, the bytes past BEGIN are in `leftover`."""
        if self.done:
            self.leftover += data
            return b""
        self._seen += len(data)
        if self._seen > self.max_bytes:
            raise AuthenticationError("the client sent more than %d bytes while authenticating"
                                      % self.max_bytes)
        if not self._nul and data:
            if data[:1] != b"\0":
                raise AuthenticationError("the client did not start with a nul byte")
            self._nul = True
            data = data[1:]
        self._buf += data
        out = []
        while not self.done:
            end = self._buf.find(b"\r\n")
            if end < 0:
                if len(self._buf) > self.max_line:
                    raise AuthenticationError("authentication line from the client too long")
                break
            if end > self.max_line:
                raise AuthenticationError("authentication line from the client too long")
            line, self._buf = self._buf[:end], self._buf[end + 2:]
            try:
                text = line.decode("ascii")
            except UnicodeDecodeError:
                raise AuthenticationError("authentication line from the client is not ASCII")
            out.append(self._line(text))
        if self.done:
            self.leftover, self._buf = self._buf, b""
        return b"".join(out)

    # -- the states

    def _line(self, line: str) -> bytes:
        command, _, arg = line.partition(" ")
        if command == "BEGIN":
            if self._state != "begin":
                raise AuthenticationError("the client sent BEGIN before it was authenticated")
            self.done = True
            return b""
        if command in ("CANCEL", "ERROR"):
            return self._reject()
        if self._state == "auth":
            if command == "AUTH":
                return self._auth(arg)
            return b"ERROR \"expected AUTH\"\r\n"
        if self._state == "data":
            if command == "DATA":
                return self._data(arg.strip())
            return b"ERROR \"expected DATA\"\r\n"
        # authenticated, before BEGIN
        if command == "NEGOTIATE_UNIX_FD":
            if self.allow_unix_fd:
                self.unix_fd = True
                return b"AGREE_UNIX_FD\r\n"
            return b"ERROR \"file descriptors cannot be passed on this connection\"\r\n"
        return b"ERROR \"expected BEGIN\"\r\n"

    def _reject(self, why: str = "") -> bytes:
        if why:
            self.refusals.append("%s: %s" % (self._mech or "AUTH", why))
        self._rejections += 1
        if self._rejections > self.max_rejections:
            raise AuthenticationError("the client was rejected %d times" % self._rejections)
        self._state = "auth"
        self._mech = None
        self._challenge = None
        self.credentials = None
        self.unix_fd = False
        return ("REJECTED %s\r\n" % " ".join(self.mechanisms)).encode("ascii")

    def _ok(self, credentials: Credentials) -> bytes:
        if credentials.mechanism != "ANONYMOUS" and not self.policy(credentials):
            return self._reject("%r refused by the policy" % (credentials,))
        self.credentials = credentials
        self.mechanism = credentials.mechanism
        self._state = "begin"
        return ("OK %s\r\n" % self.guid).encode("ascii")

    def _auth(self, arg: str) -> bytes:
        mech, _, initial = arg.partition(" ")
        if mech not in self.mechanisms:
            self._mech = None
            return self._reject("mechanism %r not offered" % mech if mech else "")
        self._mech = mech
        if mech == "ANONYMOUS":
            return self._ok(self._credentials("ANONYMOUS"))
        if not initial:
            self._state = "data"
            return b"DATA\r\n"
        return self._data(initial.strip())

    def _credentials(self, mechanism: str, uid: Optional[int] = None) -> Credentials:
        sock = self.socket_credentials
        if sock is None:
            return Credentials(uid, None, None, mechanism)
        return Credentials(sock.uid if uid is None else uid, sock.gid, sock.pid, mechanism)

    def _data(self, hexdata: str) -> bytes:
        text = from_hex(hexdata)
        if text is None:
            return self._reject("the response is not hex")
        if self._mech == "EXTERNAL":
            sock = self.socket_credentials
            if sock is None or sock.uid is None:
                return self._reject("no credentials on this transport")
            if text and text != str(sock.uid):
                return self._reject("claims uid %r, the socket says %d" % (text, sock.uid))
            return self._ok(self._credentials("EXTERNAL"))
        if self._mech == "DBUS_COOKIE_SHA1":
            if self._challenge is None:
                return self._cookie_challenge(text)
            return self._cookie_check(text)
        return self._reject()

    def _cookie_challenge(self, identity: str) -> bytes:
        if self.keyring is None or identity not in _own_identities():
            return self._reject("identity %r is not the server's user" % identity)
        try:
            cookie_id, _, secret = self.keyring.current()
        except (AuthenticationError, OSError) as exc:
            return self._reject(str(exc))
        challenge = os.urandom(16).hex()
        self._challenge = (cookie_id, secret, challenge)
        self._state = "data"
        return ("DATA %s\r\n" % to_hex("%s %d %s" % (self.keyring.context, cookie_id, challenge))
                ).encode("ascii")

    def _cookie_check(self, answer: str) -> bytes:
        assert self._challenge is not None
        _, secret, challenge = self._challenge
        parts = answer.split(" ")
        if len(parts) != 2 or not parts[0]:
            return self._reject("malformed answer")
        client_challenge, digest = parts
        want = cookie_digest(challenge, client_challenge, secret)
        if not hmac.compare_digest(want.encode("ascii"), digest.lower().encode("ascii")):
            return self._reject("wrong digest")
        self._challenge = None
        return self._ok(self._credentials("DBUS_COOKIE_SHA1", os.getuid()))
