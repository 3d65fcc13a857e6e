"""Remote properties kept current in a local cache, from PropertiesChanged.

    props = cache_properties(proxy["org.example.Player"],
                             changed=lambda changed, invalidated: ...)
    props["Volume"]          # read here, no call; an invalidated one is fetched (Get) once
    props.close()

`PropertyCache(conn, bus_name, path, interface)` does the same without a
proxy; `await cache_properties_async(iface)` (or
`await AsyncPropertyCache.start(...)`) on asyncio, where reading an
invalidated property is `await props.get(name)` and `props[name]` reads only
what is cached. Values are given unwrapped (a Variant's value), as proxies
give them.

The cache subscribes to the object's PropertiesChanged before GetAll, and
replays, in order, the changes that came while GetAll was out; each change
sets or drops keys, so the replay ends in the state now whichever of them
GetAll already held.
"""

import threading
import typing

from nolka.types import Variant

__all__ = ["PropertyCache", "AsyncPropertyCache", "cache_properties", "cache_properties_async",
           "PROPERTIES"]

PROPERTIES = "org.freedesktop.DBus.Properties"
MAX_BUFFERED = 4096    # changes held while GetAll is out; past that, GetAll again

Callback = typing.Optional[typing.Callable[..., typing.Any]]


def unwrap(value):
    # type: (typing.Any) -> typing.Any
    return value.value if isinstance(value, Variant) else value


def changes_of(msg):
    # type: (typing.Any) -> typing.Optional[typing.Tuple[str, typing.Dict[str, typing.Any], typing.List[str]]]
    """(interface, changed, invalidated) of a PropertiesChanged message, or None."""
    if msg.signature != "sa{sv}as":
        return None
    iface, changed, invalidated = msg.body
    return iface, {k: unwrap(v) for k, v in dict(changed).items()}, list(invalidated)


def _call(bus_name, path, member, signature, body):
    from nolka.bus import method_call
    return method_call(bus_name, path, PROPERTIES, member, signature, body)


class HeldChanges:
    """Changes that come while the first answer (GetAll, GetManagedObjects) is
    out: held, at most `limit` of them, to be applied after it. Past the limit
    they are dropped and the answer must be asked for again."""

    def __init__(self, limit):
        # type: (int) -> None
        self.limit = limit
        self.synced = False
        self._held = []               # type: typing.List[typing.Any]
        self._overflow = False

    def hold(self, event):
        # type: (typing.Any) -> bool
        """True when `event` is held (no answer yet), False when it applies now."""
        if self.synced:
            return False
        if len(self._held) >= self.limit:
            self._overflow = True
            self._held = []
        else:
            self._held.append(event)
        return True

    def release(self):
        # type: () -> typing.Optional[typing.List[typing.Any]]
        """The held changes, once the answer is in (from now on changes apply at
        once); None when some were dropped and the answer must be asked again."""
        if self._overflow:
            self._overflow = False
            return None
        held, self._held = self._held, []
        self.synced = True
        return held


class _Cache:
    def __init__(self, connection, bus_name, path, interface, changed=None):
        # type: (typing.Any, typing.Optional[str], str, str, Callback) -> None
        from nolka.bus import _codec
        if bus_name is not None:
            _codec.validate_bus_name(bus_name)
        _codec.validate_object_path(path)
        _codec.validate_interface_name(interface)
        self.connection = connection
        self.bus_name = bus_name
        self.path = path
        self.interface = interface
        self.values = {}              # type: typing.Dict[str, typing.Any]
        self.invalidated = set()      # type: typing.Set[str]
        self.closed = False
        self._changed = changed
        self._held = HeldChanges(MAX_BUFFERED)
        self._generation = {}         # type: typing.Dict[str, int]
        self._lock = threading.RLock()
        self._subscription = None     # type: typing.Any

    def _criteria(self):
        # type: () -> typing.Dict[str, typing.Any]
        return dict(callback=self._on_signal, sender=self.bus_name, path=self.path,
                    interface=PROPERTIES, member="PropertiesChanged", args={0: self.interface})

    def _on_signal(self, msg):
        # type: (typing.Any) -> None
        found = changes_of(msg)
        if found is None or found[0] != self.interface:
            return
        with self._lock:
            if self.closed:
                return
            if self._held.hold(found):
                return
            self._apply(found[1], found[2])
        if self._changed is not None:
            self._run(self._changed, found[1], found[2])

    def _apply(self, changed, invalidated):
        # type: (typing.Dict[str, typing.Any], typing.List[str]) -> None
        for name, value in changed.items():
            self.values[name] = value
            self.invalidated.discard(name)
            self._generation[name] = self._generation.get(name, 0) + 1
        for name in invalidated:
            self.values.pop(name, None)
            self.invalidated.add(name)
            self._generation[name] = self._generation.get(name, 0) + 1

    def _synced_from(self, reply_body):
        # type: (typing.Any) -> bool
        """Takes GetAll's answer; False when changes were dropped and it must be asked again."""
        with self._lock:
            held = self._held.release()
            if held is None:
                return False
            self.values = {k: unwrap(v) for k, v in dict(reply_body[0]).items()}
            self.invalidated = set()
            for _, changed, invalidated in held:
                self._apply(changed, invalidated)
            return True

    def _run(self, fn, *args):
        from nolka.bus.names import _run
        _run(self.connection, fn, *args)

    def _keep_fetched(self, name, generation, value):
        with self._lock:
            if self._generation.get(name, 0) == generation and not self.closed:
                self.values[name] = value
                self.invalidated.discard(name)

    def __contains__(self, name):
        return name in self.values

    def __getitem__(self, name):
        # type: (str) -> typing.Any
        """The cached value of `name`; KeyError when it is not cached."""
        return self.values[name]

    def _end(self):
        with self._lock:
            if self.closed:
                return None
            self.closed = True
        sub, self._subscription = self._subscription, None
        return sub

    def __repr__(self):
        return "<%s %s %s %s: %d cached>" % (type(self).__name__, self.bus_name, self.path,
                                            self.interface, len(self.values))


class PropertyCache(_Cache):
    """The properties of one interface of a remote object, on a blocking connection.

    Made now (subscribes, then GetAll). `cache[name]` and `get(name)` read
    locally; `get` fetches an invalidated property (Get) and keeps it until it
    changes again. changed(changed, invalidated) is called for each
    PropertiesChanged, after the cache took it.
    """

    def __init__(self, connection, bus_name, path, interface, changed=None):
        _Cache.__init__(self, connection, bus_name, path, interface, changed)
        self._subscription = connection.subscribe(**self._criteria())
        try:
            self.refresh()
        except BaseException:
            self.close()
            raise

    def refresh(self):
        # type: () -> None
        """Reads every property again (GetAll)."""
        with self._lock:
            self._held.synced = False
        while True:
            reply = self.connection.call(_call(self.bus_name, self.path, "GetAll", "s",
                                               [self.interface]))
            if self._synced_from(reply.body):
                return

    def get(self, name, default=None):
        # type: (str, typing.Any) -> typing.Any
        """The value of `name`: cached, or fetched when it was invalidated (or
        never given); `default` for a property GetAll did not list."""
        with self._lock:
            if name in self.values:
                return self.values[name]
            if name not in self.invalidated:
                return default
            generation = self._generation.get(name, 0)
        reply = self.connection.call(_call(self.bus_name, self.path, "Get", "ss",
                                           [self.interface, name]))
        value = unwrap(reply.body[0])
        self._keep_fetched(name, generation, value)
        return value

    def close(self):
        # type: () -> None
        """Stops following the object."""
        sub = self._end()
        if sub is not None:
            sub.cancel()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AsyncPropertyCache(_Cache):
    """PropertyCache on an AsyncConnection: made by `await AsyncPropertyCache.start(...)`."""

    @classmethod
    async def start(cls, connection, bus_name, path, interface, changed=None):
        self = cls(connection, bus_name, path, interface, changed)
        self._subscription = await connection.subscribe(**self._criteria())
        try:
            await self.refresh()
        except BaseException:
            self.close()
            raise
        return self

    async def refresh(self):
        # type: () -> None
        with self._lock:
            self._held.synced = False
        while True:
            reply = await self.connection.call(_call(self.bus_name, self.path, "GetAll", "s",
                                                     [self.interface]))
            if self._synced_from(reply.body):
                return

    async def get(self, name, default=None):
        # type: (str, typing.Any) -> typing.Any
        if name in self.values:
            return self.values[name]
        if name not in self.invalidated:
            return default
        generation = self._generation.get(name, 0)
        reply = await self.connection.call(_call(self.bus_name, self.path, "Get", "ss",
                                                 [self.interface, name]))
        value = unwrap(reply.body[0])
        self._keep_fetched(name, generation, value)
        return value

    def close(self):
        # type: () -> None
        sub = self._end()
        if sub is not None:
            sub.cancel()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.close()


def cache_properties(proxy_interface, changed=None):
    # type: (typing.Any, Callback) -> PropertyCache
    """A PropertyCache for a ProxyInterface (opt-in caching on a proxy)."""
    proxy = proxy_interface.proxy
    return PropertyCache(proxy.connection, proxy.bus_name, proxy.path, proxy_interface.name,
                         changed)


async def cache_properties_async(proxy_interface, changed=None):
    # type: (typing.Any, Callback) -> AsyncPropertyCache
    """An AsyncPropertyCache for an AsyncProxyInterface."""
    proxy = proxy_interface.proxy
    return await AsyncPropertyCache.start(proxy.connection, proxy.bus_name, proxy.path,
                                          proxy_interface.name, changed)
