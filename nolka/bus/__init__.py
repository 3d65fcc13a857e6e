"""nolka.bus: talking to a D-Bus message bus, blocking or with asyncio.

    from nolka.bus import Connection, method_call

    with Connection.session() as conn:
        names = conn.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "ListNames")).body[0]

The asyncio connection, ``AsyncConnection`` (from ``nolka.bus.aio``, also here), has
the same shape with coroutines: ``conn = await AsyncConnection.session()``. The layers
below: ``address`` (addresses), ``auth`` (authentication), ``protocol``
(serials, replies and routing, without I/O) and ``match`` (match rules);
``errors`` holds the error classes, ``names`` watches and owns bus names.

Peer to peer, without a daemon: ``Connection.peer(address)`` connects to a
peer's address, and ``server`` listens for peers (``server_auth``
authenticates them, ``keyring`` keeps the cookies of DBUS_COOKIE_SHA1).
"""

import sys

TYPE_CHECKING = False

# name -> the module that defines it. On Python 3.7 and later each is imported when it is first
# asked for, so that a program (and the command) pays only for the layers it uses.
_WHERE = {
    "BadMessage": "_codec", "FramingError": "_codec", "Message": "_codec",
    "AddressError": "address", "AuthenticationError": "auth",
    "Connection": "connection", "Subscription": "connection",
    "MatchRule": "match", "MatchRuleError": "match",
    "ALLOW_INTERACTIVE_AUTHORIZATION": "messages", "NO_AUTO_START": "messages",
    "NO_REPLY_EXPECTED": "messages", "DBusError": "messages", "MessageType": "messages",
    "error": "messages", "method_call": "messages", "method_return": "messages",
    "signal": "messages",
    "BUS_INTERFACE": "protocol", "BUS_NAME": "protocol", "BUS_PATH": "protocol",
    "ConnectionLost": "protocol",
    "AsyncConnection": "aio", "AsyncSubscription": "aio",
}
for _name in ("NAME_FLAG_ALLOW_REPLACEMENT", "NAME_FLAG_DO_NOT_QUEUE",
              "NAME_FLAG_REPLACE_EXISTING", "RELEASE_NAME_NON_EXISTENT", "RELEASE_NAME_NOT_OWNER",
              "RELEASE_NAME_RELEASED", "REQUEST_NAME_ALREADY_OWNER", "REQUEST_NAME_EXISTS",
              "REQUEST_NAME_IN_QUEUE", "REQUEST_NAME_PRIMARY_OWNER"):
    _WHERE[_name] = "nolka.constants"
del _name

if TYPE_CHECKING:
    from typing import List

if TYPE_CHECKING or sys.version_info < (3, 7):
    from nolka.bus._codec import BadMessage, FramingError, Message
    from nolka.bus.address import AddressError
    from nolka.bus.auth import AuthenticationError
    from nolka.bus.connection import Connection, Subscription
    from nolka.bus.match import MatchRule, MatchRuleError
    from nolka.bus import errors
    from nolka.bus.messages import (ALLOW_INTERACTIVE_AUTHORIZATION, NO_AUTO_START,
                                    NO_REPLY_EXPECTED, DBusError, MessageType, error,
                                    method_call, method_return, signal)
    from nolka.bus.protocol import BUS_INTERFACE, BUS_NAME, BUS_PATH, ConnectionLost
    from nolka.constants import (NAME_FLAG_ALLOW_REPLACEMENT, NAME_FLAG_DO_NOT_QUEUE,
                                 NAME_FLAG_REPLACE_EXISTING, RELEASE_NAME_NON_EXISTENT,
                                 RELEASE_NAME_NOT_OWNER, RELEASE_NAME_RELEASED,
                                 REQUEST_NAME_ALREADY_OWNER, REQUEST_NAME_EXISTS,
                                 REQUEST_NAME_IN_QUEUE, REQUEST_NAME_PRIMARY_OWNER)
    # The asyncio connection: only where __getattr__ cannot load it when asked for.
    from nolka.bus import names
    from nolka.bus.aio import AsyncConnection, AsyncSubscription
else:
    def __getattr__(name: str) -> object:
        module = _WHERE.get(name)
        if module is None and name not in ("errors", "names"):
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        if module is None or "." not in module:
            module = "nolka.bus." + (module or name)
        # __import__, not importlib: -X importtime shows the module under the one that asked.
        __import__(module)
        value = getattr(sys.modules[module], name) if name not in ("errors", "names") \
            else sys.modules[module]
        globals()[name] = value
        return value

    def __dir__() -> "List[str]":
        return sorted(set(globals()) | set(__all__))

__all__ = [
    "Message", "MessageType", "BadMessage", "FramingError", "method_call", "method_return",
    "error", "signal", "NO_REPLY_EXPECTED", "NO_AUTO_START", "ALLOW_INTERACTIVE_AUTHORIZATION",
    "DBusError", "ConnectionLost", "AddressError", "AuthenticationError", "MatchRule",
    "MatchRuleError", "Connection", "Subscription", "AsyncConnection", "AsyncSubscription",
    "BUS_NAME", "BUS_PATH", "BUS_INTERFACE",
    "NAME_FLAG_ALLOW_REPLACEMENT", "NAME_FLAG_REPLACE_EXISTING", "NAME_FLAG_DO_NOT_QUEUE",
    "REQUEST_NAME_PRIMARY_OWNER", "REQUEST_NAME_IN_QUEUE", "REQUEST_NAME_EXISTS",
    "REQUEST_NAME_ALREADY_OWNER", "RELEASE_NAME_RELEASED", "RELEASE_NAME_NON_EXISTENT",
    "RELEASE_NAME_NOT_OWNER", "errors", "names",
]
