"""The exported objects of one connection and the exact dispatch of calls to them.

`ObjectTree` holds what was exported under which path and answers a method
call message with the reply or error message it deserves (`handle`, or
`handle_async` when methods may be coroutines). It does no I/O: signals it
emits go to the `send` function it was given. Only declared members are
reachable; everything else is one of the standard D-Bus errors.
"""

import collections
import inspect
import logging
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple

from nolka.service import xmlnodes as ix
from nolka.service.fds import OutgoingFds, take_fds
from nolka.service.interface import ServiceError, ServiceInterface
from nolka.service.signature import (
    REFUSED, convert, convert_one, refused, shape_one, validate_error_name, validate_object_path)
from nolka._wire import encode as _encode
from nolka._machine_id import read_machine_id
from nolka._wire import Message as _WireMessage
from nolka.constants import ERROR as ERROR_TYPE
from nolka.constants import METHOD_CALL, METHOD_RETURN, NO_REPLY_EXPECTED, SIGNAL
from nolka.types import Variant

__all__ = ["ObjectTree", "ERROR", "STANDARD_INTERFACES"]

log = logging.getLogger("nolka.service")

# Results that are never awaitable: no isawaitable() for them.
_PLAIN = frozenset((str, int, float, bool, bytes, list, tuple, dict, type(None), Variant))

_E = "org.freedesktop.DBus.Error."


class ERROR:
    FAILED = _E + "Failed"
    UNKNOWN_OBJECT = _E + "UnknownObject"
    UNKNOWN_INTERFACE = _E + "UnknownInterface"
    UNKNOWN_METHOD = _E + "UnknownMethod"
    UNKNOWN_PROPERTY = _E + "UnknownProperty"
    INVALID_ARGS = _E + "InvalidArgs"
    PROPERTY_READ_ONLY = _E + "PropertyReadOnly"


INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
PROPERTIES = "org.freedesktop.DBus.Properties"
PEER = "org.freedesktop.DBus.Peer"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


def _m(name, ins="", outs=""):
    return ix.Method(name, [ix.Arg(t, n) for n, t in ins], [ix.Arg(t, n) for n, t in outs])


STANDARD_INTERFACES = {
    INTROSPECTABLE: ix.Interface(INTROSPECTABLE, [_m("Introspect", (), [("xml_data", "s")])]),
    PROPERTIES: ix.Interface(PROPERTIES, [
        _m("Get", [("interface_name", "s"), ("property_name", "s")], [("value", "v")]),
        _m("GetAll", [("interface_name", "s")], [("props", "a{sv}")]),
        _m("Set", [("interface_name", "s"), ("property_name", "s"), ("value", "v")]),
    ], [ix.Signal("PropertiesChanged", [
        ix.Arg("s", "interface_name"), ix.Arg("a{sv}", "changed_properties"),
        ix.Arg("as", "invalidated_properties")])]),
    PEER: ix.Interface(PEER, [_m("Ping"), _m("GetMachineId", (), [("machine_uuid", "s")])]),
    OBJECT_MANAGER: ix.Interface(OBJECT_MANAGER, [
        _m("GetManagedObjects", (), [("objects", "a{oa{sa{sv}}}")])],
        [ix.Signal("InterfacesAdded", [ix.Arg("o", "object_path"),
                                       ix.Arg("a{sa{sv}}", "interfaces_and_properties")]),
         ix.Signal("InterfacesRemoved", [ix.Arg("o", "object_path"),
                                         ix.Arg("as", "interfaces")])]),
}

class _Failure(Exception):
    """An error reply decided inside the dispatch."""

    def __init__(self, name, text):
        Exception.__init__(self, text)
        self.name = name
        self.text = text


def _parent(path):
    return "/" if path.count("/") == 1 else path.rsplit("/", 1)[0]


def _below(path, prefix):
    """Whether `path` is strictly below `prefix`."""
    return path != prefix and (prefix == "/" or path.startswith(prefix + "/"))


Subtree = collections.namedtuple("Subtree", "resolve children")


class ObjectTree:
    """What one connection exports. `send(message)` is used for signals."""

    def __init__(self, send: Optional[Callable[[Any], Any]] = None, message_class: Any = None,
                 machine_id: Optional[str] = None) -> None:
        self._objects = {}          # path -> OrderedDict(interface name -> ServiceInterface)
        self._subtrees = {}         # path -> Subtree
        # path -> {child segment: how many paths of _objects or _subtrees are at or
        # below that child}, so that children and descendants cost what they hold.
        self._kids = {}
        self._managers = set()
        # (path, interface, member) -> a prepared entry of an exported method
        # (see _prepare); emptied whenever what is exported changes.
        self._entries = {}
        self.send = send
        self._message_class = message_class
        self._machine_id = machine_id

    # -- exporting ---------------------------------------------------------------

    def export(self, path: str, *interfaces: ServiceInterface, object_manager: bool = False
               ) -> None:
        """Exports the interfaces (ServiceInterface instances) at `path`."""
        validate_object_path(path)
        self._entries.clear()
        for iface in interfaces:
            if not isinstance(iface, ServiceInterface):
                raise TypeError("export takes ServiceInterface instances, not %s"
                                % type(iface).__name__)
            if iface.dbus_interface_name in STANDARD_INTERFACES:
                raise ValueError("%s is provided by every exported object"
                                 % iface.dbus_interface_name)
        if path not in self._objects:
            self._index(path, 1)
        table = self._objects.setdefault(path, collections.OrderedDict())
        added = []
        for iface in interfaces:
            name = iface.dbus_interface_name
            if name in table and table[name] is not iface:
                raise ValueError("%s is already exported at %s" % (name, path))
            if name not in table:
                table[name] = iface
                iface._exports().append((self, path))
                added.append(iface)
        if object_manager:
            self._managers.add(path)
        if added:
            self._interfaces_added(path, added)

    def unexport(self, path: str, *interfaces: ServiceInterface) -> None:
        """Withdraws the given interfaces from `path` (all of them when none is given)."""
        table = self._objects.get(path)
        if not table:
            raise KeyError("nothing is exported at %s" % path)
        self._entries.clear()
        names = [i.dbus_interface_name for i in interfaces] or list(table)
        removed = []
        for name in names:
            iface = table.pop(name, None)
            if iface is None:
                continue
            exports = iface._exports()
            if (self, path) in exports:
                exports.remove((self, path))
            removed.append(name)
        if not table:
            del self._objects[path]
            self._index(path, -1)
            self._managers.discard(path)
        if removed:
            for manager in self._managers_of(path):
                self.emit(manager, OBJECT_MANAGER, "InterfacesRemoved", "oas", [path, removed])

    def export_subtree(self, path: str,
                       resolve: Callable[[str], Optional[Iterable[ServiceInterface]]],
                       children: Optional[Callable[[str], Optional[Iterable[str]]]] = None
                       ) -> None:
        """Serves every path below `path` (and `path` itself) on demand.

        `resolve(path)` gives the interfaces of an object there, or None when
        there is none; `children(path)` the names of the nodes under a path.
        """
        validate_object_path(path)
        self._entries.clear()
        if path not in self._subtrees:
            self._index(path, 1)
        self._subtrees[path] = Subtree(resolve, children)

    def _index(self, path, delta):
        """Counts `path` in (1) or out of (-1) _objects or _subtrees, in the
        child tables of its ancestors, when it enters or leaves either.

        A path in both is counted twice, once for each."""
        while path != "/":
            parent, _, name = path.rpartition("/")
            parent = parent or "/"
            kids = self._kids.setdefault(parent, {})
            count = kids.get(name, 0) + delta
            if count > 0:
                kids[name] = count
            else:
                kids.pop(name, None)
                if not kids:
                    del self._kids[parent]
            path = parent

    def add_object_manager(self, path: str) -> None:
        validate_object_path(path)
        self._managers.add(path)

    # -- signals -----------------------------------------------------------------

    def _new_message(self, **fields):
        cls = self._message_class
        if cls is None:
            from nolka.bus import Message as cls
        return cls(**fields)

    def emit(self, path: str, interface: str, member: str, signature: str, body: Sequence[Any],
             fds: Any = None) -> None:
        """Sends a signal; `fds` (an OutgoingFds) are the descriptors its "h" values
        name, taken over by the message (the send function closes them once written)."""
        if self.send is None:
            if fds is not None:
                fds.close()
            return
        msg = self._new_message(message_type=SIGNAL, path=path, interface=interface,
                                member=member, signature=signature, body=list(body))
        if fds is not None and len(fds):
            msg.fds = fds.take()
        self.send(msg)

    def _managers_of(self, path):
        return [m for m in self._managers if _below(path, m)]

    def _interfaces_added(self, path, added):
        managers = self._managers_of(path)
        if not managers:
            return
        for manager in managers:
            fds = OutgoingFds()
            value = collections.OrderedDict()
            for iface in added:
                props = {}
                for name, prop in iface.dbus_properties().items():
                    if prop.get is None:
                        continue
                    signature = prop.info.signature
                    try:
                        props[name] = Variant(signature, shape_one(signature, prop.get(), fds))
                    except Exception:
                        log.exception("reading %s.%s at %s", iface.dbus_interface_name, name,
                                      path)
                value[iface.dbus_interface_name] = props
            body = [path, value]
            try:
                _encode("oa{sa{sv}}", body)     # the encoder is the check
            except Exception:
                # Each refused property is left out (and logged); the others are sent.
                for interface, props in value.items():
                    for name, variant in list(props.items()):
                        try:
                            convert_one(variant.signature, variant.value)
                        except Exception:
                            log.exception("reading %s.%s at %s", interface, name, path)
                            del props[name]
            self.emit(manager, OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}", body, fds)

    # -- lookup ------------------------------------------------------------------

    def interfaces_at(self, path: str) -> Any:
        """The OrderedDict of interfaces exported at `path`, or None."""
        table = self._objects.get(path)
        if table:
            return table
        prefix = path
        while True:
            sub = self._subtrees.get(prefix)
            if sub is not None:
                found = sub.resolve(path)
                if found:
                    return collections.OrderedDict((i.dbus_interface_name, i) for i in found)
                return None
            if prefix == "/":
                return None
            prefix = _parent(prefix)

    def children_of(self, path: str) -> List[str]:
        names = list(self._kids.get(path, ()))
        prefix = path
        while True:
            sub = self._subtrees.get(prefix)
            if sub is not None:
                if sub.children is not None:
                    names.extend(sub.children(path) or ())
                break
            if prefix == "/":
                break
            prefix = _parent(prefix)
        return sorted(set(names))

    def _has_descendants(self, path):
        return path in self._kids

    def _descendants(self, path):
        """The paths of _objects strictly below `path`, sorted."""
        found = []
        todo = [path]
        while todo:
            here = todo.pop()
            for name in self._kids.get(here, ()):
                below = (here if here != "/" else "") + "/" + name
                if below in self._objects:
                    found.append(below)
                todo.append(below)
        found.sort()
        return found

    def introspect(self, path: str) -> Any:
        """The introspection `Node` of `path` (its children by name), or None."""
        table = self.interfaces_at(path)
        children = [ix.Node(name) for name in self.children_of(path)]
        if table is None and not children and path != "/":
            return None
        interfaces = [STANDARD_INTERFACES[INTROSPECTABLE], STANDARD_INTERFACES[PEER]]
        if table is not None:
            interfaces.insert(1, STANDARD_INTERFACES[PROPERTIES])
            interfaces.extend(i.introspect() for i in table.values())
        if path in self._managers:
            interfaces.append(STANDARD_INTERFACES[OBJECT_MANAGER])
        return ix.Node(None, interfaces, children)

    # -- dispatch ----------------------------------------------------------------

    def handle(self, msg: Any, checked: bool = True) -> Any:
        """The reply (or error) to a method call message, or None when none is due.

        Methods that return an awaitable are refused here; use handle_async.
        With checked=False a method's results go into the reply as they are
        (a descriptor still becomes its index), and the encoder that sends the
        reply is their check: whoever sends it answers a refusal with
        bad_return(). That is what a Service does.
        """
        entry = self._entries.get((msg.path, msg.interface, msg.member))
        if entry is not None:
            done = self._direct(msg, entry, checked, False)
            if done is not None:
                return done[0]
        gen = self._dispatch(msg, checked)
        try:
            request = next(gen)
            while True:
                fn, args, kwargs = request
                try:
                    result = fn(*args, **kwargs)
                    if type(result) not in _PLAIN and inspect.isawaitable(result):
                        if hasattr(result, "close"):
                            result.close()
                        raise TypeError("%r is a coroutine; export it on an asyncio connection"
                                        % (fn,))
                except Exception as exc:
                    request = gen.throw(exc)
                else:
                    request = gen.send(result)
        except StopIteration as stop:
            return stop.value

    async def handle_async(self, msg: Any, checked: bool = True) -> Any:
        """As handle, and methods, getters and setters may be coroutines."""
        reply, rest = self.begin(msg, checked)
        if rest is not None:
            reply = await rest
        return reply

    def begin(self, msg: Any, checked: bool = True) -> Tuple[Any, Any]:
        """Dispatches `msg` as handle_async does, at once up to the first awaitable
        that user code returns: (reply, None) when it is served, or (None, rest)
        where `rest` is a coroutine that finishes the call and gives the reply."""
        entry = self._entries.get((msg.path, msg.interface, msg.member))
        if entry is not None:
            done = self._direct(msg, entry, checked, True)
            if done is not None:
                return done
        gen = self._dispatch(msg, checked)
        try:
            request = next(gen)
            while True:
                fn, args, kwargs = request
                try:
                    result = fn(*args, **kwargs)
                    if type(result) not in _PLAIN and inspect.isawaitable(result):
                        return None, self._finish(gen, result)
                except Exception as exc:
                    request = gen.throw(exc)
                else:
                    request = gen.send(result)
        except StopIteration as stop:
            return stop.value, None

    def _prepare(self, msg, path, iface, bound, what):
        """Keeps the way to an exported method that takes and gives no
        descriptors, for the calls that name it by path, interface and member."""
        if self._objects.get(path, {}).get(msg.interface) is iface and \
                "h" not in bound.in_signature and "h" not in bound.out_signature:
            self._entries[(path, msg.interface, msg.member)] = (
                iface, iface.__dict__.get("_nolka_table"), bound, what, bound.call,
                bound.in_signature, bound.out_signature, bound.pass_message, bound.results == 1)

    def _direct(self, msg, entry, checked, may_await):
        """A call to a prepared method, as _call makes it: (reply, rest) as begin
        gives them, or None when the call needs the general way (the method
        changed, the arguments do not match, descriptors came)."""
        iface, table, bound, what, call, in_signature, out_signature, pass_message, single = entry
        if iface.__dict__.get("_nolka_table") is not table or getattr(msg, "fds", None) or \
                (msg.signature or "") != in_signature or msg.message_type != METHOD_CALL:
            return None
        try:
            if pass_message:
                result = call(*msg.body, **{pass_message: msg})
            else:
                result = call(*msg.body)
            if type(result) not in _PLAIN and inspect.isawaitable(result):
                if may_await:
                    return None, self._finish_direct(msg, bound, what, result, checked)
                if hasattr(result, "close"):
                    result.close()
                raise TypeError("%r is a coroutine; export it on an asyncio connection"
                                % (call,))
        except Exception as exc:
            return self._error_for(msg, exc, what), None
        if checked or not single:
            return self._result_reply(msg, bound, result, what, None, checked), None
        if msg.flags & NO_REPLY_EXPECTED:
            return None, None
        return _plain_return(msg, out_signature, result), None

    async def _finish_direct(self, msg, bound, what, awaitable, checked):
        try:
            result = await awaitable
        except Exception as exc:
            return self._error_for(msg, exc, what)
        return self._result_reply(msg, bound, result, what, None, checked)

    @staticmethod
    async def _finish(gen, awaitable):
        try:
            try:
                result = await awaitable
            except Exception as exc:
                request = gen.throw(exc)
            else:
                request = gen.send(result)
            while True:
                fn, args, kwargs = request
                try:
                    result = fn(*args, **kwargs)
                    if type(result) not in _PLAIN and inspect.isawaitable(result):
                        result = await result
                except Exception as exc:
                    request = gen.throw(exc)
                else:
                    request = gen.send(result)
        except StopIteration as stop:
            return stop.value

    def _reply(self, call, signature="", body=()):
        if int(call.flags) & NO_REPLY_EXPECTED:
            return None
        return type(call)(message_type=METHOD_RETURN, reply_serial=call.serial,
                          destination=call.sender, signature=signature, body=list(body))

    def _error(self, call, name, text):
        if int(call.flags) & NO_REPLY_EXPECTED:
            return None
        return type(call)(message_type=ERROR_TYPE, reply_serial=call.serial,
                          destination=call.sender, error_name=name, signature="s", body=[text])

    def _error_for(self, call, exc, what):
        """The error reply for an exception raised by user code."""
        return self._error(call, *error_name_text(exc, what))

    def _dispatch(self, msg, checked=True):
        """A generator: yields (fn, args, kwargs) for user code, returns the reply.

        The descriptors a reply's "h" values name are its `fds`, which whoever
        sends it closes once written.
        """
        if msg.message_type != METHOD_CALL:
            return None
        out = OutgoingFds()
        try:
            reply = yield from self._call(msg, msg.path, msg.interface, msg.member, out, checked)
        except _Failure as exc:
            out.close()
            return self._error(msg, exc.name, exc.text)
        except BaseException:
            out.close()
            raise
        if reply is None or reply.message_type != METHOD_RETURN:
            out.close()
        elif len(out):
            reply.fds = out.take()
        return reply

    def _call(self, msg, path, interface, member, out, checked=True):
        if interface == PEER:
            return self._peer(msg, member)
        try:
            table = self.interfaces_at(path)
        except Exception as exc:
            raise _Failure(*error_name_text(exc, "resolving %s" % path))
        if interface is None and member in ("Ping", "GetMachineId") and not any(
                member in iface.dbus_methods() for iface in (table or {}).values()):
            return self._peer(msg, member)
        if table is None and path in self._managers:
            table = collections.OrderedDict()
        if table is None:
            node = self.introspect(path) if interface in (None, INTROSPECTABLE) else None
            if node is None or member != "Introspect":
                raise _Failure(ERROR.UNKNOWN_OBJECT, "No object at path %s" % path)
        standard = {INTROSPECTABLE, PROPERTIES}
        if path in self._managers:
            standard.add(OBJECT_MANAGER)
        if interface is None:
            interface = next((name for name, iface in (table or {}).items()
                              if member in iface.dbus_methods()), None)
            if interface is None:
                interface = next((name for name in standard
                                  if STANDARD_INTERFACES[name].method(member)), None)
            if interface is None:
                raise _Failure(ERROR.UNKNOWN_METHOD, "No method %s at %s" % (member, path))
        if interface in standard:
            info = STANDARD_INTERFACES[interface].method(member)
            if info is None:
                raise _Failure(ERROR.UNKNOWN_METHOD, "No method %s in %s" % (member, interface))
            self._check_args(msg, info)
            if interface == INTROSPECTABLE:
                xml = self.introspect(path).to_xml()
                return self._reply(msg, "s", [xml])
            if interface == OBJECT_MANAGER:
                return (yield from self._managed_objects(msg, path, out, checked))
            return (yield from self._properties(msg, table, member, out, checked))
        iface = table.get(interface)
        if iface is None:
            raise _Failure(ERROR.UNKNOWN_INTERFACE,
                           "No interface %s at %s" % (interface, path))
        bound = iface.dbus_methods().get(member)
        if bound is None:
            raise _Failure(ERROR.UNKNOWN_METHOD, "No method %s in %s" % (member, interface))
        in_signature = bound.in_signature
        if (msg.signature or "") != in_signature:
            self._check_args(msg, bound.info)
        kwargs = {bound.pass_message: msg} if bound.pass_message else {}
        what = interface + "." + member
        if "h" in in_signature or getattr(msg, "fds", None):
            args = _owned_fds(in_signature, msg, what)
        else:
            args = list(msg.body)
            self._prepare(msg, path, iface, bound, what)
        try:
            result = yield (bound.call, args, kwargs)
        except Exception as exc:
            return self._error_for(msg, exc, what)
        return self._result_reply(msg, bound, result, what, out, checked)

    def _check_args(self, msg, info):
        if (msg.signature or "") != info.in_signature:
            raise _Failure(ERROR.INVALID_ARGS, "%s takes signature %r, not %r"
                           % (info.name, info.in_signature, msg.signature or ""))

    def _result_reply(self, msg, bound, result, what, out, checked=True):
        out_signature = bound.out_signature
        count = bound.results
        if count == 1 and not checked and "h" not in out_signature:
            # The common case: nothing to shape; the encoder checks the value.
            return self._reply(msg, out_signature, [result])
        if count == 0:
            values = []
        elif count == 1:
            values = [result]
        elif isinstance(result, (tuple, list)):
            values = list(result)
        else:
            return self._bad_return(msg, what, out_signature, TypeError(
                "expected %d results, got %s" % (count, type(result).__name__)), out)
        try:
            if "h" in out_signature:
                values = convert(out_signature, values, fds=out)
            elif checked:
                _encode(out_signature, values)    # the encoder is the check
        except REFUSED as exc:
            try:
                refused(out_signature, values, None, exc)
            except REFUSED as located:
                exc = located
            return self._bad_return(msg, what, out_signature, exc, out)
        except Exception as exc:
            return self._bad_return(msg, what, out_signature, exc, out)
        return self._reply(msg, out_signature, values)

    def _bad_return(self, msg, what, out_signature, exc, out=None):
        log.error("%s returned a value that does not match %r: %s", what, out_signature, exc)
        if out is not None:
            out.close()
        return self._error(msg, ERROR.FAILED, "%s failed: bad return value" % what)

    def bad_return(self, call: Any, reply: Any, exc: BaseException) -> Any:
        """The error to send instead of `reply`, the unchecked answer to `call`
        (see handle) whose results the encoder refused with `exc`."""
        interface = call.interface
        if interface is None:
            try:
                table = self.interfaces_at(call.path) or {}
            except Exception:
                table = {}
            interface = next((name for name, iface in table.items()
                              if call.member in iface.dbus_methods()), None)
        if interface in (None, PROPERTIES, OBJECT_MANAGER) and \
                call.member in ("Get", "GetAll", "GetManagedObjects"):
            fault = self._bad_property(call, reply.signature or "", reply.body)
            if fault is not None:
                return self._error(call, *fault)
        what = "%s.%s" % (interface, call.member) if interface else call.member
        if isinstance(exc, REFUSED):
            try:
                refused(reply.signature or "", reply.body, None, exc)
            except REFUSED as located:
                exc = located           # logged with the place of the fault
        return self._bad_return(call, what, reply.signature or "", exc)

    def _peer(self, msg, member):
        if member == "Ping":
            self._check_args(msg, STANDARD_INTERFACES[PEER].method("Ping"))
            return self._reply(msg)
        if member == "GetMachineId":
            self._check_args(msg, STANDARD_INTERFACES[PEER].method("GetMachineId"))
            machine_id = self._machine_id or read_machine_id()
            if machine_id is None:
                raise _Failure(ERROR.FAILED, "No machine id is known")
            return self._reply(msg, "s", [machine_id])
        raise _Failure(ERROR.UNKNOWN_METHOD, "No method %s in %s" % (member, PEER))

    def _property(self, table, iface_name, prop_name):
        if iface_name:
            iface = table.get(iface_name)
            if iface is None:
                if iface_name in STANDARD_INTERFACES:
                    raise _Failure(ERROR.UNKNOWN_PROPERTY, "No property %s in %s"
                                   % (prop_name, iface_name))
                raise _Failure(ERROR.UNKNOWN_INTERFACE, "No interface %s" % iface_name)
            candidates = [iface]
        else:
            candidates = list(table.values())
        for iface in candidates:
            prop = iface.dbus_properties().get(prop_name)
            if prop is not None:
                return iface, prop
        raise _Failure(ERROR.UNKNOWN_PROPERTY, "No property %s in %s"
                       % (prop_name, iface_name or "any interface"))

    def _get(self, msg, iface, prop, out):
        """A generator: the value of `prop` as a Variant of its signature, shaped
        (a descriptor becomes its index) but not checked: the encoder of the reply
        is the check (see _checked_properties)."""
        if prop.get is None:
            raise _Failure(ERROR.INVALID_ARGS, "Property %s.%s is write-only"
                           % (iface.dbus_interface_name, prop.info.name))
        try:
            value = yield (prop.get, (), {})
        except Exception as exc:
            raise _Failure(*error_name_text(
                exc, "%s.%s" % (iface.dbus_interface_name, prop.info.name)))
        signature = prop.info.signature
        if "h" in signature or "v" in signature:
            try:
                value = shape_one(signature, value, out)
            except Exception as exc:
                raise _Failure(*self._bad_value(
                    "%s.%s" % (iface.dbus_interface_name, prop.info.name), signature, exc))
        return Variant(signature, value)

    @staticmethod
    def _bad_value(what, signature, exc):
        log.error("%s gave a value that does not match %r: %s", what, signature, exc)
        return ERROR.FAILED, "%s failed: bad value" % what

    def _property_values(self, call, signature, body):
        """("Interface.Name", Variant) of each property value in `body`, the reply
        (or the part of it made so far) to the Get, GetAll or GetManagedObjects
        `call`, in the order the reply holds them."""
        member = call.member
        if member == "Get" and signature == "v":
            try:
                iface, prop = self._property(self.interfaces_at(call.path) or {},
                                             call.body[0], call.body[1])
            except Exception:
                return
            yield "%s.%s" % (iface.dbus_interface_name, prop.info.name), body[0]
        elif member == "GetAll" and signature == "a{sv}":
            table = self.interfaces_at(call.path) or {}
            named = call.body[0]
            for name, variant in body[0].items():
                interface = named or next((i for i, iface in table.items()
                                           if name in iface.dbus_properties()), "")
                yield "%s.%s" % (interface, name), variant
        elif member == "GetManagedObjects" and signature == "a{oa{sa{sv}}}":
            for entry in body[0].values():
                for interface, props in entry.items():
                    for name, variant in props.items():
                        yield "%s.%s" % (interface, name), variant

    def _bad_property(self, call, signature, body):
        """The error (name, text) for the first property value in `body` (see
        _property_values) that the checking walk refuses, logged; None when it
        finds none."""
        try:
            for what, variant in self._property_values(call, signature, body):
                if not isinstance(variant, Variant):
                    continue
                try:
                    convert_one(variant.signature, variant.value)
                except Exception as exc:
                    return self._bad_value(what, variant.signature, exc)
        except Exception:
            log.exception("checking the properties of %s", call.member)
        return None

    def _checked_properties(self, msg, signature, body, checked):
        """The reply of property values `body`. When it is checked (or no reply
        is due, so that no encoder sees it) the encoder checks it here and a
        refusal is the error of the first property at fault; otherwise the
        encoder that sends it is the check (see bad_return)."""
        reply = self._reply(msg, signature, body)
        if checked or reply is None:
            try:
                _encode(signature, body)
            except Exception as exc:
                fault = self._bad_property(msg, signature, body)
                if fault is not None:
                    raise _Failure(*fault)
                if reply is not None:
                    return self._bad_return(msg, "%s.%s" % (
                        OBJECT_MANAGER if msg.member == "GetManagedObjects" else PROPERTIES,
                        msg.member), signature, exc, out=None)
        return reply

    def _failed_after(self, msg, signature, body, failure):
        """`failure`, a getter's, or the error of a value given before it that
        the checking walk refuses (the first fault of the reply is answered)."""
        fault = self._bad_property(msg, signature, body)
        return _Failure(*fault) if fault is not None else failure

    def _properties(self, msg, table, member, out, checked=True):
        body = msg.body
        if member == "Get":
            iface, prop = self._property(table, body[0], body[1])
            value = yield from self._get(msg, iface, prop, out)
            return self._checked_properties(msg, "v", [value], checked)
        if member == "GetAll":
            if body[0]:
                iface = table.get(body[0])
                if iface is None:
                    if body[0] in STANDARD_INTERFACES:
                        return self._reply(msg, "a{sv}", [{}])
                    raise _Failure(ERROR.UNKNOWN_INTERFACE, "No interface %s" % body[0])
                ifaces = [iface]
            else:
                ifaces = list(table.values())
            values = collections.OrderedDict()
            try:
                for iface in ifaces:
                    for name, prop in iface.dbus_properties().items():
                        if prop.get is not None and name not in values:
                            values[name] = yield from self._get(msg, iface, prop, out)
            except _Failure as failure:
                raise self._failed_after(msg, "a{sv}", [values], failure)
            return self._checked_properties(msg, "a{sv}", [values], checked)
        # Set
        iface, prop = self._property(table, body[0], body[1])
        what = "%s.%s" % (iface.dbus_interface_name, prop.info.name)
        if prop.set is None:
            raise _Failure(ERROR.PROPERTY_READ_ONLY, "Property %s is read-only" % what)
        value = body[2]
        if isinstance(value, Variant):
            if value.signature != prop.info.signature:
                raise _Failure(ERROR.INVALID_ARGS, "Property %s has type %r, not %r"
                               % (what, prop.info.signature, value.signature))
            value = _owned_fds(value.signature, msg, what, [value.value])[0]
        try:
            yield (prop.set, (value,), {})
        except Exception as exc:
            return self._error_for(msg, exc, what)
        mode = prop.info.emits_changed
        if mode in ("true", "invalidates"):
            try:
                iface.emit_changed(prop.info.name)
            except Exception:
                log.exception("emitting PropertiesChanged for %s", what)
        return self._reply(msg)

    def _managed_objects(self, msg, path, out, checked=True):
        objects = collections.OrderedDict()
        try:
            for other in self._descendants(path):
                entry = objects[other] = collections.OrderedDict()
                for name, iface in self._objects[other].items():
                    props = entry[name] = collections.OrderedDict()
                    for pname, prop in iface.dbus_properties().items():
                        if prop.get is not None:
                            props[pname] = yield from self._get(msg, iface, prop, out)
        except _Failure as failure:
            raise self._failed_after(msg, "a{oa{sa{sv}}}", [objects], failure)
        return self._checked_properties(msg, "a{oa{sa{sv}}}", [objects], checked)


_new_message = _WireMessage.__new__


def _plain_return(call, signature, value):
    """The METHOD_RETURN of one value to `call`, as _reply makes it (fields set
    one by one on a new message of the codec's own class: no keywords to match)."""
    cls = type(call)
    if cls is not _WireMessage:
        return cls(message_type=METHOD_RETURN, reply_serial=call.serial,
                   destination=call.sender, signature=signature, body=[value])
    reply = _new_message(cls)
    reply.message_type = METHOD_RETURN
    reply.reply_serial = call.serial
    reply.destination = call.sender
    reply.signature = signature
    reply.body = [value]
    return reply


def _owned_fds(signature, msg, what, values=None):
    """The arguments (`values`, or the body of `msg`) with every "h", an index
    into the call's descriptors, replaced by a duplicate of that descriptor,
    which the method owns; the call's own are closed once it is served."""
    values = list(msg.body) if values is None else values
    try:
        return take_fds(signature, values, getattr(msg, "fds", None), consume=False, where=what)
    except ValueError as exc:
        raise _Failure(ERROR.INVALID_ARGS, str(exc))


def error_name_text(exc: BaseException, what: str) -> Tuple[str, str]:
    """The D-Bus error name and text an exception raised by user code is replied with.

    Declared errors (ServiceError, classes marked with dbus_error, errors of a
    call made through the bus) keep their name and text; anything else is
    Failed with a short text, and its traceback goes to the log.
    """
    if isinstance(exc, _Failure):
        return exc.name, exc.text
    name = None
    if isinstance(exc, ServiceError):
        name, text = exc.name, exc.text
    elif getattr(type(exc), "dbus_error_name", None):
        name, text = type(exc).dbus_error_name, str(exc)
    else:
        try:
            from nolka.bus import DBusError
        except ImportError:
            DBusError = None
        if DBusError is not None and isinstance(exc, DBusError):
            name, text = exc.name, exc.text
    if name is not None:
        text = "" if text is None else str(text)
        try:
            validate_error_name(name)
            if "\0" in text:
                raise ValueError("NUL in the error text")
            return name, text
        except (TypeError, ValueError):
            log.exception("%s raised an error that cannot be sent", what)
    else:
        log.error("%s raised %s", what, type(exc).__name__, exc_info=exc)
    return ERROR.FAILED, "%s failed: %s" % (what, type(exc).__name__)
