"""Declaring a D-Bus interface in Python.

A class form::

    class Calculator(ServiceInterface, name="org.example.Calculator"):
        @method()
        def Add(self, a: "i", b: "i") -> "i":
            return a + b

        @signal("s")
        def Computed(self, what):
            pass                        # self.Computed("Add") emits the signal

        @dbus_property("u")
        def Count(self):
            return self._count

and a plain form for functions::

    calc = ServiceInterface("org.example.Calculator")
    calc.add_method("Add", lambda a, b: a + b, "ii", "i")
    computed = calc.add_signal("Computed", "s")

Only members declared this way are reachable from the bus. Signatures are
given as D-Bus signature text, or read from annotations: a str annotation is a
signature, and int, str, float, bool, bytes, ObjectPath, Signature, Variant and
typing's List, Dict and Tuple of those map to i, s, d, b, ay, o, g, v, a, a{},
and (); Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64 and UnixFd (from this
module) to y, n, q, i, u, x, t and h, for code that type checkers read. A str
return annotation is the whole out signature (so "ii" is two results); a type
is one complete type.
"""

import collections
import inspect
import typing
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Type, TypeVar, Union

from nolka.service import xmlnodes as ix
from nolka.service.fds import OutgoingFds
from nolka.service.signature import (
    REFUSED, parse_signature, refused, shape, shape_one, validate_interface_name,
    validate_member_name)
from nolka.service.xmlnodes import validate_property_name
from nolka.types import ObjectPath, Signature, Variant

__all__ = ["ServiceInterface", "method", "signal", "dbus_property", "ServiceError", "dbus_error",
           "signature_of", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
           "UnixFd"]

_EMITS = "org.freedesktop.DBus.Property.EmitsChangedSignal"
_EMITS_VALUES = {True: "true", False: "false", "true": "true", "false": "false",
                 "invalidates": "invalidates", "const": "const"}


class ServiceError(Exception):
    """An error reply with its own D-Bus error name.

    Raise `ServiceError("text", name="org.example.Error.Busy")` (also
    `ServiceError(name=..., text=...)`), or subclass it and set `name` on the
    class. The order is text first, unlike DBusError's: arguments that are
    plainly swapped (the text a valid error name and the name not one, as in
    `ServiceError("org.example.Error.Busy", "try later")`) raise ValueError
    where the mistake is made.
    """

    name = "org.freedesktop.DBus.Error.Failed"

    def __init__(self, text: str = "", name: Optional[str] = None) -> None:
        if name is not None and isinstance(text, str) and isinstance(name, str) \
                and _is_error_name(text) and not _is_error_name(name):
            raise ValueError("ServiceError(%r, %r): the text comes first and the error name "
                             "second; write ServiceError(text, name=error_name)" % (text, name))
        Exception.__init__(self, text)
        if name is not None:
            self.name = name
        self.text = text


def _is_error_name(text: str) -> bool:
    from nolka.service.signature import validate_error_name
    try:
        validate_error_name(text)
    except (TypeError, ValueError):
        return False
    return True


_E = TypeVar("_E", bound=Type[BaseException])
_F = TypeVar("_F", bound=Callable[..., Any])


def dbus_error(name: str) -> Callable[[_E], _E]:
    """Class decorator: instances of the exception class are replied as the error `name`.

    The class is registered for `name` (nolka.bus.errors.register_error), so
    that a DBusError subclass is also what callers get for such a reply.
    """
    from nolka.service.signature import validate_error_name
    validate_error_name(name)

    def mark(cls: _E) -> _E:
        if not (isinstance(cls, type) and issubclass(cls, BaseException)):
            raise TypeError("dbus_error decorates exception classes")
        try:
            from nolka.bus.errors import register_error
        except ImportError:
            register_error = None
        if register_error is not None:
            register_error(name, cls)     # marks the class as below
        else:
            setattr(cls, "dbus_error_name", name)
        return cls
    return mark


# Named integer types for hints that type checkers also read (a str hint such as
# "u" is, for them, a forward reference).
Byte = typing.NewType("Byte", int)
Int16 = typing.NewType("Int16", int)
UInt16 = typing.NewType("UInt16", int)
Int32 = typing.NewType("Int32", int)
UInt32 = typing.NewType("UInt32", int)
Int64 = typing.NewType("Int64", int)
UInt64 = typing.NewType("UInt64", int)
UnixFd = typing.NewType("UnixFd", int)

_SIMPLE = {int: "i", str: "s", float: "d", bool: "b", bytes: "ay", ObjectPath: "o",
           Signature: "g", Variant: "v", Byte: "y", Int16: "n", UInt16: "q", Int32: "i",
           UInt32: "u", Int64: "x", UInt64: "t", UnixFd: "h"}


def signature_of(hint: Any) -> str:
    """The signature of one type hint (a signature text, a class or a typing generic)."""
    if isinstance(hint, str):
        parse_signature(hint)
        return hint
    if hint in _SIMPLE:
        return _SIMPLE[hint]
    origin = getattr(hint, "__origin__", None)
    args = getattr(hint, "__args__", None) or ()
    if origin in (list, typing.List) and len(args) == 1:
        return "a" + signature_of(args[0])
    if origin in (dict, typing.Dict) and len(args) == 2:
        return "a{%s%s}" % (signature_of(args[0]), signature_of(args[1]))
    if origin in (tuple, typing.Tuple) and args and Ellipsis not in args:
        return "(" + "".join(signature_of(a) for a in args) + ")"
    raise TypeError("no D-Bus signature for the type hint %r" % (hint,))


def _parameters(fn: Callable[..., Any], skip_first: bool) -> List[inspect.Parameter]:
    params = list(inspect.signature(fn).parameters.values())
    if skip_first and params:
        params = params[1:]
    return params


class _MethodDef:
    def __init__(self, fn: Callable[..., Any], name: Optional[str], in_sig: Optional[str],
                 out_sig: Optional[str], out_names: Optional[Sequence[str]],
                 pass_message: Optional[str], bound: bool) -> None:
        self.fn = fn
        self.name = name or fn.__name__
        validate_member_name(self.name)
        params = [p for p in _parameters(fn, bound) if p.name != pass_message]
        for p in params:
            if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD, p.KEYWORD_ONLY):
                raise TypeError("D-Bus method %s: only positional parameters can be arguments"
                                % self.name)
        if in_sig is None:
            missing = [p.name for p in params if p.annotation is p.empty]
            if missing:
                raise TypeError("D-Bus method %s: give in_sig or annotate %s"
                                % (self.name, ", ".join(missing)))
            in_types = [signature_of(p.annotation) for p in params]
        else:
            in_types = _split(in_sig)
            if len(in_types) != len(params):
                raise TypeError("D-Bus method %s: signature %r has %d types for %d parameters"
                                % (self.name, in_sig, len(in_types), len(params)))
        if out_sig is None:
            ret = inspect.signature(fn).return_annotation
            if ret is inspect.Signature.empty or ret is None:
                out_sig = ""
            elif isinstance(ret, str):
                out_sig = ret
            else:
                out_sig = signature_of(ret)
        out_types = _split(out_sig)
        out_names = list(out_names or ())
        self.info = ix.Method(
            self.name,
            [ix.Arg(t, p.name) for t, p in zip(in_types, params)],
            [ix.Arg(t, out_names[i] if i < len(out_names) else None)
             for i, t in enumerate(out_types)])
        self.pass_message = pass_message


def _split(signature: str) -> List[str]:
    from nolka.service.signature import split_signature
    return split_signature(signature)


def method(in_sig: Optional[str] = None, out_sig: Optional[str] = None, name: Optional[str] = None,
           out_names: Optional[Sequence[str]] = None,
           pass_message: Optional[str] = None) -> Callable[[_F], _F]:
    """Marks a method of a ServiceInterface subclass as a D-Bus method.

    `pass_message` names a keyword parameter that receives the call message
    (for its sender, say); it is not a D-Bus argument.

    An "h" argument is a file descriptor (an int) of the method's own, a
    duplicate of the one received: the method closes it (os.close, or
    os.fdopen to wrap it) when done. The descriptors that came with the call
    (the message's `fds`) are closed once the call has been served. An "h"
    result is an int or an object with fileno() that stays the method's (a
    duplicate is sent), or `HandOver(fd)` to have it closed once sent.
    """
    def mark(fn: _F) -> _F:
        setattr(fn, "_nolka_member", ("method", dict(
            in_sig=in_sig, out_sig=out_sig, name=name, out_names=out_names,
            pass_message=pass_message)))
        return fn
    return mark


class signal:
    """Declares a D-Bus signal; calling it on an exported object emits it.

    The decorated function runs first (it may check the arguments and raise);
    the arguments it was called with are the signal's.
    """

    def __init__(self, signature: Optional[str] = None, name: Optional[str] = None) -> None:
        if callable(signature):
            raise TypeError("use @signal() or @signal(\"sig\")")
        self.signature = signature
        self.dbus_name = name
        self.fn = None  # type: Optional[Callable[..., Any]]
        self.info = None  # type: Any

    def __call__(self, fn: Callable[..., Any]) -> "signal":
        self.fn = fn
        self.dbus_name = self.dbus_name or fn.__name__
        validate_property_name(self.dbus_name)
        params = _parameters(fn, True)
        if self.signature is None:
            types = [signature_of(p.annotation) if p.annotation is not p.empty else None
                     for p in params]
            if None in types:
                raise TypeError("signal %s: give a signature or annotate every parameter"
                                % self.dbus_name)
        else:
            types = _split(self.signature)
        names = [p.name for p in params] if len(params) == len(types) else [None] * len(types)
        self.info = ix.Signal(self.dbus_name, [ix.Arg(t, n) for t, n in zip(types, names)])
        return self

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        if obj is None:
            return self
        fn, name = self.fn, self.dbus_name

        def emit(*args: Any) -> None:
            fn(obj, *args)
            obj.emit_signal(name, *args)
        emit.__name__ = fn.__name__
        emit.__doc__ = fn.__doc__
        return emit


class dbus_property:
    """Declares a D-Bus property from its getter (or its setter with access="write").

    `emits_changed` is True (PropertiesChanged carries the new value), "invalidates"
    (it names the property only), "const" or False. Assign a setter with
    `@Name.setter`; a property with a setter is read-write unless access says otherwise.
    """

    def __init__(self, signature: Optional[str] = None, access: Optional[str] = None,
                 emits_changed: Union[bool, str] = True, name: Optional[str] = None) -> None:
        if callable(signature):
            raise TypeError("use @dbus_property(\"sig\")")
        if emits_changed not in _EMITS_VALUES:
            raise ValueError("emits_changed must be True, False, 'invalidates' or 'const'")
        if access not in (None, ix.READ, ix.WRITE, ix.READWRITE):
            raise ValueError("access must be 'read', 'write' or 'readwrite'")
        self.signature = signature
        self.access = access
        self.emits = _EMITS_VALUES[emits_changed]
        self.dbus_name = name
        self.fget = None  # type: Optional[Callable[..., Any]]
        self.fset = None  # type: Optional[Callable[..., Any]]

    def __call__(self, fn: Callable[..., Any]) -> "dbus_property":
        if self.access == ix.WRITE:
            self.fset = fn
        else:
            self.fget = fn
        self.dbus_name = self.dbus_name or fn.__name__
        validate_property_name(self.dbus_name)
        if self.signature is None:
            hint = inspect.signature(fn).return_annotation
            if self.access == ix.WRITE:
                params = _parameters(fn, True)
                hint = params[0].annotation if params else inspect.Signature.empty
            if hint is inspect.Signature.empty:
                raise TypeError("property %s: give a signature or a type hint" % self.dbus_name)
            self.signature = signature_of(hint)
        if len(_split(self.signature)) != 1:
            raise ValueError("property %s: %r is not one complete type"
                             % (self.dbus_name, self.signature))
        return self

    def setter(self, fn: Callable[[Any, Any], Any]) -> "dbus_property":
        self.fset = fn
        return self

    @property
    def info(self) -> Any:
        access = self.access or (ix.READWRITE if self.fset and self.fget else
                                 ix.WRITE if self.fset else ix.READ)
        annotations = {} if self.emits == "true" else {_EMITS: self.emits}
        return ix.Property(self.dbus_name, self.signature, access, annotations)

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        if obj is None:
            return self
        if self.fget is None:
            raise AttributeError("property %s is write-only" % self.dbus_name)
        return self.fget(obj)

    def __set__(self, obj: Any, value: Any) -> None:
        if self.fset is None:
            raise AttributeError("property %s is read-only" % self.dbus_name)
        self.fset(obj, value)


# What the dispatcher sees of each member, bound to the object. A method's
# signatures and its number of results are worked out once, when it is bound.
_BoundMethod = collections.namedtuple(
    "BoundMethod", "info call pass_message in_signature out_signature results")


def BoundMethod(info: Any, call: Callable[..., Any], pass_message: Optional[str]) -> Any:
    out_signature = info.out_signature
    return _BoundMethod(info, call, pass_message, info.in_signature, out_signature,
                        len(_split(out_signature)))
BoundProperty = collections.namedtuple("BoundProperty", "info get set")


class ServiceInterface:
    """Base class of exported interfaces; see the module text for the two forms."""

    _nolka_name = None  # type: Optional[str]
    _nolka_defs = ()  # type: Tuple[Tuple[str, Any], ...]

    def __init_subclass__(cls, name: Optional[str] = None, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if name is not None:
            validate_interface_name(name)
            cls._nolka_name = name
        defs = collections.OrderedDict()  # type: Dict[str, Any]
        for klass in reversed(cls.__mro__):
            for attr, value in vars(klass).items():
                if isinstance(value, (signal, dbus_property)):
                    defs[attr] = value
                elif callable(value) and hasattr(value, "_nolka_member"):
                    defs[attr] = _MethodDef(value, bound=True,
                                            **getattr(value, "_nolka_member")[1])
                elif attr in defs:
                    del defs[attr]       # overridden by a plain attribute
        cls._nolka_defs = tuple(defs.items())

    def __init__(self, name: Optional[str] = None) -> None:
        if name is not None:
            validate_interface_name(name)
            self._nolka_name = name

    # -- plain form --------------------------------------------------------------

    def _extra(self) -> Dict[Tuple[str, str], Any]:
        extra = self.__dict__.get("_nolka_extra")
        if extra is None:
            extra = self.__dict__["_nolka_extra"] = collections.OrderedDict()
        self.__dict__.pop("_nolka_table", None)
        return extra

    def add_method(self, name: str, fn: Callable[..., Any], in_sig: Optional[str] = None,
                   out_sig: Optional[str] = None, out_names: Optional[Sequence[str]] = None,
                   pass_message: Optional[str] = None) -> None:
        """Adds the function `fn` (called without self) as the D-Bus method `name`."""
        self._extra()[("m", name)] = _MethodDef(fn, name, in_sig, out_sig, out_names,
                                                 pass_message, bound=False)

    def add_property(self, name: str, signature: str,
                     getter: Optional[Callable[[], Any]] = None,
                     setter: Optional[Callable[[Any], Any]] = None, access: Optional[str] = None,
                     emits_changed: Union[bool, str] = True) -> None:
        """Adds a property read by getter() and written by setter(value)."""
        prop = dbus_property(signature, access, emits_changed, name)
        validate_property_name(name)
        if len(_split(signature)) != 1:
            raise ValueError("property %s: %r is not one complete type" % (name, signature))
        prop.fget, prop.fset = getter, setter
        if getter is None and setter is None:
            raise TypeError("property %s needs a getter or a setter" % name)
        self._extra()[("p", name)] = prop

    def add_signal(self, name: str, signature: str = "") -> Callable[..., None]:
        """Adds a signal; returns a function that emits it."""
        validate_member_name(name)
        sig = signal(signature, name)
        sig.info = ix.Signal(name, [ix.Arg(t) for t in _split(signature)])
        self._extra()[("s", name)] = sig
        return lambda *args: self.emit_signal(name, *args)

    # -- what the dispatcher uses ----------------------------------------------

    @property
    def dbus_interface_name(self) -> str:
        if self._nolka_name is None:
            raise TypeError("%s has no D-Bus interface name (give name=...)"
                            % type(self).__name__)
        return self._nolka_name

    def _table(self) -> Any:
        table = self.__dict__.get("_nolka_table")
        if table is not None:
            return table
        methods, props, signals = (collections.OrderedDict() for _ in range(3))
        for attr, d in self._nolka_defs:
            if isinstance(d, _MethodDef):
                methods[d.name] = BoundMethod(d.info, getattr(self, attr), d.pass_message)
            elif isinstance(d, dbus_property):
                props[d.dbus_name] = BoundProperty(
                    d.info, d.fget and d.fget.__get__(self), d.fset and d.fset.__get__(self))
            else:
                signals[d.dbus_name] = d.info
        for (kind, name), d in (self.__dict__.get("_nolka_extra") or {}).items():
            if kind == "m":
                methods[name] = BoundMethod(d.info, d.fn, d.pass_message)
            elif kind == "p":
                props[name] = BoundProperty(d.info, d.fget, d.fset)
            else:
                signals[name] = d.info
        table = (methods, props, signals)
        self.__dict__["_nolka_table"] = table
        return table

    def dbus_methods(self) -> Dict[str, Any]:
        return self._table()[0]

    def dbus_properties(self) -> Dict[str, Any]:
        return self._table()[1]

    def dbus_signals(self) -> Dict[str, Any]:
        return self._table()[2]

    def introspect(self) -> Any:
        """This interface as an introspection `Interface`."""
        methods, props, signals = self._table()
        return ix.Interface(self.dbus_interface_name, [m.info for m in methods.values()],
                            list(signals.values()), [p.info for p in props.values()])

    # -- emitting ----------------------------------------------------------------

    def _exports(self) -> List[Tuple[Any, str]]:
        return self.__dict__.setdefault("_nolka_exports", [])

    def emit_signal(self, name: str, *args: Any) -> None:
        """Emits the declared signal `name` from every path this object is exported at."""
        info = self.dbus_signals().get(name)
        if info is None:
            raise AttributeError("%s has no D-Bus signal %r" % (type(self).__name__, name))
        signature = info.signature
        takes_fds = "h" in signature or "v" in signature
        for tree, path in list(self._exports()):
            fds = None  # type: Optional[OutgoingFds]
            body = args  # type: Sequence[Any]
            if takes_fds:               # else the values go as they are
                fds = OutgoingFds()
                try:
                    body = shape(signature, args, [a.name for a in info.args], fds)
                except BaseException:
                    fds.close()
                    raise
            try:
                tree.emit(path, self.dbus_interface_name, name, signature, body, fds)
            except REFUSED as exc:
                # The encoder refused the arguments before anything was written.
                refused(signature, body, [a.name for a in info.args], exc)
                raise

    def emit_changed(self, *names: str) -> None:
        """Emits PropertiesChanged for the named properties, as each one's annotation says."""
        props = self.dbus_properties()
        for name in names:
            if name not in props:
                raise AttributeError("%s has no D-Bus property %r" % (type(self).__name__, name))
        for tree, path in list(self._exports()):
            fds = OutgoingFds()
            changed, invalidated = {}, []
            try:
                for name in names:
                    prop = props[name]
                    mode = prop.info.emits_changed
                    if mode == "true" and prop.get is not None:
                        changed[name] = Variant(prop.info.signature,
                                                shape_one(prop.info.signature, prop.get(), fds))
                    elif mode in ("true", "invalidates"):
                        invalidated.append(name)
            except BaseException:
                fds.close()
                raise
            if not changed and not invalidated:
                fds.close()
                return
            body = [self.dbus_interface_name, changed, invalidated]
            try:
                tree.emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                          "sa{sv}as", body, fds)
            except REFUSED as exc:
                refused("sa{sv}as", body, ["interface", "changed", "invalidated"], exc)
                raise
