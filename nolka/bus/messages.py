"""Building messages without knowing header types, and the error a call raises."""

import sys

from nolka.bus import _codec
from nolka.bus._codec import Message
from nolka.bus.errors import DBusError
from nolka.constants import (ALLOW_INTERACTIVE_AUTHORIZATION, ERROR, METHOD_CALL, METHOD_RETURN,
                             NO_AUTO_START, NO_REPLY_EXPECTED, SIGNAL)

TYPE_CHECKING = False
# MessageType (nolka.message's enumeration) when first asked for: enum costs a command's start.
if TYPE_CHECKING or sys.version_info < (3, 7):
    from nolka.message import MessageType
else:
    def __getattr__(name: str) -> object:
        if name != "MessageType":
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        from nolka.message import MessageType
        return MessageType
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Iterable, Optional, Set, Tuple, TypeVar
    _T = TypeVar("_T", bound=Optional[str])

__all__ = ["Message", "MessageType", "NO_REPLY_EXPECTED", "NO_AUTO_START",
           "ALLOW_INTERACTIVE_AUTHORIZATION", "method_call", "method_return", "error", "signal",
           "DBusError"]


# The names each validator has passed lately (exact str only), so that a program
# calling the same methods again does not check their names again.
_PASSED = {}  # type: Dict[Callable[[str], None], Set[str]]
_PASSED_MAX = 1024


def _validated(check: "Callable[[str], None]", value: "_T", what: str) -> "_T":
    if value is not None:
        passed = _PASSED.get(check)
        if passed is None:
            passed = _PASSED[check] = set()
        elif value.__class__ is str and value in passed:
            return value
        try:
            check(value)
        except (ValueError, TypeError) as exc:
            raise type(exc)("%s: %s" % (what, exc))
        if value.__class__ is str:
            if len(passed) >= _PASSED_MAX:
                passed.clear()
            passed.add(value)
    return value


# The (destination, path, interface, member, signature) of calls made lately, all
# of them exact str (or None), checked as a whole: one lookup for a call made again.
_CALLS = set()  # type: Set[Tuple[Optional[str], str, Optional[str], str, str]]


def method_call(destination: "Optional[str]", path: str, interface: "Optional[str]", member: str,
                signature: str = "", body: "Iterable[Any]" = (), flags: int = 0) -> Message:
    """A METHOD_CALL to `destination` (None on a peer-to-peer connection).

    `interface` may be None; `body` holds the values for `signature`.
    """
    key = (destination, path, interface, member, signature)
    plain = path.__class__ is str and member.__class__ is str \
        and signature.__class__ is str and (destination is None or destination.__class__ is str) \
        and (interface is None or interface.__class__ is str)
    if not plain or key not in _CALLS:
        _validated(_codec.validate_bus_name, destination, "destination")
        _validated(_codec.validate_object_path, path, "path")
        _validated(_codec.validate_interface_name, interface, "interface")
        _validated(_codec.validate_member_name, member, "member")
        _validated(_codec.validate_signature, signature, "signature")
        if plain:
            if len(_CALLS) >= _PASSED_MAX:
                _CALLS.clear()
            _CALLS.add(key)
    return Message(
        message_type=METHOD_CALL, flags=flags, destination=destination, path=path,
        interface=interface, member=member, signature=signature, body=list(body))


def method_return(call: Message, signature: str = "", body: "Iterable[Any]" = ()) -> Message:
    """The METHOD_RETURN answering `call` (a received METHOD_CALL)."""
    return Message(message_type=METHOD_RETURN, reply_serial=call.serial,
                   destination=call.sender,
                   signature=_validated(_codec.validate_signature, signature, "signature"),
                   body=list(body))


def error(call: Message, name: str, text: "Optional[str]" = None) -> Message:
    """The ERROR answering `call`, named `name`, with an optional human-readable text."""
    return Message(message_type=ERROR, reply_serial=call.serial,
                   destination=call.sender,
                   error_name=_validated(_codec.validate_error_name, name, "error name"),
                   signature="s" if text is not None else "",
                   body=[text] if text is not None else [])


def signal(path: str, interface: str, member: str, signature: str = "", body: "Iterable[Any]" = (),
           destination: "Optional[str]" = None) -> Message:
    """A SIGNAL from object `path`; broadcast unless `destination` is given."""
    return Message(
        message_type=SIGNAL,
        destination=_validated(_codec.validate_bus_name, destination, "destination"),
        path=_validated(_codec.validate_object_path, path, "path"),
        interface=_validated(_codec.validate_interface_name, interface, "interface"),
        member=_validated(_codec.validate_member_name, member, "member"),
        signature=_validated(_codec.validate_signature, signature, "signature"),
        body=list(body))
