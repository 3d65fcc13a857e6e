"""The D-Bus message model."""

import enum

__all__ = ["Message", "MessageType", "HeaderField"]


# The message types; nolka.constants has them as plain ints for the library layer (this module
# stands alone beside the compiled module, so it does not import that one).
class MessageType(enum.IntEnum):
    METHOD_CALL = 1
    METHOD_RETURN = 2
    ERROR = 3
    SIGNAL = 4


class HeaderField(enum.IntEnum):
    PATH = 1
    INTERFACE = 2
    MEMBER = 3
    ERROR_NAME = 4
    REPLY_SERIAL = 5
    DESTINATION = 6
    SENDER = 7
    SIGNATURE = 8
    UNIX_FDS = 9


_FIELDS = ("message_type", "serial", "flags", "headers", "payload")


# One D-Bus message: its type, serial, flags, header fields and body. A class
# with the slots _FIELDS, set by __init__ to None, None, 0, {} and []; equal
# to another Message whose fields are all equal; pickled and copied as its
# fields; shown as Message(message_type=..., ...). Written in C. This is the
# model nolka_struct reads and writes; the bus layer routes nolka.bus.Message,
# which has an attribute per header field, `body` and `fds` (see the README).
from ._values import Message  # noqa: E402
