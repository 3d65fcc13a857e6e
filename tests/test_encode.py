import enum
import logging
import sys
import warnings

import pytest

from conftest import TraceLogger, run_python
from nolka import nolka_struct
from nolka.message import HeaderField, Message
from nolka.types import ObjectPath, Signature, enforce_type

dump = nolka_struct.dump_struct


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def nested_list(depth):
    value = [1]
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_tuple(depth):
    value = (1,)
    for _ in range(depth - 1):
        value = (value,)
    return value


def nested_variant(depth):
    value = 1
    for _ in range(depth):
        value = enforce_type(b"v", value)
    return value


class Color(enum.IntEnum):
    RED = 3


# ---------------------------------------------------------------- layouts

@pytest.mark.parametrize("sig, value, expected", [
    # fixed-size values
    (b"y", 1, "01"),
    (b"y", 255, "ff"),
    (b"n", -2, "feff"),
    (b"n", -32768, "0080"),
    (b"q", 65535, "ffff"),
    (b"i", 1, "01000000"),
    (b"i", -2147483648, "00000080"),
    (b"u", 4294967295, "ffffffff"),
    (b"x", -2 ** 63, "0000000000000080"),
    (b"x", 2 ** 63 - 1, "ffffffffffffff7f"),
    (b"t", 2 ** 64 - 1, "ffffffffffffffff"),
    (b"t", 2 ** 63, "0000000000000080"),
    (b"d", 1.5, "000000000000f83f"),
    (b"d", 3, "0000000000000840"),
    (b"d", -0.0, "0000000000000080"),
    (b"i", 2.9, "02000000"),
    (b"i", -2.9, "feffffff"),
    (b"u", True, "01000000"),
    (b"y", Color.RED, "03"),
    (b"(yu)", (1, 5), "01000000 05000000"),
    (b"(yt)", (1, 1), "01000000 00000000 0100000000000000"),
    # booleans by truth value
    (b"b", True, "01000000"),
    (b"b", "x", "01000000"),
    (b"b", [0], "01000000"),
    (b"b", 7, "01000000"),
    (b"b", False, "00000000"),
    (b"b", None, "00000000"),
    (b"b", 0, "00000000"),
    (b"b", "", "00000000"),
    # strings, paths, signatures
    (b"s", "", "00000000 00"),
    (b"s", b"", "00000000 00"),
    (b"s", "ab", "02000000 616200"),
    (b"s", b"a\x00b", "03000000 610062 00"),
    (b"s", "\xe9\u20ac", "05000000 c3a9e282ac 00"),
    (b"(ys)", (1, "ab"), "01000000 02000000 616200"),
    (b"o", "/a", "02000000 2f6100"),
    (b"o", b"/a/b", "04000000 2f612f62 00"),
    (b"o", ObjectPath(b"/"), "01000000 2f00"),
    (b"o", bytearray(b"/x"), "02000000 2f7800"),
    (b"g", "ai", "02 616900"),
    (b"g", b"", "00 00"),
    (b"g", Signature(b"a{sv}"), "05 617b73767d 00"),
    (b"(yg)", (1, "i"), "01 01 6900"),
    # variants
    (b"v", enforce_type(b"i", 5), "01 6900 00 05000000"),
    (b"v", enforce_type(b"t", 1), "01 7400 0000000000 0100000000000000"),
    (b"v", 5, "01 6900 00 05000000"),
    (b"v", "k", "01 7300 00 01000000 6b00"),
    (b"v", [1, 2], "02 616900 08000000 01000000 02000000"),
    (b"v", (1, "a"), "04 28697329 00 0000 01000000 01000000 6100"),
    (b"v", enforce_type(b"v", enforce_type(b"y", 7)), "01 7600 01 7900 07"),
    # a dictionary inside a variant keeps its braces on the wire
    (b"v", enforce_type(b"a{sv}", [("k", 1)]),
     "05 617b73767d 00 00 10000000 00000000 01000000 6b00 01 6900 000000 01000000"),
    (b"v", enforce_type(b"a{yy}", []), "05 617b79797d 00 00 00000000 00000000"),
    (b"v", enforce_type(b"{si}", ("k", 1)), "04 7b73697d 00 0000 01000000 6b00 0000 01000000"),
    # arrays
    (b"ai", [1, 2], "08000000 01000000 02000000"),
    (b"ai", (1, 2), "08000000 01000000 02000000"),
    (b"ai", iter([1, 2]), "08000000 01000000 02000000"),
    (b"ai", (i for i in [1, 2]), "08000000 01000000 02000000"),
    (b"ax", [1], "08000000 00000000 0100000000000000"),
    (b"ax", [], "00000000 00000000"),
    (b"ay", [], "00000000"),
    (b"ay", [1, 2, 3], "03000000 010203"),
    (b"ay", b"\x01\x02", "02000000 0102"),
    (b"as", ["a", "bc"], "0f000000 01000000 6100 0000 02000000 626300"),
    (b"as", "ab", "0e000000 01000000 6100 0000 01000000 6200"),
    (b"as", {"k": 1}, "06000000 01000000 6b00"),
    (b"aai", [[1], []], "0c000000 04000000 01000000 00000000"),
    (b"a(yy)", [(1, 2), (3, 4)], "0a000000 00000000 0102 000000000000 0304"),
    (b"a(yy)", [], "00000000 00000000"),
    (b"av", [1, "a"], "12000000 01 6900 00 01000000 01 7300 00 01000000 6100"),
    # structures and dictionary entries
    (b"(y(y)y)", (1, (2,), 3), "01 00000000000000 02 03"),
    (b"(yy)", [1, 2], "0102"),
    (b"()", (), ""),
    (b"(a{si})", ([("k", 1)],),
     "0c000000 00000000 01000000 6b00 0000 01000000"),
    (b"(a{si})", ({("k", 1): None},),
     "0c000000 00000000 01000000 6b00 0000 01000000"),
    (b"(a{sai})", ([("k", [1])],),
     "10000000 00000000 01000000 6b00 0000 04000000 01000000"),
    # only the first complete type counts
    (b"ii", 5, "05000000"),
    (b"sx", "a", "01000000 6100"),
])
def test_layout(sig, value, expected):
    assert dump(sig, value) == h(expected)


def test_dump_struct_returns_a_bytearray():
    result = dump(b"i", 1)
    assert type(result) is bytearray
    assert result == bytearray(b"\x01\x00\x00\x00")
    assert dump(signature=b"y", args=1) == b"\x01"


def test_long_values_and_signatures():
    text = "x" * 70000
    assert dump(b"s", text) == (70000).to_bytes(4, "little") + text.encode() + b"\x00"
    sig = b"y" * 254
    assert dump(b"g", sig) == b"\xfe" + sig + b"\x00"
    struct = b"(" + b"y" * 252 + b")"
    assert dump(b"v", enforce_type(struct, (1,) * 252)) == (
        b"\xfe" + struct + b"\x00" + b"\x01" * 252)
    items = list(range(10000))
    assert dump(b"au", items) == (40000).to_bytes(4, "little") + b"".join(
        i.to_bytes(4, "little") for i in items)


def test_nesting_to_the_limit():
    limit = 128
    assert dump(b"a" * 64 + b"i", nested_list(64))[-4:] == b"\x01\x00\x00\x00"
    assert dump(b"a" * limit + b"i", nested_list(limit))[-4:] == b"\x01\x00\x00\x00"
    assert dump(b"(" * limit + b"y" + b")" * limit, nested_tuple(limit)) == b"\x01"
    assert dump(b"v", nested_variant(limit - 1))[-4:] == b"\x01\x00\x00\x00"
    text = "Value nested too deeply: more than 128 levels of arrays, structures and variants"
    for sig, value in [(b"a" * (limit + 1) + b"i", nested_list(limit + 1)),
                       (b"(" * (limit + 1) + b"y" + b")" * (limit + 1), nested_tuple(limit + 1)),
                       (b"v", nested_variant(limit)),
                       (b"a" * 100000 + b"i", nested_list(1000))]:
        with pytest.raises(ValueError) as e:
            dump(sig, value)
        assert str(e.value) == text


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize("sig, value, exc, text", [
    (b"a{si}", [("k", 1)], NotImplementedError, "Don't know alignment for {"),
    (b"ao", [], NotImplementedError, "Don't know alignment for o"),
    (b"ag", [], NotImplementedError, "Don't know alignment for g"),
    (b"a", [], IndexError, "index out of range"),
    (b"a\x80", [], OverflowError, "value too large to convert to char"),
    (b"(ii)", (1,), ValueError, "Arguments ((1,)) don't match signature ([b'i', b'i'])"),
    (b"(i)", [], ValueError, "Arguments ([]) don't match signature ([b'i'])"),
    (b"(is)", (1, 2), TypeError, "Expected bytes, got int"),
    (b"(i)", (i for i in [1]), TypeError, "object of type 'generator' has no len()"),
    (b"(aii)", ([1],), ValueError, "Arguments (([1],)) don't match signature ([b'ai', b'i'])"),
    (b"(a)", ([],), IndexError, "string index out of range"),
    (b"(i))", (1,), ValueError, "Invalid signature b'i)': mismatched ')' at position 1"),
    (b"((i)", ((1,),), ValueError, "Invalid signature b'(i': one or more ')' missing"),
    (b"i", "5", TypeError, "an integer is required"),
    (b"i", None, TypeError, "an integer is required"),
    (b"x", b"1", TypeError, "an integer is required"),
    (b"d", "1.5", TypeError, None),
    (b"d", 2 ** 1024, OverflowError, "int too large to convert to float"),
    (b"y", 256, OverflowError, "value too large to convert to uint8_t"),
    (b"y", -1, OverflowError, "can't convert negative value to uint8_t"),
    (b"n", -32769, OverflowError, "value too large to convert to int16_t"),
    (b"n", 32768, OverflowError, "value too large to convert to int16_t"),
    (b"q", -1, OverflowError, "can't convert negative value to uint16_t"),
    (b"q", 65536, OverflowError, "value too large to convert to uint16_t"),
    (b"i", 2 ** 31, OverflowError, "value too large to convert to int32_t"),
    (b"i", -2 ** 31 - 1, OverflowError, "value too large to convert to int32_t"),
    (b"i", 2 ** 100, OverflowError, "value too large to convert to int32_t"),
    (b"u", -1, OverflowError, "can't convert negative value to uint32_t"),
    (b"u", 2 ** 32, OverflowError, "value too large to convert to uint32_t"),
    (b"y", -2 ** 100, OverflowError, "can't convert negative value to uint8_t"),
    (b"x", 2 ** 63, OverflowError, "Python int too large to convert to C long"),
    (b"t", -1, OverflowError, "can't convert negative value to uint64_t"),
    (b"t", 2 ** 64, OverflowError, "Python int too large to convert to C unsigned long"),
    (b"i", float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (b"i", float("nan"), ValueError, "cannot convert float NaN to integer"),
    (b"s", bytearray(b"a"), TypeError, "Expected bytes, got bytearray"),
    (b"s", Signature(b"a"), TypeError, "Expected bytes, got Signature"),
    (b"s", 1, TypeError, "Expected bytes, got int"),
    (b"s", None, TypeError, "object of type 'NoneType' has no len()"),
    (b"s", "\ud800", UnicodeEncodeError, None),
    (b"o", "a", ValueError, "Object path does not start with '/': b'a' (97)"),
    (b"o", ObjectPath(b"a"), ValueError, "Object path does not start with '/': b'a' (97)"),
    (b"o", "/\xe9", UnicodeEncodeError, None),
    (b"o", None, TypeError, "cannot convert 'NoneType' object to bytes"),
    (b"o", 2, ValueError, "Object path does not start with '/': b'\\x00\\x00' (0)"),
    (b"o", "", IndexError, "index out of range"),
    (b"o", "//", AssertionError, "Object path contains empty element ('//')"),
    (b"o", "/a/", AssertionError, "Object path ends with '/'"),
    (b"g", "a", IndexError, "string index out of range"),
    (b"g", "(i", ValueError, "Invalid signature b'(i': one or more ')' missing"),
    (b"g", "y" * 255, AssertionError, "Your signature is too long"),
    (b"g", None, TypeError, "cannot convert 'NoneType' object to bytes"),
    (b"v", enforce_type(b"", 1), ValueError,
     "Variant signature b'' is not exactly one complete type"),
    (b"v", {}, TypeError, "Cannot guess a D-Bus signature for type dict"),
    (b"v", enforce_type(b"y" * 255, 1), AssertionError, "Your signature is too long"),
    (b"z", 1, NotImplementedError, "Don't know what to do with b'z'"),
    (b"{si}", ("k", 1), NotImplementedError, "Don't know what to do with b'{si}'"),
    (b")", 1, NotImplementedError, "Don't know what to do with b')'"),
    (b"\x80", 1, ValueError, "chr() arg not in range(0x110000)"),
    (b"(\xffy)", (1, 2), ValueError, "chr() arg not in range(0x110000)"),
    (b"", 1, IndexError, "string index out of range"),
    (None, 1, TypeError, "'NoneType' object is not subscriptable"),
    ("i", 1, TypeError, "Expected bytes, got str"),
    (bytearray(b"i"), 1, TypeError, "Expected bytes, got bytearray"),
    (Signature(b"i"), 1, TypeError, "Expected bytes, got Signature"),
    (b"ai", 5, TypeError, "'int' object is not iterable"),
])
def test_errors(sig, value, exc, text):
    with pytest.raises(exc) as e:
        dump(sig, value)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


@pytest.mark.parametrize("sig", [b"ii", b"", b"si", b"a", b"(i", b"i)", b")", b"{sv}{sv}",
                                 b"(y\xff)"])
def test_variant_signature_must_be_one_complete_type(sig):
    ob = nolka_struct.OutputBuffer()
    m = Message()
    m.message_type, m.serial = 1, 1
    m.headers = {3: enforce_type(sig, 5)}
    with pytest.raises(ValueError) as e:
        ob.put_message(m)
    assert str(e.value) == "Variant signature %r is not exactly one complete type" % sig
    # the fixed part and the field code; nothing of the variant
    assert ob.get() == h("6c010001 00000000 01000000 00000000 03")


def test_argument_errors():
    with pytest.raises(TypeError) as e:
        dump(b"i")
    assert str(e.value) == "dump_struct() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError) as e:
        dump(b"i", 1, x=2)
    assert str(e.value) == "dump_struct() got an unexpected keyword argument 'x'"
    with pytest.raises(TypeError) as e:
        dump(b"i", signature=b"i")
    assert str(e.value) == "dump_struct() got multiple values for keyword argument 'signature'"
    with pytest.raises(TypeError) as e:
        dump(args=1)
    assert str(e.value) == "dump_struct() takes exactly 2 positional arguments (0 given)"


# ---------------------------------------------------------------- conversions

class Int:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class MyInt(int):
    def __int__(self):  # an int subclass is taken by value, never converted
        raise AssertionError("called")


class Float:
    def __init__(self, result):
        self.result = result

    def __float__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Truth:
    def __init__(self, result):
        self.result = result

    def __bool__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def test_integer_conversion():
    assert dump(b"q", Int(7)) == b"\x07\x00"
    assert dump(b"i", MyInt(-1)) == b"\xff\xff\xff\xff"
    assert dump(b"t", Int(2 ** 64 - 1)) == b"\xff" * 8
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert dump(b"y", Int(MyInt(9))) == b"\x09"
    assert [str(w.message) for w in caught] == [
        "__int__ returned non-int (type MyInt).  The ability to return an instance of a strict "
        "subclass of int is deprecated, and may be removed in a future version of Python."]
    assert caught[0].category is DeprecationWarning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            dump(b"y", Int(MyInt(9)))
    with pytest.raises(TypeError) as e:
        dump(b"u", Int("1"))
    assert str(e.value) == "__int__ returned non-int (type str)"
    with pytest.raises(OverflowError) as e:
        dump(b"y", Int(256))
    assert str(e.value) == "value too large to convert to uint8_t"


def test_float_and_bool_conversion():
    assert dump(b"d", Float(0.5)) == h("000000000000e03f")
    assert dump(b"b", Truth(True)) == b"\x01\x00\x00\x00"
    for exc in (ZeroDivisionError("x"), TypeError("y")):
        with pytest.raises(type(exc)):
            dump(b"d", Float(exc))
        with pytest.raises(type(exc)):
            dump(b"b", Truth(exc))
    with pytest.raises(TypeError):
        dump(b"d", Float("1"))
    with pytest.raises(TypeError):
        dump(b"b", Truth(1))


class OwnFloat(float):
    def __float__(self):
        return 2.0


class PlainFloat(float):
    pass


def test_float_subclass_goes_through_its_float_conversion():
    assert dump(b"d", OwnFloat(1.0)) == h("0000000000000040")
    assert dump(b"(yd)", (1, OwnFloat(1.0))) == h("01 00000000000000 0000000000000040")
    assert dump(b"ad", [OwnFloat(1.0), 0.5]) == h(
        "10000000 00000000 0000000000000040 000000000000e03f")
    assert dump(b"d", PlainFloat(1.5)) == h("000000000000f83f")


# ---------------------------------------------------------------- logger records

def record_tuples(records):
    return [(r.levelno, r.msg, r.args) for r in records]


def test_invalid_primitive_record(records):
    with pytest.raises(TypeError):
        dump(b"i", "5")
    assert record_tuples(records) == [(logging.ERROR, "Invalid value for primitive %s: %r",
                                       (105, "5"))]
    assert records[0].getMessage() == "Invalid value for primitive 105: '5'"
    assert records[0].name == "nolka.nolka_struct"


@pytest.mark.parametrize("sig, value", [
    (b"y", 300),
    (b"i", Int(ValueError("v"))),
    (b"b", Truth(ZeroDivisionError())),
    (b"(ii)", (1,)),
    (b"z", 1),
    (b"ai", 5),
])
def test_no_record_for_other_errors(records, sig, value):
    with pytest.raises(Exception):
        dump(sig, value)
    assert records == []


@pytest.mark.parametrize("sig, value, code", [
    (b"b", Truth(TypeError("t")), 98),
    (b"b", Truth(1), 98),
    (b"d", None, 100),
    (b"x", Int("1"), 120),
])
def test_record_for_every_type_error(records, sig, value, code):
    with pytest.raises(TypeError):
        dump(sig, value)
    assert [r.args for r in records] == [(code, value)]


def test_failed_to_put_records_innermost_first(records):
    value = (1, [(2, "x")])
    with pytest.raises(TypeError) as e:
        dump(b"(ia(ii))", value)
    assert str(e.value) == "an integer is required"
    text = "Failed to put %r as type %s while serializing args: %r as %r"
    assert record_tuples(records) == [
        (logging.ERROR, "Invalid value for primitive %s: %r", (105, "x")),
        (logging.ERROR, text, ("x", b"i", (2, "x"), [b"i", b"i"])),
        (logging.ERROR, text, ([(2, "x")], b"a(ii)", value, [b"i", b"a(ii)"])),
    ]


def test_failed_to_put_for_any_exception(records):
    with pytest.raises(OverflowError):
        dump(b"(yy)", (1, 256))
    assert [r.args for r in records] == [(256, b"y", (1, 256), [b"y", b"y"])]


def test_records_go_through_the_module_logger(monkeypatch):
    calls = []

    class Fake:
        def error(self, *args):
            calls.append(args)

    monkeypatch.setattr(nolka_struct, "logger", Fake())
    with pytest.raises(TypeError):
        dump(b"(s)", (1,))
    assert calls == [("Failed to put %r as type %s while serializing args: %r as %r",
                      1, b"s", (1,), [b"s"])]

    class Broken:
        def error(self, *args):
            raise KeyError("broken logger")

    monkeypatch.setattr(nolka_struct, "logger", Broken())
    with pytest.raises(KeyError) as e:
        dump(b"(s)", (1,))
    assert isinstance(e.value.__context__, TypeError)


def test_primitives_is_looked_up_at_every_use(monkeypatch):
    monkeypatch.setattr(nolka_struct, "primitives", {105, 122})
    assert dump(b"i", 1) == b"\x01\x00\x00\x00"
    with pytest.raises(NotImplementedError) as e:
        dump(b"y", 1)
    assert str(e.value) == "Don't know what to do with b'y'"
    with pytest.raises(NotImplementedError) as e:
        dump(b"z", 1)
    assert str(e.value) == "Unknown primitive signature 122"
    monkeypatch.delattr(nolka_struct, "primitives")
    with pytest.raises(NameError) as e:
        dump(b"i", 1)
    assert str(e.value) == "name 'primitives' is not defined"
    assert dump(b"s", "a") == h("01000000 6100")  # strings never ask


def test_variant_lookups_follow_the_types_module(monkeypatch):
    from nolka import types
    monkeypatch.setattr(types, "guess_signature", lambda value: b"y")
    assert dump(b"v", 7) == h("01 7900 07")

    class Enforced:
        _signature = bytearray(b"y")
        _value = 7

    monkeypatch.setattr(types, "enforce_type", Enforced)
    with pytest.raises(TypeError) as e:
        dump(b"v", Enforced())
    assert str(e.value) == "Expected bytes, got bytearray"
    Enforced._signature = None
    with pytest.raises(TypeError) as e:
        dump(b"v", Enforced())
    assert str(e.value) == "object of type 'NoneType' has no len()"
    Enforced._signature = "y"
    with pytest.raises(TypeError):
        dump(b"v", Enforced())


class OtherPath(bytes):
    pass


@pytest.mark.parametrize("name, replacement, value, expected", [
    ("ObjectPath", OtherPath, ObjectPath(b"/a"), b"ay"),
    ("ObjectPath", OtherPath, OtherPath(b"/a"), b"o"),
    ("ObjectPath", bytes, b"/a", b"o"),
    ("Signature", OtherPath, Signature(b"i"), b"ay"),
    ("Signature", bytes, b"i", b"g"),
])
def test_guessed_variants_follow_rebound_wrapper_types(monkeypatch, name, replacement, value,
                                                       expected):
    from nolka import types
    monkeypatch.setattr(types, name, replacement)
    assert types.guess_signature(value) == expected
    assert dump(b"v", value) == dump(b"v", enforce_type(expected, value))


def test_guessed_variants_follow_replaced_guess_code(monkeypatch):
    from nolka import types
    monkeypatch.setattr(types.guess_signature, "__code__", (lambda value: b"y").__code__)
    assert dump(b"v", 7) == h("01 7900 07")


# ---------------------------------------------------------------- hostile values

class Len:
    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __iter__(self):
        if isinstance(self.items, BaseException):
            raise self.items
        return iter(self.items)


def test_hostile_lengths_and_iterators():
    assert dump(b"(yy)", Len(2, [1, 2])) == b"\x01\x02"
    assert dump(b"(yy)", Len(2, [1, 2, 3])) == b"\x01\x02"  # the rest is left unread
    with pytest.raises(ValueError) as e:
        dump(b"(yy)", Len(2, [1]))
    assert str(e.value).startswith("Arguments (<")
    with pytest.raises(ZeroDivisionError):
        dump(b"(y)", Len(ZeroDivisionError(), [1]))
    with pytest.raises(ValueError):
        dump(b"(y)", Len(-1, [1]))
    with pytest.raises(KeyError):
        dump(b"(y)", Len(1, KeyError()))
    with pytest.raises(KeyError):
        dump(b"ay", Len(1, KeyError()))

    def failing():
        yield 1
        raise RuntimeError("midway")

    with pytest.raises(RuntimeError):
        dump(b"ay", failing())


def test_list_mutated_while_written():
    items = []

    class Clear:
        def __int__(self):
            del items[:]
            return 1

    items.extend([1, Clear(), 3, 4])
    assert dump(b"ai", items) == h("08000000 01000000 01000000")

    class Append:
        def __int__(self):
            items.append(9)
            return 2

    items[:] = [Append(), 5]
    assert dump(b"ai", items) == h("0c000000 02000000 05000000 09000000")

    fields = []

    class Shrink:
        def __int__(self):
            del fields[:]
            return 1

    fields.extend([Shrink(), 2])
    with pytest.raises(ValueError) as e:
        dump(b"(ii)", fields)
    assert str(e.value) == "Arguments ([]) don't match signature ([b'i', b'i'])"


def test_recursive_values():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        dump(b"v", loop)
    with pytest.raises(ValueError, match="nested too deeply"):
        dump(b"a" * 200 + b"i", loop)
    self_variant = enforce_type(b"v", None)
    self_variant._value = self_variant
    with pytest.raises(ValueError, match="nested too deeply"):
        dump(b"v", self_variant)
    with pytest.raises(ValueError, match="nested too deeply"):
        dump(b"av", [self_variant])


# ---------------------------------------------------------------- traces

def traced(sig, payload, log=None):
    """Writes `payload` as the body of a message into a buffer with a tracing log."""
    log = log or TraceLogger()
    ob = nolka_struct.OutputBuffer()
    ob.__setstate__((bytearray(), log))
    m = Message()
    m.message_type, m.serial = 1, 1
    m.headers = {HeaderField.SIGNATURE: Signature(sig)}
    m.payload = payload
    ob.put_message(m)
    data = ob.get()
    calls = log.calls[log.messages().index("Writing payload") + 1:]
    return data, calls


def test_trace_of_primitives_and_alignment():
    data, calls = traced(b"yu", [1, 5])
    assert data[16 + 8:] == h("01 000000 05000000")
    assert calls == [
        ("Putting single: %r, %r", "y", 1),
        ("Putting single: %r, %r", "u", 5),
        ("Aligning to %d with %d zeros", 4, 3),
    ]


def test_trace_of_arrays_strings_and_variants():
    data, calls = traced(b"asvg", [["a", "bc"], 7, "i"])
    body_start = 32  # a header of 26 bytes, padded
    assert calls == [
        ("Putting single: %r, %r", "a", ["a", "bc"]),
        ("Array of %s: %s", b"s", ["a", "bc"]),
        ("Putting single: %r, %r", "s", "a"),
        ("Putting single: %r, %r", "s", "bc"),
        ("Aligning to %d with %d zeros", 4, 2),
        ("Array items recorded, len=%d [%d:%d], length offset: %d",
         15, body_start + 4, body_start + 19, body_start),
        ("Putting single: %r, %r", "v", 7),
        ("Guessed variant signature for %r: %s", 7, b"i"),
        ("Putting signature %s", b"i"),
        ("Putting single: %r, %r", "i", 7),
        ("Aligning to %d with %d zeros", 4, 2),
        ("Putting single: %r, %r", "g", "i"),
        ("Putting signature %s", b"i"),
    ]
    assert data[body_start:] == h(
        "0f000000 01000000 6100 0000 02000000 626300 01 6900 0000 07000000 01 6900")


def test_trace_of_structures_and_enforced_variants():
    value = enforce_type(b"a{sy}", [("k", 2)])
    data, calls = traced(b"(y)v", [(1,), value])
    assert calls == [
        ("Putting single: %r, %r", "(", (1,)),
        ("Putting single: %r, %r", "y", 1),
        ("Putting single: %r, %r", "v", value),
        ("Putting signature %s", b"a{sy}"),
        ("Putting single: %r, %r", "a", [("k", 2)]),
        ("Array of %s: %s", b"(sy)", [("k", 2)]),
        ("Aligning to %d with %d zeros", 8, 4),
        ("Putting single: %r, %r", "(", ("k", 2)),
        ("Putting single: %r, %r", "s", "k"),
        ("Putting single: %r, %r", "y", 2),
        ("Array items recorded, len=%d [%d:%d], length offset: %d", 7, 48, 55, 40),
    ]
    assert data[32:] == h("01 05 617b73797d 00 07000000 00000000 01000000 6b00 02")


def test_trace_of_empty_array_pads_after_length():
    data, calls = traced(b"ax", [[]])
    assert data[24:] == h("00000000 00000000")
    assert calls == [("Putting single: %r, %r", "a", []),
                     ("Array of %s: %s", b"x", []),
                     ("Aligning to %d with %d zeros", 8, 4),
                     ("Array items recorded, len=%d [%d:%d], length offset: %d", 0, 32, 32, 24)]


def test_plain_logger_builds_no_trace_arguments():
    class Loud:
        def __repr__(self):
            raise AssertionError("formatted")

    # Trace arguments are never formatted, and with a plain RecursiveLogger
    # not even built; chr() of the code still fails for a non-ASCII code.
    assert dump(b"b", Loud()) == b"\x01\x00\x00\x00"
    with pytest.raises(ValueError):
        dump(b"\xff", Loud())


def test_nesting_scope_is_entered_and_left():
    class Counting(TraceLogger):
        def __init__(self):
            TraceLogger.__init__(self)
            self.depth = 0
            self.exits = []

        def __enter__(self):
            self.depth += 1

        def __exit__(self, *exc):
            self.depth -= 1
            self.exits.append(exc[0])

    log = Counting()
    with pytest.raises(TypeError):
        traced(b"(ai)", [([1, "x"],)], log)
    assert log.depth == 0
    # put_single "i", put_single "a" (the array opens no scope of its own),
    # put_multiple, put_single "(", put_multiple of the body, put_message
    assert log.exits[-6:] == [TypeError] * 6
    assert TypeError not in log.exits[:-6]

    plain = nolka_struct.RecursiveLogger(None)
    with pytest.raises(TypeError):
        traced(b"(ai)", [([1, "x"],)], plain)
    assert plain.__reduce__()[1][2] == (0, None)


def test_failing_trace_is_raised():
    class Failing(TraceLogger):
        def warning(self, msg, *args):
            if msg.startswith("Array of"):
                raise KeyError("trace")

    with pytest.raises(KeyError):
        traced(b"ai", [[1]], Failing())


# ---------------------------------------------------------------- arrays of fixed-size values

@pytest.mark.parametrize("sig, items", [
    (b"ai", [1, True, 2.9, Int(3), -4, MyInt(5), 6]),
    (b"ay", [1, 2, 300, 4]),
    (b"ay", [1, "x", 3]),
    (b"ad", [1, 2.5, 2 ** 1024, 1.0]),
    (b"ad", [1, Float(0.25), 2]),
    (b"at", [1, 2 ** 63, 2 ** 64 - 1, -1]),
    (b"ax", (-2 ** 63, 2 ** 63 - 1, 2 ** 63)),
    (b"ab", [True, None, False, 0, [1], Truth(ZeroDivisionError())]),
    (b"an", (1, -2, 40000)),
    (b"aq", [65535, Color.RED, 65536]),
    (b"ay", b"\x00\xff"),
    (b"ay", bytearray(b"\x01\x02")),
    (b"au", list(range(3000)) + [2 ** 32]),
    (b"ad", [0.5] * 1000),
    (b"a(i)", [(1,)]),
])
def test_fixed_size_arrays_match_item_by_item_writing(sig, items, records):
    # A tracing log takes every item through put_single; with a plain log
    # runs of exact built-in values may be written at once.
    results = []
    for log in (TraceLogger(), nolka_struct.RecursiveLogger(None)):
        ob = nolka_struct.OutputBuffer()
        ob.__setstate__((bytearray(b"\x07"), log))
        m = Message()
        m.message_type, m.serial = 1, 1
        m.headers = {HeaderField.SIGNATURE: Signature(b"y" + sig)}
        m.payload = [9, items]
        try:
            ob.put_message(m)
            error = None
        except Exception as e:
            error = (type(e), str(e))
        results.append((ob.get(), error, [r.getMessage() for r in records]))
        del records[:]
    assert results[0] == results[1]


def test_fixed_size_arrays():
    items = list(range(-1000, 1000))
    assert dump(b"ai", items) == (8000).to_bytes(4, "little") + b"".join(
        i.to_bytes(4, "little", signed=True) for i in items)
    assert dump(b"ay", bytes(range(256))) == b"\x00\x01\x00\x00" + bytes(range(256))
    assert dump(b"(yad)", (1, [0.5, 2])) == h(
        "01 000000 10000000 000000000000e03f 0000000000000040")


def test_fixed_size_arrays_and_primitives(monkeypatch):
    # the element alignment already asks `primitives`, so an array of a code
    # taken out of it fails even when empty
    monkeypatch.setattr(nolka_struct, "primitives", {121})
    with pytest.raises(NotImplementedError) as e:
        dump(b"ai", [])
    assert str(e.value) == "Don't know alignment for i"

    class Codes:
        def __init__(self):
            self.asked = 0

        def __contains__(self, code):
            self.asked += 1
            return code in (105, 121)

    codes = Codes()
    monkeypatch.setattr(nolka_struct, "primitives", codes)
    assert dump(b"ai", [1, 2, 3]) == h("0c000000 01000000 02000000 03000000")
    assert codes.asked == 4  # the alignment, then every item
    monkeypatch.delattr(nolka_struct, "primitives")
    with pytest.raises(NameError):
        dump(b"ay", b"")


@pytest.mark.parametrize("log", [TraceLogger, lambda: nolka_struct.RecursiveLogger(None)])
def test_array_of_the_buffer_itself(log):
    data = bytearray(b"abc")
    ob = nolka_struct.OutputBuffer()
    ob.__setstate__((data, log()))
    m = Message()
    m.message_type, m.serial = 1, 1
    m.headers = {HeaderField.SIGNATURE: Signature(b"ay")}
    m.payload = [data]
    ob.put_message(m)
    # the array holds the bytes as they stood after its length was written
    out = ob.get()
    assert out[27:31] == (31).to_bytes(4, "little")
    zero = b"\x00\x00\x00\x00"  # the body length and array length not yet patched
    assert out[7:11] == (35).to_bytes(4, "little")
    assert out[31:] == out[:7] + zero + out[11:27] + zero


# ---------------------------------------------------------------- failures of primitives

def test_serialize_primitive_failures_are_raised():
    out = run_python("""
        import io, sys
        from conftest import TraceLogger
        from nolka import nolka_struct
        from nolka.message import Message, HeaderField
        from nolka.types import Signature

        class NoPadding(TraceLogger):
            def warning(self, msg, *args):
                if msg.startswith("Aligning") and args == (4, 3):
                    raise KeyError("no padding")

        class NoDeepScope(nolka_struct.RecursiveLogger):
            depth = 0

            def __enter__(self):
                self.depth += 1
                if self.depth == 4:  # put_message, put_multiple, put_single, the primitive
                    self.depth -= 1
                    raise RuntimeError("no scope")

            def __exit__(self, *exc):
                self.depth -= 1

        sys.stderr = io.StringIO()
        m = Message()
        m.message_type, m.serial = 1, 1
        m.headers = {HeaderField.SIGNATURE: Signature(b"yu")}
        m.payload = [1, 5]
        for state in [(bytearray(), NoPadding()), (None, nolka_struct.RecursiveLogger(None)),
                      (bytearray(), NoDeepScope(None))]:
            ob = nolka_struct.OutputBuffer()
            ob.__setstate__(state)
            try:
                ob.put_message(m)
                print("written")
            except Exception as e:
                print(type(e).__name__, e)
        print(sys.stderr.getvalue().count("serialize_primitive"))
    """)
    assert out.splitlines() == ["KeyError 'no padding'",
                                "TypeError object of type 'NoneType' has no len()",
                                "RuntimeError no scope", "0"]


# ---------------------------------------------------------------- the buffer changing

def test_buffer_replaced_while_an_array_is_written():
    ob = nolka_struct.OutputBuffer()
    log = nolka_struct.RecursiveLogger(None)
    ob.__setstate__((bytearray(), log))

    class Swap:
        def __int__(self):
            ob.__setstate__((bytearray(), log))
            return 1

    m = Message()
    m.message_type, m.serial = 1, 1
    m.headers = {HeaderField.SIGNATURE: b"ai"}
    m.payload = [[Swap()]]
    with pytest.raises(RuntimeError) as e:
        ob.put_message(m)
    assert str(e.value) == "OutputBuffer's buffer was replaced or shrunk while a value was written"


def test_exported_buffer_cannot_grow():
    ob = nolka_struct.OutputBuffer()
    data = bytearray(b"\x00")
    ob.__setstate__((data, nolka_struct.RecursiveLogger(None)))
    m = Message()
    m.message_type, m.serial = 1, 1
    view = memoryview(data)
    # the first primitive cannot be appended
    with pytest.raises(BufferError):
        ob.put_message(m)
    assert data == b"\x00"
    view.release()
    ob.put_message(m)
    assert ob.get() == b"\x00" + nolka_struct.serialize_message(m)


# ---------------------------------------------------------------- assertions off

def test_signature_length_with_assertions_disabled():
    out = run_python("""
        from nolka import nolka_struct
        from nolka.types import enforce_type
        print(nolka_struct.dump_struct(b"g", "y" * 255)[:1].hex())
        print(len(nolka_struct.dump_struct(b"v", enforce_type(b"(" + b"y" * 253 + b")",
                                                              (1,) * 253))))
        for sig in (b"g", b"v"):
            try:
                nolka_struct.dump_struct(sig, enforce_type(b"y" * 256, 1) if sig == b"v"
                                         else "y" * 256)
            except ValueError as e:
                print(e)
        print(nolka_struct.dump_struct(b"o", "//a/").hex())
    """, optimize=True)
    text = "Signature of 256 bytes is too long: at most 255 fit its length byte"
    assert out.split("\n")[:5] == ["ff", "517", text, text, "040000002f2f612f00"]
