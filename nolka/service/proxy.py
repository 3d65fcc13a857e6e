"""Proxies: remote objects called as Python objects, shaped by their introspection data.

    obj = ProxyObject(conn, "org.nolka.Example", "/org/nolka/Example")   # fetches Introspect
    example = obj["org.nolka.Example"]
    example.Add(2, 3)                      # -> 5, arguments converted by the signature "ii"
    example.get_property("Count")
    example.on_signal("Called", print)     # print(name) for each Called(s) signal

On an asyncio connection `AsyncProxyObject(conn, name, path)` is made the same
way and its calls are coroutines; it fetches the introspection data on first use,
or when awaited (`obj = await AsyncProxyObject(conn, name, path)`).

Arguments are converted by the method's signature: dictionaries, object paths
(str or ObjectPath), signatures and variants (a bare value takes its guessed
type, a `Variant` its own) need no wrapping by hand. A method with no result
returns None, one result its value, several a tuple. Remote errors raise
`nolka.bus.DBusError`. Any member name, also one that clashes with the names
below, can be called with `call(name, *args)`.

An "h" is a file descriptor both ways (see nolka.service.fds): pass an int or
an object with fileno(), which stays yours (a duplicate is sent and closed
once written); a descriptor in a result, property value or signal argument is
yours to close. On a connection that cannot pass descriptors a call with one
raises ValueError before anything is sent.
"""

import collections
import logging
from typing import (Any, Awaitable, Callable, Dict, Iterator, List, Optional, Sequence, Tuple,
                    Type, TypeVar, Union)

from nolka.constants import NO_AUTO_START, NO_REPLY_EXPECTED
from nolka.service.fds import OutgoingFds, close_all, release_when_written, take_fds
from nolka.service.xmlnodes import Interface, Node, Property, parse_introspection
from nolka.service.signature import (
    REFUSED, convert, refused, refused_one, shape, shape_one, validate_bus_name,
    validate_interface_name, validate_object_path)
from nolka.types import Variant

__all__ = ["ProxyObject", "ProxyInterface", "AsyncProxyObject", "AsyncProxyInterface",
           "fetch_introspection", "walk_tree"]

log = logging.getLogger("nolka.service")

INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
PROPERTIES = "org.freedesktop.DBus.Properties"

_P = TypeVar("_P", bound="_BaseProxyObject")


_bus_method_call = None  # type: Optional[Callable[..., Any]]


def _method_call(destination: Optional[str], path: str, interface: Optional[str], member: str,
                 signature: str = "", body: Sequence[Any] = (), flags: int = 0) -> Any:
    global _bus_method_call
    if _bus_method_call is None:
        from nolka.bus import method_call       # the bus layer, once it is used
        _bus_method_call = method_call
    return _bus_method_call(destination, path, interface, member, signature=signature,
                            body=body, flags=flags)


def _unpack(body: Sequence[Any]) -> Any:
    if not body:
        return None
    if len(body) == 1:
        return body[0]
    return tuple(body)


def _introspect_message(bus_name: Optional[str], path: str) -> Any:
    return _method_call(bus_name, path, INTROSPECTABLE, "Introspect")


def _node_from_reply(reply: Any) -> Node:
    if reply.signature != "s":
        raise ValueError("Introspect replied with signature %r" % reply.signature)
    node = parse_introspection(reply.body[0])  # type: Node
    return node


def fetch_introspection(connection: Any, bus_name: Optional[str], path: str,
                        timeout: Optional[float] = None) -> Node:
    """The introspection `Node` of `path` at `bus_name`, over a blocking connection."""
    kwargs = {} if timeout is None else {"timeout": timeout}
    return _node_from_reply(connection.call(_introspect_message(bus_name, path), **kwargs))


def walk_tree(connection: Any, bus_name: Optional[str], path: str = "/", max_nodes: int = 10000,
              timeout: Optional[float] = None
              ) -> Iterator[Tuple[str, Optional[Node], Optional[Exception]]]:
    """Introspects `path` and every node below it, parents first.

    Yields (path, node, error): `node` is the parsed `Node`, or None when the
    node could not be introspected, and then `error` is the exception. At most
    `max_nodes` nodes are visited, so a peer that invents children without
    end cannot keep us walking.
    """
    validate_object_path(path)
    queue = collections.deque([path])
    seen = {path}
    visited = 0
    while queue and visited < max_nodes:
        current = queue.popleft()
        visited += 1
        try:
            node = fetch_introspection(connection, bus_name, current, timeout)
        except Exception as exc:
            yield current, None, exc
            continue
        yield current, node, None
        for child in node.children:
            if not child.name:
                continue
            child_path = (current.rstrip("/") + "/" + child.name)
            try:
                validate_object_path(child_path)
            except ValueError:
                continue
            if child_path not in seen:
                seen.add(child_path)
                queue.append(child_path)


def _refuse_fds(connection: Any, fds: OutgoingFds, what: str) -> None:
    """Raises, before anything is sent, when `fds` cannot go over `connection`."""
    if len(fds) and not getattr(connection, "unix_fd", False):
        fds.close()
        raise ValueError("%s: a file descriptor cannot be sent on this connection "
                         "(it does not pass them)" % what)


def _attach(msg: Any, fds: OutgoingFds) -> Any:
    if len(fds):
        msg.fds = fds.take()
    return msg


def _release(msg: Any) -> None:
    """Closes the duplicates a written message carried."""
    fds = list(msg.fds or ())
    if fds:
        msg.fds = []
        close_all(fds)


def _received(reply: Any, signature: str, what: str) -> List[Any]:
    """The body of a received reply with its "h" values made descriptors of ours."""
    fds = list(getattr(reply, "fds", None) or ())
    if fds:
        reply.fds = []
    return take_fds(signature, reply.body, fds, consume=True, where=what)


class _BaseProxyObject:
    _interface_class = None  # type: Any

    def __init__(self, connection: Any, bus_name: Optional[str], path: str,
                 introspection: Union[Node, str, bytes, bytearray]) -> None:
        if bus_name is not None:
            validate_bus_name(bus_name)
        validate_object_path(path)
        if isinstance(introspection, (str, bytes, bytearray)):
            introspection = parse_introspection(introspection)
        if not isinstance(introspection, Node):
            raise TypeError("introspection must be a Node or XML text")
        self.connection = connection
        self.bus_name = bus_name
        self.path = path
        self.node = introspection
        self._interfaces = {}  # type: Dict[str, Any]

    def __repr__(self) -> str:
        return "<%s %s %s>" % (type(self).__name__, self.bus_name, self.path)

    @property
    def interfaces(self) -> List[str]:
        """The names of the interfaces the introspection data lists."""
        return [i.name for i in self.node.interfaces]

    @property
    def children(self) -> List[str]:
        """The names of the child nodes the introspection data lists."""
        return [c.name for c in self.node.children if c.name]

    def child_path(self, name: str) -> str:
        path = (self.path.rstrip("/") + "/" + name)
        validate_object_path(path)
        return path

    def _get_interface(self, name: str) -> Any:
        iface = self._interfaces.get(name)
        if iface is None:
            info = self.node.interface(name)
            if info is None:
                raise KeyError("%s at %s has no interface %s" % (self.bus_name, self.path, name))
            iface = self._interfaces[name] = self._interface_class(self, info)
        return iface


class _BaseProxyInterface:
    """Calls on one interface of a remote object; `info` is its introspection `Interface`."""

    def __init__(self, proxy: _BaseProxyObject, info: Interface) -> None:
        self.proxy = proxy
        self.info = info
        self.name = info.name  # type: str
        # member -> (the info it was read from, in signature, whether a descriptor may be
        # among the values, argument names)
        self._calls = {}  # type: Dict[str, Tuple[Interface, str, bool, List[Optional[str]]]]

    def __repr__(self) -> str:
        return "<%s %s at %s %s>" % (type(self).__name__, self.name, self.proxy.bus_name,
                                     self.proxy.path)

    def __dir__(self) -> List[str]:
        return sorted(set(object.__dir__(self)) | {m.name for m in self.info.methods})

    def __getattr__(self, member: str) -> Any:
        if member.startswith("_"):
            raise AttributeError(member)
        info = self.__dict__.get("info")
        if info is None or info.method(member) is None:
            raise AttributeError("%r has no method %s" % (self, member))

        def call(*args: Any, **kwargs: Any) -> Any:
            return getattr(self, "call")(member, *args, **kwargs)
        call.__name__ = member
        return call

    def prepare_call(self, member: str, args: Sequence[Any],
                     fds: Optional[OutgoingFds] = None) -> Tuple[str, List[Any]]:
        """(signature, body) of a call of `member` with `args`, converted by its signature.

        With `fds`, every "h" is a descriptor that `fds` takes a duplicate of.
        """
        info = self.info.method(member)
        if info is None:
            raise AttributeError("%s has no method %s" % (self.name, member))
        body = convert(info.in_signature, args, [a.name for a in info.in_args], fds)
        return info.in_signature, body

    def _message(self, member: str, args: Sequence[Any], flags: int) -> Any:
        entry = self._calls.get(member)
        if entry is None or entry[0] is not self.info:
            info = self.info.method(member)
            if info is None:
                raise AttributeError("%s has no method %s" % (self.name, member))
            signature = info.in_signature
            entry = self._calls[member] = (self.info, signature,
                                           "h" in signature or "v" in signature,
                                           [a.name for a in info.in_args])
        signature = entry[1]
        if not entry[2]:
            # No descriptor to take: the values go as they are, the encoder checks them.
            return _method_call(self.proxy.bus_name, self.proxy.path, self.name, member,
                                signature=signature, body=args, flags=flags)
        fds = OutgoingFds()
        try:
            # Shaped only where a descriptor is taken: the encoder checks the rest.
            body = shape(signature, args, entry[3], fds)
            _refuse_fds(self.proxy.connection, fds, "%s.%s" % (self.name, member))
            msg = _method_call(self.proxy.bus_name, self.proxy.path, self.name, member,
                               signature=signature, body=body, flags=flags)
        except BaseException:
            fds.close()
            raise
        return _attach(msg, fds)

    def _refused(self, member: Optional[str], msg: Any, exc: BaseException) -> None:
        """Raises the located error when the encoder refused the body of the call
        `msg` (it was never numbered, so nothing went); returns otherwise."""
        if msg.serial is not None:
            return
        if member is None:                  # Set: the value is the variant's
            prop = self.info.property(msg.body[1])
            if prop is not None:
                refused_one(prop.signature, msg.body[2].value, exc)
            return
        info = self.info.method(member)
        if info is not None:
            refused(info.in_signature, msg.body, [a.name for a in info.in_args], exc)

    def _result(self, member: str, reply: Any) -> Any:
        return _unpack(_received(reply, reply.signature or "", "%s.%s" % (self.name, member)))

    def _property_info(self, name: str, write: bool = False) -> Property:
        prop = self.info.property(name)
        if prop is None:
            raise AttributeError("%s has no property %s" % (self.name, name))
        if write and not prop.writable:
            raise AttributeError("property %s.%s is not writable" % (self.name, name))
        found = prop  # type: Property
        return found

    def _get_message(self, name: str) -> Any:
        self._property_info(name)
        return _method_call(self.proxy.bus_name, self.proxy.path, PROPERTIES, "Get",
                            signature="ss", body=[self.name, name])

    def _got(self, name: str, reply: Any) -> Any:
        if (reply.signature or "") != "v":
            _release(reply)
            raise ValueError("Get of %s.%s replied with signature %r"
                             % (self.name, name, reply.signature))
        return _unvariant(_received(reply, "v", "%s.%s" % (self.name, name))[0])

    def _set_message(self, name: str, value: Any) -> Any:
        prop = self._property_info(name, write=True)
        fds = OutgoingFds()
        try:
            variant = Variant(prop.signature, shape_one(prop.signature, value, fds))
            _refuse_fds(self.proxy.connection, fds, "%s.%s" % (self.name, name))
            msg = _method_call(self.proxy.bus_name, self.proxy.path, PROPERTIES, "Set",
                               signature="ssv", body=[self.name, name, variant])
        except BaseException:
            fds.close()
            raise
        return _attach(msg, fds)

    def _get_all_message(self) -> Any:
        return _method_call(self.proxy.bus_name, self.proxy.path, PROPERTIES, "GetAll",
                            signature="s", body=[self.name])

    def _got_all(self, reply: Any) -> Dict[str, Any]:
        if (reply.signature or "") != "a{sv}":
            _release(reply)
            raise ValueError("GetAll of %s replied with signature %r"
                             % (self.name, reply.signature))
        values = _received(reply, "a{sv}", "properties of %s" % self.name)[0]
        return {k: _unvariant(v) for k, v in dict(values).items()}

    def _signal_callback(self, member: str,
                         callback: Callable[..., Any]) -> Callable[[Any], Any]:
        info = self.info.signal(member)
        if info is None:
            raise AttributeError("%s has no signal %s" % (self.name, member))
        signature = info.signature

        def on_message(msg: Any) -> Any:
            if (msg.signature or "") != signature:
                log.warning("signal %s.%s with signature %r, not %r: ignored",
                            self.name, member, msg.signature, signature)
                return None
            # Each subscription is given a message with descriptors of its own
            # (those left in it when the callback returns are closed): they
            # become the callback's.
            try:
                args = _received(msg, signature, "signal %s.%s" % (self.name, member))
            except ValueError as exc:
                log.warning("%s: ignored", exc)
                return None
            return callback(*args)
        return on_message

    def _subscribe_kwargs(self, member: str) -> Dict[str, Any]:
        return dict(sender=self.proxy.bus_name, path=self.proxy.path, interface=self.name,
                    member=member)


def _unvariant(value: Any) -> Any:
    return value.value if isinstance(value, Variant) else value


class ProxyInterface(_BaseProxyInterface):
    """A remote interface on a blocking connection."""

    def call(self, member: str, *args: Any, timeout: Optional[float] = None, flags: int = 0,
             no_reply: bool = False) -> Any:
        """Calls `member` with `args`; returns None, its one result or a tuple of them.

        `flags` are those of nolka.bus (NO_REPLY_EXPECTED, NO_AUTO_START,
        ALLOW_INTERACTIVE_AUTHORIZATION); with NO_REPLY_EXPECTED (or
        `no_reply`) the call returns None once sent.
        """
        if no_reply:
            flags |= NO_REPLY_EXPECTED
        msg = self._message(member, args, flags)
        conn = self.proxy.connection
        try:
            if flags & NO_REPLY_EXPECTED:
                conn.send(msg)
                return None
            kwargs = {} if timeout is None else {"timeout": timeout}
            reply = conn.call(msg, **kwargs)
        except REFUSED as exc:
            self._refused(member, msg, exc)
            raise
        finally:
            release_when_written(conn, msg)
        return self._result(member, reply)

    def get_property(self, name: str) -> Any:
        return self._got(name, self.proxy.connection.call(self._get_message(name)))

    def set_property(self, name: str, value: Any) -> None:
        msg = self._set_message(name, value)
        try:
            self.proxy.connection.call(msg)
        except REFUSED as exc:
            self._refused(None, msg, exc)
            raise
        finally:
            release_when_written(self.proxy.connection, msg)

    def get_all_properties(self) -> Dict[str, Any]:
        return self._got_all(self.proxy.connection.call(self._get_all_message()))

    def on_signal(self, member: str, callback: Callable[..., Any]) -> Any:
        """Calls callback(*args) for each `member` signal; returns the subscription."""
        return self.proxy.connection.subscribe(self._signal_callback(member, callback),
                                               **self._subscribe_kwargs(member))


class ProxyObject(_BaseProxyObject):
    """A remote object on a blocking connection; introspected now when no data is given."""

    _interface_class = ProxyInterface

    def __init__(self, connection: Any, bus_name: Optional[str], path: str,
                 introspection: Union[Node, str, bytes, bytearray, None] = None) -> None:
        if introspection is None:
            introspection = fetch_introspection(connection, bus_name, path)
        _BaseProxyObject.__init__(self, connection, bus_name, path, introspection)

    def get_interface(self, name: str) -> ProxyInterface:
        """The interface `name` of the object (KeyError when it has none such)."""
        iface = self._get_interface(name)  # type: ProxyInterface
        return iface

    __getitem__ = get_interface

    def child(self, name: str) -> "ProxyObject":
        """The proxy of the child node `name` (introspected now)."""
        return ProxyObject(self.connection, self.bus_name, self.child_path(name))


async def _maybe_await(result: Any) -> Any:
    if hasattr(result, "__await__"):
        return await result
    return result


class AsyncProxyInterface(_BaseProxyInterface):
    """A remote interface on an asyncio connection: the calls are coroutines."""

    # False while its object's introspection data is still to be fetched (`info` is then a
    # placeholder without members, and any public name is a method until the data says).
    _resolved = True

    def __getattr__(self, member: str) -> Any:
        if not member.startswith("_") and not self.__dict__.get("_resolved", True):
            async def call(*args: Any, **kwargs: Any) -> Any:
                return await self.call(member, *args, **kwargs)
            call.__name__ = member
            return call
        return _BaseProxyInterface.__getattr__(self, member)

    async def _resolve(self) -> None:
        if not self.__dict__.get("_resolved", True):
            proxy = self.proxy
            assert isinstance(proxy, AsyncProxyObject)
            info = (await proxy).node.interface(self.name)
            if info is None:
                raise KeyError("%s at %s has no interface %s" % (proxy.bus_name, proxy.path,
                                                                 self.name))
            self.info = info
            self._resolved = True

    async def call(self, member: str, *args: Any, timeout: Optional[float] = None,
                   flags: int = 0, no_reply: bool = False) -> Any:
        """As ProxyInterface.call."""
        await self._resolve()
        if no_reply:
            flags |= NO_REPLY_EXPECTED
        msg = self._message(member, args, flags)
        conn = self.proxy.connection
        try:
            if flags & NO_REPLY_EXPECTED:
                await _maybe_await(conn.send(msg))
                return None
            kwargs = {} if timeout is None else {"timeout": timeout}
            reply = await conn.call(msg, **kwargs)
        except REFUSED as exc:
            self._refused(member, msg, exc)
            raise
        finally:
            release_when_written(conn, msg)
        return self._result(member, reply)

    async def get_property(self, name: str) -> Any:
        await self._resolve()
        return self._got(name, await self.proxy.connection.call(self._get_message(name)))

    async def set_property(self, name: str, value: Any) -> None:
        await self._resolve()
        msg = self._set_message(name, value)
        try:
            await self.proxy.connection.call(msg)
        except REFUSED as exc:
            self._refused(None, msg, exc)
            raise
        finally:
            release_when_written(self.proxy.connection, msg)

    async def get_all_properties(self) -> Dict[str, Any]:
        await self._resolve()
        return self._got_all(await self.proxy.connection.call(self._get_all_message()))

    async def on_signal(self, member: str, callback: Callable[..., Any]) -> Any:
        """Calls callback(*args) for each `member` signal (it may be a coroutine function)."""
        await self._resolve()
        return await _maybe_await(self.proxy.connection.subscribe(
            self._signal_callback(member, callback), **self._subscribe_kwargs(member)))


class AsyncProxyObject(_BaseProxyObject):
    """A remote object on an asyncio connection.

    Made like `ProxyObject`; without introspection data it fetches the data on first use
    (the first call, property or signal of one of its interfaces) or when awaited:
    `obj = await AsyncProxyObject(conn, name, path)` gives it back introspected.
    """

    _interface_class = AsyncProxyInterface

    def __init__(self, connection: Any, bus_name: Optional[str], path: str,
                 introspection: Optional[Union[Node, str, bytes, bytearray]] = None) -> None:
        _BaseProxyObject.__init__(self, connection, bus_name, path,
                                  Node() if introspection is None else introspection)
        self._fetched = introspection is not None

    def __await__(self) -> Any:
        return self._introspected().__await__()

    async def _introspected(self) -> "AsyncProxyObject":
        if not self._fetched:
            reply = await self.connection.call(_introspect_message(self.bus_name, self.path))
            self.node = _node_from_reply(reply)
            self._fetched = True
        return self

    def _known(self) -> Node:
        if not self._fetched:
            raise RuntimeError("%r is not introspected yet: await it first" % self)
        return self.node

    @property
    def interfaces(self) -> List[str]:
        """The names of the interfaces the introspection data lists."""
        return [i.name for i in self._known().interfaces]

    @property
    def children(self) -> List[str]:
        """The names of the child nodes the introspection data lists."""
        return [c.name for c in self._known().children if c.name]

    def get_interface(self, name: str) -> AsyncProxyInterface:
        """The interface `name` of the object (KeyError when it has none such; before the
        data is fetched, on first use)."""
        if self._fetched:
            found = self._get_interface(name)  # type: AsyncProxyInterface
            return found
        iface = self._interfaces.get(name)  # type: Optional[AsyncProxyInterface]
        if iface is None:
            validate_interface_name(name)
            iface = self._interfaces[name] = AsyncProxyInterface(self, Interface(name))
            iface._resolved = False
        return iface

    __getitem__ = get_interface

    @classmethod
    async def introspect(cls: Type[_P], connection: Any, bus_name: Optional[str], path: str,
                         timeout: Optional[float] = None) -> _P:
        kwargs = {} if timeout is None else {"timeout": timeout}
        reply = await connection.call(_introspect_message(bus_name, path), **kwargs)
        return cls(connection, bus_name, path, _node_from_reply(reply))

    async def child(self, name: str) -> "AsyncProxyObject":
        return await AsyncProxyObject.introspect(self.connection, self.bus_name,
                                                 self.child_path(name))
