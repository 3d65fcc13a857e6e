"""What both ends of D-Bus authentication agree on: the mechanisms, hex arguments and the answer
to a DBUS_COOKIE_SHA1 challenge. nolka.bus.auth (the client) and nolka.bus.server_auth take them
from here; the keyring's own rules are in nolka.bus.keyring."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional


class AuthenticationError(ConnectionError):
    """The server did not accept any mechanism we could use."""


# Raised by the client and the keyring; known by the name it has always had.
AuthenticationError.__module__ = "nolka.bus.auth"

# The mechanisms nolka speaks, in the order a client tries them.
MECHANISMS = ("EXTERNAL", "DBUS_COOKIE_SHA1", "ANONYMOUS")

_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def to_hex(text: str) -> str:
    """`text` as the hex digits of its UTF-8 bytes, as AUTH and DATA carry it."""
    return text.encode("utf-8").hex()


def from_hex(digits: str) -> "Optional[str]":
    """The ASCII text that hex `digits` carry, or None if they are not hex or not ASCII."""
    if len(digits) % 2 or not _HEX_DIGITS.issuperset(digits):
        return None
    data = bytes.fromhex(digits)
    if max(data, default=0) > 0x7f:
        return None
    return data.decode("ascii")


def cookie_digest(server_challenge: str, client_challenge: str, secret: str) -> str:
    """The hex SHA-1 that answers a DBUS_COOKIE_SHA1 challenge (all three are ASCII)."""
    import hashlib   # only DBUS_COOKIE_SHA1 needs it; a command's start does not pay for it
    return hashlib.sha1(("%s:%s:%s" % (server_challenge, client_challenge, secret))
                        .encode("ascii")).hexdigest()
