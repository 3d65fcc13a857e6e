"""D-Bus server addresses: parsing, the standard buses, opening sockets.

An address is ``transport:key=value,key=value``; several addresses are
separated by ``;`` and tried in order. Transports and keys are ASCII
letters, digits, ``-`` and ``_``; in a value every byte outside
``[-0-9A-Za-z_/.*]`` is written ``%XX`` (unescaped, it is refused). A
``guid=`` is 32 hex digits, and the server must have that GUID.
Supported transports for connecting: ``unix`` (``path=`` or ``abstract=``)
and ``tcp`` (``host=``, ``port=``, ``family=ipv4|ipv6``); other keys of
theirs are refused.
"""

import _socket
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    import socket
    from typing import Any, Dict, FrozenSet, Iterable, List, Mapping, Optional, Tuple, Union

__all__ = ["AddressError", "Address", "parse_address", "session_bus_address",
           "system_bus_address", "connect_socket", "is_guid", "port_of", "socket_path"]

SYSTEM_BUS_DEFAULT = "unix:path=/var/run/dbus/system_bus_socket"

_OPTIONALLY_ESCAPED = frozenset(
    "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_/.*")
_DIGITS = frozenset("0123456789")
_HEX = frozenset("0123456789ABCDEFabcdef")
_NAME = frozenset("-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_")


def _all_in(chars: "FrozenSet[str]", text: str) -> bool:
    return chars.issuperset(text)
# The keys each transport takes when connecting (others are refused).
_KEYS = {"unix": frozenset(("path", "abstract", "dir", "tmpdir", "runtime", "guid")),
         "tcp": frozenset(("host", "port", "family", "bind", "guid"))}


def is_guid(text: object) -> bool:
    """Whether `text` is a server GUID: 32 hex digits."""
    return isinstance(text, str) and len(text) == 32 and _all_in(_HEX, text)


class AddressError(ValueError):
    """An address that cannot be parsed, or that names nothing we can connect to."""


class Address:
    """One parsed address: ``transport`` (str) and ``options`` (dict of str)."""

    __slots__ = ("transport", "options")

    def __init__(self, transport: str, options: "Mapping[str, str]") -> None:
        self.transport = transport
        self.options = dict(options)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Address):
            return NotImplemented
        return (self.transport, self.options) == (other.transport, other.options)

    __hash__ = None               # type: ignore[assignment]

    def __repr__(self) -> str:
        return "Address(%r, %r)" % (self.transport, self.options)

    def __str__(self) -> str:
        return "%s:%s" % (self.transport, ",".join(
            "%s=%s" % (k, escape(v)) for k, v in sorted(self.options.items())))


def escape(value: str) -> str:
    """A value with every byte outside the optionally-escaped set written as %XX."""
    return "".join(c if c in _OPTIONALLY_ESCAPED else "".join("%%%02x" % b for b in
                                                               c.encode("utf-8"))
                   for c in value)


def unescape(value: str) -> str:
    """Decodes the %XX escapes of an address value; any other byte outside the
    optionally-escaped set is refused."""
    if _OPTIONALLY_ESCAPED.issuperset(value):
        return value              # nothing escaped (ASCII only): as it is
    out = bytearray()
    i = 0
    n = len(value)
    while i < n:
        c = value[i]
        if c == "%":
            pair = value[i + 1:i + 3]
            if len(pair) != 2 or not (pair[0] in _HEX and pair[1] in _HEX):
                raise AddressError("bad %%-escape in address value %r" % value)
            out.append(int(pair, 16))
            i += 3
        elif c in _OPTIONALLY_ESCAPED:
            out.append(ord(c))
            i += 1
        else:
            raise AddressError("address value %r holds %r unescaped (write it as %%XX)"
                               % (value, c))
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        raise AddressError("address value %r is not UTF-8 once unescaped" % value)


def parse_address(text: str) -> "List[Address]":
    """Parses an address list into a list of Address, in order."""
    if not isinstance(text, str):
        raise TypeError("address must be str, not %s" % type(text).__name__)
    found = []                    # type: List[Address]
    for part in text.split(";"):
        if not part:
            continue
        transport, colon, rest = part.partition(":")
        if not colon or not transport:
            raise AddressError("address %r has no transport (expected transport:key=value,...)"
                               % part)
        if not _all_in(_NAME, transport):
            raise AddressError("address %r: bad transport name %r" % (part, transport))
        options = {}              # type: Dict[str, str]
        for pair in rest.split(",") if rest else ():
            key, eq, value = pair.partition("=")
            if not eq or not key:
                raise AddressError("address %r: %r is not key=value" % (part, pair))
            if not _all_in(_NAME, key):
                raise AddressError("address %r: bad key %r" % (part, key))
            if key in options:
                raise AddressError("address %r: key %r given twice" % (part, key))
            options[key] = unescape(value)
        if "guid" in options and not is_guid(options["guid"]):
            raise AddressError("address %r: guid %r is not 32 hex digits"
                               % (part, options["guid"]))
        found.append(Address(transport, options))
    if not found:
        raise AddressError("empty address %r" % text)
    return found


def port_of(address: Address, listening: bool = False) -> int:
    """The tcp `port=` of `address`: ASCII digits, 1 to 65535; listening, 0 (any
    free port) too, and the default."""
    text = address.options.get("port")
    if text is None:
        if listening:
            return 0
        raise AddressError("tcp address %s has no port" % address)
    port = int(text) if 0 < len(text) <= 5 and _all_in(_DIGITS, text) else -1
    if not (0 if listening else 1) <= port < 65536:
        raise AddressError("tcp address %s: bad port %r (%s to 65535 in ASCII digits)"
                           % (address, text, 0 if listening else 1))
    return port


def socket_path(address: Address, key: str) -> str:
    """The unix `path=` (or `dir=`, `tmpdir=`) of `address`: not empty, no NUL."""
    value = address.options[key]
    if not value:
        raise AddressError("unix address %s: empty %s=" % (address, key))
    if "\0" in value:
        raise AddressError("unix address %s: the %s holds a NUL byte" % (address, key))
    return value


def session_bus_address() -> str:
    """The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus."""
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if address:
        return address
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.exists(os.path.join(runtime, "bus")):
        return "unix:path=" + escape(os.path.join(runtime, "bus"))
    raise AddressError("no session bus: DBUS_SESSION_BUS_ADDRESS is %s, and %s" % (
        "not set" if address is None else "empty",
        "$XDG_RUNTIME_DIR/bus does not exist" if runtime else "XDG_RUNTIME_DIR is not set"))


def system_bus_address() -> str:
    """The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket."""
    return os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") or SYSTEM_BUS_DEFAULT


def socket_targets(address: Address) -> "List[Tuple[int, int, int, Any]]":
    """[(family, type, proto, sockaddr)] to try for one Address, in order."""
    opts = address.options
    known = _KEYS.get(address.transport)
    if known is not None:
        unknown = sorted(set(opts) - known)
        if unknown:
            raise AddressError("%s address %s: unknown key %r"
                               % (address.transport, address, unknown[0]))
    if address.transport == "unix":
        kinds = [k for k in ("path", "abstract", "dir", "tmpdir", "runtime") if k in opts]
        if len(kinds) != 1:
            raise AddressError("unix address %s needs exactly one of path= or abstract=" % address)
        if kinds[0] not in ("path", "abstract"):
            raise AddressError("unix address %s can only be listened on, not connected to"
                               % address)
        if kinds[0] == "path":
            target = socket_path(address, "path")
        else:
            if not opts["abstract"]:
                raise AddressError("unix address %s: empty abstract=" % address)
            target = "\0" + opts["abstract"]
        return [(_socket.AF_UNIX, _socket.SOCK_STREAM, 0, target)]
    if address.transport == "tcp":
        port = port_of(address)
        host = opts.get("host", "localhost")
        if not host or "\0" in host:
            raise AddressError("tcp address %s: bad host %r" % (address, host))
        family = {None: _socket.AF_UNSPEC, "ipv4": _socket.AF_INET,
                  "ipv6": _socket.AF_INET6}.get(opts.get("family"), -1)
        if family == -1:
            raise AddressError("tcp address %s: family must be ipv4 or ipv6" % address)
        import socket   # only here: its enums cost a unix connection's start more than it needs
        infos = socket.getaddrinfo(host, port, family,
                                   socket.SOCK_STREAM)
        return [(fam, kind, proto, target) for fam, kind, proto, _, target in infos]
    raise AddressError("unsupported transport %r in %s" % (address.transport, address))


def _open_one(address: Address, timeout: "Optional[float]", factory: "Any") -> "Any":
    last = None                   # type: Optional[OSError]
    for family, kind, proto, target in socket_targets(address):
        sock = factory(family, kind, proto)
        sock.settimeout(timeout)
        try:
            sock.connect(target)
        except OSError as exc:
            sock.close()
            last = exc
            continue
        sock.settimeout(None)
        return sock
    raise last if last is not None else ConnectionError("no socket address for %s" % address)


def connect_socket(address: "Union[str, Iterable[Address]]",
                   timeout: "Optional[float]" = 25.0,
                   factory: "Any" = None) -> "Tuple[socket.socket, Address]":
    """Opens a stream socket to the first address of the list that answers.

    Returns (socket, Address); the socket is made by `factory(family, type, proto)`, by
    default socket.socket. Raises AddressError for a list that cannot be
    parsed, or ConnectionError naming every address tried and why it failed.
    """
    addresses = parse_address(address) if isinstance(address, str) else list(address)
    if factory is None:
        import socket
        factory = socket.socket
    failures = []                 # type: List[str]
    for one in addresses:
        try:
            return _open_one(one, timeout, factory), one
        except AddressError as exc:
            if len(addresses) == 1:
                raise
            failures.append("%s: %s" % (one, exc))
        except OSError as exc:
            failures.append("%s: %s" % (one, exc))
    raise ConnectionError("cannot connect to %s" % "; ".join(failures))
