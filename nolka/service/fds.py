"""File descriptors as "h" values, above the raw messages.

On the wire an "h" is an index into the descriptors that travel with the
message. Here it is a descriptor, both ways:

- Sending (a proxy's arguments, a method's results, property values,
  signals): give an int or an object with `fileno()`. It stays yours: the
  message carries a duplicate that nolka closes once the message is written
  (or could not be). Wrap it in `HandOver(fd)` to give it away instead: nolka
  then closes it (or the object) itself.
- Receiving (a proxy's results, property values and signal arguments, a
  method's arguments): each "h" is a descriptor of your own; close it (or
  wrap it with os.fdopen) when done. Descriptors that came with a message but
  that no "h" of it names are closed.

`OutgoingFds` collects what a message being built carries, `IncomingFds`
gives out what a received one brought.
"""

import os
from typing import Any, Callable, Iterable, List, Optional, Sequence, Set

from nolka.service.signature import split_signature
from nolka.types import Variant

__all__ = ["HandOver", "OutgoingFds", "IncomingFds", "MAX_FDS", "fd_number",
           "take_fds", "close_values", "needs_walk", "release_when_written", "close_all"]

MAX_FDS = 253            # per message, as the bus allows


def fd_number(value: Any, where: str = "value") -> int:
    """The descriptor number of an int or of an object with fileno()."""
    if isinstance(value, bool):
        raise TypeError("%s: expected a file descriptor (an int or an object with fileno()), "
                        "got bool" % where)
    if not isinstance(value, int):
        fileno = getattr(value, "fileno", None)
        if fileno is None or not callable(fileno):
            raise TypeError("%s: expected a file descriptor (an int or an object with "
                            "fileno()), got %s" % (where, type(value).__name__))
        value = fileno()
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("%s: fileno() gave %s, not an int" % (where, type(value).__name__))
    if not 0 <= value <= 0x7FFFFFFF:
        raise ValueError("%s: %d is not a file descriptor" % (where, value))
    return int(value)


class HandOver:
    """A descriptor given away with the message it is sent in: nolka closes it.

    `fd` is an int or an object with fileno() (and close(), which is called).
    """

    __slots__ = ("fd",)

    def __init__(self, fd: Any) -> None:
        fd_number(fd, "HandOver")
        self.fd = fd  # type: Any

    def fileno(self) -> int:
        """The number of the descriptor given away (so that it is a file-like value)."""
        if self.fd is None:
            raise ValueError("this HandOver was sent already")
        return fd_number(self.fd)

    def take(self, where: str = "value") -> int:
        """The descriptor, now the caller's; the wrapped object is closed."""
        value, self.fd = self.fd, None
        if value is None:
            raise ValueError("%s: this HandOver was sent already" % where)
        if isinstance(value, int):
            number = fd_number(value, where)
            try:
                os.fstat(number)
            except OSError as exc:
                raise ValueError("%s: %d is not an open file descriptor (%s)"
                                 % (where, number, exc.strerror))
            return number
        number = _dup(fd_number(value, where), where)
        try:
            value.close()
        except Exception:
            os.close(number)
            raise
        return number


def _dup(fd: int, where: str) -> int:
    try:
        return os.dup(fd)
    except OSError as exc:
        raise ValueError("%s: %d is not an open file descriptor (%s)"
                         % (where, fd, exc.strerror))


class OutgoingFds:
    """The descriptors one message being built carries, owned by this object.

    `add(value)` gives the index an "h" is written as; the same descriptor
    given twice travels once. `take()` hands the list over (to the message);
    `close()` closes what was not handed over.
    """

    def __init__(self) -> None:
        self.fds = []  # type: List[int]
        self._index = {}  # type: dict

    def __len__(self) -> int:
        return len(self.fds)

    def add(self, value: Any, where: str = "value") -> int:
        if isinstance(value, HandOver):
            self._room(where)
            self.fds.append(value.take(where))
            return len(self.fds) - 1
        number = fd_number(value, where)
        index = self._index.get(number)
        if index is not None:
            return index
        self._room(where)
        self.fds.append(_dup(number, where))
        index = self._index[number] = len(self.fds) - 1
        return index

    def _room(self, where: str) -> None:
        if len(self.fds) >= MAX_FDS:
            raise ValueError("%s: at most %d file descriptors go with one message"
                             % (where, MAX_FDS))

    def take(self) -> List[int]:
        fds, self.fds = self.fds, []
        self._index = {}
        return fds

    def close(self) -> None:
        close_all(self.take())


def close_all(fds: Iterable[int]) -> None:
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


class IncomingFds:
    """The descriptors a received message brought, given out as "h" values.

    With `consume`, these descriptors are ours: the first "h" naming one gets
    it, every further one a duplicate, and `finish()` closes those nobody was
    given. Without, every "h" gets a duplicate and the originals stay with the
    message.
    """

    def __init__(self, fds: Optional[Sequence[int]], consume: bool) -> None:
        self.fds = list(fds or ())
        self.consume = consume
        self.given = []  # type: List[int]
        self._used = set()  # type: Set[int]

    def get(self, index: Any, where: str = "value") -> int:
        if isinstance(index, bool) or not isinstance(index, int) \
                or not 0 <= index < len(self.fds):
            raise ValueError("%s: file descriptor index %r out of range: %d came with "
                             "the message" % (where, index, len(self.fds)))
        if len(self.given) >= MAX_FDS:
            raise ValueError("%s: more than %d file descriptor values" % (where, MAX_FDS))
        if self.consume and index not in self._used:
            self._used.add(index)
            fd = self.fds[index]
        else:
            fd = os.dup(self.fds[index])
        self.given.append(fd)
        return fd

    def finish(self) -> None:
        """Closes the received descriptors no "h" named (when they are ours)."""
        if self.consume:
            close_all(fd for i, fd in enumerate(self.fds) if i not in self._used)
        self.fds = []

    def fail(self) -> None:
        """Closes every descriptor given out so far, and ours."""
        given, self.given = self.given, []
        close_all(given)
        if self.consume:
            close_all(fd for i, fd in enumerate(self.fds) if i not in self._used)
        self.fds = []


def release_when_written(connection: Any, msg: Any) -> None:
    """Closes the duplicates `msg` carries once the connection has written it:
    at once on a blocking connection (a send returns once written), when its
    queue has drained on an asyncio one."""
    fds = list(msg.fds or ())
    if not fds:
        return
    msg.fds = []
    when = getattr(connection, "when_written", None)
    if when is None:
        close_all(fds)
    else:
        when(lambda: close_all(fds))


def needs_walk(signature: str, fds: Sequence[int]) -> bool:
    """Whether values of `signature` may hold an "h" to replace."""
    return "h" in signature or (bool(fds) and "v" in signature)


def _own(sig: str, value: Any, incoming: Any, where: str) -> Any:
    code = sig[0]
    if code == "h":
        return incoming.get(value, where)
    if code == "v":
        if isinstance(value, Variant) and ("h" in value.signature or "v" in value.signature):
            return Variant(value.signature, _own(value.signature, value.value, incoming, where))
        return value
    if "h" not in sig and "v" not in sig:
        return value
    if code == "(":
        return tuple(_own(t, v, incoming, where)
                     for t, v in zip(split_signature(sig[1:-1]), value))
    if sig.startswith("a{"):
        key_sig, value_sig = split_signature(sig[2:-1])
        if isinstance(value, dict):
            return {_own(key_sig, k, incoming, where): _own(value_sig, v, incoming, where)
                    for k, v in value.items()}
        return [(_own(key_sig, k, incoming, where), _own(value_sig, v, incoming, where))
                for k, v in value]
    return [_own(sig[1:], v, incoming, where) for v in value]


class _Closer:
    """Closes each descriptor it is shown (see close_values)."""

    @staticmethod
    def get(fd: Any, where: str) -> Any:
        if isinstance(fd, int) and not isinstance(fd, bool) and fd >= 0:
            close_all([fd])
        return fd


def close_values(signature: str, values: Sequence[Any]) -> None:
    """Closes the descriptors in `values` that take_fds gave out and that are dropped."""
    closer = _Closer()
    for t, v in zip(split_signature(signature), values):
        if "h" in t or "v" in t:
            _own(t, v, closer, "")


def take_fds(signature: str, values: Sequence[Any], fds: Optional[Sequence[int]],
             consume: bool = True, where: str = "value") -> List[Any]:
    """`values` (the body of a received message) with every "h", also inside
    structures, arrays, dictionaries and variants, replaced by a descriptor of
    the receiver's own (see IncomingFds). Raises ValueError for an "h" that
    names no descriptor that came; nothing given out is left open then.
    """
    incoming = IncomingFds(fds, consume)
    if not needs_walk(signature, incoming.fds):
        incoming.finish()
        return list(values)
    try:
        out = [_own(t, v, incoming, where) for t, v in zip(split_signature(signature), values)]
    except BaseException:
        incoming.fail()
        raise
    incoming.finish()
    return out
