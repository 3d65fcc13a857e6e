"""Which bus the command talks to, and through what: the package's bus layer when it is there,
else the command's own small client; raw messages decoded by the complete codec when it is built,
else by the wire module."""

import os
import re

from . import _minibus
from .daemon import PrivateBus

try:
    from .. import bus as _bus
    if not hasattr(_bus, "Connection"):
        _bus = None
except ImportError:
    _bus = None

try:
    from .. import _wire
except ImportError:
    _wire = None

backend = _bus if _bus is not None else _minibus
DBusError = backend.DBusError
method_call = backend.method_call
signal = backend.signal

SYSTEM_BUS_DEFAULT = "unix:path=/var/run/dbus/system_bus_socket"
BUS_NAME = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"


class CommandError(Exception):
    """A failure told to the user in one line."""


def resolve(args, notice):
    """(address, private bus or None) for the options given; starts a private bus when needed."""
    if args.address:
        return args.address, None
    if args.system:
        return os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") or SYSTEM_BUS_DEFAULT, None
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if address:
        return address, None
    private = PrivateBus()
    notice("DBUS_SESSION_BUS_ADDRESS is not set: started a private dbus-daemon at %s "
           "(it stops when nolka exits)" % private.address)
    return private.address, private


def connect(address, timeout):
    try:
        if backend is _minibus:
            return _minibus.Connection(address, timeout)
        return backend.Connection(address)
    except DBusError:
        raise
    except (OSError, ValueError) as exc:
        raise CommandError("cannot connect to %s: %s" % (address, exc))


def call(conn, destination, path, interface, member, signature="", body=(), timeout=25.0,
         flags=0):
    msg = method_call(destination, path, interface, member, signature, body, flags)
    return conn.call(msg, timeout=timeout)


def serialize(msg):
    """The bytes of a received message, for a capture."""
    raw = getattr(msg, "raw", None)
    if raw is not None:
        return raw
    if _wire is not None:
        return _wire.serialize(msg)
    return _minibus.serialize(msg)


def decode(raw):
    """A message object from the bytes of one whole message; ValueError when it cannot be read."""
    if _wire is not None:
        reader = _wire.Reader()
        items = reader.feed(bytes(raw))
        if len(items) != 1:
            raise ValueError("not one whole message")
        item = items[0]
        if isinstance(item, _wire.BadMessage):
            raise ValueError("body cannot be read: %s" % item.error)
        return item
    try:
        return _minibus.parse_message(raw)
    except (ValueError, TypeError, IndexError, NotImplementedError) as exc:
        raise ValueError(str(exc) or type(exc).__name__)


_ELEMENT = r"[A-Za-z_][A-Za-z0-9_]*"
_NAME_RES = {
    "bus name": re.compile(r"^(:[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)+|[A-Za-z_-][A-Za-z0-9_-]*"
                           r"(\.[A-Za-z_-][A-Za-z0-9_-]*)+)$"),
    "interface name": re.compile(r"^%s(\.%s)+$" % (_ELEMENT, _ELEMENT)),
    "member name": re.compile(r"^%s$" % _ELEMENT),
    "object path": re.compile(r"^/$|^(/[A-Za-z0-9_]+)+$"),
}


def check(kind, value):
    if len(value) > 255 and kind != "object path" or not _NAME_RES[kind].match(value):
        raise CommandError("%r is not a valid %s" % (value, kind))
    return value


def split_member(text):
    """INTERFACE.MEMBER split at its last dot, both checked."""
    interface, dot, member = text.rpartition(".")
    if not dot:
        raise CommandError("%r is not INTERFACE.MEMBER" % text)
    return check("interface name", interface), check("member name", member)
