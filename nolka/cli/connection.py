"""Which bus the command talks to, and through what."""

import os

# The bus layer's codec: the compiled reader and validators, and the writer.
from ..bus import _codec as _wire
from ..bus.errors import DBusError
from .errors import CommandError, UsageError

__all__ = ["BUS_NAME", "BUS_PATH", "CommandError", "UsageError", "DBusError", "Session",
           "resolve", "connect", "call", "serialize", "decode", "check", "split_member",
           "split_property", "validate_path"]

SYSTEM_BUS_DEFAULT = "unix:path=/var/run/dbus/system_bus_socket"
BUS_NAME = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"
PROPERTIES = "org.freedesktop.DBus.Properties"


def resolve(args, notice):
    """(address, private bus or None) for the options given; starts a private bus when needed."""
    if args.address is not None:
        if not args.address.strip():
            raise UsageError("--address needs a D-Bus address")
        return args.address, None
    if args.system:
        return os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") or SYSTEM_BUS_DEFAULT, None
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if address:
        return address, None
    from .daemon import PrivateBus  # only here: it needs subprocess and tempfile
    private = PrivateBus()
    notice("DBUS_SESSION_BUS_ADDRESS is not set: started a private dbus-daemon at %s "
           "(it stops when nolka exits)" % private.address)
    return private.address, private


# Those that need a bus's names, match rules or monitoring.
_BUS_ONLY = ("list", "wait", "monitor")


def check_peer(args):
    """--peer: refuses the commands that need a bus, and takes DEST - as no destination."""
    if not args.peer.strip():
        raise UsageError("--peer needs a D-Bus address")
    if args.command in _BUS_ONLY:
        raise UsageError("%s needs a bus; --peer talks to one peer, which has no names"
                         % args.command)
    if getattr(args, "destination", None) == "-":
        args.destination = None


def connect(address, timeout, peer=False, link=False):
    """A nolka.bus.Connection, or with `link` the command's own Link (calls only, see link.py)."""
    if link:
        from .link import Link as opener
    else:
        from ..bus.connection import Connection as opener
    try:
        return opener(address, timeout, bus=not peer)
    except DBusError:
        raise
    except (OSError, ValueError) as exc:
        text = str(exc) or type(exc).__name__
        if text.startswith("cannot connect to "):   # the bus layer names the address already
            raise CommandError(text)
        raise CommandError("cannot connect to %s: %s" % (address, text))


def call(conn, destination, path, interface, member, signature="", body=(), timeout=25.0,
         flags=0):
    from .link import method_call   # nolka.bus's, without importing its message module
    msg = method_call(destination, path, interface, member, signature, body, flags)
    return conn.call(msg, timeout=timeout)


class Session:
    """The bus a command talks to: a connection, and the private daemon started for it, if any.
    With `link`, the connection is a Link, which only calls (see link.py)."""

    def __init__(self, args, notice, link=False):
        self.args = args
        self.notice = notice
        self.link = link
        self.private = None
        self.conn = None

    def __enter__(self):
        peer = getattr(self.args, "peer", None)
        if peer is not None:
            address = peer
        else:
            address, self.private = resolve(self.args, self.notice)
        try:
            self.conn = connect(address, self.args.timeout, peer is not None, self.link)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.conn is not None:
            try:
                self.conn.close()
            except OSError:
                pass
        if self.private is not None:
            self.private.stop()

    def call(self, destination, path, interface, member, signature="", body=()):
        return call(self.conn, destination, path, interface, member, signature, body,
                    timeout=self.args.timeout)

    def bus(self, member, signature="", *body):
        return self.call(BUS_NAME, BUS_PATH, BUS_NAME, member, signature, body).body

    def introspect(self, destination, path):
        """The parsed introspection of `path` at `destination`."""
        # The parser only, not the proxies' module (logging, typing and the message classes).
        from ..service.xmlnodes import parse_introspection
        reply = self.call(destination, path, "org.freedesktop.DBus.Introspectable", "Introspect")
        if reply.signature != "s":
            raise ValueError("Introspect replied with signature %r" % reply.signature)
        return parse_introspection(reply.body[0])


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


validate_path = _wire.validate_object_path

_VALIDATORS = {
    "bus name": _wire.validate_bus_name,
    "interface name": _wire.validate_interface_name,
    "member name": _wire.validate_member_name,
    "object path": _wire.validate_object_path,
}


def check(kind, value):
    """`value` when it is a valid `kind`; a usage error otherwise. (A destination of None
    is the peer's, see check_peer.)"""
    if value is None and kind == "bus name":
        return value
    try:
        _VALIDATORS[kind](value)
    except ValueError as exc:
        raise UsageError(str(exc))
    return value


def split_member(text):
    """INTERFACE.MEMBER split at its last dot, both checked."""
    interface, dot, member = text.rpartition(".")
    if not dot:
        raise UsageError("%r is not INTERFACE.MEMBER" % text)
    return check("interface name", interface), check("member name", member)


def split_property(text):
    """INTERFACE.PROPERTY split at its last dot. Services publish property names that are not
    member names (dashes), so the name is only asked to be there."""
    interface, dot, name = text.rpartition(".")
    if not dot or not name:
        raise UsageError("%r is not INTERFACE.PROPERTY" % text)
    if "\0" in name:
        raise UsageError("a property name may not hold a NUL character")
    return check("interface name", interface), name
