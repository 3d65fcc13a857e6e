"""What generated clients and service skeletons run on.

A generated client class sets `INTERFACE` (and, when known, `DEFAULT_BUS_NAME`
and `DEFAULT_PATH`) and calls the helpers below; they convert the arguments by
the member's signature, check that replies, property values and signals carry
the signature the introspection data promised (a `TypeError` when not, so that
the type hints never lie), and warn once per call of a deprecated member.

The module is fully annotated: generated code that uses it passes
`mypy --strict`. The bus layer below it is not, so it is reached through `Any`.
"""

import typing
import warnings
from typing import (Any, AsyncIterator, Callable, Dict, Generic, Iterator, List, Optional,
                    Sequence, Tuple, TypeVar, cast)

from nolka import bus as _bus_module
from nolka.service import interface as _interface
from nolka.service import signature as _signature
from nolka.service.interface import (  # noqa: F401  (re-exported for generated code)
    Byte, Int16, Int32, Int64, ServiceInterface, UInt16, UInt32, UInt64, UnixFd)
from nolka.types import Variant

__all__ = [
    "ObjectPath", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "UnixFd",
    "Variant", "Client", "AsyncClient", "Subscription", "AsyncSubscription",
    "ServiceBase", "dbus_method", "dbus_signal", "dbus_property_of",
]

# An object path as the bus layer gives it back: a str.
ObjectPath = typing.NewType("ObjectPath", str)

T = TypeVar("T")
F = TypeVar("F", bound=Callable[..., Any])

_bus = cast(Any, _bus_module)
_convert = cast(Callable[..., List[Any]], _signature.convert)
_convert_one = cast(Callable[[str, object], Any], _signature.convert_one)
_validate_bus_name = cast(Callable[[str], None], _signature.validate_bus_name)
_validate_object_path = cast(Callable[[str], None], _signature.validate_object_path)

NO_REPLY_EXPECTED = 1
PROPERTIES = "org.freedesktop.DBus.Properties"


def _deprecated(what: str) -> None:
    warnings.warn("%s is deprecated" % what, DeprecationWarning, stacklevel=4)


def _result(what: str, reply: Any, out_signature: str) -> Any:
    signature = reply.signature or ""
    if signature != out_signature:
        raise TypeError("%s replied with signature %r, not %r" % (what, signature, out_signature))
    body = list(reply.body)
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
        body = _convert(signature, args, names)
        return _bus.method_call(self.bus_name, self.path, interface, member,
                                signature=signature, body=body, flags=flags)

    def _call_kwargs(self) -> Dict[str, Any]:
        return {} if self.timeout is None else {"timeout": self.timeout}

    def _what(self, member: str) -> str:
        return "%s.%s" % (self.INTERFACE, member)

    def _signal_rule(self, member: str) -> Dict[str, Any]:
        return dict(sender=self.bus_name, path=self.path, interface=self.INTERFACE,
                    member=member)


def _signal_body(msg: Any, signature: str) -> Optional[Tuple[Any, ...]]:
    """The arguments of a signal, or None when it does not carry `signature`."""
    if (msg.signature or "") != signature:
        return None
    return tuple(msg.body)


class Subscription(Generic[T]):
    """A signal subscription on a blocking connection.

    Iterating yields each signal's arguments as a tuple (signals that do not
    carry the declared signature are skipped); `cancel()` ends it.
    """

    def __init__(self, inner: Any, signature: str) -> None:
        self._inner = inner
        self._signature = signature

    def cancel(self) -> None:
        self._inner.cancel()

    def get(self, timeout: Optional[float] = None) -> Optional[T]:
        """The next signal's arguments, or None after `timeout` seconds or once cancelled."""
        while True:
            msg = self._inner.get(timeout)
            if msg is None:
                return None
            args = _signal_body(msg, self._signature)
            if args is not None:
                return cast(T, args)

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

    def __init__(self, inner: Any, signature: str) -> None:
        self._inner = inner
        self._signature = signature

    def cancel(self) -> None:
        self._inner.cancel()

    async def get(self, timeout: Optional[float] = None) -> Optional[T]:
        while True:
            msg = await self._inner.get(timeout)
            if msg is None:
                return None
            args = _signal_body(msg, self._signature)
            if args is not None:
                return cast(T, args)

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


def _signal_callback(signature: str, callback: Callable[..., object]) -> Callable[[Any], Any]:
    def on_message(msg: Any) -> Any:
        args = _signal_body(msg, signature)
        if args is None:
            return None
        return callback(*args)
    return on_message


class Client(_Base):
    """Base of the generated clients on a blocking `nolka.bus.Connection`."""

    def _call(self, member: str, signature: str, args: Sequence[object], names: Sequence[str],
              out_signature: str, no_reply: bool = False, deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        flags = NO_REPLY_EXPECTED if no_reply else 0
        msg = self._message(self.INTERFACE, member, signature, args, names, flags)
        if no_reply:
            self.connection.send(msg)
            return None
        reply = self.connection.call(msg, **self._call_kwargs())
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
        variant = Variant(signature, _convert_one(signature, value))
        msg = self._message(PROPERTIES, "Set", "ssv", (self.INTERFACE, name, variant), ())
        _result(self._what(name), self.connection.call(msg, **self._call_kwargs()), "")

    def get_all_properties(self) -> Dict[str, Variant]:
        """Every readable property of the interface, as the peer's GetAll gives them."""
        msg = self._message(PROPERTIES, "GetAll", "s", (self.INTERFACE,), ())
        value = _result(self._what("GetAll"), self.connection.call(msg, **self._call_kwargs()),
                        "a{sv}")
        return cast(Dict[str, Variant], dict(value))

    def _subscribe(self, member: str, signature: str,
                   callback: Optional[Callable[..., object]],
                   deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        inner = self.connection.subscribe(
            _signal_callback(signature, callback) if callback is not None else None,
            **self._signal_rule(member))
        return Subscription(inner, signature)


class AsyncClient(_Base):
    """Base of the generated clients on a `nolka.bus.aio.AsyncConnection`."""

    async def _call(self, member: str, signature: str, args: Sequence[object],
                    names: Sequence[str], out_signature: str, no_reply: bool = False,
                    deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        flags = NO_REPLY_EXPECTED if no_reply else 0
        msg = self._message(self.INTERFACE, member, signature, args, names, flags)
        if no_reply:
            sent = self.connection.send(msg)
            if hasattr(sent, "__await__"):
                await sent
            return None
        reply = await self.connection.call(msg, **self._call_kwargs())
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
        variant = Variant(signature, _convert_one(signature, value))
        msg = self._message(PROPERTIES, "Set", "ssv", (self.INTERFACE, name, variant), ())
        _result(self._what(name), await self.connection.call(msg, **self._call_kwargs()), "")

    async def get_all_properties(self) -> Dict[str, Variant]:
        """Every readable property of the interface, as the peer's GetAll gives them."""
        msg = self._message(PROPERTIES, "GetAll", "s", (self.INTERFACE,), ())
        reply = await self.connection.call(msg, **self._call_kwargs())
        return cast(Dict[str, Variant], dict(_result(self._what("GetAll"), reply, "a{sv}")))

    async def _subscribe(self, member: str, signature: str,
                         callback: Optional[Callable[..., object]],
                         deprecated: bool = False) -> Any:
        if deprecated:
            _deprecated(self._what(member))
        inner = await self.connection.subscribe(
            _signal_callback(signature, callback) if callback is not None else None,
            **self._signal_rule(member))
        return AsyncSubscription(inner, signature)


# -- the export side ------------------------------------------------------------------

_method = cast(Callable[..., Callable[[Any], Any]], _interface.method)
_signal = cast(Callable[..., Callable[[Any], Any]], _interface.signal)
_property = cast(Callable[..., Any], _interface.dbus_property)
_EMITS = {"true": True, "false": False, "invalidates": "invalidates", "const": "const"}


class ServiceBase(ServiceInterface):  # type: ignore[no-untyped-call]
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

