"""The D-Bus message model."""

import enum

__all__ = ["Message", "MessageType", "HeaderField"]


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


class Message:
    """One D-Bus message: its type, serial, flags, header fields and body."""

    __slots__ = _FIELDS

    def __init__(self):
        self.message_type = None
        self.serial = None
        self.flags = 0
        self.headers = {}
        self.payload = []

    def __eq__(self, other):
        if not isinstance(other, Message):
            return NotImplemented
        return all(getattr(self, f) == getattr(other, f) for f in _FIELDS)

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    __hash__ = None

    def __getstate__(self):
        return tuple(getattr(self, f) for f in _FIELDS)

    def __setstate__(self, state):
        for name, value in zip(_FIELDS, state):
            setattr(self, name, value)

    def __reduce__(self):
        return (type(self), (), self.__getstate__())

    def __repr__(self):
        return "Message(%s)" % ", ".join("%s=%r" % (f, getattr(self, f)) for f in _FIELDS)
