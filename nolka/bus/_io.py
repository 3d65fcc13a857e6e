"""Socket helpers shared by the blocking and the asyncio connection."""

import array
import os
import socket

from nolka.bus._codec import Message, Reader

from nolka.bus.protocol import MAX_FDS, bus_call, match_rule
from nolka.bus.match import MatchRule

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Sequence, Tuple, Union

# Below malloc's mmap threshold (128 KiB): a bigger read buffer is mapped, faulted in, shrunk
# and unmapped at every read, three system calls and two page faults a message.
RECV_SIZE = 65536
_CMSG_SPACE = socket.CMSG_SPACE(MAX_FDS * array.array("i").itemsize) \
    if hasattr(socket, "CMSG_SPACE") else 0
_CLOEXEC = int(getattr(socket, "MSG_CMSG_CLOEXEC", 0))   # plain ints: IntFlag | runs in Python
_CTRUNC = int(getattr(socket, "MSG_CTRUNC", 0))   # a plain int: an IntFlag's & runs in Python



def passes_fds(sock: socket.socket) -> bool:
    return sock.family == socket.AF_UNIX


# recv flag: this read does not wait, whatever the socket's mode.
DONTWAIT = int(getattr(socket, "MSG_DONTWAIT", 0))
_NO_FDS = ()                      # type: Tuple[int, ...]


def recv(sock: socket.socket, unix: bool, flags: int = 0) -> "Tuple[bytes, Sequence[int]]":
    """(data, fds) read from `sock`; data is b"" at the end of the stream.

    Raises BlockingIOError when nothing is there on a non-blocking socket (or
    with `flags` DONTWAIT).
    """
    if not unix:
        return sock.recv(RECV_SIZE, flags), _NO_FDS
    data, ancdata, got, _ = sock.recvmsg(RECV_SIZE, _CMSG_SPACE, _CLOEXEC | flags)
    if not ancdata and not got & _CTRUNC:
        return data, _NO_FDS
    return data, _fds_of(ancdata, got)


def recv_into(sock: socket.socket, unix: bool, reader: "Reader", flags: int = 0
              ) -> "Tuple[Union[int, bytes], Sequence[int]]":
    """recv() into the room `reader` offers, not a new bytes: (count, fds).

    The count goes to reader.feed(count) (through Protocol.receive); 0 is the
    end of the stream. The rest of a message begun is read straight into the
    reader's buffer, sized to it as its bytes come, with no copy on the way.
    With nothing begun (small messages, each whole in a read), and for a
    reader that has failed or offers no room (any object with a
    feed(bytes)), the read is recv()'s: bytes, fed as they are.
    """
    try:
        if not reader.buffered:
            return recv(sock, unix, flags)
        view = reader.space()
    except (ValueError, AttributeError):
        return recv(sock, unix, flags)
    with view:
        if not unix:
            return sock.recv_into(view, 0, flags), _NO_FDS
        n, ancdata, got, _ = sock.recvmsg_into([view], _CMSG_SPACE, _CLOEXEC | flags)
    if not ancdata and not got & _CTRUNC:
        return n, _NO_FDS
    return n, _fds_of(ancdata, got)


def _fds_of(ancdata: "List[Tuple[int, int, bytes]]", flags: int) -> "List[int]":
    fds = []                      # type: List[int]
    for level, kind, payload in ancdata:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            got = array.array("i")
            got.frombytes(payload[:len(payload) - len(payload) % got.itemsize])
            fds.extend(got)
    if flags & _CTRUNC:
        for fd in fds:
            _close(fd)
        raise ConnectionError("file descriptors from the peer were truncated")
    return fds


def send_some(sock: socket.socket, data: "Any", fds: "Sequence[int]", flags: int = 0) -> int:
    """Sends from `data` (with `fds` on its first byte); returns how many bytes went."""
    if fds:
        return sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                      array.array("i", fds))], flags)
    return sock.send(data, flags)


def _close(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


def subscription_rule(rule: "Union[str, MatchRule, None]", kwargs: "Dict[str, Any]") -> "MatchRule":
    """The MatchRule for subscribe(): a given rule or the keyword criteria."""
    if rule is not None:
        return MatchRule.parse(rule)
    return match_rule(**kwargs)


def add_match_call(rule: "Union[str, MatchRule]") -> Message:
    return bus_call("AddMatch", "s", [str(MatchRule.parse(rule))])


def remove_match_call(rule: "Union[str, MatchRule]") -> Message:
    return bus_call("RemoveMatch", "s", [str(MatchRule.parse(rule))])
