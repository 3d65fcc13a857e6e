"""Typed Python modules from D-Bus introspection data (`nolka codegen`).

    nolka codegen service.xml -o service_client.py          # clients
    nolka codegen --service service.xml -o service_base.py  # service skeletons
    nolka codegen --dest org.example.App --path /org/example/App [--recursive]

For each interface the module has a blocking client class (on
`nolka.bus.Connection`) and an asyncio one (`Async...`, on
`nolka.bus.aio.AsyncConnection`), built as `Client(connection, bus_name=None,
path=None)` (the defaults come from --dest / --bus-name and from the one path
the interface was seen at):

- each method with the XML's argument names (`arg0`, `arg1`... where it has
  none) and type hints from the signatures; no result is None, one result its
  value, several a tuple;
- `get_<Property>()` and `set_<Property>(value)` as the access allows;
- `on_<Signal>(callback=None)` returns a subscription: callback(*args) for each
  signal, or iterate over it for the argument tuples; `cancel()` ends it.
- every method also takes the keywords `flags` (NO_REPLY_EXPECTED,
  NO_AUTO_START, ALLOW_INTERACTIVE_AUTHORIZATION from nolka.codegen.runtime,
  or-ed) and `timeout` (seconds, this call's); arguments of those names get
  an underscore;
- `watch_properties(callback=None)`, for an interface with properties, returns
  a PropertiesChanged subscription of `<Name>Changes` records: one typed
  attribute per property (its new value, or None), `changed` and
  `invalidated`.

An "h" is a file descriptor: handed in as an int or an object with fileno()
(hint `FileDescriptor`; it stays the caller's), given back as a `UnixFd` the
receiver owns and closes.

Hints on what the caller hands in accept what the conversion accepts (`int`,
`str` for object paths, `object` for variants, `Sequence`, `Mapping`); hints on
what comes back are what the bus layer gives (`Byte`, `Int32`, `UInt32`... from
`nolka.service`, `ObjectPath` a str, `Variant`, `List`, `Dict`, `Tuple`). A
reply, property or signal whose signature differs from the XML's raises
TypeError (signals are skipped), so that the hints hold. Deprecated members
(`org.freedesktop.DBus.Deprecated`) warn with DeprecationWarning when used;
`org.freedesktop.DBus.Method.NoReply` methods send without waiting for a
reply. Documentation (`org.freedesktop.DBus.DocString` or
`org.gtk.GDBus.DocString` annotations, `<doc:doc>` elements) becomes docstrings:
lists (`<doc:list>`) stay lists, one `- term: definition` line per item, and
`<doc:error name=...>` elements list the error names under "Errors:". Every
generated line fits in 99 columns: a long one is broken at its brackets, one item a
line (only a single name or string longer than that could not be).

Errors name the file and line (`nolka: service.xml:12: invalid member name`).
The input may be what real services install: an internal DTD subset of plain
literal entities is expanded (boundedly), references to undeclared entities
are kept as text; see `nolka.service.xmlnodes`.

A skeleton class `<Name>Skeleton` is an abstract `nolka.service` interface:
subclass it, fill in the methods and `get_`/`set_` accessors, export it; its
signals are methods that emit.

Names. Class names are the interface name's last element, capitalised (the
last two, three... for interfaces whose last elements are the same). Every
Python name made from a D-Bus name (classes, methods, accessors, signal
subscriptions, parameters) is mangled one way: an underscore is appended
while it is a Python keyword, a member of the base class, a name the module
binds at its top (`List`, `Client`, `Variant`, `cast`...), or a name given out
before it in the class (methods first, then properties, then signals, each in
name order). So `import` is `import_`, a method `get_Size` beside a property
`Size` leaves the getter `get_Size_`, an interface org.example.Client gives the
class `Client_`, and a second argument named `x` is `x_`. A name that begins
with two underscores (Python's own and private names) is first given the
prefix `dbus`: `__x` is `dbus__x`. A property name that is not a Python
identifier (introspection data allows `power-saver-enabled`, as GDBus does) has
each character other than an ASCII letter, digit or underscore replaced by an
underscore first: `get_power_saver_enabled()`, and `get_power_saver_enabled_()`
for a second property `power_saver_enabled`. The wire keeps the D-Bus names.

The output depends only on the XML: interfaces and their members are sorted
by name, so the same data in any order gives the same bytes. The generated code
imports only `typing`, `abc` and nolka, and passes `mypy --strict`.
"""

from nolka.codegen.generate import CodegenError, collect, generate, hint, python_name

__all__ = ["CodegenError", "collect", "generate", "hint", "python_name"]
