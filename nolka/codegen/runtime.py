"""What generated clients and service skeletons run on.

A generated client class sets `INTERFACE` (and, when known, `DEFAULT_BUS_NAME`
and `DEFAULT_PATH`) and calls the helpers below; they send the arguments by
the member's signature (the encoder that writes the call is their check, and a
refusal names the argument at fault), check that replies, property values and
signals carry the signature the introspection data promised (a `TypeError` when
not, so that the type hints never lie), and warn once per call of a deprecated member.

Every generated method takes the keywords `flags` (NO_REPLY_EXPECTED,
NO_AUTO_START, ALLOW_INTERACTIVE_AUTHORIZATION, or-ed; with NO_REPLY_EXPECTED
the method returns None once the call is sent, whatever its result type) and
`timeout` (seconds, for this call; the client's own otherwise).
`watch_properties()` subscribes to the interface's PropertiesChanged signals
and gives each as a typed record (`PropertiesChanged`).

An "h" is a file descriptor (see nolka.service.fds): what you pass (an int or
an object with fileno()) stays yours, and one you receive is yours to close.

The module is fully annotated: generated code that uses it passes
`mypy --strict`. The bus layer below it is not, so it is reached through `Any`.
"""

import sys
import typing
import warnings
from typing import (Any, AsyncIterator, Callable, Dict, Generic, Iterator, List, Optional,
                    Sequence, Tuple, TypeVar, Union, cast)

from nolka import bus as _bus_module
from nolka.service import fds as _fds
from nolka.service import interface as _interface
from nolka.service import signature as _signature
from nolka.service.interface import (  # noqa: F401  (re-exported for generated code)
    Byte, Int16, Int32, Int64, ServiceInterface, UInt16, UInt32, UInt64, UnixFd)
from nolka._wire import validate_object_path as _validate_object_path
from nolka.constants import ALL_FLAGS as _ALL_FLAGS
from nolka.constants import (ALLOW_INTERACTIVE_AUTHORIZATION, NO_AUTO_START,  # noqa: F401
                             NO_REPLY_EXPECTED)
from nolka.types import Variant

__all__ = [
    "ObjectPath", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "UnixFd",
    "FileDescriptor", "Variant", "Client", "AsyncClient", "Subscription", "AsyncSubscription",
    "PropertiesChanged", "ServiceBase", "dbus_method", "dbus_signal", "dbus_property_of",
    "NO_REPLY_EXPECTED", "NO_AUTO_START", "ALLOW_INTERACTIVE_AUTHORIZATION",
]

# An object path as the bus layer gives it back: a str.
ObjectPath = typing.NewType("ObjectPath", str)

# What an "h" may be given as: a descriptor number, or an object with fileno().
if sys.version_info >= (3, 8):
    class _HasFileno(typing.Protocol):
        def fileno(self) -> int: ...

    FileDescriptor = Union[int, _HasFileno]
else:
    FileDescriptor = Any

T = TypeVar("T")
F = TypeVar("F", bound=Callable[..., Any])

_bus = cast(Any, _bus_module)
_fd = cast(Any, _fds)
_shape = cast(Callable[..., List[Any]], _signature.shape)
_refused = cast(Callable[..., None], _signature.refused)
_REFUSED = _signature.REFUSED
_validate_bus_name = cast(Callable[[str], None], _signature.validate_bus_name)

PROPERTIES = "org.freedesktop.DBus.Properties"


def _deprecated(what: str) -> None:
    warnings.warn("%s is deprecated" % what, DeprecationWarning, stacklevel=4)


def _body(what: str, msg: Any, signature: str, consume: bool = True) -> List[Any]:
    """The body of a received message, its "h" values made descriptors of ours.

    `consume`: the message's descriptors are ours (a reply, a queued signal);
    otherwise (a signal given to a callback) they stay with the message and
    duplicates are given.
    """
    fds = list(getattr(msg, "fds", None) or ())
    if consume and fds:
        msg.fds = []
    body = _fd.take_fds(signature, msg.body, fds, consume=consume, where=what)  # type: List[Any]
    return body


def _release(msg: Any) -> None:
    fds = list(getattr(msg, "fds", None) or ())
    if fds:
        msg.fds = []
        _fd.close_all(fds)


def _result(what: str, reply: Any, out_signature: str) -> Any:
    signature = reply.signature or ""
    if signature != out_signature:
        _release(reply)
        raise TypeError("%s replied with signature %r, not %r" % (what, signature, out_signature))
    body = _body(what, reply, signature)
    if not body:
        return None
    if len(body) == 1:
        return body[0]
    return tuple(body)


def _variant_value(what: str, value: Any, signature: str) -> Any:
    if not isinstance(value, Variant):
        raise TypeError("%s: expected a variant, got %s" % (what, type(value).__name__))
    if value.signature != signature:
        raise TypeError("%s has type %r, not %r" % (what, value.signature, signature))
    return value.value


class _Base:
    """What both client kinds share: where the object is and how messages are built."""

    INTERFACE = ""
    DEFAULT_BUS_NAME = None  # type: Optional[str]
    DEFAULT_PATH = None  # type: Optional[str]
    DEPRECATED = False

    def __init__(self, connection: Any, bus_name: Optional[str] = None,
                 path: Optional[str] = None, timeout: Optional[float] = None) -> None:
        if bus_name is None:
            bus_name = self.DEFAULT_BUS_NAME
        if path is None:
            path = self.DEFAULT_PATH
        if path is None:
            raise TypeError("%s needs the object path (it has no default)" % type(self).__name__)
        if bus_name is not None:
            _validate_bus_name(bus_name)
        _validate_object_path(path)
        if self.DEPRECATED:
            warnings.warn("%s is deprecated" % self.INTERFACE, DeprecationWarning, stacklevel=2)
        self.connection = connection
        self.bus_name = bus_name
        self.path = path
        self.timeout = timeout

    def __repr__(self) -> str:
        return "<%s %s at %s %s>" % (type(self).__name__, self.INTERFACE, self.bus_name,
                                     self.path)

    def _message(self, interface: str, member: str, signature: str, args: Sequence[object],
                 names: Sequence[str], flags: int = 0) -> Any:
        if isinstance(flags, bool) or not isinstance(flags, int) or flags & ~_ALL_FLAGS:
            raise ValueError("flags must be NO_REPLY_EXPECTED, NO_AUTO_START and "
                             "ALLOW_INTERACTIVE_AUTHORIZATION or-ed, not %r" % (flags,))
        fds = _fd.OutgoingFds()
        try:
            body = _shape(signature, args, names, fds)  # the encoder checks them
            if len(fds) and not getattr(self.connection, "unix_fd", False):
                raise ValueError("%s.%s: a file descriptor cannot be sent on this connection "
                                 "(it does not pass them)" % (interface, member))
            msg = _bus.method_call(self.bus_name, self.path, interface, member,
                                   signature=signature, body=body, flags=flags)
        except BaseException:
            fds.close()
            raise
        if len(fds):
            msg.fds = fds.take()
        return msg

    @staticmethod
    def _explain(msg: Any, names: Sequence[str], exc: BaseException) -> None:
        """Raises the located error when the encoder refused the body of `msg`
        (it was never numbered: nothing went); returns otherwise."""
        if msg.serial is None:
            _refused(msg.signature, msg.body, names, exc)

    def _sent(self, msg: Any) -> None:
        """The duplicates `msg` carried are closed once it is written."""
        _fd.release_when_written(self.connection, msg)

    def _call_kwargs(self, timeout: Optional[float] = None) -> Dict[str, Any]:
        if timeout is None:
            timeout = self.timeout
        return {} if timeout is None else {"timeout": timeout}

    def _what(self, member: str) -> str:
        return "%s.%s" % (self.INTERFACE, member)

    def _signal_rule(self, member: str) -> Dict[str, Any]:
        return dict(sender=self.bus_name, path=self.path, interface=self.INTERFACE,
                    member=member)

    def _changes_rule(self) -> Dict[str, Any]:
        return dict(sender=self.bus_name, path=self.path, interface=PROPERTIES,
                    member="PropertiesChanged", args={0: self.INTERFACE})

    def _set_message(self, name: str, signature: str, value: object) -> Any:
        # The value is converted (and its descriptors taken) once, as the variant's.
        return self._message(PROPERTIES, "Set", "ssv",
                             (self.INTERFACE, name, Variant(signature, value)), ())


# What a subscription makes of a message: (msg, consume) -> the item, or None to skip it.
_Reader = Callable[[Any, bool], Any]


def _signal_reader(what: str, signature: str) -> _Reader:
    def read(msg: Any, consume: bool) -> Optional[Tuple[Any, ...]]:
        """The arguments of a signal, or None when it does not carry `signature`."""
        if (msg.signature or "") != signature:
            if consume:
                _release(msg)
            return None
        try:
            return tuple(_body(what, msg, signature, consume))
        except ValueError as exc:
            warnings.warn("%s: skipped" % exc, RuntimeWarning)
            return None
    return read


class PropertiesChanged:
    """One PropertiesChanged signal of an interface, as a generated subclass of
    this class reads it: an attribute for each property of the interface,
    holding the new value (checked against the property's type), or None when
    the signal does not carry it.

    `changed` holds the new values by D-Bus name, `invalidated` the names of
    the properties that changed without their value being sent (read them with
    the getter).
    """

    # D-Bus name -> (attribute, signature), set by the generated subclass.
    PROPERTIES = {}  # type: Dict[str, Tuple[str, str]]

    def __init__(self, changed: Dict[str, Any], invalidated: List[str]) -> None:
        self.changed = changed
        self.invalidated = invalidated
        for name, (attribute, _) in self.PROPERTIES.items():
            setattr(self, attribute, changed.get(name))

    def __repr__(self) -> str:
        return "<%s changed=%r invalidated=%r>" % (type(self).__name__, self.changed,
                                                   self.invalidated)


def _changes_reader(interface: str, cls: Callable[[Dict[str, Any], List[str]], T]) -> _Reader:
    known = cast(Any, cls).PROPERTIES  # type: Dict[str, Tuple[str, str]]
    what = "PropertiesChanged of %s" % interface

    def read(msg: Any, consume: bool) -> Optional[T]:
        if (msg.signature or "") != "sa{sv}as" or msg.body[0] != interface:
            if consume:
                _release(msg)
            return None
        try:
            _, values, names = _body(what, msg, "sa{sv}as", consume)
        except ValueError as exc:
            warnings.warn("%s: skipped" % exc, RuntimeWarning)
            return None
        changed = {}  # type: Dict[str, Any]
        invalidated = [n for n in names if n in known]
        for name, value in dict(values).items():
            entry = known.get(name)
            if entry is not None and isinstance(value, Variant) and value.signature == entry[1]:
                changed[name] = value.value
                continue
            _fd.close_values("v", [value])
            if entry is not None:
                # Not the type declared: it cannot be given as typed, only named.
                invalidated.append(name)
        return cls(changed, invalidated)
    return read


class Subscription(Generic[T]):
    """A signal subscription on a blocking connection.

    Iterating yields each signal's arguments as a tuple (signals that do not
    carry the declared signature are skipped); `cancel()` ends it.
    """

    def __init__(self, inner: Any, read: _Reader) -> None:
        self._inner = inner
        self._read = read

    def cancel(self) -> None:
        self._inner.cancel()

    def get(self, timeout: Optional[float] = None) -> Optional[T]:
        """The next signal's arguments, or None after `timeout` seconds or once cancelled."""
        while True:
            msg = self._inner.get(timeout)
            if msg is None:
                return None
            item = self._read(msg, True)
            if item is not None:
                return cast(T, item)

    def __iter__(self) -> Iterator[T]:
        while True:
            args = self.get()
            if args is None:
                return
            yield args

    def __enter__(self) -> "Subscription[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


class AsyncSubscription(Generic[T]):
    """A signal subscription on an asyncio connection: `async for args in sub`."""

    def __init__(self, inner: Any, read: _Reader) -> None:
        self._inner = inner
        self._read = read

    def cancel(self) -> None:
        self._inner.cancel()

    async def get(self, timeout: Optional[float] = None) -> Optional[T]:
        while True:
            msg = await self._inner.get(timeout)
            if msg is None:
                return None
            item = self._read(msg, True)
            if item is not None:
                return cast(T, item)

    def __aiter__(self) -> AsyncIterator[T]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[T]:
        while True:
            args = await self.get()
            if args is None:
                return
            yield args

    async def __aenter__(self) -> "AsyncSubscription[T]":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.cancel()


def _callback(read: _Reader, callback: Callable[..., object],
              spread: bool) -> Callable[[Any], Any]:
    """A subscription callback. Each subscription is given a message with
    descriptors of its own (those left in it are closed once the callback
    returns): they become the callback's."""
    def on_message(msg: Any) -> Any:
        item = read(msg, True)
        if item is None:
            return None
        return callback(*item) if spread else callback(item)
    return on_message


class Client(_Base):
    """Base of the generated clients on a blocking `nolka.bus.Connection`."""

    def _call(self, member: str, signature: str, args: Sequence[object], names: Sequence[str],
              out_signature: str, no_reply: bool = False, deprecated: bool = False,
              flags: int = 0, timeout: Optional[float] = None) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        if no_reply:
            flags |= NO_REPLY_EXPECTED
        msg = self._message(self.INTERFACE, member, signature, args, names, flags)
        try:
            if flags & NO_REPLY_EXPECTED:
                self.connection.send(msg)
                return None
            reply = self.connection.call(msg, **self._call_kwargs(timeout))
        except _REFUSED as exc:
            self._explain(msg, names, exc)
            raise
        finally:
            self._sent(msg)
        return _result(self._what(member), reply, out_signature)

    def _get_property(self, name: str, signature: str, deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(name))
        msg = self._message(PROPERTIES, "Get", "ss", (self.INTERFACE, name), ())
        value = _result(self._what(name), self.connection.call(msg, **self._call_kwargs()), "v")
        return _variant_value(self._what(name), value, signature)

    def _set_property(self, name: str, signature: str, value: object,
                      deprecated: bool = False) -> None:
        if deprecated:
            _deprecated(self._what(name))
        msg = self._set_message(name, signature, value)
        try:
            reply = self.connection.call(msg, **self._call_kwargs())
        except _REFUSED as exc:
            self._explain(msg, (), exc)
            raise
        finally:
            self._sent(msg)
        _result(self._what(name), reply, "")

    def get_all_properties(self, timeout: Optional[float] = None) -> Dict[str, Variant]:
        """Every readable property of the interface, as the peer's GetAll gives them."""
        msg = self._message(PROPERTIES, "GetAll", "s", (self.INTERFACE,), ())
        reply = self.connection.call(msg, **self._call_kwargs(timeout))
        return cast(Dict[str, Variant], dict(_result(self._what("GetAll"), reply, "a{sv}")))

    def _subscribe(self, member: str, signature: str,
                   callback: Optional[Callable[..., object]],
                   deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        read = _signal_reader("signal %s" % self._what(member), signature)
        inner = self.connection.subscribe(
            _callback(read, callback, True) if callback is not None else None,
            **self._signal_rule(member))
        return Subscription(inner, read)

    def _watch(self, cls: Callable[[Dict[str, Any], List[str]], T],
               callback: Optional[Callable[[T], object]]) -> "Subscription[T]":
        read = _changes_reader(self.INTERFACE, cls)
        inner = self.connection.subscribe(
            _callback(read, callback, False) if callback is not None else None,
            **self._changes_rule())
        return Subscription(inner, read)


class AsyncClient(_Base):
    """Base of the generated clients on a `nolka.bus.aio.AsyncConnection`."""

    async def _call(self, member: str, signature: str, args: Sequence[object],
                    names: Sequence[str], out_signature: str, no_reply: bool = False,
                    deprecated: bool = False, flags: int = 0,
                    timeout: Optional[float] = None) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        if no_reply:
            flags |= NO_REPLY_EXPECTED
        msg = self._message(self.INTERFACE, member, signature, args, names, flags)
        try:
            if flags & NO_REPLY_EXPECTED:
                sent = self.connection.send(msg)
                if hasattr(sent, "__await__"):
                    await sent
                return None
            reply = await self.connection.call(msg, **self._call_kwargs(timeout))
        except _REFUSED as exc:
            self._explain(msg, names, exc)
            raise
        finally:
            self._sent(msg)
        return _result(self._what(member), reply, out_signature)

    async def _get_property(self, name: str, signature: str, deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(name))
        msg = self._message(PROPERTIES, "Get", "ss", (self.INTERFACE, name), ())
        reply = await self.connection.call(msg, **self._call_kwargs())
        return _variant_value(self._what(name), _result(self._what(name), reply, "v"), signature)

    async def _set_property(self, name: str, signature: str, value: object,
                            deprecated: bool = False) -> None:
        if deprecated:
            _deprecated(self._what(name))
        msg = self._set_message(name, signature, value)
        try:
            reply = await self.connection.call(msg, **self._call_kwargs())
        except _REFUSED as exc:
            self._explain(msg, (), exc)
            raise
        finally:
            self._sent(msg)
        _result(self._what(name), reply, "")

    async def get_all_properties(self, timeout: Optional[float] = None) -> Dict[str, Variant]:
        """Every readable property of the interface, as the peer's GetAll gives them."""
        msg = self._message(PROPERTIES, "GetAll", "s", (self.INTERFACE,), ())
        reply = await self.connection.call(msg, **self._call_kwargs(timeout))
        return cast(Dict[str, Variant], dict(_result(self._what("GetAll"), reply, "a{sv}")))

    async def _subscribe(self, member: str, signature: str,
                         callback: Optional[Callable[..., object]],
                         deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        read = _signal_reader("signal %s" % self._what(member), signature)
        inner = await self.connection.subscribe(
            _callback(read, callback, True) if callback is not None else None,
            **self._signal_rule(member))
        return AsyncSubscription(inner, read)

    async def _watch(self, cls: Callable[[Dict[str, Any], List[str]], T],
                     callback: Optional[Callable[[T], object]]) -> "AsyncSubscription[T]":
        read = _changes_reader(self.INTERFACE, cls)
        inner = await self.connection.subscribe(
            _callback(read, callback, False) if callback is not None else None,
            **self._changes_rule())
        return AsyncSubscription(inner, read)


# -- the export side ------------------------------------------------------------------

_method = cast(Callable[..., Callable[[Any], Any]], _interface.method)
_signal = cast(Callable[..., Callable[[Any], Any]], _interface.signal)
_property = cast(Callable[..., Any], _interface.dbus_property)
_EMITS = {"true": True, "false": False, "invalidates": "invalidates", "const": "const"}


class ServiceBase(ServiceInterface):
    """Base of generated service skeletons: ServiceInterface with typed helpers."""

    # The interface name comes as `interface=`: abc.ABCMeta of Python 3.6 and 3.7 takes
    # no class keyword called `name`.
    def __init_subclass__(cls, interface: Optional[str] = None, **kwargs: Any) -> None:
        cast(Any, super()).__init_subclass__(name=interface, **kwargs)

    def __init__(self) -> None:
        cast(Any, ServiceInterface).__init__(self)

    def emit_changed(self, *names: str) -> None:
        """Emits PropertiesChanged for the named properties, as each one's annotation says."""
        cast(Any, ServiceInterface).emit_changed(self, *names)

    def emit_signal(self, name: str, *args: object) -> None:
        cast(Any, ServiceInterface).emit_signal(self, name, *args)


def dbus_method(in_signature: str, out_signature: str, name: str) -> Callable[[F], F]:
    """Exports the decorated function as the D-Bus method `name`, keeping its type."""
    return cast(Callable[[F], F], _method(in_signature, out_signature, name=name))


def dbus_signal(signature: str, name: str) -> Callable[[F], F]:
    """Declares the D-Bus signal `name`; calling the decorated function emits it."""
    return cast(Callable[[F], F], _signal(signature, name=name))


def dbus_property_of(name: str, signature: str, access: str, emits_changed: str,
                     getter: Optional[str], setter: Optional[str]) -> Any:
    """A D-Bus property read by calling the method named `getter` and written through `setter`."""
    prop = _property(signature, access, _EMITS.get(emits_changed, True), name)
    if getter is not None:
        getter_name = getter

        def fget(self: Any) -> Any:
            return getattr(self, getter_name)()
        prop.fget = fget
    if setter is not None:
        setter_name = setter

        def fset(self: Any, value: Any) -> None:
            getattr(self, setter_name)(value)
        prop.fset = fset
    return prop


def export(connection: Any, path: str, *interfaces: ServiceInterface) -> Any:
    """nolka.service.export, typed."""
    from nolka import service
    return cast(Any, service).export(connection, path, *interfaces)

