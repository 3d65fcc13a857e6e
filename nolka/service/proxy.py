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
"""

import collections
import logging

from nolka.service.xmlnodes import Interface, Node, parse_introspection
from nolka.service.signature import (
    convert, convert_one, validate_bus_name, validate_interface_name, validate_object_path)
from nolka.types import Variant

__all__ = ["ProxyObject", "ProxyInterface", "AsyncProxyObject", "AsyncProxyInterface",
           "fetch_introspection", "walk_tree"]

log = logging.getLogger("nolka.service")

NO_REPLY_EXPECTED = 1
NO_AUTO_START = 2
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
PROPERTIES = "org.freedesktop.DBus.Properties"


def _method_call(destination, path, interface, member, signature="", body=(), flags=0):
    from nolka.bus import method_call
    return method_call(destination, path, interface, member, signature=signature, body=body,
                       flags=flags)


def _unpack(body):
    if not body:
        return None
    if len(body) == 1:
        return body[0]
    return tuple(body)


def _introspect_message(bus_name, path):
    return _method_call(bus_name, path, INTROSPECTABLE, "Introspect")


def _node_from_reply(reply):
    if reply.signature != "s":
        raise ValueError("Introspect replied with signature %r" % reply.signature)
    return parse_introspection(reply.body[0])


def fetch_introspection(connection, bus_name, path, timeout=None):
    """The introspection `Node` of `path` at `bus_name`, over a blocking connection."""
    kwargs = {} if timeout is None else {"timeout": timeout}
    return _node_from_reply(connection.call(_introspect_message(bus_name, path), **kwargs))


def walk_tree(connection, bus_name, path="/", max_nodes=10000, timeout=None):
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


class _BaseProxyObject:
    _interface_class = None

    def __init__(self, connection, bus_name, path, introspection):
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
        self._interfaces = {}

    def __repr__(self):
        return "<%s %s %s>" % (type(self).__name__, self.bus_name, self.path)

    @property
    def interfaces(self):
        """The names of the interfaces the introspection data lists."""
        return [i.name for i in self.node.interfaces]

    @property
    def children(self):
        """The names of the child nodes the introspection data lists."""
        return [c.name for c in self.node.children if c.name]

    def child_path(self, name):
        path = (self.path.rstrip("/") + "/" + name)
        validate_object_path(path)
        return path

    def get_interface(self, name):
        iface = self._interfaces.get(name)
        if iface is None:
            info = self.node.interface(name)
            if info is None:
                raise KeyError("%s at %s has no interface %s" % (self.bus_name, self.path, name))
            iface = self._interfaces[name] = self._interface_class(self, info)
        return iface

    __getitem__ = get_interface


class _BaseProxyInterface:
    """Calls on one interface of a remote object; `info` is its introspection `Interface`."""

    def __init__(self, proxy, info):
        self.proxy = proxy
        self.info = info
        self.name = info.name

    def __repr__(self):
        return "<%s %s at %s %s>" % (type(self).__name__, self.name, self.proxy.bus_name,
                                     self.proxy.path)

    def __dir__(self):
        return sorted(set(object.__dir__(self)) | {m.name for m in self.info.methods})

    def __getattr__(self, member):
        if member.startswith("_"):
            raise AttributeError(member)
        info = self.__dict__.get("info")
        if info is None or info.method(member) is None:
            raise AttributeError("%r has no method %s" % (self, member))

        def call(*args, **kwargs):
            return self.call(member, *args, **kwargs)
        call.__name__ = member
        return call

    def prepare_call(self, member, args):
        """(signature, body) of a call of `member` with `args`, converted by its signature."""
        info = self.info.method(member)
        if info is None:
            raise AttributeError("%s has no method %s" % (self.name, member))
        body = convert(info.in_signature, args, [a.name for a in info.in_args])
        return info.in_signature, body

    def _message(self, member, args, flags):
        signature, body = self.prepare_call(member, args)
        return _method_call(self.proxy.bus_name, self.proxy.path, self.name, member,
                            signature=signature, body=body, flags=flags)

    def _property_info(self, name, write=False):
        prop = self.info.property(name)
        if prop is None:
            raise AttributeError("%s has no property %s" % (self.name, name))
        if write and not prop.writable:
            raise AttributeError("property %s.%s is not writable" % (self.name, name))
        return prop

    def _get_message(self, name):
        self._property_info(name)
        return _method_call(self.proxy.bus_name, self.proxy.path, PROPERTIES, "Get",
                            signature="ss", body=[self.name, name])

    def _set_message(self, name, value):
        prop = self._property_info(name, write=True)
        variant = Variant(prop.signature, convert_one(prop.signature, value))
        return _method_call(self.proxy.bus_name, self.proxy.path, PROPERTIES, "Set",
                            signature="ssv", body=[self.name, name, variant])

    def _get_all_message(self):
        return _method_call(self.proxy.bus_name, self.proxy.path, PROPERTIES, "GetAll",
                            signature="s", body=[self.name])

    def _signal_callback(self, member, callback):
        info = self.info.signal(member)
        if info is None:
            raise AttributeError("%s has no signal %s" % (self.name, member))

        def on_message(msg):
            if (msg.signature or "") != info.signature:
                log.warning("signal %s.%s with signature %r, not %r: ignored",
                            self.name, member, msg.signature, info.signature)
                return
            return callback(*msg.body)
        return on_message

    def _subscribe_kwargs(self, member):
        return dict(sender=self.proxy.bus_name, path=self.proxy.path, interface=self.name,
                    member=member)


def _unvariant(value):
    return value.value if isinstance(value, Variant) else value


class ProxyInterface(_BaseProxyInterface):
    """A remote interface on a blocking connection."""

    def call(self, member, *args, timeout=None, flags=0, no_reply=False):
        if no_reply:
            flags |= NO_REPLY_EXPECTED
        msg = self._message(member, args, flags)
        if flags & NO_REPLY_EXPECTED:
            self.proxy.connection.send(msg)
            return None
        kwargs = {} if timeout is None else {"timeout": timeout}
        return _unpack(self.proxy.connection.call(msg, **kwargs).body)

    def get_property(self, name):
        return _unvariant(self.proxy.connection.call(self._get_message(name)).body[0])

    def set_property(self, name, value):
        self.proxy.connection.call(self._set_message(name, value))

    def get_all_properties(self):
        reply = self.proxy.connection.call(self._get_all_message())
        return {k: _unvariant(v) for k, v in dict(reply.body[0]).items()}

    def on_signal(self, member, callback):
        """Calls callback(*args) for each `member` signal; returns the subscription."""
        return self.proxy.connection.subscribe(self._signal_callback(member, callback),
                                               **self._subscribe_kwargs(member))


class ProxyObject(_BaseProxyObject):
    """A remote object on a blocking connection; introspected now when no data is given."""

    _interface_class = ProxyInterface

    def __init__(self, connection, bus_name, path, introspection=None):
        if introspection is None:
            introspection = fetch_introspection(connection, bus_name, path)
        _BaseProxyObject.__init__(self, connection, bus_name, path, introspection)

    def child(self, name):
        """The proxy of the child node `name` (introspected now)."""
        return ProxyObject(self.connection, self.bus_name, self.child_path(name))


class AsyncProxyInterface(_BaseProxyInterface):
    """A remote interface on an asyncio connection: the calls are coroutines."""

    # False while its object's introspection data is still to be fetched (`info` is then a
    # placeholder without members, and any public name is a method until the data says).
    _resolved = True

    def __getattr__(self, member):
        if not member.startswith("_") and not self.__dict__.get("_resolved", True):
            async def call(*args, **kwargs):
                return await self.call(member, *args, **kwargs)
            call.__name__ = member
            return call
        return _BaseProxyInterface.__getattr__(self, member)

    async def _resolve(self):
        if not self.__dict__.get("_resolved", True):
            node = (await self.proxy).node
            info = node.interface(self.name)
            if info is None:
                raise KeyError("%s at %s has no interface %s" % (self.proxy.bus_name,
                                                                 self.proxy.path, self.name))
            self.info = info
            self._resolved = True

    async def call(self, member, *args, timeout=None, flags=0, no_reply=False):
        await self._resolve()
        if no_reply:
            flags |= NO_REPLY_EXPECTED
        msg = self._message(member, args, flags)
        conn = self.proxy.connection
        if flags & NO_REPLY_EXPECTED:
            result = conn.send(msg)
            if hasattr(result, "__await__"):
                await result
            return None
        kwargs = {} if timeout is None else {"timeout": timeout}
        return _unpack((await conn.call(msg, **kwargs)).body)

    async def get_property(self, name):
        await self._resolve()
        return _unvariant((await self.proxy.connection.call(self._get_message(name))).body[0])

    async def set_property(self, name, value):
        await self._resolve()
        await self.proxy.connection.call(self._set_message(name, value))

    async def get_all_properties(self):
        await self._resolve()
        reply = await self.proxy.connection.call(self._get_all_message())
        return {k: _unvariant(v) for k, v in dict(reply.body[0]).items()}

    async def on_signal(self, member, callback):
        """Calls callback(*args) for each `member` signal (it may be a coroutine function)."""
        await self._resolve()
        result = self.proxy.connection.subscribe(self._signal_callback(member, callback),
                                                 **self._subscribe_kwargs(member))
        if hasattr(result, "__await__"):
            result = await result
        return result


class AsyncProxyObject(_BaseProxyObject):
    """A remote object on an asyncio connection.

    Made like `ProxyObject`; without introspection data it fetches the data on first use
    (the first call, property or signal of one of its interfaces) or when awaited:
    `obj = await AsyncProxyObject(conn, name, path)` gives it back introspected.
    """

    _interface_class = AsyncProxyInterface

    def __init__(self, connection, bus_name, path, introspection=None):
        _BaseProxyObject.__init__(self, connection, bus_name, path,
                                  Node() if introspection is None else introspection)
        if introspection is None:
            self.node = None

    def __await__(self):
        return self._introspected().__await__()

    async def _introspected(self):
        if self.node is None:
            reply = await self.connection.call(_introspect_message(self.bus_name, self.path))
            self.node = _node_from_reply(reply)
        return self

    def _node(self):
        if self.node is None:
            raise RuntimeError("%r is not introspected yet: await it first" % self)
        return self.node

    @property
    def interfaces(self):
        """The names of the interfaces the introspection data lists."""
        return [i.name for i in self._node().interfaces]

    @property
    def children(self):
        """The names of the child nodes the introspection data lists."""
        return [c.name for c in self._node().children if c.name]

    def get_interface(self, name):
        if self.node is not None:
            return _BaseProxyObject.get_interface(self, name)
        iface = self._interfaces.get(name)
        if iface is None:
            validate_interface_name(name)
            iface = self._interfaces[name] = AsyncProxyInterface(self, Interface(name))
            iface._resolved = False
        return iface

    __getitem__ = get_interface

    @classmethod
    async def introspect(cls, connection, bus_name, path, timeout=None):
        kwargs = {} if timeout is None else {"timeout": timeout}
        reply = await connection.call(_introspect_message(bus_name, path), **kwargs)
        return cls(connection, bus_name, path, _node_from_reply(reply))

    async def child(self, name):
        return await AsyncProxyObject.introspect(self.connection, self.bus_name,
                                                 self.child_path(name))
