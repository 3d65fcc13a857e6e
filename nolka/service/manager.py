"""An ObjectManager client: the objects below a manager, kept current.

    om = ObjectManagerClient(conn, "org.bluez", "/",
                             object_added=lambda path, interfaces: ...,
                             properties_changed=lambda path, iface, changed, invalidated: ...)
    om.objects            # {path: {interface: {property: value}}}
    om.properties("/org/bluez/hci0", "org.bluez.Adapter1")["Powered"]
    om.clients(Adapter1)          # {path: Adapter1 client}, for a class `nolka codegen` made
    om.close()

On asyncio: ``om = await AsyncObjectManagerClient.start(conn, name, path, ...)``.

The client subscribes to InterfacesAdded and InterfacesRemoved of the
manager and to PropertiesChanged of every object below it, then asks
GetManagedObjects; the changes that came while it was out are replayed in
order over its answer (each sets or drops keys, so the replay ends in the
state now). Callbacks, for each change after that:

    object_added(path, {interface: properties})     a path appears
    object_removed(path)                            its last interface goes
    interfaces_added(path, {interface: properties}) a known path gains some
    interfaces_removed(path, [interface, ...])      a path keeps others
    properties_changed(path, interface, changed, invalidated)

When the manager's bus name is a well-known one, the client also follows its
owner: when the owner goes, every object is removed (and reported); when a
new owner comes, the objects are read again.
"""

import threading
import typing

from nolka.service.cache import PROPERTIES, HeldChanges, changes_of, unwrap

__all__ = ["ObjectManagerClient", "AsyncObjectManagerClient", "OBJECT_MANAGER"]

OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
MAX_BUFFERED = 16384   # changes held while GetManagedObjects is out; past that, ask again
MAX_OBJECTS = 1000000  # objects taken from one manager

Callback = typing.Optional[typing.Callable[..., typing.Any]]
C = typing.TypeVar("C")
Objects = typing.Dict[str, typing.Dict[str, typing.Dict[str, typing.Any]]]


def _props(value):
    # type: (typing.Any) -> typing.Dict[str, typing.Any]
    return {k: unwrap(v) for k, v in dict(value).items()}


class _Client:
    def __init__(self, connection, bus_name, path, object_added=None, object_removed=None,
                 interfaces_added=None, interfaces_removed=None, properties_changed=None):
        from nolka.bus import _codec
        if bus_name is not None:
            _codec.validate_bus_name(bus_name)
        _codec.validate_object_path(path)
        self.connection = connection
        self.bus_name = bus_name
        self.path = path
        self.objects = {}          # type: Objects
        self.closed = False
        self._callbacks = dict(object_added=object_added, object_removed=object_removed,
                               interfaces_added=interfaces_added,
                               interfaces_removed=interfaces_removed,
                               properties_changed=properties_changed)
        self._held = HeldChanges(MAX_BUFFERED)
        self._lock = threading.RLock()
        self._subscriptions = []   # type: typing.List[typing.Any]
        self._watch = None         # type: typing.Any

    # -- what is known

    def interfaces(self, path):
        # type: (str) -> typing.List[str]
        """The interfaces of the object at `path` ([] when there is none)."""
        return sorted(self.objects.get(path, {}))

    def properties(self, path, interface):
        # type: (str, str) -> typing.Dict[str, typing.Any]
        """The properties of `interface` at `path`; KeyError when it is not there."""
        return self.objects[path][interface]

    def __contains__(self, path):
        return path in self.objects

    def clients(self, client_class):
        # type: (typing.Type[C]) -> typing.Dict[str, C]
        """Typed clients made by `nolka codegen` (the class fits the connection:
        `Foo` blocking, `AsyncFoo` asyncio) for every object that has the class's
        interface, by path: ``om.clients(Adapter1)["/org/bluez/hci0"].StartDiscovery()``."""
        interface = getattr(client_class, "INTERFACE", None)
        if not interface:
            raise TypeError("%r is not a generated client class" % (client_class,))
        return {path: client_class(self.connection, self.bus_name, path)
                for path, ifaces in sorted(self.objects.items()) if interface in ifaces}

    # -- keeping it current

    def _criteria(self):
        # type: () -> typing.List[typing.Dict[str, typing.Any]]
        under = dict(path_namespace=self.path) if self.path != "/" else {}
        return [dict(callback=self._on_signal, sender=self.bus_name, interface=OBJECT_MANAGER,
                     **under),
                dict(callback=self._on_signal, sender=self.bus_name, interface=PROPERTIES,
                     member="PropertiesChanged", **under)]

    def _below(self, path):
        # type: (str) -> bool
        return self.path == "/" or path.startswith(self.path + "/")

    def _event(self, msg):
        # type: (typing.Any) -> typing.Optional[typing.Tuple[str, typing.Any]]
        member, sig = msg.member, msg.signature
        if msg.interface == OBJECT_MANAGER and sig in ("oa{sa{sv}}", "oas"):
            path = msg.body[0]
            # From the manager, or (as some services send them) from the object itself.
            if not self._below(path) or msg.path not in (self.path, path):
                return None
            if member == "InterfacesAdded" and sig == "oa{sa{sv}}":
                return "added", (path, {n: _props(p) for n, p in dict(msg.body[1]).items()})
            if member == "InterfacesRemoved" and sig == "oas":
                return "removed", (path, list(msg.body[1]))
        elif msg.interface == PROPERTIES and member == "PropertiesChanged" \
                and self._below(msg.path):
            found = changes_of(msg)
            if found is not None:
                return "changed", (msg.path,) + found
        return None

    def _on_signal(self, msg):
        # type: (typing.Any) -> None
        event = self._event(msg)
        if event is None:
            return
        with self._lock:
            if self.closed:
                return
            if self._held.hold(event):
                return
            reports = self._apply(event)
        self._report(reports)

    def _apply(self, event):
        # type: (typing.Tuple[str, typing.Any]) -> typing.List[typing.Tuple[typing.Any, ...]]
        """Changes `objects` by one event; returns the reports it makes."""
        kind, args = event
        objects = self.objects
        if kind == "added":
            path, ifaces = args
            if not ifaces:
                return []
            entry = objects.get(path)
            if entry is None:
                if len(objects) >= MAX_OBJECTS:
                    return []
                objects[path] = entry = {}
                kind = "object_added"
            else:
                kind = "interfaces_added"
            for name, props in ifaces.items():
                entry[name] = dict(props)       # callbacks keep what they were given
            return [(kind, path, ifaces)]
        if kind == "removed":
            path, names = args
            entry = objects.get(path)
            if entry is None:
                return []
            gone = [n for n in names if n in entry]
            if not gone:
                return []
            for name in gone:
                del entry[name]
            if not entry:
                del objects[path]
                return [("object_removed", path)]
            return [("interfaces_removed", path, gone)]
        path, iface, changed, invalidated = args
        props = objects.get(path, {}).get(iface)
        if props is None:
            return []
        props.update(changed)
        for name in invalidated:
            props.pop(name, None)
        return [("properties_changed", path, iface, changed, invalidated)]

    def _report(self, reports):
        from nolka.bus.names import _run
        for report in reports:
            _run(self.connection, self._callbacks[report[0]], *report[1:])

    def _synced_from(self, body):
        # type: (typing.Any) -> typing.Optional[typing.List[typing.Tuple[typing.Any, ...]]]
        """Takes GetManagedObjects' answer: the reports of what differs from what
        was known, or None when changes were dropped and it must be asked again."""
        with self._lock:
            held = self._held.release()
            if held is None:
                return None
            old = self.objects
            self.objects = {}
            for path, ifaces in dict(body[0]).items():
                if len(self.objects) >= MAX_OBJECTS:
                    break
                if self._below(path) and ifaces:
                    self.objects[path] = {n: _props(p) for n, p in dict(ifaces).items()}
            for event in held:
                self._apply(event)
            return _differences(old, self.objects)

    def _unsynced(self):
        # Changes from now on wait for the answer (the buffer holds those that
        # came while no owner's objects were known).
        with self._lock:
            self._held.synced = False

    def _owner_gone(self):
        # type: () -> typing.List[typing.Tuple[typing.Any, ...]]
        with self._lock:
            old, self.objects = self.objects, {}
            self._held.synced = False
        return _differences(old, {})

    def _end(self):
        with self._lock:
            if self.closed:
                return [], None
            self.closed = True
        subs, self._subscriptions = self._subscriptions, []
        watch, self._watch = self._watch, None
        return subs, watch

    def _message(self):
        from nolka.bus import method_call
        return method_call(self.bus_name, self.path, OBJECT_MANAGER, "GetManagedObjects")

    def __repr__(self):
        return "<%s %s %s: %d objects>" % (type(self).__name__, self.bus_name, self.path,
                                           len(self.objects))


def _differences(old, new):
    # type: (Objects, Objects) -> typing.List[typing.Tuple[typing.Any, ...]]
    """The reports that take `old` to `new` (after a fresh read)."""
    reports = []   # type: typing.List[typing.Tuple[typing.Any, ...]]
    for path in sorted(old):
        if path not in new:
            reports.append(("object_removed", path))
            continue
        gone = sorted(set(old[path]) - set(new[path]))
        if gone:
            reports.append(("interfaces_removed", path, gone))
    for path in sorted(new):
        if path not in old:
            reports.append(("object_added", path, {n: dict(p) for n, p in new[path].items()}))
            continue
        added = {n: dict(p) for n, p in new[path].items() if n not in old[path]}
        if added:
            reports.append(("interfaces_added", path, added))
        for name, props in new[path].items():
            before = old[path].get(name)
            if before is not None and before != props:
                changed = {k: v for k, v in props.items() if before.get(k) != v or k not in before}
                reports.append(("properties_changed", path, name, changed,
                                sorted(set(before) - set(props))))
    return reports


def _follows_owner(bus_name):
    return bus_name is not None and not bus_name.startswith(":") \
        and bus_name != "org.freedesktop.DBus"


class ObjectManagerClient(_Client):
    """The objects below the ObjectManager at `path` of `bus_name`, on a blocking
    connection; read now. `close()` ends it (also as a context manager)."""

    def __init__(self, connection, bus_name, path="/", **callbacks):
        _Client.__init__(self, connection, bus_name, path, **callbacks)
        try:
            for criteria in self._criteria():
                self._subscriptions.append(connection.subscribe(**criteria))
            if _follows_owner(bus_name):
                from nolka.bus.names import watch_name
                self._watch = watch_name(connection, bus_name, self._appeared, self._vanished)
            if self._watch is None or self._watch.owner is not None:
                self.refresh(report=False)
        except BaseException:
            self.close()
            raise

    def refresh(self, report=True):
        # type: (bool) -> None
        """Reads every object again (GetManagedObjects), reporting what differs."""
        self._unsynced()
        while True:
            reply = self.connection.call(self._message())
            reports = self._synced_from(reply.body)
            if reports is not None:
                break
        if report:
            self._report(reports)

    def _appeared(self, name, owner):
        if self._watch is not None and self._watch.known and not self.closed:
            self.refresh()

    def _vanished(self, name):
        if self._watch is not None and self._watch.known:
            self._report(self._owner_gone())

    def close(self):
        # type: () -> None
        subs, watch = self._end()
        if watch is not None:
            watch.cancel()
        for sub in subs:
            sub.cancel()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AsyncObjectManagerClient(_Client):
    """ObjectManagerClient on an AsyncConnection, made by ``await
    AsyncObjectManagerClient.start(conn, bus_name, path, **callbacks)``."""

    @classmethod
    async def start(cls, connection, bus_name, path="/", **callbacks):
        self = cls(connection, bus_name, path, **callbacks)
        try:
            for criteria in self._criteria():
                self._subscriptions.append(await connection.subscribe(**criteria))
            if _follows_owner(bus_name):
                from nolka.bus.names import watch_name_async
                self._watch = await watch_name_async(connection, bus_name, self._appeared,
                                                     self._vanished)
            if self._watch is None or self._watch.owner is not None:
                await self.refresh(report=False)
        except BaseException:
            self.close()
            raise
        return self

    async def refresh(self, report=True):
        # type: (bool) -> None
        self._unsynced()
        while True:
            reply = await self.connection.call(self._message())
            reports = self._synced_from(reply.body)
            if reports is not None:
                break
        if report:
            self._report(reports)

    async def _appeared(self, name, owner):
        if self._watch is not None and self._watch.known and not self.closed:
            await self.refresh()

    def _vanished(self, name):
        if self._watch is not None and self._watch.known:
            self._report(self._owner_gone())

    def close(self):
        # type: () -> None
        subs, watch = self._end()
        if watch is not None:
            watch.cancel()
        for sub in subs:
            sub.cancel()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.close()
