"""The cookie keyring a server keeps for DBUS_COOKIE_SHA1.

A keyring is a file named after its context in a directory only its user
can reach (0700), holding one cookie a line: ``ID CREATED SECRET`` (a
decimal id, the time it was made in seconds, 64 hex digits). The file is
0600 and rewritten whole (a temporary file renamed over it) under a lock
file ``CONTEXT.lock``. A cookie is used for new challenges for five minutes,
then a new one is made; a cookie older than seven minutes, or dated more
than five minutes in the future, is dropped.

The client side reads the same file with ``nolka.bus.auth.read_cookie``; the rules both sides
hold a keyring to (its context name, its directory, its lines) are the functions here.
"""

import binascii
import os
import stat
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional, Tuple

from nolka.bus._sasl import AuthenticationError

__all__ = ["Keyring", "DEFAULT_CONTEXT"]

DEFAULT_CONTEXT = "org_freedesktop_general"
NEW_COOKIE_AFTER = 5 * 60          # seconds a cookie is handed out for
EXPIRE_AFTER = NEW_COOKIE_AFTER + 2 * 60
MAX_TIME_TRAVEL = 5 * 60           # a cookie dated this far ahead is dropped
MAX_COOKIES = 64                   # kept in one file
LOCK_WAIT = 2.0                    # seconds before a lock is taken as stale
MAX_KEYRING = 1 << 20              # bytes of a keyring file that are read
_BAD_CONTEXT = frozenset("/\\.")

if TYPE_CHECKING:
    Cookie = Tuple[int, int, str]      # (id, created, secret)


def default_directory() -> str:
    return os.path.join(os.path.expanduser("~"), ".dbus-keyrings")


def valid_context(context: str) -> bool:
    """Whether `context` may name a keyring file: printable ASCII, no space, "/", "\\" or "."."""
    return bool(context) and all("!" <= c <= "~" and c not in _BAD_CONTEXT for c in context)


def check_directory(directory: str) -> None:
    """Raises AuthenticationError unless `directory` is a directory of this user, mode 0700."""
    try:
        st = os.lstat(directory)
    except OSError as exc:
        raise AuthenticationError("keyring directory %s: %s" % (directory, exc.strerror))
    if not stat.S_ISDIR(st.st_mode):
        raise AuthenticationError("keyring %s is not a directory" % directory)
    if st.st_uid != os.getuid():
        raise AuthenticationError("keyring directory %s is not owned by this user" % directory)
    if st.st_mode & 0o077:
        raise AuthenticationError(
            "keyring directory %s is accessible by group or others (mode %04o); it must be 0700"
            % (directory, stat.S_IMODE(st.st_mode)))


def parse_cookies(data: bytes) -> "List[Cookie]":
    """The cookies in a keyring file; a line that is not ``ID CREATED SECRET`` is dropped."""
    cookies = []
    for line in data.decode("ascii", "replace").splitlines():
        parts = line.split()
        if len(parts) != 3 or not _is_number(parts[0]) or not _is_number(parts[1]):
            continue
        if len(parts[2]) > 256 or not _is_hex(parts[2]):
            continue
        cookies.append((int(parts[0]), int(parts[1]), parts[2]))
    return cookies


class Keyring:
    """The cookies of `context` in `directory` (default ~/.dbus-keyrings).

    The directory is made 0700 when missing; an existing one must belong to
    this user and be closed to group and others, or AuthenticationError is
    raised when a cookie is asked for.
    """

    def __init__(self, directory: "Optional[str]" = None, context: str = DEFAULT_CONTEXT,
                 clock=time.time) -> None:
        if not valid_context(context):
            raise ValueError("unsafe keyring context name %r" % context)
        self.directory = directory or default_directory()
        self.context = context
        self.path = os.path.join(self.directory, context)
        self._clock = clock

    # -- the directory and the file

    def _check_directory(self) -> None:
        try:
            os.mkdir(self.directory, 0o700)
        except FileExistsError:
            pass
        except OSError as exc:
            raise AuthenticationError("cannot make keyring directory %s: %s"
                                      % (self.directory, exc.strerror))
        check_directory(self.directory)

    def _read(self) -> "List[Cookie]":
        try:
            fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) |
                         getattr(os, "O_NONBLOCK", 0))
        except FileNotFoundError:
            return []
        except OSError as exc:
            raise AuthenticationError("keyring %s: %s" % (self.path, exc.strerror))
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
                raise AuthenticationError(
                    "keyring %s must be a regular file of this user with mode 0600" % self.path)
            data = f.read(MAX_KEYRING + 1)
        if len(data) > MAX_KEYRING:
            raise AuthenticationError("keyring %s is too large" % self.path)
        return parse_cookies(data)

    def _write(self, cookies: "List[Cookie]") -> None:
        temp = "%s.%s.tmp" % (self.path, binascii.hexlify(os.urandom(6)).decode("ascii"))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0),
                     0o600)
        try:
            with os.fdopen(fd, "w") as f:
                os.fchmod(f.fileno(), 0o600)
                f.write("".join("%d %d %s\n" % c for c in cookies))
            os.rename(temp, self.path)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise

    def _lock(self) -> str:
        lock = self.path + ".lock"
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            try:
                os.close(os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
                return lock
            except FileExistsError:
                if time.monotonic() >= deadline:
                    # Left by a program that died holding it.
                    try:
                        os.unlink(lock)
                    except OSError:
                        pass
                    deadline = time.monotonic() + LOCK_WAIT
                time.sleep(0.01)
            except OSError as exc:
                raise AuthenticationError("cannot lock keyring %s: %s" % (self.path, exc.strerror))

    # -- cookies

    def _fresh(self, cookies: "List[Cookie]", now: int) -> "List[Cookie]":
        return [c for c in cookies if now - EXPIRE_AFTER <= c[1] <= now + MAX_TIME_TRAVEL]

    def current(self) -> "Cookie":
        """The cookie to challenge with: a recent one, or a new one written to the file."""
        self._check_directory()
        lock = self._lock()
        try:
            now = int(self._clock())
            cookies = self._read()
            kept = self._fresh(cookies, now)
            usable = [c for c in kept if c[1] >= now - NEW_COOKIE_AFTER]
            if usable:
                chosen = max(usable, key=lambda c: c[1])
            else:
                ids = {c[0] for c in kept}
                new_id = int.from_bytes(os.urandom(4), "big") & 0x7FFFFFFF
                while new_id in ids:
                    new_id = (new_id + 1) & 0x7FFFFFFF
                chosen = (new_id, now, binascii.hexlify(os.urandom(32)).decode("ascii"))
                kept = (kept + [chosen])[-MAX_COOKIES:]
            if kept != cookies:
                self._write(kept)
            return chosen
        finally:
            try:
                os.unlink(lock)
            except OSError:
                pass

    def lookup(self, cookie_id: int) -> "Optional[str]":
        """The secret of cookie `cookie_id` if it is in the file and not expired."""
        now = int(self._clock())
        for c in self._fresh(self._read(), now):
            if c[0] == cookie_id:
                return c[2]
        return None


def _is_number(text: str) -> bool:
    return 0 < len(text) <= 20 and all("0" <= c <= "9" for c in text)


def _is_hex(text: str) -> bool:
    try:
        binascii.unhexlify(text)
    except (binascii.Error, ValueError):
        return False
    return True
