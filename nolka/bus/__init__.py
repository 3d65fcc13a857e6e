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
from typing import TYPE_CHECKING, Any

from nolka.bus._codec import BadMessage, FramingError, Message
from nolka.bus.address import AddressError
from nolka.bus.auth import AuthenticationError
from nolka.bus.connection import Connection, Subscription
from nolka.bus.match import MatchRule, MatchRuleError
from nolka.bus import errors
from nolka.bus.messages import (ALLOW_INTERACTIVE_AUTHORIZATION, NO_AUTO_START,
                                NO_REPLY_EXPECTED, DBusError, MessageType, error, method_call,
                                method_return, signal)
from nolka.bus.protocol import BUS_INTERFACE, BUS_NAME, BUS_PATH, ConnectionLost
from nolka.constants import (NAME_FLAG_ALLOW_REPLACEMENT, NAME_FLAG_DO_NOT_QUEUE,
                             NAME_FLAG_REPLACE_EXISTING, RELEASE_NAME_NON_EXISTENT,
                             RELEASE_NAME_NOT_OWNER, RELEASE_NAME_RELEASED,
                             REQUEST_NAME_ALREADY_OWNER, REQUEST_NAME_EXISTS, REQUEST_NAME_IN_QUEUE,
                             REQUEST_NAME_PRIMARY_OWNER)

if TYPE_CHECKING:
    from nolka.bus import names
    from nolka.bus.aio import AsyncConnection, AsyncSubscription
elif sys.version_info >= (3, 7):
    def __getattr__(name: str) -> Any:
        # The asyncio connection is loaded when first asked for, so that a blocking
        # program (and the command) does not import asyncio.
        if name == "names":
            import importlib
            return importlib.import_module("nolka.bus.names")
        if name in ("AsyncConnection", "AsyncSubscription"):
            from nolka.bus import aio
            return getattr(aio, name)
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
else:
    from nolka.bus import names
    from nolka.bus.aio import AsyncConnection, AsyncSubscription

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
