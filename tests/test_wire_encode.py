"""Encoding in nolka._wire: values by signature and whole messages, read back by the Reader and
cross-checked with GLib's GDBus, in both byte orders."""

import collections
import collections.abc
import json
import random
import struct

import pytest

import test_gdbus as g
import test_wire_decode as wd
from dbus_signatures import split
from nolka import _wire
from nolka.types import ObjectPath, Signature, Variant, enforce_type

peer = g.peer


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class Pairs(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def __getitem__(self, key):
        return dict(self.pairs)[key]

    def __iter__(self):
        return iter(k for k, _ in self.pairs)

    def __len__(self):
        return len(self.pairs)


def moved_to_front():
    d = collections.OrderedDict([(1, 2), (3, 4)])
    d.move_to_end(3, last=False)
    return d


@pytest.mark.parametrize("sig, values, big, expected", [
    ("y", [255], False, "ff"),
    ("n", [-2], True, "fffe"),
    ("q", [65535], False, "ffff"),
    ("i", [-1], True, "ffffffff"),
    ("u", [1], True, "00000001"),
    ("x", [-2], False, "feffffffffffffff"),
    ("t", [2 ** 64 - 1], True, "ffffffffffffffff"),
    ("d", [1.5], True, "3ff8000000000000"),
    ("b", [True], True, "00000001"),
    ("h", [7], False, "07000000"),
    ("s", ["ab"], True, "00000002 616200"),
    ("s", ["\u00e9"], False, "02000000 c3a900"),
    ("o", ["/a"], False, "02000000 2f6100"),
    ("g", ["a{sv}"], False, "05 617b73767d 00"),
    ("ao", [["/a", "/"]], False, "0e000000 02000000 2f6100 00 01000000 2f00"),
    ("ag", [["i", b"a{sv}"]], False, "0a000000 016900 05617b73767d00"),
    ("ah", [[3, 4]], True, "00000008 00000003 00000004"),
    ("ax", [[1]], True, "00000008 00000000 0000000000000001"),
    ("ax", [[]], False, "00000000 00000000"),
    ("ay", [b"ab"], False, "02000000 6162"),
    ("ay", [bytearray(b"ab")], False, "02000000 6162"),
    ("ay", [memoryview(b"ab")], False, "02000000 6162"),
    ("ay", [[1, 2]], False, "02000000 0102"),
    ("ai", [(1, 2)], False, "08000000 01000000 02000000"),
    ("a{sv}", [{"a": 1}], False, "10000000 00000000 01000000 6100 016900 000000 01000000"),
    ("a{sv}", [[("a", 1)]], False, "10000000 00000000 01000000 6100 016900 000000 01000000"),
    ("a{sv}", [Pairs(("a", 1))], False, "10000000 00000000 01000000 6100 016900 000000 01000000"),
    ("a{yy}", [{1: 2}], True, "00000002 00000000 0102"),
    ("a{yy}", [moved_to_front()], False, "0a000000 00000000 0304 000000000000 0102"),
    ("(ys)", [(1, "ab")], False, "01000000 02000000 616200"),
    ("(ys)", [[1, "ab"]], False, "01000000 02000000 616200"),
    ("yv", [1, Variant("ay", b"ab")], False, "01 026179 00 000000 02000000 6162"),
    ("v", [enforce_type(b"q", 7)], True, "01 7100 00 0007"),
    ("v", [Variant("a{sv}", {})], False, "05 617b73767d 00 00 00000000 00000000"),
    ("iii", [1, 2, 3], False, "01000000 02000000 03000000"),
    ("", [], False, ""),
])
def test_encode_layout(sig, values, big, expected):
    assert _wire.encode(sig, values, big_endian=big) == h(expected)
    assert _wire.encode(sig.encode(), values, big) == h(expected)


@pytest.mark.parametrize("value, sig", [
    (True, "b"), (1, "i"), (-2 ** 31, "i"), (2 ** 31, "x"), (-2 ** 63, "x"), (2 ** 63, "t"),
    (2 ** 64 - 1, "t"), (0.5, "d"), ("s", "s"), (b"ab", "ay"), (bytearray(b"a"), "ay"),
    (ObjectPath(b"/p"), "o"), (Signature(b"ai"), "g"), ([1, 2], "ai"), ([[("a", 1.0)]], "aa(sd)"),
    ((1, "a", [True]), "(isab)"), ({"k": 1, "j": "v"}, "a{sv}"), ([Variant("n", 1)], "av"),
])
def test_variant_guess(value, sig):
    got = _wire.decode("v", _wire.encode("v", [value]))[0]
    assert got.signature == sig


@pytest.mark.parametrize("sig, values, exc, text", [
    ("y", [256], OverflowError, "out of range for 'y'"),
    ("n", [-32769], OverflowError, "out of range for 'n'"),
    ("u", [-1], OverflowError, "out of range for 'u'"),
    ("t", [2 ** 64], OverflowError, "out of range for 't'"),
    ("x", [2 ** 63], OverflowError, "out of range for 'x'"),
    ("h", [2 ** 32], OverflowError, "out of range for 'h'"),
    ("i", ["1"], TypeError, "an integer is required for 'i', not str"),
    ("d", [None], TypeError, "a float is required for 'd', not NoneType"),
    ("b", ["yes"], TypeError, "a bool is required for 'b', not str"),
    ("s", [b"x"], TypeError, "a str is required for 's', not bytes"),
    ("s", ["a\0b"], ValueError, "NUL"),
    ("s", ["\ud800"], UnicodeEncodeError, "surrogates not allowed"),
    ("o", ["a"], ValueError, "invalid object path: 'a'"),
    ("o", ["/a/"], ValueError, "invalid object path"),
    ("o", ["/a-b"], ValueError, "invalid object path"),
    ("o", ["/\u00e9"], ValueError, "invalid object path"),
    ("g", ["(i"], ValueError, "invalid signature: '(i'"),
    ("g", ["a" * 33 + "i"], ValueError, "invalid signature"),
    ("ai", ["12"], TypeError, "a sequence is required for an array, not str"),
    ("ai", [{1: 2}], TypeError, "a sequence is required for an array, not dict"),
    ("ai", [5], TypeError, "a sequence is required for an array, not int"),
    ("(ii)", [(1,)], ValueError, "a structure needs 2 values, got 1"),
    ("(ii)", ["ab"], TypeError, "a sequence is required for a structure, not str"),
    ("a{si}", [[("a", 1, 2)]], ValueError, "a dict entry needs 2 values, got 3"),
    ("a{si}", [{1: 1}], TypeError, "a str is required for 's', not int"),
    ("ii", [1], ValueError, "the body needs 2 values, got 1"),
    ("v", [enforce_type(b"ii", 1)], ValueError, "one valid complete type, not 'ii'"),
    ("v", [enforce_type(b"", 1)], ValueError, "one valid complete type, not ''"),
    ("v", [[]], TypeError, "cannot guess the signature of an empty list"),
    ("v", [()], TypeError, "cannot guess the signature of an empty tuple"),
    ("v", [None], TypeError, "cannot guess a D-Bus signature for NoneType"),
    ("v", [2 ** 64], OverflowError, "out of range for every D-Bus integer"),
    ("v", [[1, "a"]], TypeError, "an integer is required for 'i', not str"),
    ("i(", [1], ValueError, "Invalid signature"),
    ("a" * 33 + "i", [[]], ValueError, "more than 32 nested"),
])
def test_encode_errors(sig, values, exc, text):
    with pytest.raises(exc) as e:
        _wire.encode(sig, values)
    assert text in str(e.value)


def test_encode_arguments_and_nesting():
    with pytest.raises(TypeError):
        _wire.encode(5, [])
    with pytest.raises(TypeError):
        _wire.encode("i")
    deep = 1
    for _ in range(70):
        deep = Variant("v", deep)
    with pytest.raises(ValueError) as e:
        _wire.encode("v", [deep])
    assert "nested" in str(e.value)
    # any iterable for arrays and structures
    assert _wire.encode("(ai)", [(x for x in ([1],))]) == h("04000000 01000000")
    assert _wire.encode("ai", [range(2)]) == h("08000000 00000000 01000000")


def message(**kw):
    base = dict(message_type=1, serial=5, path="/org/x", member="Ping")
    base.update(kw)
    return _wire.Message(**base)


def header_fields(blob):
    big = blob[:1] == b"B"
    length = struct.unpack(">I" if big else "<I", blob[12:16])[0]
    head = _wire.decode("yyyyuua(yv)", blob[:16 + length], big_endian=big)
    return head, {code: (v.signature, v.value) for code, v in head[6]}


@pytest.mark.parametrize("big", [False, True])
def test_serialize_fields_in_their_types(big):
    m = _wire.Message(message_type=3, flags=5, serial=9, error_name="org.x.Error.Bad",
                      reply_serial=4, destination=":1.5", sender="org.x.Service",
                      signature="sa{sv}", body=["why", {"k": 1}], unix_fds=2, fds=[10, 11])
    blob = _wire.serialize(m, big_endian=big)
    head, fields = header_fields(blob)
    length = struct.unpack(">I" if big else "<I", blob[12:16])[0]
    body_start = (16 + length + 7) // 8 * 8
    assert head[:6] == [ord("B" if big else "l"), 3, 5, 1, len(blob) - body_start, 9]
    assert fields == {4: ("s", "org.x.Error.Bad"), 5: ("u", 4), 6: ("s", ":1.5"),
                      7: ("s", "org.x.Service"), 8: ("g", "sa{sv}"), 9: ("u", 2)}
    assert [code for code, _ in head[6]] == sorted(fields)
    assert _wire.decode("sa{sv}", blob[body_start:], big_endian=big) == ["why", {"k": Variant("i", 1)}]
    got = _wire.Reader().feed(blob)
    m.body = ["why", {"k": Variant("i", 1)}]
    assert got == [m] and got[0].fds == []

    m2 = message(interface="org.x.I")
    _, fields = header_fields(_wire.serialize(m2))
    assert fields == {1: ("o", "/org/x"), 2: ("s", "org.x.I"), 3: ("s", "Ping")}


def test_serialize_serial_and_flags():
    m = message(flags=7)
    blob = _wire.serialize(m, serial=77)
    assert blob[2] == 7 and struct.unpack("<I", blob[8:12])[0] == 77
    assert m.serial == 5  # the message is not changed
    assert _wire.serialize(m) == _wire.serialize(m, 5)


def test_serialize_again_with_the_same_header_objects():
    # Messages sharing their header values (the same objects), sent over and
    # over with other types, flags, serials, bodies and byte orders, in turn
    # with more such groups than are kept: each is written as one made of
    # fresh copies of its text.
    def fresh(text):
        return None if text is None else "".join(list(text))
    groups = [("/org/x/o%d" % i, "org.x.I%d" % (i % 3) if i % 4 else None, "M%d" % (i % 2),
               ":1.%d" % i if i % 5 else None, ("s", "ay", "", "(ii)")[i % 4]) for i in range(12)]
    bodies = {"s": ["v"], "ay": [b"\x00\xff"], "": [], "(ii)": [(1, -2)]}
    rnd = random.Random(3)
    for step in range(400):
        path, iface, member, dest, sig = rnd.choice(groups)
        kind = 4 if iface is not None and rnd.random() < 0.3 else 1
        extra = rnd.choice([{}, {}, {"sender": ":1.9"}, {"unix_fds": 1}])
        flags = rnd.randrange(4)
        made = [_wire.Message(message_type=kind, flags=flags, path=p, interface=i,
                              member=m, destination=d, signature=s, body=bodies[sig], **extra)
                for p, i, m, d, s in [(path, iface, member, dest, sig),
                                      tuple(fresh(v) for v in (path, iface, member, dest, sig))]]
        serial, big = rnd.randint(1, 2 ** 32 - 1), rnd.random() < 0.5
        assert _wire.serialize(made[0], serial, big) == _wire.serialize(made[1], serial, big)
        assert made[0] == made[1]


@pytest.mark.parametrize("kw, text", [
    (dict(message_type=1, path=None), "method call message needs its path"),
    (dict(message_type=1, member=None), "method call message needs its member"),
    (dict(message_type=2), "method return message needs its reply_serial"),
    (dict(message_type=3, reply_serial=1), "error message needs its error_name"),
    (dict(message_type=3, error_name="a.b"), "error message needs its reply_serial"),
    (dict(message_type=4), "signal message needs its interface"),
    (dict(message_type=None), "no message_type"),
    (dict(serial=None), "no serial"),
    (dict(serial=0), "Invalid serial 0"),
    (dict(path="a"), "Invalid path 'a'"),
    (dict(path="/a//b"), "Invalid path"),
    (dict(interface="nodots"), "Invalid interface 'nodots'"),
    (dict(member="a.b"), "Invalid member 'a.b'"),
    (dict(message_type=3, error_name="bad", reply_serial=1), "Invalid error_name 'bad'"),
    (dict(message_type=2, reply_serial=0), "Invalid reply_serial 0"),
    (dict(destination="no"), "Invalid destination 'no'"),
    (dict(sender=":"), "Invalid sender ':'"),
    (dict(signature="a", body=[[]]), "Invalid signature 'a'"),
    (dict(body=[1]), "a body but no signature"),
    (dict(signature="ii", body=[1]), "the body needs 2 values, got 1"),
    (dict(signature="u", body=[-1]), "out of range for 'u'"),
])
def test_serialize_refuses_invalid_messages(kw, text):
    with pytest.raises(ValueError if "range" not in text else OverflowError) as e:
        _wire.serialize(message(**kw))
    assert text in str(e.value)


def test_serialize_arguments():
    with pytest.raises(TypeError):
        _wire.serialize(object())
    for args, kwargs, exc in [((object(), 1), {}, TypeError), ((message(), "1"), {}, TypeError),
                              ((message(),), {"serial": "1"}, TypeError),
                              ((message(), 2 ** 32), {}, ValueError),
                              ((message(),), {"serial": 2 ** 32}, ValueError)]:
        with pytest.raises(exc):
            _wire.serialize(*args, **kwargs)
    assert _wire.serialize(message(), 8) == _wire.serialize(message(), serial=8, big_endian=False)


def test_serialize_header_values_of_subclasses_as_plain_ones():
    class Name(str):
        pass
    plain = message(interface="org.x.I", destination=":1.5", signature="s", body=["x"],
                    unix_fds=1)
    sub = message(interface=Name("org.x.I"), destination=Name(":1.5"), path=Name("/org/x"),
                  signature=Name("s"), body=["x"], unix_fds=1)
    for big in (False, True):
        assert _wire.serialize(sub, 3, big) == _wire.serialize(plain, 3, big)
    with pytest.raises(ValueError, match="not ASCII"):
        _wire.serialize(message(member="Pi\u00f1g"))


# ---------------------------------------------------------------------------
# Round trips and the GLib cross-check

def wire_plain(sig, v):
    """The peer's plain form of a value in _wire's form."""
    c = sig[0]
    if c == "d":
        return struct.pack("<d", v).hex()
    if c == "v":
        return [v.signature, wire_plain(v.signature, v.value)]
    if c == "(":
        return [wire_plain(t, x) for t, x in zip(split(sig[1:-1]), v)]
    if sig.startswith("a{"):
        key, val = split(sig[2:-1])
        return [[wire_plain(key, k), wire_plain(val, x)] for k, x in v.items()]
    if sig == "ay":
        return list(v)
    if c == "a":
        return [wire_plain(sig[1:], x) for x in v]
    return v


HEADER_FIELDS = {1: "path", 2: "interface", 3: "member", 4: "error_name", 5: "reply_serial",
                 6: "destination", 7: "sender", 9: "unix_fds"}


def samples(count=300):
    rng = random.Random(g.SEED + 11)
    out = []
    for i in range(count):
        s = g.Sample(rng, i)
        types = [wd.gen_type(rng) for _ in range(rng.choice([0, 1, 2, 3]))]
        body = [wd.wire_out(t, wd.gen_value(rng, t)) for t in types]
        fields = {HEADER_FIELDS[code]: value for code, (_, value) in s.headers.items()}
        if "reply_serial" in fields:
            fields["reply_serial"] = fields["reply_serial"] or 1
        m = _wire.Message(message_type=s.type, serial=s.serial or 1, flags=s.flags,
                          signature="".join(types), body=body, **fields)
        out.append((m, types, rng.random() < 0.5))
    return out


def test_encode_decode_round_trip():
    for m, types, big in samples():
        data = _wire.encode(m.signature, m.body, big_endian=big)
        assert wd.same(_wire.decode(m.signature, data, big_endian=big), m.body), m


def test_serialize_reader_round_trip():
    msgs = samples()
    sigs = "".join(m.signature for m, _, _ in msgs)
    assert all(code in sigs for code in wd.WIRE_BASIC + "a{}()v")
    assert all(a in sigs for a in ("ao", "ag", "ah"))
    stream = b"".join(_wire.serialize(m, big_endian=big) for m, _, big in msgs)
    got = _wire.Reader().feed(stream)
    assert len(got) == len(msgs)
    for (m, _, _), back in zip(msgs, got):
        assert type(back) is _wire.Message, (m, back)
        for name in ("message_type", "flags", "serial", "signature") + tuple(HEADER_FIELDS.values()):
            assert getattr(back, name) == getattr(m, name), (m, name)
        assert wd.same(back.body, m.body), m


BIG = bytes(range(256)) * 1024          # 256 KiB: the least kept apart


class Blob(bytes):
    pass


@pytest.mark.parametrize("sig, body, tail", [
    ("ay", [BIG], lambda b: b[0]),
    ("uay", [1, BIG + b"x"], lambda b: b[1]),
    ("a(say)", [[("a", BIG), ("b", BIG + b"z")]], lambda b: b[0][1][1]),  # only the last stays apart
    ("aay", [[BIG, b"y"]], None),                  # more follows it: copied
    ("ayu", [BIG, 1], None),
    ("ay", [BIG[:-1]], None),                      # too small to pay
    ("ay", [bytearray(BIG)], None),                # mutable: copied as it is now
    ("ay", [Blob(BIG)], None),
    ("ay", [memoryview(BIG)], None),
    ("s", ["x"], None),
])
@pytest.mark.parametrize("big_endian", [False, True])
def test_serialize_pieces_leave_a_big_tail_uncopied(sig, body, tail, big_endian):
    msg = _wire.Message(message_type=4, path="/a", interface="a.b", member="C", signature=sig,
                        body=body)
    whole = _wire.serialize(msg, 9, big_endian=big_endian)
    got = _wire.serialize_pieces(msg, 9, big_endian=big_endian)
    if tail is None:
        assert type(got) is bytes and got == whole
    else:
        head, last = got
        assert type(head) is bytes and last is tail(body) and head + last == whole
    back = _wire.Reader().feed(whole)[0]
    assert back.serial == 9 and back.body == [bytes(b) if isinstance(b, memoryview) else b
                                              for b in body]


def test_serialize_pieces_count_the_tail_in_the_limits():
    big = bytes(1 << 26)
    msg = _wire.Message(message_type=4, path="/a", interface="a.b", member="C", signature="ayay",
                        body=[big, big])
    with pytest.raises(ValueError, match="at most"):
        _wire.serialize_pieces(msg, 1)
    msg.signature, msg.body = "ay", [big + b"x"]
    with pytest.raises(ValueError, match="array of 67108865 bytes is too long"):
        _wire.serialize_pieces(msg, 1)


def test_glib_reads_what_wire_writes(peer):
    for m, types, big in samples():
        blob = _wire.serialize(m, big_endian=big)
        reply = peer.ask(op="parse", blob=blob.hex())
        assert "error" not in reply, (m, reply)
        headers = {str(code): [sig, getattr(m, name)] for code, (sig, name) in {
            1: ("o", "path"), 2: ("s", "interface"), 3: ("s", "member"), 4: ("s", "error_name"),
            5: ("u", "reply_serial"), 6: ("s", "destination"), 7: ("s", "sender"),
            9: ("u", "unix_fds")}.items() if getattr(m, name) is not None}
        if m.signature:
            headers["8"] = ["g", m.signature]
        want = {"type": m.message_type, "serial": m.serial, "flags": m.flags,
                "byte_order": "B" if big else "l", "headers": headers, "signature": m.signature,
                "body": [wire_plain(t, v) for t, v in zip(types, m.body)] if types else None}
        assert json.dumps(reply, sort_keys=True) == json.dumps(want, sort_keys=True), m


def test_variant_subclasses_are_read_through_their_attributes():
    class Fixed(Variant):
        @property
        def _value(self):
            return 7

        @_value.setter
        def _value(self, value):
            pass

    assert _wire.encode("v", [Fixed("y", 1)]) == h("01 7900 07")
    with pytest.raises(TypeError) as e:
        _wire.encode("v", [Variant.__new__(Variant)])
    assert "without its signature" in str(e.value)
