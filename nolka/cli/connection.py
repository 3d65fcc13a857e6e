"""Which bus the command talks to, and through what."""

import os

from .. import bus as _bus
from ..bus import DBusError, method_call
from .daemon import PrivateBus

# The bus layer's codec: the compiled reader and validators, and the writer.
from ..bus import _codec as _wire

SYSTEM_BUS_DEFAULT = "unix:path=/var/run/dbus/system_bus_socket"
BUS_NAME = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"


class CommandError(Exception):
    """A failure told to the user in one line."""


def resolve(args, notice):
    """(address, private bus or None) for the options given; starts a private bus when needed."""
    if args.address is not None:
        if not args.address.strip():
            raise CommandError("--address needs a D-Bus address")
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
        return _bus.Connection(address, timeout)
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
    return _wire.serialize(msg)


def decode(raw):
    """A message object from the bytes of one whole message; ValueError when it cannot be read."""
    items = _wire.Reader().feed(bytes(raw))
    if len(items) != 1:
        raise ValueError("not one whole message")
    if isinstance(items[0], _wire.BadMessage):
        raise ValueError("its body cannot be read: %s" % items[0].error)
    return items[0]


_VALIDATORS = {
    "bus name": _wire.validate_bus_name,
    "interface name": _wire.validate_interface_name,
    "member name": _wire.validate_member_name,
    "object path": _wire.validate_object_path,
}


def check(kind, value):
    try:
        _VALIDATORS[kind](value)
    except ValueError as exc:
        raise CommandError(str(exc))
    return value


def split_member(text):
    """INTERFACE.MEMBER split at its last dot, both checked."""
    interface, dot, member = text.rpartition(".")
    if not dot:
        raise CommandError("%r is not INTERFACE.MEMBER" % text)
    return check("interface name", interface), check("member name", member)
