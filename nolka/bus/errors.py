"""D-Bus errors as Python classes: one registry of error name -> class.

An ERROR reply raises the class registered for its name, a subclass of
`DBusError`, so ``except DBusError`` still catches every one::

    from nolka.bus import errors

    try:
        conn.call(msg)
    except errors.ServiceUnknown:
        ...

    class Busy(errors.DBusError, name="org.example.Error.Busy"):
        pass                         # registered: replies named so raise Busy

    raise Busy("try later")          # in a service: replied as org.example.Error.Busy

The errors the message bus and the standard interfaces use come predefined,
named after the last parts of their names (``Spawn.ExecFailed`` is
`SpawnExecFailed`). `register_error` maps a name to a class of one's own (also
any exception class, for the service side only); the service module's
`dbus_error` decorator uses the same registry. A class with a name is made as
``cls(text, message=message)``; a plain DBusError as ``DBusError(name, text,
message)``.
"""

import _thread
import sys

from nolka.bus import _codec

TYPE_CHECKING = False
if TYPE_CHECKING:
    import typing

__all__ = ["DBusError", "register_error", "unregister_error", "error_class", "define_error",
           "error_from_message", "registered", "PREFIX", "STANDARD_ERRORS"]

PREFIX = "org.freedesktop.DBus.Error."

_lock = _thread.allocate_lock()   # threading.Lock, without importing threading
_registry = {}    # type: typing.Dict[str, type]


class DBusError(Exception):
    """An ERROR reply: `name` (the D-Bus error name), `text` (its first string
    argument, if any) and `message` (the ERROR message itself, or None).

    Subclass with ``name=`` to register a class for an error name; an
    instance of such a class takes its text first: ``Busy("try later")``.
    """

    error_name = None    # type: typing.Optional[str]
    name: str
    text: "typing.Optional[str]"
    message: "typing.Any"

    def __init_subclass__(cls, name=None, **kwargs):
        # type: (typing.Optional[str], typing.Any) -> None
        super().__init_subclass__(**kwargs)
        if name is not None:
            _codec.validate_error_name(name)
            cls.error_name = name
            register_error(name, cls)

    def __init__(self, *args, **kwargs):
        # type: (typing.Any, typing.Any) -> None
        fixed = type(self).error_name
        if fixed is None:
            _bind(self, args, kwargs, ("name", "text", "message"))
            if not isinstance(self.name, str):
                raise TypeError("DBusError(name, text=None, message=None): the name is a str")
        else:
            _bind(self, args, kwargs, ("text", "message"))
            self.name = fixed
        Exception.__init__(self, self.name, self.text)

    @classmethod
    def from_message(cls, message):
        # type: (typing.Any) -> DBusError
        """The exception for the ERROR message `message`: the registered class for
        its name when this is DBusError, else this class."""
        if cls is DBusError:
            return error_from_message(message)
        return _make(cls, message)

    def __str__(self):
        # type: () -> str
        return "%s: %s" % (self.name, self.text) if self.text is not None else self.name

    def __reduce__(self):
        # type: () -> typing.Any
        if type(self).error_name is None:
            return type(self), (self.name, self.text)
        return type(self), (self.text,)


def _bind(self, args, kwargs, names):
    if len(args) > len(names):
        raise TypeError("%s() takes at most %d arguments" % (type(self).__name__, len(names)))
    values = dict(zip(names, args))
    for key, value in kwargs.items():
        if key not in names or key in values:
            raise TypeError("%s() got an unexpected or repeated argument %r"
                            % (type(self).__name__, key))
        values[key] = value
    if "name" in names and "name" not in values:
        raise TypeError("DBusError() needs the error name")
    for key in names:
        setattr(self, key, values.get(key))


def _text_of(message):
    body = message.body
    return body[0] if body and isinstance(body[0], str) else None


def _make(cls, message):
    text = _text_of(message)
    try:
        if cls.error_name is None:
            exc = cls(message.error_name, text, message)
        else:
            exc = cls(text, message=message)
    except Exception:
        # A registered class that cannot be made so still gives the error.
        exc = DBusError(message.error_name, text, message)
    exc.name = message.error_name
    return exc


def error_class(name):
    # type: (str) -> typing.Type[DBusError]
    """The DBusError subclass registered for `name`, or DBusError itself."""
    _standard(name)
    cls = _registry.get(name)
    if cls is None or not issubclass(cls, DBusError):
        return DBusError
    return cls


def error_from_message(message):
    # type: (typing.Any) -> DBusError
    """The exception an ERROR message raises: an instance of its name's class."""
    return _make(error_class(message.error_name), message)


def register_error(name, cls=None):
    """Maps the error name `name` to the exception class `cls`; as a decorator
    without `cls`. Replies named so raise `cls` when it is a DBusError
    subclass, and services raising `cls` reply with `name`.

    A name keeps its class: registering another raises ValueError, unless the
    new one is a subclass of the old (a refinement) or the old is gone
    (`unregister_error`).
    """
    _codec.validate_error_name(name)
    _standard(name)

    def register(cls):
        if not (isinstance(cls, type) and issubclass(cls, BaseException)):
            raise TypeError("register_error takes exception classes, not %r" % (cls,))
        with _lock:
            old = _registry.get(name)
            if old is not None and old is not cls and not issubclass(cls, old):
                raise ValueError("the error name %s is registered for %s.%s already"
                                 % (name, old.__module__, old.__qualname__))
            _registry[name] = cls
        if issubclass(cls, DBusError):
            if cls.error_name is None or cls.error_name != name:
                cls.error_name = name
        else:
            cls.dbus_error_name = name
        return cls
    if cls is None:
        return register
    return register(cls)


def unregister_error(name):
    # type: (str) -> None
    """Forgets the class of `name`; its replies raise DBusError again."""
    _standard(name)
    with _lock:
        _registry.pop(name, None)


def define_error(name, doc=None):
    # type: (str, typing.Optional[str]) -> typing.Type[DBusError]
    """The DBusError subclass of `name`: the registered one, or a new one made
    and registered (so that modules naming the same error share a class)."""
    _codec.validate_error_name(name)
    _standard(name)
    with _lock:
        cls = _registry.get(name)
    if cls is not None and issubclass(cls, DBusError):
        return cls
    attrs = {"__doc__": doc or "The D-Bus error %s." % name, "__module__": __name__}
    made = type(_class_name(name), (DBusError,), attrs)
    try:
        register_error(name, made)
    except ValueError:
        return error_class(name)
    return made


def _class_name(name):
    last = name.rsplit(".", 1)[-1]
    return last if last[:1].isalpha() and last[:1].isupper() else "Error_" + last


def registered():
    # type: () -> typing.Dict[str, type]
    """A copy of the registry."""
    for name in list(_UNMADE):
        _standard(name)
    with _lock:
        return dict(_registry)


# The standard names below PREFIX, each with its class at the end of this module.
STANDARD_ERRORS = (
    "Failed", "NoMemory", "ServiceUnknown", "NameHasNoOwner", "NoReply", "IOError",
    "BadAddress", "NotSupported", "LimitsExceeded", "AccessDenied", "AuthFailed", "NoServer",
    "Timeout", "NoNetwork", "AddressInUse", "Disconnected", "InvalidArgs", "FileNotFound",
    "FileExists", "UnknownMethod", "UnknownObject", "UnknownInterface", "UnknownProperty",
    "PropertyReadOnly", "UnixProcessIdUnknown", "InvalidSignature", "InvalidFileContent",
    "SELinuxSecurityContextUnknown", "AdtAuditDataUnknown", "ObjectPathInUse",
    "InconsistentMessage", "InteractiveAuthorizationRequired", "NotContainer", "TimedOut",
    "MatchRuleNotFound", "MatchRuleInvalid", "Spawn.ExecFailed", "Spawn.ForkFailed",
    "Spawn.ChildExited", "Spawn.ChildSignaled", "Spawn.Failed", "Spawn.FailedToSetup",
    "Spawn.ConfigInvalid", "Spawn.ServiceNotValid", "Spawn.ServiceNotFound",
    "Spawn.PermissionsInvalid", "Spawn.FileInvalid", "Spawn.NoMemory",
)


# The errors of the message bus and the standard interfaces. IOError and Timeout
# are reached as errors.IOError and errors.Timeout; they are left out of __all__ so
# that a star import does not hide the built-in names.

# The classes are made when first used (asked for by name, or an error of theirs given or
# registered), so that a program's start does not pay for fifty of them; Python 3.6, without
# a module __getattr__, makes them at once. Each is as its class statement here would be.
_UNMADE = {PREFIX + _n: _n for _n in STANDARD_ERRORS}   # error name -> its last parts
_CLASSES = {_n.replace(".", ""): PREFIX + _n for _n in STANDARD_ERRORS}


def _standard(name):
    # type: (typing.Optional[str]) -> None
    """Makes the standard class of the error name `name`, if it is one not made yet."""
    if name not in _UNMADE:
        return
    with _lock:
        last = _UNMADE.pop(name, None)
        if last is None:
            return
        cls = type(last.replace(".", ""), (DBusError,),
                   {"__doc__": name + ".", "__module__": __name__, "error_name": name})
        _registry[name] = cls
        globals()[cls.__name__] = cls


if TYPE_CHECKING:
    class Failed(DBusError, name=PREFIX + "Failed"):
        """org.freedesktop.DBus.Error.Failed."""

    class NoMemory(DBusError, name=PREFIX + "NoMemory"):
        """org.freedesktop.DBus.Error.NoMemory."""

    class ServiceUnknown(DBusError, name=PREFIX + "ServiceUnknown"):
        """org.freedesktop.DBus.Error.ServiceUnknown."""

    class NameHasNoOwner(DBusError, name=PREFIX + "NameHasNoOwner"):
        """org.freedesktop.DBus.Error.NameHasNoOwner."""

    class NoReply(DBusError, name=PREFIX + "NoReply"):
        """org.freedesktop.DBus.Error.NoReply."""

    class IOError(DBusError, name=PREFIX + "IOError"):
        """org.freedesktop.DBus.Error.IOError."""

    class BadAddress(DBusError, name=PREFIX + "BadAddress"):
        """org.freedesktop.DBus.Error.BadAddress."""

    class NotSupported(DBusError, name=PREFIX + "NotSupported"):
        """org.freedesktop.DBus.Error.NotSupported."""

    class LimitsExceeded(DBusError, name=PREFIX + "LimitsExceeded"):
        """org.freedesktop.DBus.Error.LimitsExceeded."""

    class AccessDenied(DBusError, name=PREFIX + "AccessDenied"):
        """org.freedesktop.DBus.Error.AccessDenied."""

    class AuthFailed(DBusError, name=PREFIX + "AuthFailed"):
        """org.freedesktop.DBus.Error.AuthFailed."""

    class NoServer(DBusError, name=PREFIX + "NoServer"):
        """org.freedesktop.DBus.Error.NoServer."""

    class Timeout(DBusError, name=PREFIX + "Timeout"):
        """org.freedesktop.DBus.Error.Timeout."""

    class NoNetwork(DBusError, name=PREFIX + "NoNetwork"):
        """org.freedesktop.DBus.Error.NoNetwork."""

    class AddressInUse(DBusError, name=PREFIX + "AddressInUse"):
        """org.freedesktop.DBus.Error.AddressInUse."""

    class Disconnected(DBusError, name=PREFIX + "Disconnected"):
        """org.freedesktop.DBus.Error.Disconnected."""

    class InvalidArgs(DBusError, name=PREFIX + "InvalidArgs"):
        """org.freedesktop.DBus.Error.InvalidArgs."""

    class FileNotFound(DBusError, name=PREFIX + "FileNotFound"):
        """org.freedesktop.DBus.Error.FileNotFound."""

    class FileExists(DBusError, name=PREFIX + "FileExists"):
        """org.freedesktop.DBus.Error.FileExists."""

    class UnknownMethod(DBusError, name=PREFIX + "UnknownMethod"):
        """org.freedesktop.DBus.Error.UnknownMethod."""

    class UnknownObject(DBusError, name=PREFIX + "UnknownObject"):
        """org.freedesktop.DBus.Error.UnknownObject."""

    class UnknownInterface(DBusError, name=PREFIX + "UnknownInterface"):
        """org.freedesktop.DBus.Error.UnknownInterface."""

    class UnknownProperty(DBusError, name=PREFIX + "UnknownProperty"):
        """org.freedesktop.DBus.Error.UnknownProperty."""

    class PropertyReadOnly(DBusError, name=PREFIX + "PropertyReadOnly"):
        """org.freedesktop.DBus.Error.PropertyReadOnly."""

    class UnixProcessIdUnknown(DBusError, name=PREFIX + "UnixProcessIdUnknown"):
        """org.freedesktop.DBus.Error.UnixProcessIdUnknown."""

    class InvalidSignature(DBusError, name=PREFIX + "InvalidSignature"):
        """org.freedesktop.DBus.Error.InvalidSignature."""

    class InvalidFileContent(DBusError, name=PREFIX + "InvalidFileContent"):
        """org.freedesktop.DBus.Error.InvalidFileContent."""

    class SELinuxSecurityContextUnknown(DBusError, name=PREFIX + "SELinuxSecurityContextUnknown"):
        """org.freedesktop.DBus.Error.SELinuxSecurityContextUnknown."""

    class AdtAuditDataUnknown(DBusError, name=PREFIX + "AdtAuditDataUnknown"):
        """org.freedesktop.DBus.Error.AdtAuditDataUnknown."""

    class ObjectPathInUse(DBusError, name=PREFIX + "ObjectPathInUse"):
        """org.freedesktop.DBus.Error.ObjectPathInUse."""

    class InconsistentMessage(DBusError, name=PREFIX + "InconsistentMessage"):
        """org.freedesktop.DBus.Error.InconsistentMessage."""

    class InteractiveAuthorizationRequired(DBusError, name=PREFIX + "InteractiveAuthorizationRequired"):
        """org.freedesktop.DBus.Error.InteractiveAuthorizationRequired."""

    class NotContainer(DBusError, name=PREFIX + "NotContainer"):
        """org.freedesktop.DBus.Error.NotContainer."""

    class TimedOut(DBusError, name=PREFIX + "TimedOut"):
        """org.freedesktop.DBus.Error.TimedOut."""

    class MatchRuleNotFound(DBusError, name=PREFIX + "MatchRuleNotFound"):
        """org.freedesktop.DBus.Error.MatchRuleNotFound."""

    class MatchRuleInvalid(DBusError, name=PREFIX + "MatchRuleInvalid"):
        """org.freedesktop.DBus.Error.MatchRuleInvalid."""

    class SpawnExecFailed(DBusError, name=PREFIX + "Spawn.ExecFailed"):
        """org.freedesktop.DBus.Error.Spawn.ExecFailed."""

    class SpawnForkFailed(DBusError, name=PREFIX + "Spawn.ForkFailed"):
        """org.freedesktop.DBus.Error.Spawn.ForkFailed."""

    class SpawnChildExited(DBusError, name=PREFIX + "Spawn.ChildExited"):
        """org.freedesktop.DBus.Error.Spawn.ChildExited."""

    class SpawnChildSignaled(DBusError, name=PREFIX + "Spawn.ChildSignaled"):
        """org.freedesktop.DBus.Error.Spawn.ChildSignaled."""

    class SpawnFailed(DBusError, name=PREFIX + "Spawn.Failed"):
        """org.freedesktop.DBus.Error.Spawn.Failed."""

    class SpawnFailedToSetup(DBusError, name=PREFIX + "Spawn.FailedToSetup"):
        """org.freedesktop.DBus.Error.Spawn.FailedToSetup."""

    class SpawnConfigInvalid(DBusError, name=PREFIX + "Spawn.ConfigInvalid"):
        """org.freedesktop.DBus.Error.Spawn.ConfigInvalid."""

    class SpawnServiceNotValid(DBusError, name=PREFIX + "Spawn.ServiceNotValid"):
        """org.freedesktop.DBus.Error.Spawn.ServiceNotValid."""

    class SpawnServiceNotFound(DBusError, name=PREFIX + "Spawn.ServiceNotFound"):
        """org.freedesktop.DBus.Error.Spawn.ServiceNotFound."""

    class SpawnPermissionsInvalid(DBusError, name=PREFIX + "Spawn.PermissionsInvalid"):
        """org.freedesktop.DBus.Error.Spawn.PermissionsInvalid."""

    class SpawnFileInvalid(DBusError, name=PREFIX + "Spawn.FileInvalid"):
        """org.freedesktop.DBus.Error.Spawn.FileInvalid."""

    class SpawnNoMemory(DBusError, name=PREFIX + "Spawn.NoMemory"):
        """org.freedesktop.DBus.Error.Spawn.NoMemory."""
elif sys.version_info < (3, 7):
    for _name in list(_UNMADE):
        _standard(_name)
else:
    def __getattr__(attr):
        # type: (str) -> typing.Any
        if attr in _CLASSES:
            _standard(_CLASSES[attr])
            return globals()[attr]
        raise AttributeError("module %r has no attribute %r" % (__name__, attr))


__all__ += [_n.replace(".", "") for _n in STANDARD_ERRORS if _n not in ("IOError", "Timeout")]
