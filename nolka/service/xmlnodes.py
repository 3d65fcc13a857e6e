"""Introspection data: the model, its XML, and a hardened parser for it.

`parse_introspection(xml)` reads the document a peer's Introspect returns into
a `Node`; `Node.to_xml()` writes one. The parser is the standard library's
expat with everything that could make a small document expensive or reach
outside refused.

It is liberal where real services are: a DOCTYPE naming the usual external DTD
is accepted and never loaded; an internal DTD subset may declare plain literal
entities (`<!ENTITY NAME "text">`, text without `&` or `<`), which are expanded,
as long as the document grows by at most `MAX_EXPANSION` times its own size; a
reference to an entity that is not declared is kept as its literal text (so
documentation that uses one still reads); property names need not be member
names (GDBus accepts `power-saver-enabled`; they travel as strings); a child
node's name may have several segments (`org/freedesktop/DBus`), only not be
absolute or malformed. Refused, with `IntrospectionError` and the line:
parameter entities, external and unparsed entities, notation, element and
attribute list declarations, documents over the size limit or nested too deeply.
"""

# pyexpat is the parser itself; xml.parsers.expat only re-exports it from a package of its own.
import pyexpat

from nolka.service.signature import (
    parse_signature, validate_interface_name, validate_member_name, validate_object_path)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, Union

__all__ = ["Arg", "Method", "Signal", "Property", "Interface", "Node", "IntrospectionError",
           "parse_introspection", "parse_outline", "parse_xml", "validate_property_name", "DOCTYPE",
           "MAX_XML_SIZE", "MAX_EXPANSION"]

DOCTYPE = ('<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n'
           ' "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n')
MAX_XML_SIZE = 4 * 1024 * 1024
MAX_XML_DEPTH = 64
# The expanded entities may add at most this many times the document's size.
MAX_EXPANSION = 4
MAX_PROPERTY_NAME = 255

READ, WRITE, READWRITE = "read", "write", "readwrite"
_EMITS = "org.freedesktop.DBus.Property.EmitsChangedSignal"


# What an entity reference's name cannot hold (so `&#10;` is a character reference, not one).
_NOT_IN_ENTITY_NAME = b" \t\n\r\f\v#&;<>\"'"
_PREDEFINED = frozenset((b"amp", b"lt", b"gt", b"quot", b"apos"))


class IntrospectionError(ValueError):
    """An introspection document that is malformed, hostile or too large.

    `line` is the line of the document where it was found (None when the whole
    document is at fault)."""

    def __init__(self, text: str, line: "Optional[int]" = None) -> None:
        ValueError.__init__(self, text if line is None else "line %d: %s" % (line, text))
        self.text = text
        self.line = line


def validate_property_name(name: str) -> None:
    """Raises ValueError unless `name` can be a property's name in introspection data.

    Property names go on the wire as strings (Get, Set, PropertiesChanged), not as member
    names, so services publish dashed ones such as `power-saver-enabled`; any name of 1 to
    255 characters without spaces or control characters is taken."""
    # No whitespace (str.split's, every Unicode space), nothing up to " ", no DEL.
    if not isinstance(name, str) or not name or len(name) > MAX_PROPERTY_NAME or \
            name.split() != [name] or min(name) <= " " or "\x7f" in name:
        raise ValueError("invalid property name: %r" % (name,))


def quoteattr(text: str) -> str:
    """`text` as a quoted XML attribute value, as xml.sax.saxutils.quoteattr writes it (that
    module is not imported for it: it loads urllib)."""
    text = text.replace("&", "&amp;").replace(">", "&gt;").replace("<", "&lt;")
    text = text.replace("\n", "&#10;").replace("\r", "&#13;").replace("\t", "&#9;")
    if '"' not in text:
        return '"%s"' % text
    if "'" not in text:
        return "'%s'" % text
    return '"%s"' % text.replace('"', "&quot;")


def _annotations_xml(annotations, indent):
    return "".join('%s<annotation name=%s value=%s/>\n' % (indent, quoteattr(k), quoteattr(v))
                   for k, v in annotations.items())


class Arg:
    __slots__ = ("name", "signature", "direction")

    def __init__(self, signature: str, name: "Optional[str]" = None,
                 direction: "Optional[str]" = None) -> None:
        self.signature = signature
        self.name = name
        self.direction = direction

    def __eq__(self, other):
        return isinstance(other, Arg) and (self.name, self.signature, self.direction) == (
            other.name, other.signature, other.direction)

    __hash__ = None

    def __repr__(self):
        return "Arg(%r, name=%r, direction=%r)" % (self.signature, self.name, self.direction)

    def to_xml(self, indent: str, direction: bool = True) -> str:
        attrs = ""
        if self.name:
            attrs += " name=%s" % quoteattr(self.name)
        attrs += " type=%s" % quoteattr(self.signature)
        if direction and self.direction:
            attrs += " direction=%s" % quoteattr(self.direction)
        return "%s<arg%s/>\n" % (indent, attrs)


class _Member:
    def __eq__(self, other):
        return type(self) is type(other) and all(
            getattr(self, k) == getattr(other, k) for k in self.__slots__)

    __hash__ = None

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join(
            "%s=%r" % (k, getattr(self, k)) for k in self.__slots__))


class Method(_Member):
    __slots__ = ("name", "in_args", "out_args", "annotations")

    def __init__(self, name: str, in_args: "Iterable[Arg]" = (), out_args: "Iterable[Arg]" = (),
                 annotations: "Optional[Mapping[str, str]]" = None) -> None:
        self.name = name
        self.in_args = [Arg(a.signature, a.name, "in") for a in in_args]
        self.out_args = [Arg(a.signature, a.name, "out") for a in out_args]
        self.annotations = dict(annotations or {})

    @property
    def in_signature(self) -> str:
        return "".join(a.signature for a in self.in_args)

    @property
    def out_signature(self) -> str:
        return "".join(a.signature for a in self.out_args)

    def to_xml(self, indent: str) -> str:
        inner = indent + "  "
        body = "".join(a.to_xml(inner) for a in self.in_args + self.out_args)
        body += _annotations_xml(self.annotations, inner)
        if not body:
            return "%s<method name=%s/>\n" % (indent, quoteattr(self.name))
        return "%s<method name=%s>\n%s%s</method>\n" % (indent, quoteattr(self.name), body, indent)


class Signal(_Member):
    __slots__ = ("name", "args", "annotations")

    def __init__(self, name: str, args: "Iterable[Arg]" = (),
                 annotations: "Optional[Mapping[str, str]]" = None) -> None:
        self.name = name
        self.args = [Arg(a.signature, a.name) for a in args]
        self.annotations = dict(annotations or {})

    @property
    def signature(self) -> str:
        return "".join(a.signature for a in self.args)

    def to_xml(self, indent: str) -> str:
        inner = indent + "  "
        body = "".join(a.to_xml(inner, direction=False) for a in self.args)
        body += _annotations_xml(self.annotations, inner)
        if not body:
            return "%s<signal name=%s/>\n" % (indent, quoteattr(self.name))
        return "%s<signal name=%s>\n%s%s</signal>\n" % (indent, quoteattr(self.name), body, indent)


class Property(_Member):
    __slots__ = ("name", "signature", "access", "annotations")

    def __init__(self, name: str, signature: str, access: str = READ,
                 annotations: "Optional[Mapping[str, str]]" = None) -> None:
        self.name = name
        self.signature = signature
        self.access = access
        self.annotations = dict(annotations or {})

    @property
    def readable(self) -> bool:
        return self.access in (READ, READWRITE)

    @property
    def writable(self) -> bool:
        return self.access in (WRITE, READWRITE)

    @property
    def emits_changed(self) -> str:
        """"true", "invalidates", "const" or "false" (the default is "true")."""
        return self.annotations.get(_EMITS, "true")

    def to_xml(self, indent: str) -> str:
        head = "%s<property name=%s type=%s access=%s" % (
            indent, quoteattr(self.name), quoteattr(self.signature), quoteattr(self.access))
        if not self.annotations:
            return head + "/>\n"
        return "%s>\n%s%s</property>\n" % (head, _annotations_xml(self.annotations, indent + "  "),
                                          indent)


class Interface(_Member):
    __slots__ = ("name", "methods", "signals", "properties", "annotations")

    def __init__(self, name: str, methods: "Iterable[Method]" = (), signals: "Iterable[Signal]" = (),
                 properties: "Iterable[Property]" = (),
                 annotations: "Optional[Mapping[str, str]]" = None) -> None:
        self.name = name
        self.methods = list(methods)
        self.signals = list(signals)
        self.properties = list(properties)
        self.annotations = dict(annotations or {})

    def method(self, name: str) -> "Optional[Method]":
        return next((m for m in self.methods if m.name == name), None)

    def signal(self, name: str) -> "Optional[Signal]":
        return next((s for s in self.signals if s.name == name), None)

    def property(self, name: str) -> "Optional[Property]":
        return next((p for p in self.properties if p.name == name), None)

    def to_xml(self, indent: str = "  ") -> str:
        inner = indent + "  "
        body = "".join(m.to_xml(inner) for m in self.methods)
        body += "".join(s.to_xml(inner) for s in self.signals)
        body += "".join(p.to_xml(inner) for p in self.properties)
        body += _annotations_xml(self.annotations, inner)
        return "%s<interface name=%s>\n%s%s</interface>\n" % (
            indent, quoteattr(self.name), body, indent)


class Node(_Member):
    """An object: its interfaces and its children (child names are relative)."""

    __slots__ = ("name", "interfaces", "children")

    def __init__(self, name: "Optional[str]" = None, interfaces: "Iterable[Interface]" = (),
                 children: "Iterable[Node]" = ()) -> None:
        self.name = name
        self.interfaces = list(interfaces)
        self.children = list(children)

    def interface(self, name: str) -> "Optional[Interface]":
        return next((i for i in self.interfaces if i.name == name), None)

    def to_xml(self, doctype: bool = True) -> str:
        parts = [DOCTYPE] if doctype else []
        stack = [(self, "", 0)]
        # Iterative, so that a deep tree of children cannot exhaust the stack.
        while stack:
            node, indent, state = stack.pop()
            if state == 1:
                parts.append("%s</node>\n" % indent)
                continue
            attrs = " name=%s" % quoteattr(node.name) if node.name else ""
            if not node.interfaces and not node.children:
                parts.append("%s<node%s/>\n" % (indent, attrs))
                continue
            parts.append("%s<node%s>\n" % (indent, attrs))
            parts.extend(i.to_xml(indent + "  ") for i in node.interfaces)
            stack.append((node, indent, 1))
            stack.extend((c, indent + "  ", 0) for c in reversed(node.children))
        return "".join(parts)


_ALLOWED = {
    None: {"node"},
    "node": {"node", "interface"},
    "interface": {"method", "signal", "property", "annotation"},
    "method": {"arg", "annotation"},
    "signal": {"arg", "annotation"},
    "property": {"annotation"},
    "arg": {"annotation"},
    "annotation": set(),
}


def _introspection_error(check):
    """`check` raising IntrospectionError instead of ValueError."""
    def checked(value):
        try:
            check(value)
        except ValueError as exc:
            raise IntrospectionError(str(exc))
    return checked


def _one_type(value):
    try:
        types = parse_signature(value)
    except ValueError as exc:
        raise IntrospectionError(str(exc))
    if len(types) != 1:
        raise IntrospectionError("type %r is not exactly one complete type" % value)


def _child_name(name):
    if name.startswith("/"):
        raise IntrospectionError("child node name %r is not relative" % name)
    try:
        validate_object_path("/" + name)
    except ValueError:
        raise IntrospectionError("invalid child node name %r" % name)


_interface_name = _introspection_error(validate_interface_name)
_member_name = _introspection_error(validate_member_name)
_property_name = _introspection_error(validate_property_name)
_root_path = _introspection_error(validate_object_path)

# (check, text) pairs that passed: a tree walk meets the same names and types in every reply.
# Only short texts are kept, and the set is emptied when full, so it stays small.
_PASSED = set()
_PASSED_MAX = 4096
_PASSED_TEXT = 255


def _valid(check, text):
    key = (check, text)
    if key not in _PASSED:
        check(text)
        if len(text) <= _PASSED_TEXT:
            if len(_PASSED) >= _PASSED_MAX:
                _PASSED.clear()
            _PASSED.add(key)
    return text


def _need(attrs, key, tag):
    value = attrs.get(key)
    if value is None:
        raise IntrospectionError("<%s> without %s" % (tag, key))
    return value


class _Builder:
    """Element handlers building the `Node` of a document; unknown elements are skipped
    with everything inside them."""

    members = True      # False: members are checked as always but not kept (tree walks)

    def __init__(self):
        self.stack = [(None, None)]     # (tag, object), under a sentinel for the document
        self.root = None
        self.skipping = 0

    def start(self, tag, attrs):
        if self.skipping:
            self.skipping += 1
            return
        make = self._MAKE.get(tag)
        if make is None:
            # Unknown elements (documentation and the like) are skipped with their content.
            self.skipping = 1
            return
        stack = self.stack
        parent_tag, parent = stack[-1]
        if tag not in _ALLOWED[parent_tag]:
            raise IntrospectionError("<%s> inside <%s>" % (tag, parent_tag or "the document"))
        if len(stack) > MAX_XML_DEPTH:
            raise IntrospectionError("nested deeper than %d elements" % MAX_XML_DEPTH)
        stack.append((tag, make(self, parent_tag, parent, attrs)))

    def end(self, tag):
        if self.skipping:
            self.skipping -= 1
        else:
            self.stack.pop()

    def _node(self, parent_tag, parent, attrs):
        name = attrs.get("name")
        if name:
            _valid(_root_path if parent is None else _child_name, name)
        obj = Node(name)
        if parent is None:
            self.root = obj
        else:
            parent.children.append(obj)
        return obj

    def _interface(self, parent_tag, parent, attrs):
        obj = Interface(_valid(_interface_name, _need(attrs, "name", "interface")))
        parent.interfaces.append(obj)
        return obj

    def _method(self, parent_tag, parent, attrs):
        name = _valid(_member_name, _need(attrs, "name", "method"))
        if not self.members:
            return None
        obj = Method(name)
        parent.methods.append(obj)
        return obj

    def _signal(self, parent_tag, parent, attrs):
        name = _valid(_member_name, _need(attrs, "name", "signal"))
        if not self.members:
            return None
        obj = Signal(name)
        parent.signals.append(obj)
        return obj

    def _property(self, parent_tag, parent, attrs):
        access = _need(attrs, "access", "property")
        if access not in (READ, WRITE, READWRITE):
            raise IntrospectionError("property access %r" % access)
        name = _valid(_property_name, _need(attrs, "name", "property"))
        sig = _valid(_one_type, _need(attrs, "type", "property"))
        if not self.members:
            return None
        obj = Property(name, sig, access)
        parent.properties.append(obj)
        return obj

    def _arg(self, parent_tag, parent, attrs):
        sig = _valid(_one_type, _need(attrs, "type", "arg"))
        if parent_tag == "method":
            direction = attrs.get("direction", "in")
            if direction not in ("in", "out"):
                raise IntrospectionError("arg direction %r" % direction)
            if not self.members:
                return None
            obj = Arg(sig, attrs.get("name"), direction)
            (parent.in_args if direction == "in" else parent.out_args).append(obj)
        else:
            if not self.members:
                return None
            obj = Arg(sig, attrs.get("name"))
            parent.args.append(obj)
        return obj

    def _annotation(self, parent_tag, parent, attrs):
        if parent_tag != "arg":
            name = _need(attrs, "name", "annotation")
            if self.members or parent_tag == "interface":
                parent.annotations[name] = attrs.get("value", "")
        return None

    _MAKE = {"node": _node, "interface": _interface, "method": _method, "signal": _signal,
             "property": _property, "arg": _arg, "annotation": _annotation}


class _Outline(_Builder):
    members = False


class _Prolog(Exception):
    """Ends the first pass at the root element."""


def _refuse(what):
    def handler(*args):
        raise IntrospectionError("introspection XML may not contain %s" % what)
    return handler


def _hardened(entities):
    """An expat parser that loads nothing and takes only plain literal entities (into
    `entities`, name to replacement text)."""
    parser = pyexpat.ParserCreate("UTF-8")
    parser.SetParamEntityParsing(pyexpat.XML_PARAM_ENTITY_PARSING_NEVER)

    def entity(name, is_parameter, value, base, system_id, public_id, notation):
        if is_parameter:
            raise IntrospectionError("introspection XML may not contain parameter entities")
        if value is None:
            raise IntrospectionError("introspection XML may not contain external entities")
        if "&" in value or "<" in value:
            raise IntrospectionError("entity %s is not plain text" % name)
        entities.setdefault(name, value)

    parser.EntityDeclHandler = entity
    parser.UnparsedEntityDeclHandler = _refuse("unparsed entities")
    parser.NotationDeclHandler = _refuse("notation declarations")
    parser.ElementDeclHandler = _refuse("element declarations")
    parser.AttlistDeclHandler = _refuse("attribute list declarations")
    parser.ExternalEntityRefHandler = _refuse("external entities")
    parser.SkippedEntityHandler = _refuse("unknown entities")
    return parser


def _run(parser, data):
    try:
        parser.Parse(data, True)
    except pyexpat.ExpatError as exc:
        raise IntrospectionError("introspection XML is not well-formed: %s"
                                 % pyexpat.ErrorString(exc.code), exc.lineno)
    except IntrospectionError as exc:
        if exc.line is None:
            raise IntrospectionError(exc.text, parser.CurrentLineNumber)
        raise


def _prepared(data, max_size):
    """`data` checked and ready for the parser: bounded, its entities declared and their
    expansion bounded, undeclared references made literal text."""
    if len(data) > max_size:
        raise IntrospectionError("introspection XML of %d bytes is over the limit of %d"
                                 % (len(data), max_size))
    if b"&" not in data:
        return data
    # First pass: the prolog only, for the entities the internal subset declares.
    entities = {}
    parser = _hardened(entities)
    body = [len(data)]

    def root(tag, attrs):
        body[0] = parser.CurrentByteIndex
        raise _Prolog()

    parser.StartElementHandler = root
    try:
        _run(parser, data)
    except _Prolog:
        pass
    head, rest = data[:body[0]], data[body[0]:]
    sizes = {name.encode("utf-8"): len(value.encode("utf-8")) for name, value in entities.items()}
    rest, grown = _references(rest, sizes)
    if grown > MAX_EXPANSION * len(data):
        raise IntrospectionError("introspection XML whose entities expand to %d bytes, over %d "
                                 "times its size" % (grown, MAX_EXPANSION))
    return head + rest


def _references(text: bytes, sizes: "Dict[bytes, int]") -> "Tuple[bytes, int]":
    """`text` with each reference to an entity not in `sizes` (name to size) made literal text
    (`&name;` as `&amp;name;`), and the bytes the declared ones expand to. Linear in the text:
    a name cannot hold `&`, so each `;` is looked for only up to the next `&`."""
    parts = []
    grown = 0
    done = 0
    at = text.find(b"&")
    while at >= 0:
        following = text.find(b"&", at + 1)
        semicolon = text.find(b";", at + 1, len(text) if following < 0 else following)
        if semicolon > at + 1:
            name = text[at + 1:semicolon]
            if name not in _PREDEFINED and \
                    len(name.translate(None, _NOT_IN_ENTITY_NAME)) == len(name):
                size = sizes.get(name)
                if size is None:
                    parts.append(text[done:at + 1])
                    parts.append(b"amp;")
                    done = at + 1
                else:
                    grown += size
        at = following
    parts.append(text[done:])
    return b"".join(parts), grown


def parse_xml(data: bytes, start: "Callable[[str, Dict[str, str]], Any]",
              end: "Callable[[str], Any]", chars: "Optional[Callable[[str], Any]]" = None,
              max_size: int = MAX_XML_SIZE) -> None:
    """Runs the hardened parser over `data` (bytes) with these element and text handlers."""
    data = _prepared(data, max_size)
    parser = _hardened({})
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    if chars is not None:
        parser.CharacterDataHandler = chars
    _run(parser, data)


def _as_bytes(xml_text):
    if isinstance(xml_text, str):
        return xml_text.encode("utf-8", "surrogatepass")
    if isinstance(xml_text, (bytes, bytearray, memoryview)):
        return bytes(xml_text)
    raise TypeError("introspection XML must be str or bytes, not %s" % type(xml_text).__name__)


def _build(builder, xml_text, max_size):
    data = _prepared(_as_bytes(xml_text), max_size)
    parser = _hardened({})
    parser.StartElementHandler = builder.start
    parser.EndElementHandler = builder.end
    _run(parser, data)
    if builder.root is None:
        raise IntrospectionError("introspection XML has no <node>")
    return builder.root


def parse_introspection(xml_text: "Union[str, bytes, bytearray, memoryview]",
                        max_size: int = MAX_XML_SIZE) -> Node:
    """The `Node` described by an introspection document (str or bytes)."""
    return _build(_Builder(), xml_text, max_size)


def parse_outline(xml_text: "Union[str, bytes, bytearray, memoryview]",
                  max_size: int = MAX_XML_SIZE) -> Node:
    """The `Node` of a document with its children and its interfaces' names only: the
    interfaces have no methods, signals or properties. A document is refused exactly
    when `parse_introspection` refuses it (every member is checked as there); only
    less is built, which is what walking a tree needs."""
    return _build(_Outline(), xml_text, max_size)
