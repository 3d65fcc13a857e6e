"""Services without a bus: declarations, introspection XML, conversion and dispatch."""

import asyncio
import json
import logging
import os
import subprocess
import time
import typing

import pytest

from nolka.bus import Message
from nolka.bus._codec import serialize
from nolka.service import (
    ERROR, Byte, Int64, IntrospectionError, ObjectTree, ServiceError, ServiceInterface, UInt32,
    convert, dbus_error, dbus_property, method, parse_introspection, signal, signature_of)
from nolka.service import xmlnodes
from nolka.service.xmlnodes import MAX_XML_DEPTH, Interface, Method, parse_outline
from nolka.service.proxy import ProxyObject
from nolka.types import ObjectPath, Signature, Variant, enforce_type

PROPS = "org.freedesktop.DBus.Properties"
MACHINE_ID = "0123456789abcdef0123456789abcdef"


# -- conversion by signature ---------------------------------------------------------

@pytest.mark.parametrize("sig, values, want", [
    ("yiqtxnu", [255, -1, 65535, 2 ** 64 - 1, -2 ** 63, -5, 7], [255, -1, 65535, 2 ** 64 - 1,
                                                                   -2 ** 63, -5, 7]),
    ("bd", [1, 3], [True, 3.0]),
    ("og", [ObjectPath(b"/a/b"), Signature(b"a{sv}")], ["/a/b", "a{sv}"]),
    ("ay", [bytearray(b"\x00\xff")], [b"\x00\xff"]),
    ("ay", [[1, 2]], [b"\x01\x02"]),
    ("a{sv}", [{"n": 1, "s": "x", "l": [1.5], "d": {"k": True}, "t": (1, "a")}],
     [{"n": Variant("i", 1), "s": Variant("s", "x"), "l": Variant("ad", [1.5]),
       "d": Variant("a{sv}", {"k": Variant("b", True)}), "t": Variant("(is)", (1, "a"))}]),
    ("a{is}", [[(1, "a"), (2, "b")]], [{1: "a", 2: "b"}]),
    ("(ias)", [[3, ("a", "b")]], [(3, ["a", "b"])]),
    ("v", [enforce_type(b"u", 5)], [Variant("u", 5)]),
    ("v", [Variant("ao", [ObjectPath(b"/x")])], [Variant("ao", ["/x"])]),
    ("v", [2 ** 40], [Variant("x", 2 ** 40)]),
    ("aa{sv}", [[{}]], [[{}]]),
])
def test_convert_by_signature(sig, values, want):
    got = convert(sig, values)
    assert got == want
    assert [type(v) for v in got] == [type(v) for v in want]


@pytest.mark.parametrize("sig, values, exc, text", [
    ("i", [2 ** 31], OverflowError, "out of range for 'i'"),
    ("y", [-1], OverflowError, "out of range"),
    ("u", ["1"], TypeError, "expected an int"),
    ("d", ["1.0"], TypeError, "expected a float"),
    ("b", [1.0], TypeError, "expected a bool"),
    ("s", [b"x"], TypeError, "expected a str"),
    ("s", ["a\0b"], ValueError, "NUL"),
    ("as", [["ok", "\ud800"]], ValueError, "argument 0[1]: a string must be valid UTF-8"),
    ("o", ["no/slash"], ValueError, "invalid object path"),
    ("o", ["/a//b"], ValueError, "invalid object path"),
    ("g", ["a{vs}"], ValueError, "invalid signature"),
    ("as", ["abc"], TypeError, "expected a sequence"),
    ("a{sv}", [{1: 2}], TypeError, "argument 0[key]: expected a str"),
    ("(ii)", [(1,)], TypeError, "expected 2 fields"),
    ("v", [object()], TypeError, "Cannot guess"),
    ("v", [[]], TypeError, "empty list"),
    ("ii", [1], TypeError, "expected 2 arguments"),
    ("a(si)", [[("a", 1), ("b", "x")]], TypeError, "argument 0[1].1: expected an int"),
])
def test_convert_refuses(sig, values, exc, text):
    with pytest.raises(exc) as info:
        convert(sig, values)
    assert text in str(info.value)


def nested(wrap, levels):
    value = 1
    for _ in range(levels):
        value = wrap(value)
    return value


@pytest.mark.parametrize("value", [
    nested(lambda v: enforce_type(b"v", v), 100),
    nested(lambda v: Variant("aav", [[v]]), 30),
    nested(lambda v: [v], 5000),
])
def test_convert_bounds_nesting(value):
    with pytest.raises(ValueError, match="nested deeper than 64|nested too deeply"):
        convert("v", [value])


@pytest.mark.parametrize("sig", ["a", "(", "()", "(i", "a{vs}", "a{s}", "a{sss}", "{ss}", "z",
                                 "a" * 33 + "i", "(" * 33 + "i" + ")" * 33, "i" * 256])
def test_bad_signatures_refused(sig):
    with pytest.raises(ValueError, match="invalid signature"):
        convert(sig, [])


# -- introspection XML ----------------------------------------------------------------

PEER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<!-- a comment -->
<node xmlns:doc="http://www.freedesktop.org/dbus/1.0/doc.dtd">
  <interface name="com.example.Thing">
    <method name="Frob">
      <arg name="how" type="a{sv}" direction="in"/>
      <arg name="where" type="o"/>
      <arg name="result" type="(iv)" direction="out">
        <annotation name="org.qtproject.QtDBus.QtTypeName" value="Foo"/>
      </arg>
      <doc:doc><doc:summary>Frobs &amp; more <b>bold</b></doc:summary></doc:doc>
    </method>
    <signal name="Frobbed"><arg name="count" type="u"/></signal>
    <property name="Level" type="d" access="readwrite">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="invalidates"/>
    </property>
    <annotation name="org.freedesktop.DBus.Deprecated" value="true"/>
  </interface>
  <node name="child"/>
  <node name="other"><node name="deeper"/></node>
</node>
"""


def test_parse_peer_document():
    node = parse_introspection(PEER_XML)
    assert [c.name for c in node.children] == ["child", "other"]
    assert node.children[1].children[0].name == "deeper"
    iface = node.interface("com.example.Thing")
    frob = iface.method("Frob")
    assert (frob.in_signature, frob.out_signature) == ("a{sv}o", "(iv)")
    assert [a.name for a in frob.in_args] == ["how", "where"]
    assert iface.signal("Frobbed").signature == "u"
    level = iface.property("Level")
    assert (level.signature, level.readable, level.writable, level.emits_changed) == (
        "d", True, True, "invalidates")
    assert iface.annotations == {"org.freedesktop.DBus.Deprecated": "true"}
    # What we write reads back the same.
    assert parse_introspection(node.to_xml()) == node


BILLION_LAUGHS = ('<?xml version="1.0"?><!DOCTYPE node [<!ENTITY a "aaaaaaaaaa">'
                  + "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10)
                            for i in range(9))
                  + ']><node name="&j;"/>')


@pytest.mark.parametrize("doc, text", [
    (BILLION_LAUGHS, "entity b is not plain text"),
    ('<!DOCTYPE node [<!ENTITY a "<node/>">]><node>&a;</node>', "entity a is not plain text"),
    ('<!DOCTYPE node [<!ENTITY a "%s">]><node>%s</node>' % ("x" * 1000, "&a;" * 10),
     "expand to 10000 bytes"),
    ('<!DOCTYPE node SYSTEM "file:///etc/passwd"><node name="&ext;"/>', "invalid object path"),
    ('<!DOCTYPE node [<!ENTITY e SYSTEM "file:///etc/passwd">]><node>&e;</node>',
     "may not contain external entities"),
    ('<!DOCTYPE node [<!ENTITY % p SYSTEM "http://x/e.dtd"> %p;]><node/>', "parameter entities"),
    ('<!DOCTYPE node [<!ENTITY % p "x">]><node/>', "parameter entities"),
    ('<!DOCTYPE node [<!ATTLIST node name CDATA "/x">]><node/>', "attribute list declarations"),
    ('<!DOCTYPE node [<!ENTITY u SYSTEM "x" NDATA n>]><node/>', "unparsed entities"),
    ("<node><interface name='a.b'>", "not well-formed"),
    ("<node/><node/>", "not well-formed"),
    ("<other/>", "no <node>"),
    ("<node><method name='M'/></node>", "<method> inside <node>"),
    ("<node><interface name='nodots'/></node>", "invalid interface name"),
    ("<node><interface name='a.b'><method name='1x'/></interface></node>", "invalid member"),
    ("<node><interface name='a.b'><method name='a-b'/></interface></node>", "invalid member"),
    ("<node><interface name='a.b'><property name='a b' type='s' access='read'/></interface>"
     "</node>", "invalid property name"),
    ("<node><interface name='a.b'><method name='M'><arg type='ii'/></method></interface></node>",
     "not exactly one complete type"),
    ("<node><interface name='a.b'><property name='P' type='s' access='rw'/></interface></node>",
     "property access"),
    ("<node><node name='/a/b'/></node>", "not relative"),
    ("<node><node name='a//b'/></node>", "invalid child node name"),
    ("<node><node name='a/'/></node>", "invalid child node name"),
    ("<node>\n<interface name='a.b'>\n\n<signal name='-'/></interface></node>",
     "line 4: invalid member"),
    ("<node>" * (MAX_XML_DEPTH + 1) + "</node>" * (MAX_XML_DEPTH + 1), "nested deeper"),
], ids=lambda v: v if len(v) < 20 else None)
@pytest.mark.parametrize("parse", [parse_introspection, parse_outline])
def test_hostile_or_malformed_documents_refused(parse, doc, text):
    # Twice: what a check refused is refused again, whatever it remembers of what passed.
    for _ in range(2):
        with pytest.raises(IntrospectionError) as info:
            parse(doc)
        assert text in str(info.value)


REAL_QUIRKS = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd" [
  <!-- what real services install and publish -->
  <!ENTITY ERROR_GENERAL "org.example.Error.General">
]>
<node xmlns:doc="http://www.freedesktop.org/dbus/1.0/doc.dtd">
  <interface name="org.example.Quirks">
    <method name="Refresh">
      <annotation name="org.example.Raises" value="&ERROR_GENERAL; or &UNDECLARED;"/>
      <doc:doc><doc:errors><doc:error name="&OTHER_UNDECLARED;">when it fails</doc:error>
      </doc:errors></doc:doc>
    </method>
    <property name="power-saver-enabled" type="b" access="read"/>
  </interface>
  <node name="org/freedesktop/DBus"/>
</node>
"""


def test_real_services_quirks_are_read():
    node = parse_introspection(REAL_QUIRKS)
    iface = node.interface("org.example.Quirks")
    # declared entities expand; undeclared ones stay as their text
    assert iface.method("Refresh").annotations == {
        "org.example.Raises": "org.example.Error.General or &UNDECLARED;"}
    assert iface.property("power-saver-enabled").signature == "b"
    assert [c.name for c in node.children] == ["org/freedesktop/DBus"]
    # what we write reads back the same
    assert parse_introspection(node.to_xml()) == node


@pytest.mark.parametrize("value, read", [
    ("&E; &E;", "xx xx"),
    ("&U; &lt;&amp;&quot;&apos;&gt; &#65;&#x42;", "&U; <&\"'> AB"),
    ("&E;&U;&E;", "xx&U;xx"),
    ("&amp;U; &ampU; &ltE;", "&U; &ampU; &ltE;"),        # longer names than the predefined
    ("&U.x-y:z\u00e9; &E;", "&U.x-y:z\u00e9; xx"),
])
def test_entity_references_expand_or_stay_text(value, read):
    doc = ('<!DOCTYPE node [<!ENTITY E "xx">]><node><interface name="a.b">'
           '<annotation name="n" value="%s"/></interface></node>' % value)
    assert parse_introspection(doc).interfaces[0].annotations == {"n": read}


@pytest.mark.parametrize("doc", [
    # A name holds no space, '#', '&' or quote: these are not references, so expat sees them.
    '<node name="& x;"/>', '<node name="&a&b;"/>', '<node name="&#;"/>', '<node name="&;"/>',
    # Many '&' before one ';': refused, and in time (each ';' is looked for up to the next '&').
    '<!DOCTYPE node [<!ENTITY E "x">]><node name="%s;"/>' % ("&" * 1000000),
])
def test_ampersands_that_are_no_reference_are_malformed(doc):
    started = time.monotonic()
    with pytest.raises(IntrospectionError, match="not well-formed"):
        parse_introspection(doc)
    assert time.monotonic() - started < 2


@pytest.mark.parametrize("name, good", [
    ("power-saver-enabled", True), ("Ünïcode.ok_1", True), ("x" * 255, True),
    ("a\u200bb", True),                                    # a format character, not a space
    ("", False), (b"P", False), ("x" * 256, False), ("a\x7fb", False), ("a\x1fb", False),
    ("a\u00a0b", False), ("a\u2028b", False), ("a\u3000b", False), ("a\x85b", False),
])
def test_property_names_without_spaces_or_controls(name, good):
    if good:
        xmlnodes.validate_property_name(name)
    else:
        with pytest.raises(ValueError, match="invalid property name"):
            xmlnodes.validate_property_name(name)


def test_outline_keeps_children_and_interface_names_only():
    full = parse_introspection(REAL_QUIRKS)
    full.children[0].interfaces.append(Interface("org.example.Child", [Method("M")]))
    outline = parse_outline(full.to_xml())
    assert [i.name for i in outline.interfaces] == ["org.example.Quirks"]
    assert [c.name for c in outline.children] == ["org/freedesktop/DBus"]
    assert [i.name for i in outline.children[0].interfaces] == ["org.example.Child"]
    assert all(not (i.methods or i.signals or i.properties)
               for i in outline.interfaces + outline.children[0].interfaces)


def test_names_that_passed_are_remembered_within_a_bound():
    doc = "<node>%s</node>" % "".join("<interface name='a.b%d'/>" % i
                                      for i in range(xmlnodes._PASSED_MAX + 10))
    assert len(parse_introspection(doc).interfaces) == xmlnodes._PASSED_MAX + 10
    assert len(xmlnodes._PASSED) <= xmlnodes._PASSED_MAX


@pytest.mark.parametrize("text", ["", "plain", "a&b<c>d", "say \"hi\"", "it's", "both ' and \"",
                                  "tab\tnew\nline\rend", "&amp; &#10; ;"])
def test_attribute_quoting_is_the_standard_librarys(text):
    from xml.sax.saxutils import quoteattr
    assert xmlnodes.quoteattr(text) == quoteattr(text)
    doc = "<node><interface name='a.b'><annotation name='n' value=%s/></interface></node>" % (
        xmlnodes.quoteattr(text))
    assert parse_introspection(doc).interfaces[0].annotations == {"n": text}


def test_size_limit_checked_before_parsing():
    doc = "<node>" + " " * 2000 + "</node>"
    assert parse_introspection(doc, max_size=4096).name is None
    start = time.monotonic()
    with pytest.raises(IntrospectionError, match="over the limit"):
        parse_introspection(doc * 3, max_size=4096)
    assert time.monotonic() - start < 0.1


# -- declarations -------------------------------------------------------------------------

class Example(ServiceInterface, name="org.nolka.Test"):
    def __init__(self):
        self.count = 0
        self.level = 1.5
        self.secret = ""
        self.seen = []

    @method()
    def Add(self, a: "i", b: int) -> "i":
        return a + b

    @method("v", "v")
    def Echo(self, value):
        return value

    @method()
    def Pair(self, items: typing.Dict[str, typing.List[ObjectPath]]) -> "sb":
        return ",".join(sorted(items)), bool(items)

    @method(pass_message="message")
    def Who(self, message) -> "s":
        return message.sender

    @method()
    def Fail(self):
        raise KeyError("internal detail")

    @method()
    def Busy(self):
        raise ServiceError("try later", name="org.nolka.Test.Error.Busy")

    @method()
    def Marked(self):
        raise Overheated("too hot")

    @method()
    def BadReturn(self) -> "u":
        return -1

    @method()
    def Quiet(self, word: str):
        self.seen.append(word)

    def not_exported(self):
        return "reached"

    @signal()
    def Happened(self, what: str, count: "u"):
        self.seen.append(("emit", what))

    @dbus_property("u")
    def Count(self):
        return self.count

    @dbus_property(emits_changed="invalidates")
    def Level(self) -> float:
        return self.level

    @Level.setter
    def Level(self, value):
        if value < 0:
            raise ValueError("negative")
        self.level = value

    @dbus_property("s", access="write")
    def Secret(self, value):
        self.secret = value


@dbus_error("org.nolka.Test.Error.Overheated")
class Overheated(Exception):
    pass


def test_declared_interface_introspects_as_declared():
    info = Example().introspect()
    assert info.name == "org.nolka.Test"
    sigs = {m.name: (m.in_signature, m.out_signature) for m in info.methods}
    assert sigs["Add"] == ("ii", "i")
    assert sigs["Pair"] == ("a{sao}", "sb")
    assert sigs["Who"] == ("", "s")          # the message parameter is not an argument
    assert "not_exported" not in sigs
    assert [a.name for a in info.method("Add").in_args] == ["a", "b"]
    assert info.signal("Happened").signature == "su"
    props = {p.name: (p.signature, p.access, p.emits_changed) for p in info.properties}
    assert props == {"Count": ("u", "read", "true"), "Level": ("d", "readwrite", "invalidates"),
                     "Secret": ("s", "write", "true")}


@pytest.mark.parametrize("hint, want", [
    ("a{sv}", "a{sv}"), (int, "i"), (bool, "b"), (bytes, "ay"), (ObjectPath, "o"), (Variant, "v"),
    (UInt32, "u"), (typing.List[Byte], "ay"), (typing.Dict[str, typing.List[Int64]], "a{sax}"),
    (typing.Tuple[int, str, Signature], "(isg)"),
])
def test_type_hints_give_signatures(hint, want):
    assert signature_of(hint) == want


@pytest.mark.parametrize("hint", [list, typing.Tuple[int, ...], typing.Optional[int], object,
                                  "a{vs}"])
def test_type_hints_without_a_signature(hint):
    with pytest.raises((TypeError, ValueError)):
        signature_of(hint)


def test_declaration_errors():
    with pytest.raises(TypeError, match="annotate b"):
        class NoSig(ServiceInterface, name="a.b"):
            @method()
            def M(self, a: "i", b):
                pass
    with pytest.raises(TypeError, match="2 types for 1 parameters"):
        class Mismatch(ServiceInterface, name="a.b"):
            @method("ii")
            def M(self, a):
                pass
    with pytest.raises(ValueError, match="invalid interface name"):
        class BadName(ServiceInterface, name="nodots"):
            pass
    with pytest.raises(ValueError, match="not one complete type"):
        ServiceInterface("a.b").add_property("P", "ii", getter=lambda: 1)


def test_subclass_inherits_and_overrides():
    class More(Example, name="org.nolka.More"):
        @method()
        def Add(self, a: "s", b: "s") -> "s":
            return a + b
        Echo = None

    info = More().introspect()
    assert info.method("Add").in_signature == "ss"
    assert info.method("Echo") is None and info.method("Pair") is not None


# -- dispatch -----------------------------------------------------------------------------

PATH = "/org/nolka/Test"


@pytest.fixture
def tree():
    sent = []

    def send(msg):
        serialize(msg, 1)       # written as a connection writes it: the encoder checks it
        sent.append(msg)
    tree = ObjectTree(send=send, message_class=Message, machine_id=MACHINE_ID)
    tree.sent = sent
    tree.obj = Example()
    tree.export(PATH, tree.obj)
    return tree


def call(tree, member, sig="", body=(), path=PATH, interface="org.nolka.Test", flags=0):
    msg = Message(message_type=1, serial=7, sender=":1.42", path=path, interface=interface,
                  member=member, signature=sig, body=list(body), flags=flags)
    return tree.handle(msg)


def outcome(reply):
    if reply.message_type == 3:
        return reply.error_name
    return (reply.signature, list(reply.body))


@pytest.mark.parametrize("args, want", [
    (("Add", "ii", [2, 3]), ("i", [5])),
    (("Add", "ii", [2, 3], PATH, None), ("i", [5])),         # no interface given
    (("Echo", "v", [Variant("as", ["x"])]), ("v", [Variant("as", ["x"])])),
    (("Pair", "a{sao}", [{"b": [], "a": ["/x"]}]), ("sb", ["a,b", True])),
    (("Who",), ("s", [":1.42"])),
    (("Add", "i", [2]), ERROR.INVALID_ARGS),
    (("Add", "", []), ERROR.INVALID_ARGS),
    (("Nope",), ERROR.UNKNOWN_METHOD),
    (("not_exported",), ERROR.UNKNOWN_METHOD),
    (("__init__",), ERROR.UNKNOWN_METHOD),
    (("Nope", "", [], PATH, None), ERROR.UNKNOWN_METHOD),
    (("Add", "ii", [1, 2], PATH, "org.nolka.Other"), ERROR.UNKNOWN_INTERFACE),
    (("Add", "ii", [1, 2], "/org/nolka/Nothing"), ERROR.UNKNOWN_OBJECT),
    (("Get", "ss", ["org.nolka.Test", "Count"], "/org/nolka", PROPS), ERROR.UNKNOWN_OBJECT),
    (("Busy",), "org.nolka.Test.Error.Busy"),
    (("Marked",), "org.nolka.Test.Error.Overheated"),
    (("Fail",), ERROR.FAILED),
    (("BadReturn",), ERROR.FAILED),
    (("Ping", "", [], "/anywhere", "org.freedesktop.DBus.Peer"), ("", [])),
    (("GetMachineId", "", [], PATH, "org.freedesktop.DBus.Peer"), ("s", [MACHINE_ID])),
    (("Ping", "s", ["x"], PATH, "org.freedesktop.DBus.Peer"), ERROR.INVALID_ARGS),
    (("Frob", "", [], PATH, "org.freedesktop.DBus.Introspectable"), ERROR.UNKNOWN_METHOD),
    (("Get", "ss", ["org.nolka.Test", "Count"], PATH, PROPS), ("v", [Variant("u", 0)])),
    (("Get", "ss", ["", "Level"], PATH, PROPS), ("v", [Variant("d", 1.5)])),
    (("Get", "s", ["org.nolka.Test"], PATH, PROPS), ERROR.INVALID_ARGS),
    (("Get", "ss", ["org.nolka.Test", "Nope"], PATH, PROPS), ERROR.UNKNOWN_PROPERTY),
    (("Get", "ss", ["org.nolka.Other", "Count"], PATH, PROPS), ERROR.UNKNOWN_INTERFACE),
    (("Get", "ss", ["org.nolka.Test", "Secret"], PATH, PROPS), ERROR.INVALID_ARGS),
    (("GetAll", "s", ["org.nolka.Test"], PATH, PROPS),
     ("a{sv}", [{"Count": Variant("u", 0), "Level": Variant("d", 1.5)}])),
    (("GetAll", "s", [PROPS], PATH, PROPS), ("a{sv}", [{}])),
    (("Set", "ssv", ["org.nolka.Test", "Count", Variant("u", 3)], PATH, PROPS),
     ERROR.PROPERTY_READ_ONLY),
    (("Set", "ssv", ["org.nolka.Test", "Level", Variant("s", "x")], PATH, PROPS),
     ERROR.INVALID_ARGS),
    (("Set", "ssv", ["org.nolka.Test", "Level", Variant("d", -1.0)], PATH, PROPS),
     ERROR.FAILED),
    (("Set", "ssv", ["org.nolka.Test", "Nope", Variant("d", 1.0)], PATH, PROPS),
     ERROR.UNKNOWN_PROPERTY),
])
def test_dispatch(tree, args, want):
    reply = call(tree, *args)
    assert outcome(reply) == want
    assert (reply.reply_serial, reply.destination) == (7, ":1.42")


def test_error_texts_and_the_log(tree, caplog):
    with caplog.at_level(logging.ERROR, logger="nolka.service"):
        failed = call(tree, "Fail")
    assert failed.body == ["org.nolka.Test.Fail failed: KeyError"]
    assert "internal detail" not in failed.body[0]
    record, = caplog.records
    assert record.exc_info[0] is KeyError and "internal detail" in caplog.text
    assert call(tree, "Busy").body == ["try later"]
    assert call(tree, "Marked").body == ["too hot"]
    invalid = call(tree, "Add", "s", ["x"])
    assert invalid.body == ["Add takes signature 'ii', not 's'"]


@pytest.mark.parametrize("args, kwargs, name, text", [
    (("try later",), {"name": "org.nolka.E.Busy"}, "org.nolka.E.Busy", "try later"),
    ((), {"name": "org.nolka.E.Busy", "text": "try later"}, "org.nolka.E.Busy", "try later"),
    (("org.nolka.E.Busy",), {}, "org.freedesktop.DBus.Error.Failed", "org.nolka.E.Busy"),
    (("a.b", "c.d"), {}, "c.d", "a.b"),              # two names: taken as given
    (("org.nolka.E.Busy", "try later"), {}, ValueError, "the text comes first"),
    (("org.nolka.E.Busy",), {"name": "try later"}, ValueError, "the text comes first"),
])
def test_service_error_arguments(args, kwargs, name, text):
    if name is ValueError:
        with pytest.raises(ValueError, match=text):
            ServiceError(*args, **kwargs)
        return
    exc = ServiceError(*args, **kwargs)
    assert (exc.name, exc.text, str(exc)) == (name, text, text)


def test_no_reply_expected_runs_the_method_and_sends_nothing(tree):
    assert call(tree, "Quiet", "s", ["hi"], flags=1) is None
    assert call(tree, "Nope", flags=1) is None
    assert tree.obj.seen == ["hi"]


def test_signals_and_properties_changed(tree):
    tree.obj.Happened("boom", 3)
    tree.obj.count = 9
    tree.obj.emit_changed("Count", "Level")
    assert outcome(call(tree, "Set", "ssv", ["org.nolka.Test", "Level", Variant("d", 2.5)],
                        interface=PROPS)) == ("", [])
    assert tree.obj.level == 2.5
    got = [(m.message_type, m.path, m.interface, m.member, m.signature, m.body)
           for m in tree.sent]
    assert got == [
        (4, PATH, "org.nolka.Test", "Happened", "su", ["boom", 3]),
        (4, PATH, PROPS, "PropertiesChanged", "sa{sv}as",
         ["org.nolka.Test", {"Count": Variant("u", 9)}, ["Level"]]),
        (4, PATH, PROPS, "PropertiesChanged", "sa{sv}as", ["org.nolka.Test", {}, ["Level"]]),
    ]
    assert tree.obj.seen == [("emit", "boom")]
    with pytest.raises(TypeError, match="expected an int"):
        tree.obj.Happened("x", "not a number")


def test_introspect_lists_children_and_standard_interfaces(tree):
    tree.export("/org/nolka/Test/sub/leaf", Example())
    tree.export("/other", Example())
    xml_at = lambda path: call(tree, "Introspect", path=path,
                               interface="org.freedesktop.DBus.Introspectable").body[0]
    root = parse_introspection(xml_at("/"))
    assert [c.name for c in root.children] == ["org", "other"]
    middle = parse_introspection(xml_at("/org/nolka"))
    assert [c.name for c in middle.children] == ["Test"]
    assert PROPS not in [i.name for i in middle.interfaces]
    node = parse_introspection(xml_at(PATH))
    assert [c.name for c in node.children] == ["sub"]
    assert [i.name for i in node.interfaces] == [
        "org.freedesktop.DBus.Introspectable", PROPS, "org.freedesktop.DBus.Peer",
        "org.nolka.Test"]
    assert node.interface("org.nolka.Test") == tree.obj.introspect()
    assert outcome(call(tree, "Introspect", path="/nowhere",
                        interface="org.freedesktop.DBus.Introspectable")) == ERROR.UNKNOWN_OBJECT


def test_unexport_and_object_manager(tree):
    tree.add_object_manager("/org/nolka")
    tree.sent.clear()
    second = Example()
    tree.export(PATH + "/two", second)
    reply = call(tree, "GetManagedObjects", path="/org/nolka",
                 interface="org.freedesktop.DBus.ObjectManager")
    assert outcome(reply) == ("a{oa{sa{sv}}}", [{
        PATH: {"org.nolka.Test": {"Count": Variant("u", 0), "Level": Variant("d", 1.5)}},
        PATH + "/two": {"org.nolka.Test": {"Count": Variant("u", 0),
                                           "Level": Variant("d", 1.5)}}}])
    tree.unexport(PATH + "/two")
    second.Happened("after", 1)              # no longer exported: nowhere to emit
    assert [(m.member, m.path, m.body[0]) for m in tree.sent] == [
        ("InterfacesAdded", "/org/nolka", PATH + "/two"),
        ("InterfacesRemoved", "/org/nolka", PATH + "/two")]
    assert tree.sent[1].body[1] == ["org.nolka.Test"]
    assert outcome(call(tree, "Add", "ii", [1, 1], path=PATH + "/two")) == ERROR.UNKNOWN_OBJECT
    assert outcome(call(tree, "GetManagedObjects", interface="org.freedesktop.DBus.ObjectManager")
                   ) == ERROR.UNKNOWN_INTERFACE


def test_subtree_resolves_paths_on_demand(tree):
    items = {"a": Example(), "b": Example()}

    def resolve(path):
        if path == "/items/broken":
            raise LookupError("the database is gone")
        return [items[path[7:]]] if path[7:] in items else None
    tree.export_subtree("/items", resolve,
                        children=lambda path: sorted(items) if path == "/items" else [])
    assert outcome(call(tree, "Add", "ii", [1, 2], path="/items/b")) == ("i", [3])
    assert outcome(call(tree, "Add", "ii", [1, 2], path="/items/c")) == ERROR.UNKNOWN_OBJECT
    assert outcome(call(tree, "Add", "ii", [1, 2], path="/items/broken")) == ERROR.FAILED
    node = parse_introspection(call(tree, "Introspect", path="/items", interface=None).body[0])
    assert [c.name for c in node.children] == ["a", "b"]


def test_plain_function_form(tree):
    state = {"n": 1}
    calc = ServiceInterface("org.nolka.Plain")
    calc.add_method("Twice", lambda x: 2 * x, "x", "x")
    calc.add_property("N", "i", getter=lambda: state["n"], setter=lambda v: state.update(n=v))
    ping = calc.add_signal("Pinged", "s")
    tree.export(PATH, calc)
    assert outcome(call(tree, "Twice", "x", [21], interface="org.nolka.Plain")) == ("x", [42])
    call(tree, "Set", "ssv", ["org.nolka.Plain", "N", Variant("i", 5)], interface=PROPS)
    assert state["n"] == 5
    ping("hello")
    assert [(m.interface, m.member, m.body) for m in tree.sent] == [
        (PROPS, "PropertiesChanged", ["org.nolka.Plain", {"N": Variant("i", 5)}, []]),
        ("org.nolka.Plain", "Pinged", ["hello"])]
    with pytest.raises(ValueError, match="already exported"):
        tree.export(PATH, ServiceInterface("org.nolka.Plain"))


def test_repeated_calls_follow_what_is_exported(tree):
    """A call that was served before takes the way kept for it only while that is
    still what is exported: a method replaced, withdrawn or called wrongly is not."""
    plain = ServiceInterface("org.nolka.Plain")
    plain.add_method("Twice", lambda x: 2 * x, "i", "i")
    tree.export("/p", plain)
    twice = lambda *args: outcome(call(tree, "Twice", *args, path="/p",
                                       interface="org.nolka.Plain"))
    assert [twice("i", [4]), twice("i", [5])] == [("i", [8]), ("i", [10])]
    plain.add_method("Twice", lambda x: 3 * x, "i", "i")
    assert twice("i", [4]) == ("i", [12])
    assert twice("s", ["x"]) == ERROR.INVALID_ARGS
    plain.add_method("Twice", lambda x: x, "i", "u")
    assert [twice("i", [-1]), twice("i", [-1])] == [ERROR.FAILED] * 2     # checked results
    assert tree.handle(Message(message_type=1, serial=7, sender=":1.42", path="/p",
                               interface="org.nolka.Plain", member="Twice", signature="i",
                               body=[-1]), checked=False).body == [-1]
    tree.unexport("/p")
    assert twice("i", [4]) == ERROR.UNKNOWN_OBJECT


class Slow(ServiceInterface, name="org.nolka.Slow"):
    @method()
    async def Later(self, x: "i") -> "i":
        await asyncio.sleep(0)
        return x + 1

    @dbus_property("s")
    async def Name(self):
        return "late"


def test_coroutine_methods_need_the_async_dispatch(tree, caplog):
    tree.export("/slow", Slow())
    msg = Message(message_type=1, serial=3, sender=":1.1", path="/slow",
                  interface="org.nolka.Slow", member="Later", signature="i", body=[1])
    get = Message(message_type=1, serial=4, sender=":1.1", path="/slow", interface=PROPS,
                  member="Get", signature="ss", body=["org.nolka.Slow", "Name"])
    loop = asyncio.new_event_loop()
    try:
        assert outcome(loop.run_until_complete(tree.handle_async(msg))) == ("i", [2])
        assert outcome(loop.run_until_complete(tree.handle_async(get))) == (
            "v", [Variant("s", "late")])
    finally:
        loop.close()
    with caplog.at_level(logging.ERROR, logger="nolka.service"):
        assert outcome(tree.handle(msg)) == ERROR.FAILED
    assert "asyncio connection" in caplog.text


def test_signals_and_replies_are_not_dispatched(tree):
    for kind in (2, 3, 4):
        assert tree.handle(Message(message_type=kind, path=PATH, interface="org.nolka.Test",
                                   member="Add", reply_serial=1, error_name="a.b")) is None


# -- proxy argument conversion ------------------------------------------------------------

def test_proxy_converts_arguments_by_the_introspected_signature():
    obj = ProxyObject(None, "com.example", "/thing", PEER_XML)
    assert obj.interfaces == ["com.example.Thing"] and obj.children == ["child", "other"]
    thing = obj["com.example.Thing"]
    sig, body = thing.prepare_call("Frob", [{"level": 3, "name": "x"}, ObjectPath(b"/a")])
    assert sig == "a{sv}o"
    assert body == [{"level": Variant("i", 3), "name": Variant("s", "x")}, "/a"]
    with pytest.raises(TypeError, match="where: expected an object path"):
        thing.prepare_call("Frob", [{}, 5])
    with pytest.raises(TypeError, match="expected 2 arguments"):
        thing.prepare_call("Frob", [{}])
    with pytest.raises(AttributeError):
        thing.Unknown
    with pytest.raises(KeyError):
        obj["com.example.Missing"]


GIO_READ_BACK = """
import json, sys
from gi.repository import Gio
node = Gio.DBusNodeInfo.new_for_xml(sys.stdin.read())
out = {"children": [c.path for c in node.nodes], "interfaces": {}}
for iface in node.interfaces:
    out["interfaces"][iface.name] = {
        "methods": {m.name: ["".join(a.signature for a in m.in_args),
                             "".join(a.signature for a in m.out_args)] for m in iface.methods},
        "signals": {s.name: "".join(a.signature for a in s.args) for s in iface.signals},
        "properties": {p.name: [p.signature, int(p.flags)] for p in iface.properties}}
print(json.dumps(out))
"""


def test_generated_xml_reads_back_in_gdbus(tree):
    if not os.path.exists("/usr/bin/python3"):
        pytest.skip("no system interpreter")
    tree.export(PATH + "/child", Example())
    xml = call(tree, "Introspect", interface="org.freedesktop.DBus.Introspectable").body[0]
    proc = subprocess.run(["/usr/bin/python3", "-c", GIO_READ_BACK], input=xml,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if "No module named 'gi'" in proc.stderr:
        pytest.skip("GLib's gi is not installed")
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["children"] == ["child"]
    ours = got["interfaces"]["org.nolka.Test"]
    assert ours["methods"]["Pair"] == ["a{sao}", "sb"]
    assert ours["signals"] == {"Happened": "su"}
    # Gio's flags: 1 readable, 2 writable.
    assert ours["properties"] == {"Count": ["u", 1], "Level": ["d", 3], "Secret": ["s", 2]}
    assert sorted(got["interfaces"]) == sorted([
        "org.freedesktop.DBus.Introspectable", PROPS, "org.freedesktop.DBus.Peer",
        "org.nolka.Test"])


class _OwnMessage(Message):
    pass


@pytest.mark.parametrize("member, sig, body, flags", [
    ("Add", "ii", [2, 3], 0),
    ("Add", "ii", [2, 3], 1),                 # NO_REPLY_EXPECTED
    ("Who", "", [], 0),                       # pass_message
    ("Echo", "v", [Variant("as", ["x"])], 0),
    ("Pair", "a{sao}", [{"b": [], "a": ["/x"]}], 0),     # two results
    ("BadReturn", "", [], 0),                 # unchecked: the encoder refuses it later
    ("Fail", "", [], 0),
])
@pytest.mark.parametrize("cls", [Message, _OwnMessage])
def test_a_repeated_call_is_answered_as_the_first(tree, member, sig, body, flags, cls):
    """The first call of a method goes the general way and keeps a way to the
    method; the calls after it take that way and get the same reply, field for
    field and byte for byte, of the call's own message class."""
    from nolka.bus import _codec

    def once():
        return tree.handle(cls(message_type=1, serial=7, sender=":1.42", path=PATH,
                               interface="org.nolka.Test", member=member, signature=sig,
                               body=list(body), flags=flags), checked=False)
    first = once()
    assert (PATH, "org.nolka.Test", member) in tree._entries
    again = once()
    if first is None:
        assert flags and again is None
        return
    assert type(first) is type(again) is cls
    assert again == first
    if member != "BadReturn":
        assert _codec.serialize(again, 9) == _codec.serialize(first, 9)
