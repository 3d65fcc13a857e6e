"""Introspection data in, the text of one Python module out.

`generate(interfaces, service=False)` writes clients (or, with `service`,
service skeletons) for a list of `InterfaceInfo`; `collect(sources)` builds
that list from parsed documents, merging the same interface seen more than once.
"""

import keyword
import re
import textwrap

from nolka.service.xmlnodes import IntrospectionError, parse_introspection, parse_xml
from nolka.service.signature import parse_signature

__all__ = ["InterfaceInfo", "CodegenError", "collect", "generate", "read_docs", "hint",
           "python_name", "identifier", "STANDARD"]

DEPRECATED = "org.freedesktop.DBus.Deprecated"
NO_REPLY = "org.freedesktop.DBus.Method.NoReply"
# The error names a method may reply with, separated by spaces or commas; a
# generated client module binds a class for each (nolka.bus.errors.define_error).
ERRORS = "org.nolka.Method.Errors"
EMITS = "org.freedesktop.DBus.Property.EmitsChangedSignal"
DOC_ANNOTATIONS = ("org.freedesktop.DBus.DocString", "org.gtk.GDBus.DocString")
STANDARD = ("org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.ObjectManager",
            "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Properties")
WIDTH = 99

_OUT_INTS = {"y": "Byte", "n": "Int16", "q": "UInt16", "i": "Int32", "u": "UInt32",
             "x": "Int64", "t": "UInt64", "h": "UnixFd"}
_SIMPLE = {"b": "bool", "d": "float", "s": "str", "g": "str"}


class CodegenError(ValueError):
    """Input the generator cannot turn into a module."""


# -- types --------------------------------------------------------------------------------


def _hint(tree, given):
    if isinstance(tree, str):
        if tree == "h" and given:
            return "FileDescriptor"
        if tree in _OUT_INTS:
            return "int" if given else _OUT_INTS[tree]
        if tree in _SIMPLE:
            return _SIMPLE[tree]
        if tree == "o":
            return "str" if given else "ObjectPath"
        if tree == "v":
            return "object" if given else "Variant"
        raise AssertionError(tree)
    if tree[0] == "a":
        if tree[1] == "y":
            return "bytes"
        return "%s[%s]" % ("Sequence" if given else "List", _hint(tree[1], given))
    if tree[0] == "{":
        return "%s[%s, %s]" % ("Mapping" if given else "Dict", _hint(tree[1], given),
                               _hint(tree[2], given))
    return "Tuple[%s]" % ", ".join(_hint(t, given) for t in tree[1:])


def hint(signature, given=False):
    """The type hint of one complete type.

    `given` is the side that hands values in (a client's arguments, a value
    set, a service's results): it accepts what the conversion accepts (any int,
    any str for an object path, any value for a variant, any sequence or
    mapping). Otherwise the hint is of what the bus layer gives back: the
    named integer types, `ObjectPath` (a str), `Variant`, lists and dicts.
    """
    trees = parse_signature(signature)
    if len(trees) != 1:
        raise CodegenError("%r is not one complete type" % (signature,))
    return _hint(trees[0], given)


def _result_hint(signatures, given=False):
    if not signatures:
        return "None"
    if len(signatures) == 1:
        return hint(signatures[0], given)
    return "Tuple[%s]" % ", ".join(hint(s, given) for s in signatures)


# -- names --------------------------------------------------------------------------------

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_NOT_IDENTIFIER = re.compile(r"[^A-Za-z0-9_]")


def identifier(name):
    """`name` with each character other than an ASCII letter, digit or underscore made an
    underscore: the Python form of a property name such as `power-saver-enabled`, which
    introspection data allows and Python does not."""
    return _NOT_IDENTIFIER.sub("_", name)


def python_name(name, taken):
    """`name` made usable: one that begins with two underscores (Python's own or private
    names) is given the prefix "dbus", then an underscore is appended while it is a Python
    keyword or one of `taken` (the class's own members and the names given out before it)."""
    if name.startswith("__"):
        name = "dbus" + name
    while keyword.iskeyword(name) or name in taken or name in ("None", "True", "False"):
        name += "_"
    return name


def _arg_names(args, reserved):
    """Parameter names for `args`: the XML's when it is an identifier, else arg0, arg1... by
    position; either mangled like every other name (so a second "x" is "x_")."""
    names = []
    taken = set(reserved)
    for i, arg in enumerate(args):
        name = arg.name if arg.name and _IDENTIFIER.match(arg.name) else "arg%d" % i
        name = python_name(name, taken)
        taken.add(name)
        names.append(name)
    return names


def _suffix(interface, count):
    return "".join(p[:1].upper() + p[1:] for p in interface.split(".")[-count:])


def class_names(interfaces):
    """Class names for interface names: the last element, capitalised; the last two (three...)
    for all of those whose last element alone would be the same."""
    names = {}
    for name in interfaces:
        parts = len(name.split("."))
        for count in range(1, parts + 1):
            candidate = _suffix(name, count)
            if count == parts or not any(_suffix(other, count) == candidate
                                         for other in interfaces if other != name):
                break
        names[name] = candidate
    return names


# -- documentation ------------------------------------------------------------------------


# Elements of documentation that run on within their paragraph.
_INLINE_DOC = frozenset(["ref", "tt", "term", "definition", "type", "literal"])


def read_docs(data):
    """The text of the <doc:doc> elements of a document, keyed by what they describe.

    Keys are (interface,), (interface, kind, member) and (interface, kind, member, arg);
    a document that `parse_introspection` accepted is given, and it is read by the same
    hardened parser. Paragraphs are separated by blank lines; a list item
    (`<doc:item>`, `<doc:error name=...>`) is a paragraph that begins with "- ".
    """
    docs = {}
    where = []          # the key of each open element, or None
    text = []
    depth = [0]         # inside how many doc elements

    def start(tag, attrs):
        local = tag.rpartition(":")[2]
        if depth[0]:
            depth[0] += 1
            if local == "item":
                text.append("\n\n- ")
            elif local == "errors":
                text.append("\n\nErrors:")
            elif local == "error":
                text.append("\n\n- %s: " % attrs.get("name", "").strip())
            elif local not in _INLINE_DOC and text:
                text.append("\n\n")
            return
        if ":" in tag and local == "doc":
            depth[0] = 1
            del text[:]
            return
        parent = where[-1] if where else None
        key = None
        name = attrs.get("name")
        if tag == "interface" and name:
            key = (name,)
        elif tag in ("method", "signal", "property") and parent and len(parent) == 1 and name:
            key = parent + (tag, name)
        elif tag == "arg" and parent and len(parent) == 3:
            count = docs.setdefault(parent + ("#",), [0])
            key = parent + (name or "#%d" % count[0],)
            count[0] += 1
        where.append(key)

    def end(tag):
        if depth[0]:
            depth[0] -= 1
            if tag.rpartition(":")[2] == "term":
                text.append(": ")
            if depth[0] == 0:
                key = next((k for k in reversed(where) if k is not None), None)
                if key is not None and (not where or where[-1] is not None):
                    paragraphs = [" ".join(p.split()) for p in "".join(text).split("\n\n")]
                    body = "\n\n".join(p for p in paragraphs if p and p != "-")
                    if body:
                        docs[key] = (docs[key] + "\n\n" + body) if key in docs else body
            return
        where.pop()

    def chars(data):
        if depth[0]:
            text.append(data)

    try:
        parse_xml(data, start, end, chars)
    except IntrospectionError:
        return {}
    return {k: v for k, v in docs.items() if not k[-1] == "#"}


def _doc_of(annotations, docs, key):
    texts = []
    for name in DOC_ANNOTATIONS:
        value = annotations.get(name)
        if value and value.strip():
            texts.append(value.strip())
    if key in docs:
        texts.append(docs[key])
    return "\n\n".join(texts)


# -- the model the writer works from ------------------------------------------------------


class InterfaceInfo:
    """One interface to write: its introspection data, its docs, where it was seen."""

    def __init__(self, interface, docs=None, paths=(), origin=None):
        self.interface = interface
        self.docs = docs or {}
        self.paths = set(paths)
        self.origin = origin

    @property
    def name(self):
        return self.interface.name


def _canonical(interface):
    """An interface's XML with members sorted: the same interface, whatever the order."""
    copy = type(interface)(interface.name, sorted(interface.methods, key=lambda m: m.name),
                           sorted(interface.signals, key=lambda s: s.name),
                           sorted(interface.properties, key=lambda p: p.name),
                           interface.annotations)
    return copy.to_xml()


def _where(origin, line=None):
    """The prefix of an error found in `origin` (a file name), at `line` when known."""
    if origin is None:
        return "" if line is None else "line %d: " % line
    return "%s: " % origin if line is None else "%s:%d: " % (origin, line)


def collect(sources, standard=False, only=None):
    """InterfaceInfos from (xml bytes or str, path or None) pairs, sorted by name.

    A source may have a third item, where it came from (a file name), that errors name
    with the line.

    A node's path is `path` when given, else its own absolute name unless that is
    "/"; children are walked too. An interface seen at one path only has it as
    its clients' default path. The standard interfaces every object has are left out unless
    `standard`; `only` keeps just the named interfaces.
    """
    found = {}
    for source in sources:
        data, path = source[0], source[1]
        origin = source[2] if len(source) > 2 else None
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogatepass")
        try:
            node = parse_introspection(data)
        except IntrospectionError as exc:
            raise CodegenError(_where(origin, exc.line) + exc.text)
        docs = read_docs(data)
        # A file's root node name is its object's path, but "/" is the usual stand-in.
        if path is None and node.name != "/":
            path = node.name
        stack = [(node, path)]
        while stack:
            current, where = stack.pop()
            if where is not None and not where.startswith("/"):
                where = None
            for iface in current.interfaces:
                if iface.name in STANDARD and not standard:
                    continue
                if only is not None and iface.name not in only:
                    continue
                info = found.get(iface.name)
                if info is None:
                    found[iface.name] = InterfaceInfo(iface, docs, [where] if where else [],
                                                      origin)
                    continue
                if _canonical(info.interface) != _canonical(iface):
                    seen = " and ".join(sorted({info.origin or "?", origin or "?"}))
                    raise CodegenError("interface %s differs between its descriptions (%s)"
                                       % (iface.name, seen))
                if where:
                    info.paths.add(where)
            for child in current.children:
                if child.name and where is not None:
                    stack.append((child, where.rstrip("/") + "/" + child.name))
                elif child.name:
                    stack.append((child, None))
    if only is not None:
        missing = sorted(set(only) - set(found))
        if missing:
            raise CodegenError("no interface %s in the input" % ", ".join(missing))
    return [found[name] for name in sorted(found)]


# -- writing ------------------------------------------------------------------------------


def _literal(text):
    """A Python string literal of `text` that is the same on every version."""
    return '"%s"' % "".join(
        c if (" " <= c <= "~" and c not in '\\"') else
        "\\\\" if c == "\\" else '\\"' if c == '"' else
        "\\x%02x" % ord(c) if ord(c) < 0x100 else
        "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c)
        for c in text)


def _docstring(paragraphs, indent):
    """A docstring of the non-empty paragraphs, wrapped, or nothing.

    A paragraph that begins with "- " is a list item: it follows the one before it without
    a blank line when that is an item too, and its continuation lines are indented."""
    out = []
    for para in paragraphs:
        for piece in para.split("\n\n"):
            piece = " ".join(piece.split())
            if piece:
                out.append(piece)
    if not out:
        return []
    width = WIDTH - len(indent) - 3
    lines = []
    item = False
    for i, para in enumerate(out):
        was_item, item = item, para.startswith("- ")
        if i and not (item and (was_item or out[i - 1].endswith(":"))):
            lines.append("")
        lines.extend(textwrap.wrap(para, width, subsequent_indent="  " if item else "",
                                   break_long_words=True, break_on_hyphens=False) or [""])
    lines = [_docline(l) for l in lines]
    if len(lines) == 1 and len(lines[0]) + 6 <= width:
        return ['%s"""%s"""' % (indent, lines[0])]
    result = ['%s"""%s' % (indent, lines[0])]
    result.extend(("%s%s" % (indent, l)) if l else "" for l in lines[1:])
    result.append('%s"""' % indent)
    return result


def _docline(line):
    line = line.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if line.endswith('"'):
        line = line[:-1] + '\\"'
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 0x100 else
                   "\\u%04x" % ord(c) for c in line)


def _is_true(annotations, name):
    return annotations.get(name, "").strip().lower() == "true"


def _signature_text(args):
    return "".join(a.signature for a in args)


def _def(indent, name, params, result, asynchronous=False):
    """A def line, wrapped at the parameters when it is long."""
    head = "%s%sdef %s(" % (indent, "async " if asynchronous else "", name)
    tail = ") -> %s:" % result
    line = head + ", ".join(params) + tail
    if len(line) <= WIDTH:
        return [line]
    inner = indent + "        "
    lines = [head] + ["%s%s," % (inner, p) for p in params[:-1]]
    last = "%s%s%s" % (inner, params[-1], tail)
    if len(last) <= WIDTH:
        return lines + [last]
    return lines + ["%s%s," % (inner, params[-1]), indent + tail]


def _call_line(indent, prefix, call, args):
    """`prefix + call(args)` wrapped at its arguments when it is long."""
    line = "%s%s%s(%s)" % (indent, prefix, call, ", ".join(args))
    if len(line) <= WIDTH:
        return [line]
    inner = indent + "    "
    return ["%s%s%s(" % (indent, prefix, call)] + ["%s%s," % (inner, a) for a in args[:-1]] + \
        ["%s%s)" % (inner, args[-1])]


def _return_cast(indent, result, prefix, call, args):
    """`return cast(result, prefix + call(args))`, wrapped when it is long."""
    line = "%sreturn cast(%s, %s%s(%s))" % (indent, result, prefix, call, ", ".join(args))
    if len(line) <= WIDTH:
        return [line]
    inner = indent + "    "
    lines = ["%sreturn cast(" % indent, "%s%s," % (inner, result)]
    lines.extend(_call_line(inner, prefix, call, args))
    lines[-1] += ")"
    return lines


_CLOSE = {"(": ")", "[": "]", "{": "}"}


def _brackets(line):
    """(open, close, commas) of the first outermost bracket pair of `line` that holds
    something, string literals skipped, before any comment; None when there is none."""
    depth = 0
    opened = None
    commas = []
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "#":
            break           # a comment, which cannot be broken
        elif c in _CLOSE:
            if depth == 0:
                opened, commas = i, []
            depth += 1
        elif c in ")]}" and depth:
            depth -= 1
            if depth == 0:
                if line[opened + 1:i].strip():
                    return opened, i, commas
                opened = None
        elif c == "," and depth == 1:
            commas.append(i)
        i += 1
    return None


def _fit(line):
    """`line` as it is when it fits in WIDTH columns, else broken at its first outermost
    brackets: one item a line, and again where still too long."""
    if len(line) <= WIDTH:
        return [line]
    found = _brackets(line)
    if found is None:
        return [line]
    opened, closed, commas = found
    indent = line[:len(line) - len(line.lstrip())]
    bounds = [opened] + commas + [closed]
    items = [line[a + 1:b].strip() for a, b in zip(bounds, bounds[1:])]
    out = [line[:opened + 1]]
    # Commas where the line has them, so that `(x,)` stays a tuple and `X[a]` no tuple.
    for i, item in enumerate(items):
        if item:
            comma = "," if i < len(items) - 1 else ""
            out.extend(_fit("%s    %s%s" % (indent, item, comma)))
    out.extend(_fit(indent + line[closed:]))
    return out


def _tuple(items):
    if not items:
        return "()"
    if len(items) == 1:
        return "(%s,)" % items[0]
    return "(%s)" % ", ".join(items)


# What a generated module binds at its top: a class or member must not hide them.
MODULE_NAMES = frozenset([
    "abc", "Callable", "Dict", "List", "Mapping", "Optional", "Sequence", "Tuple", "cast",
    "AsyncClient", "AsyncSubscription", "Byte", "Client", "Int16", "Int32", "Int64", "ObjectPath",
    "ServiceBase", "Subscription", "UInt16", "UInt32", "UInt64", "UnixFd", "Variant",
    "dbus_method", "dbus_property_of", "dbus_signal", "int", "str", "bool", "float", "bytes",
    "object", "PropertiesChanged", "FileDescriptor"])

# The keywords every generated method takes: a D-Bus argument of that name gets another.
CALL_OPTIONS = frozenset(["flags", "timeout"])
# What a PropertiesChanged record has of its own: a property attribute must not hide it.
CHANGES_MEMBERS = frozenset(["PROPERTIES", "changed", "invalidated", "self"])


def _members(*classes):
    return {n for cls in classes for n in dir(cls) if not (n.startswith("__") and n.endswith("__"))}


def _reserved():
    from nolka.codegen import runtime
    client = _members(runtime.Client, runtime.AsyncClient) | {
        "connection", "bus_name", "path", "timeout", "self", "watch_properties"}
    service = _members(runtime.ServiceBase) | {
        "_nolka_extra", "_nolka_table", "_nolka_exports", "self"}
    return client | MODULE_NAMES, service | MODULE_NAMES


_CLIENT_MEMBERS, _SERVICE_MEMBERS = _reserved()


class _Names:
    """The Python names of one interface's members, given out in one fixed order."""

    def __init__(self, interface, reserved):
        taken = set(reserved)
        self.methods = {}
        self.getters = {}
        self.setters = {}
        self.signals = {}
        for m in sorted(interface.methods, key=lambda m: m.name):
            self.methods[m.name] = python_name(m.name, taken)
            taken.add(self.methods[m.name])
        for p in sorted(interface.properties, key=lambda p: p.name):
            if p.readable:
                self.getters[p.name] = python_name("get_" + identifier(p.name), taken)
                taken.add(self.getters[p.name])
            if p.writable:
                self.setters[p.name] = python_name("set_" + identifier(p.name), taken)
                taken.add(self.setters[p.name])
        self.taken = taken


class _Writer:
    def __init__(self, infos, service, bus_name):
        self.infos = infos
        self.service = service
        self.bus_name = bus_name
        self.imports = set()
        self.lines = []
        self.changes_classes = {}    # interface name -> its PropertiesChanged record class
        self.error_classes = {}      # D-Bus error name -> the class a client module binds

    def emit(self, *lines):
        """Lines of code, each broken at its brackets when it is too long."""
        for line in lines:
            self.lines.extend(_fit(line))

    def emit_doc(self, *lines):
        self.lines.extend(lines)

    def use(self, text):
        """Notes which names of `typing` and of the runtime a hint uses."""
        for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text):
            self.imports.add(word)
        return text

    def hint(self, signature, given=False):
        return self.use(hint(signature, given))

    def result(self, signatures, given=False):
        return self.use(_result_hint(signatures, given))

    # -- clients

    def client(self, info, class_name, asynchronous):
        iface = info.interface
        docs = info.docs
        base = "AsyncClient" if asynchronous else "Client"
        self.use(base)
        names = _Names(iface, _CLIENT_MEMBERS)
        self.emit("", "", "class %s(%s):" % (class_name, base))
        doc = [_doc_of(iface.annotations, docs, (iface.name,))]
        doc.append("Calls %s %s." % (iface.name, "with asyncio" if asynchronous
                                     else "on a blocking connection"))
        deprecated_iface = _is_true(iface.annotations, DEPRECATED)
        if deprecated_iface:
            doc.append("Deprecated.")
        self.emit_doc(*_docstring(doc, "    "))
        self.emit("", "    INTERFACE = %s" % _literal(iface.name))
        if self.bus_name:
            self.emit("    DEFAULT_BUS_NAME = %s" % _literal(self.bus_name))
        if len(info.paths) == 1:
            self.emit("    DEFAULT_PATH = %s" % _literal(next(iter(info.paths))))
        if deprecated_iface:
            self.emit("    DEPRECATED = True")
        aw = "await " if asynchronous else ""
        for m in sorted(iface.methods, key=lambda m: m.name):
            in_names = _arg_names(m.in_args, {"self", "cast"} | CALL_OPTIONS)
            self.use("Optional")
            params = ["self"] + ["%s: %s" % (n, self.hint(a.signature, True))
                                 for n, a in zip(in_names, m.in_args)] + [
                "*", "flags: int = 0", "timeout: Optional[float] = None"]
            no_reply = _is_true(m.annotations, NO_REPLY)
            deprecated = _is_true(m.annotations, DEPRECATED)
            outs = [] if no_reply else [a.signature for a in m.out_args]
            result = self.result(outs)
            self.emit("")
            self.emit(*_def("    ", names.methods[m.name], params, result, asynchronous))
            self.emit_doc(*_docstring(self.member_doc(info, "method", m, in_names, no_reply,
                                                  deprecated), "        "))
            call_args = [_literal(m.name), _literal(m.in_signature), _tuple(in_names),
                         _tuple([_literal(n) for n in in_names]),
                         _literal("" if no_reply else m.out_signature)]
            if no_reply:
                call_args.append("no_reply=True")
            if deprecated:
                call_args.append("deprecated=True")
            call_args.extend(["flags=flags", "timeout=timeout"])
            if result == "None":
                self.emit(*_call_line("        ", aw, "self._call", call_args))
            else:
                self.use("cast")
                self.emit(*_return_cast("        ", result, aw, "self._call", call_args))
        for p in sorted(iface.properties, key=lambda p: p.name):
            deprecated = _is_true(p.annotations, DEPRECATED)
            doc = _doc_of(p.annotations, docs, (iface.name, "property", p.name))
            extra = [", deprecated=True"] if deprecated else [""]
            if p.readable:
                result = self.hint(p.signature)
                self.use("cast")
                self.emit("")
                self.emit(*_def("    ", names.getters[p.name], ["self"], result, asynchronous))
                self.emit_doc(*_docstring([doc, "The property %s (%s)." % (p.name, p.signature)]
                                      + (["Deprecated."] if deprecated else []), "        "))
                self.emit(*_return_cast("        ", result, aw, "self._get_property",
                                        [_literal(p.name), _literal(p.signature) + extra[0]]))
            if p.writable:
                self.emit("")
                self.emit(*_def("    ", names.setters[p.name],
                                ["self", "value: %s" % self.hint(p.signature, True)], "None",
                                asynchronous))
                self.emit_doc(*_docstring([doc, "Sets the property %s (%s)." % (p.name, p.signature)]
                                      + (["Deprecated."] if deprecated else []), "        "))
                self.emit(*_call_line("        ", aw, "self._set_property",
                                      [_literal(p.name), _literal(p.signature),
                                       "value" + extra[0]]))
        changes = self.changes_classes.get(iface.name)
        if changes is not None:
            sub = "%s[%s]" % ("AsyncSubscription" if asynchronous else "Subscription", changes)
            self.use(sub + " Callable Optional")
            self.emit("")
            param = "callback: Optional[Callable[[%s], object]] = None" % changes
            lines = _def("    ", "watch_properties", ["self", param], sub, asynchronous)
            if max(len(line) for line in lines) > WIDTH:
                lines = [lines[0], "            self, %s" % param, "    ) -> %s:" % sub]
            self.emit(*lines)
            self.emit(*_docstring([
                "Subscribes to the PropertiesChanged signals of %s: callback(changes) is "
                "called for each, or iterate over the subscription for them. Each is given as "
                "%s, the new values as typed attributes; cancel() ends it."
                % (iface.name, changes)], "        "))
            self.emit("        return %sself._watch(%s, callback)" % (aw, changes))
        taken = set(names.taken)
        for s in sorted(iface.signals, key=lambda s: s.name):
            method_name = python_name("on_" + s.name, taken)
            taken.add(method_name)
            deprecated = _is_true(s.annotations, DEPRECATED)
            types = [self.hint(a.signature) for a in s.args]
            self.use("Callable Optional Tuple")
            callback = "Optional[Callable[[%s], object]] = None" % ", ".join(types)
            sub = "%s[%s]" % ("AsyncSubscription" if asynchronous else "Subscription",
                              "Tuple[%s]" % (", ".join(types) if types else "()"))
            self.use(sub)
            arg_names = _arg_names(s.args, {"self", "callback"})
            self.emit("")
            self.emit(*_def("    ", method_name, ["self", "callback: " + callback], sub,
                            asynchronous))
            doc = [_doc_of(s.annotations, docs, (iface.name, "signal", s.name)),
                   "Subscribes to the signal %s(%s): callback(%s) is called for each, or "
                   "iterate over the subscription for the argument tuples; cancel() ends it."
                   % (s.name, s.signature, ", ".join(arg_names))]
            doc.extend(self.arg_docs(info, "signal", s.name, s.args, arg_names))
            if deprecated:
                doc.append("Deprecated.")
            self.emit_doc(*_docstring(doc, "        "))
            self.use("cast")
            args = [_literal(s.name), _literal(s.signature), "callback"]
            if deprecated:
                args.append("deprecated=True")
            self.emit(*_return_cast("        ", sub, aw, "self._subscribe", args))

    def changes(self, info, class_name):
        """The PropertiesChanged record of one interface: a typed attribute per property."""
        iface = info.interface
        props = sorted(iface.properties, key=lambda p: p.name)
        self.use("PropertiesChanged Optional")
        self.emit("", "", "class %s(PropertiesChanged):" % class_name)
        self.emit(*_docstring([
            "A PropertiesChanged signal of %s: each attribute is the new value of its "
            "property, or None when the signal does not carry it (`invalidated` names those "
            "that changed without their value)." % iface.name], "    "))
        taken = set(CHANGES_MEMBERS)
        attributes = []
        for p in props:
            attribute = python_name(identifier(p.name), taken)
            taken.add(attribute)
            attributes.append((p, attribute))
        self.emit("", "    PROPERTIES = {")
        for p, attribute in attributes:
            self.emit("        %s: (%s, %s)," % (_literal(p.name), _literal(attribute),
                                                 _literal(p.signature)))
        self.emit("    }")
        self.emit("")
        for p, attribute in attributes:
            self.emit("    %s: Optional[%s] = None" % (attribute, self.hint(p.signature)))

    def arg_docs(self, info, kind, member, args, names):
        out = []
        for i, (arg, name) in enumerate(zip(args, names)):
            text = info.docs.get((info.name, kind, member, arg.name or "#%d" % i))
            if text:
                out.append("%s (%s): %s" % (name, arg.signature, text))
        return out

    def member_doc(self, info, kind, m, in_names, no_reply, deprecated):
        doc = [_doc_of(m.annotations, info.docs, (info.name, kind, m.name))]
        outs = ", ".join(a.signature for a in m.out_args)
        doc.append("D-Bus: %s(%s)%s." % (m.name, m.in_signature, " -> " + outs if outs else ""))
        doc.extend(self.arg_docs(info, kind, m.name, m.in_args, in_names))
        out_names = _arg_names(m.out_args, ())
        for arg, name in zip(m.out_args, out_names):
            text = info.docs.get((info.name, kind, m.name, arg.name or ""))
            if text and arg.name:
                doc.append("Returns %s (%s): %s" % (arg.name, arg.signature, text))
        if no_reply:
            doc.append("No reply is expected: the call returns once it is sent.")
        raised = [(self.error_classes[n], n) for n in _error_names(m) if n in self.error_classes]
        if raised:
            doc.append("Raises " + ", ".join("%s (%s)" % pair for pair in raised) + ".")
        if deprecated:
            doc.append("Deprecated.")
        return doc

    # -- service skeletons

    def skeleton(self, info, class_name):
        iface = info.interface
        self.use("ServiceBase dbus_method dbus_signal dbus_property_of abc")
        names = _Names(iface, _SERVICE_MEMBERS)
        self.emit("", "", "class %s(ServiceBase, metaclass=abc.ABCMeta, interface=%s):"
                  % (class_name, _literal(iface.name)))
        doc = [_doc_of(iface.annotations, info.docs, (iface.name,)),
               "The service side of %s: subclass it and fill in the abstract methods, then "
               "export an instance." % iface.name]
        if _is_true(iface.annotations, DEPRECATED):
            doc.append("Deprecated.")
        self.emit_doc(*_docstring(doc, "    "))
        taken = set(names.taken)
        for m in sorted(iface.methods, key=lambda m: m.name):
            in_names = _arg_names(m.in_args, {"self", "cast"})
            py = names.methods[m.name]
            forward = python_name("_dbus_" + py, taken)
            taken.add(forward)
            params = ["self"] + ["%s: %s" % (n, self.hint(a.signature))
                                 for n, a in zip(in_names, m.in_args)]
            result = self.result([a.signature for a in m.out_args], True)
            self.emit("")
            self.emit(*_call_line("    ", "@", "dbus_method",
                                  [_literal(m.in_signature), _literal(m.out_signature),
                                   _literal(m.name)]))
            self.emit(*_def("    ", forward, params, result))
            self.emit(*_call_line("        ", "return " if result != "None" else "",
                                  "self." + py, in_names))
            self.emit("", "    @abc.abstractmethod")
            self.emit(*_def("    ", py, params, result))
            doc = self.member_doc(info, "method", m, in_names, False, False)
            self.emit_doc(*_docstring(doc, "        "))
            self.emit("        raise NotImplementedError")
        for p in sorted(iface.properties, key=lambda p: p.name):
            attr = python_name("_dbus_property_" + identifier(p.name), taken)
            taken.add(attr)
            getter = names.getters.get(p.name)
            setter = names.setters.get(p.name)
            doc = _doc_of(p.annotations, info.docs, (iface.name, "property", p.name))
            self.emit("")
            self.emit(*_call_line("    ", "%s = " % attr, "dbus_property_of",
                                  [_literal(p.name), _literal(p.signature), _literal(p.access),
                                   _literal(p.emits_changed),
                                   _literal(getter) if getter else "None",
                                   _literal(setter) if setter else "None"]))
            if getter:
                self.emit("", "    @abc.abstractmethod")
                self.emit(*_def("    ", getter, ["self"], self.hint(p.signature, True)))
                self.emit_doc(*_docstring([doc, "Gives the property %s (%s)." % (p.name,
                                                                              p.signature)],
                                      "        "))
                self.emit("        raise NotImplementedError")
            if setter:
                self.emit("", "    @abc.abstractmethod")
                self.emit(*_def("    ", setter, ["self", "value: %s" % self.hint(p.signature)],
                                "None"))
                self.emit_doc(*_docstring([doc, "Sets the property %s (%s)." % (p.name,
                                                                             p.signature)],
                                      "        "))
                self.emit("        raise NotImplementedError")
        for s in sorted(iface.signals, key=lambda s: s.name):
            py = python_name(s.name, taken)
            taken.add(py)
            arg_names = _arg_names(s.args, {"self", "cast"})
            params = ["self"] + ["%s: %s" % (n, self.hint(a.signature, True))
                                 for n, a in zip(arg_names, s.args)]
            self.emit("")
            self.emit(*_call_line("    ", "@", "dbus_signal",
                                  [_literal(s.signature), _literal(s.name)]))
            self.emit(*_def("    ", py, params, "None"))
            doc = [_doc_of(s.annotations, info.docs, (iface.name, "signal", s.name)),
                   "Emits the signal %s(%s) from every path the object is exported at."
                   % (s.name, s.signature)]
            doc.extend(self.arg_docs(info, "signal", s.name, s.args, arg_names))
            self.emit_doc(*_docstring(doc, "        "))

    # -- the module

    def module(self):
        if not self.infos:
            raise CodegenError("no interface to write")
        used = set(MODULE_NAMES)
        written = []
        body = []
        base_names = class_names([info.name for info in self.infos])
        if not self.service:
            for error in sorted({n for info in self.infos for m in info.interface.methods
                                 for n in _error_names(m)}):
                name = python_name(error.rsplit(".", 1)[-1], used)
                used.add(name)
                self.error_classes[error] = name
                written.append(name)
        for info in self.infos:
            name = python_name(base_names[info.name], used)
            used.add(name)
            if self.service:
                skeleton = python_name(name + "Skeleton", used)
                used.add(skeleton)
                self.skeleton(info, skeleton)
                written.append(skeleton)
            else:
                async_name = python_name("Async" + name, used)
                used.add(async_name)
                if info.interface.properties:
                    changes = python_name(name + "Changes", used)
                    used.add(changes)
                    self.changes_classes[info.interface.name] = changes
                    self.changes(info, changes)
                    written.append(changes)
                self.client(info, name, False)
                self.client(info, async_name, True)
                written.extend([name, async_name])
            body.extend(self.lines)
            self.lines = []
        typing_names = sorted(self.imports & {
            "Callable", "Dict", "List", "Mapping", "Optional", "Sequence", "Tuple", "cast"})
        runtime_names = sorted(self.imports & {
            "AsyncClient", "AsyncSubscription", "Byte", "Client", "FileDescriptor", "Int16",
            "Int32", "Int64", "ObjectPath", "PropertiesChanged", "ServiceBase", "Subscription", "UInt16", "UInt32",
            "UInt64", "UnixFd", "Variant", "dbus_method", "dbus_property_of", "dbus_signal"})
        kind = "service skeletons" if self.service else "clients"
        names = ", ".join(i.name for i in self.infos) or "no interface"
        head = ["# Generated by `nolka codegen` from D-Bus introspection data. Do not edit:",
                "# change the XML and generate again."]
        head.extend(_docstring(["Typed %s for %s." % (kind, names)], ""))
        head.append("")
        if "abc" in self.imports:
            head.append("import abc")
        if typing_names:
            head.extend(_import_lines("typing", typing_names))
        head.append("")
        if runtime_names:
            head.extend(_import_lines("nolka.codegen.runtime", runtime_names))
        if self.error_classes:
            head.extend(["from nolka.bus.errors import define_error", ""])
            for error, name in sorted(self.error_classes.items(), key=lambda item: item[1]):
                head.append("%s = define_error(%s)" % (name, _literal(error)))
        head.extend(["", "__all__ = ["] + ["    %s," % _literal(n) for n in sorted(written)] + ["]"])
        return "\n".join(head + body) + "\n"


def _error_names(method):
    """The valid error names the method's ERRORS annotation lists (others are skipped)."""
    from nolka.service.signature import validate_error_name
    names = []
    for name in method.annotations.get(ERRORS, "").replace(",", " ").split():
        try:
            validate_error_name(name)
        except (TypeError, ValueError):
            continue
        names.append(name)
    return names


def _import_lines(module, names):
    line = "from %s import %s" % (module, ", ".join(names))
    if len(line) <= WIDTH:
        return [line]
    lines = ["from %s import (" % module]
    current = "   "
    for i, name in enumerate(names):
        piece = " " + name + ("," if i < len(names) - 1 else ")")
        if len(current) + len(piece) > WIDTH:
            lines.append(current)
            current = "   "
        current += piece
    lines.append(current)
    return lines


def generate(infos, service=False, bus_name=None):
    """The text of a module for `infos` (from collect): clients, or service skeletons."""
    return _Writer(list(infos), service, bus_name).module()
