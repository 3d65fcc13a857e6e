"""The client side of D-Bus authentication, as a state machine without I/O.

    auth = ClientAuth(negotiate_unix_fd=True)
    send(auth.start())
    while not auth.done:
        send(auth.feed(receive()))
    # auth.guid, auth.unix_fd, auth.leftover (bytes past the last line)

Mechanisms: EXTERNAL (credentials of the socket), DBUS_COOKIE_SHA1 (a secret
cookie from the user's keyring directory, which must not be accessible by
group or others), ANONYMOUS (only when the server lists it). Mechanisms are
tried in the order given; after the first rejection only those the server
offers are tried. NEGOTIATE_UNIX_FD is asked for after OK when requested.
The server's GUID (in OK) must be 32 hex digits, and the one the address
names, when it names one (`expected_guid`).

A conversation is a few lines: a server that goes on past _MAX_LINES, or
sends DATA again and again to a mechanism that needs none, is refused.
"""

import _socket
import os
import stat
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Iterable, List, Optional, Set, Tuple

from nolka.bus.address import is_guid
from nolka.bus._sasl import AuthenticationError, MECHANISMS, cookie_digest, from_hex, to_hex

__all__ = ["AuthenticationError", "ClientAuth", "DEFAULT_MECHANISMS", "authenticate"]

DEFAULT_MECHANISMS = MECHANISMS
_MAX_LINE = 16384
_MAX_LINES = 64          # from the server in one conversation
_MAX_DATA = 4            # DATA lines for one mechanism


def read_cookie(directory: str, context: str, cookie_id: str) -> str:
    """The cookie `cookie_id` of keyring `context` in `directory`.

    Raises AuthenticationError if the directory or the keyring file is not ours
    or is accessible by group or others, if the context name is unsafe, or if
    the cookie is missing.
    """
    from nolka.bus import keyring   # only DBUS_COOKIE_SHA1 needs it
    if not keyring.valid_context(context):
        raise AuthenticationError("unsafe keyring context name %r" % context)
    keyring.check_directory(directory)
    path = os.path.join(directory, context)
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) |
                     getattr(os, "O_NONBLOCK", 0))
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise AuthenticationError("keyring %s is not a regular file" % path)
            if st.st_uid != os.getuid():
                raise AuthenticationError("keyring %s is not owned by this user" % path)
            if st.st_mode & 0o077:
                raise AuthenticationError(
                    "keyring %s is accessible by group or others (mode %04o); it must be 0600"
                    % (path, stat.S_IMODE(st.st_mode)))
            data = f.read(keyring.MAX_KEYRING + 1)
    except AuthenticationError:
        raise
    except OSError as exc:
        raise AuthenticationError("keyring %s: %s" % (path, exc.strerror))
    if len(data) > keyring.MAX_KEYRING:
        raise AuthenticationError("keyring %s is too large" % path)
    for number, _, secret in keyring.parse_cookies(data):
        if str(number) == cookie_id:
            return secret
    raise AuthenticationError("cookie %s not found in keyring %s" % (cookie_id, path))


class ClientAuth:
    """The client's authentication conversation; bytes in, bytes out."""

    def __init__(self, mechanisms: "Iterable[str]" = DEFAULT_MECHANISMS,
                 negotiate_unix_fd: bool = False, uid: "Optional[int]" = None,
                 keyring_dir: "Optional[str]" = None,
                 expected_guid: "Optional[str]" = None) -> None:
        self.mechanisms = [m.upper() for m in mechanisms]
        if not self.mechanisms:
            raise ValueError("no authentication mechanism given")
        self.negotiate_unix_fd = negotiate_unix_fd
        self.uid = os.getuid() if uid is None else uid
        self.keyring_dir = keyring_dir
        if expected_guid is not None and not is_guid(expected_guid):
            raise ValueError("expected_guid must be 32 hex digits, not %r" % (expected_guid,))
        self.expected_guid = expected_guid
        self.done = False
        self.guid = None      # type: Optional[str]
        self.unix_fd = False
        self.leftover = b""
        self.tried = []       # type: List[Tuple[str, str]]  # (mechanism, reason)
        self.offered = None   # type: Optional[List[str]]  # the server's list, once known
        self._buf = b""
        self._state = None    # type: Optional[str]
        self._attempted = set()  # type: Set[str]
        self._mech = None     # type: Optional[str]
        self._lines = 0
        self._heard = 0         # bytes from the server
        self._data = 0          # DATA lines for the current mechanism
        self.last_line = None   # type: Optional[str]  # the last from the server

    # -- the conversation

    def start(self) -> bytes:
        """The bytes to send first: the credentials byte and the first AUTH."""
        return b"\0" + self._next_mechanism()

    def feed(self, data: bytes) -> bytes:
        """Takes bytes from the server; returns the bytes to send back (maybe empty)."""
        if self.done:
            self.leftover += data
            return b""
        self._buf += data
        self._heard += len(data)
        out = []
        while not self.done:
            end = self._buf.find(b"\r\n")
            if end < 0:
                if len(self._buf) > _MAX_LINE:
                    raise AuthenticationError("authentication line from the server too long")
                break
            line, self._buf = self._buf[:end], self._buf[end + 2:]
            self._lines += 1
            self.last_line = line.decode("ascii", "replace")
            if self._lines > _MAX_LINES:
                raise AuthenticationError(
                    "the server sent %d lines without ending authentication (the last: %r)"
                    % (_MAX_LINES, self.last_line[:80]))
            out.append(self._line(self.last_line))
        if self.done:
            self.leftover, self._buf = self._buf, b""
        return b"".join(out)

    def _line(self, line: str) -> bytes:
        command, _, arg = line.partition(" ")
        if self._state == "fd":
            if command == "AGREE_UNIX_FD":
                self.unix_fd = True
            elif command != "ERROR":
                raise AuthenticationError("unexpected reply to NEGOTIATE_UNIX_FD: %r" % line)
            return self._begin()
        if command == "OK":
            guid = arg.strip()
            if not is_guid(guid):
                raise AuthenticationError("the server's GUID %r is not 32 hex digits" % guid[:80])
            if self.expected_guid is not None and guid.lower() != self.expected_guid.lower():
                raise AuthenticationError("the server's GUID %s is not the %s that the address "
                                          "names" % (guid, self.expected_guid))
            self.guid = guid
            if self.negotiate_unix_fd:
                self._state = "fd"
                return b"NEGOTIATE_UNIX_FD\r\n"
            return self._begin()
        if command == "REJECTED":
            self.offered = arg.split()
            if self._mech:
                self.tried.append((self._mech, "rejected"))
            return self._next_mechanism()
        if command == "DATA":
            self._data += 1
            if self._data > _MAX_DATA:
                raise AuthenticationError(
                    "the server sent DATA %d times for %s without accepting or rejecting it"
                    % (self._data, self._mech or "the list of mechanisms"))
        if command == "DATA" and self._mech == "DBUS_COOKIE_SHA1":
            try:
                return b"DATA " + self._cookie_response(arg.strip()).encode("ascii") + b"\r\n"
            except AuthenticationError as exc:
                self.tried.append((self._mech, str(exc)))
                self._mech = None  # already recorded
                return b"CANCEL\r\n"
        if command in ("ERROR", "DATA"):
            return b"CANCEL\r\n"
        raise AuthenticationError("unexpected line from the server: %r" % line)

    def timed_out(self, timeout: float) -> "AuthenticationError":
        """The error for a conversation that did not end within `timeout` seconds."""
        if not self._heard:
            return AuthenticationError("no answer while authenticating within %gs" % timeout)
        if self.last_line is None:
            return AuthenticationError("authentication did not end within %gs: the server sent "
                                       "%d bytes, and no line end" % (timeout, self._heard))
        return AuthenticationError("authentication did not end within %gs (the last line from "
                                   "the server: %r)" % (timeout, self.last_line[:80]))

    def _begin(self) -> bytes:
        self.done = True
        return b"BEGIN\r\n"

    def _next_mechanism(self) -> bytes:
        for mech in self.mechanisms:
            if mech in self._attempted:
                continue
            if self.offered is None and mech == "ANONYMOUS":
                continue  # only where the server offers it
            if self.offered is not None and mech not in self.offered:
                continue
            self._mech = mech
            self._data = 0
            self._attempted.add(mech)
            self._state = "auth"
            if mech == "EXTERNAL":
                return ("AUTH EXTERNAL %s\r\n" % to_hex(str(self.uid))).encode("ascii")
            if mech == "DBUS_COOKIE_SHA1":
                return ("AUTH DBUS_COOKIE_SHA1 %s\r\n" % to_hex(str(self.uid))).encode("ascii")
            if mech == "ANONYMOUS":
                return ("AUTH ANONYMOUS %s\r\n" % to_hex("nolka")).encode("ascii")
            raise ValueError("unsupported authentication mechanism %r" % mech)
        if self.offered is None:
            # Nothing of ours is usable without the server's list: ask for it.
            self._mech = None
            self._data = 0
            self._state = "auth"
            return b"AUTH\r\n"
        raise AuthenticationError(
            "authentication rejected; tried %s; the server offers %s" % (
                ", ".join("%s (%s)" % t for t in self.tried) or "nothing",
                " ".join(self.offered) or "nothing"))

    def _cookie_response(self, hexdata: str) -> str:
        fields = (from_hex(hexdata) or "").split()
        if len(fields) != 3:
            raise AuthenticationError("malformed DBUS_COOKIE_SHA1 challenge")
        context, cookie_id, server_challenge = fields
        from nolka.bus.keyring import default_directory
        cookie = read_cookie(self.keyring_dir or default_directory(), context, cookie_id)
        client_challenge = os.urandom(16).hex()
        return to_hex("%s %s" % (client_challenge, cookie_digest(server_challenge, client_challenge,
                                                                 cookie)))


def authenticate(sock: "Any", auth: ClientAuth, timeout: "Optional[float]") -> None:
    """Runs the conversation `auth` on the blocking socket `sock`, all of it within `timeout`
    seconds (None: no limit). On any failure `sock` is closed and AuthenticationError raised
    (what is not the conversation's, such as KeyboardInterrupt, as it is)."""
    deadline = None if timeout is None else time.monotonic() + timeout

    def within() -> None:
        if deadline is not None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise _socket.timeout()
            sock.settimeout(remaining)
    try:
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
