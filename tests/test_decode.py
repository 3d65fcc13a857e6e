import math

import pytest

from conftest import TraceLogger, run_python
from nolka import message, nolka_struct, types
from nolka.nolka_struct import BufferIsTooShort, InputBuffer, RecursiveLogger, load_struct


def make_buffer(data, offset=0, log=None, cls=InputBuffer):
    """A buffer over `data` whose read position is `offset`."""
    buf = cls()
    log = RecursiveLogger(None) if log is None else log
    buf.__setstate__((bytearray(data), message.Message(), log, 0, offset))
    return buf


def state(buf):
    """(buffer, offset) of a buffer."""
    s = buf.__reduce__()[2]
    return bytes(s[0]), s[4]


def offset_of(buf):
    return buf.__reduce__()[2][4]


def h(text):
    return bytes.fromhex(text)


# ---------------------------------------------------------------------------
# Values

@pytest.mark.parametrize("sig, data, expected", [
    # primitives at their limits
    (b"y", "ff", 255),
    (b"n", "ffff", -1),
    (b"n", "0080", -32768),
    (b"q", "ffff", 65535),
    (b"i", "ffffffff", -1),
    (b"i", "00000080", -2 ** 31),
    (b"u", "ffffffff", 4294967295),
    (b"x", "ffffffffffffffff", -1),
    (b"x", "0000000000000080", -2 ** 63),
    (b"t", "ffffffffffffffff", 18446744073709551615),
    (b"d", "000000000000f03f", 1.0),
    (b"d", "000000000000f07f", math.inf),
    (b"b", "01000000", True),
    (b"b", "00000000", False),
    (b"i", "2a000000", 42),
    (b"i", "2a000000ff", 42),  # trailing bytes are ignored
    # strings, paths, signatures
    (b"s", "0300000061626300", "abc"),
    (b"s", "0000000000", ""),
    (b"s", "04000000c3a4c3b600", "\xe4\xf6"),
    (b"o", "02000000c32800", types.ObjectPath(b"\xc3(")),
    (b"o", "0000000000", types.ObjectPath(b"")),
    (b"g", "016900", types.Signature(b"i")),
    (b"g", "0000", types.Signature(b"")),
    (b"g", "016958", types.Signature(b"i")),  # the terminator is not looked at
    # variants
    (b"v", "016900002a000000", 42),
    (b"v", "01790007", 7),
    (b"v", "01760001790005", 5),
    (b"v", "02616900" "08000000" "0100000002000000", [1, 2]),
    # a dictionary inside a variant reads as a list of [key, value] lists
    (b"v", "05617b73767d00" "00" "10000000" "00000000" "010000006b00" "016900" "000000"
           "2a000000", [["k", 42]]),
    # structures and arrays
    (b"(yu)", "0100000002000000", [1, 2]),
    (b"()", "", []),
    (b"ai", "080000000100000002000000", [1, 2]),
    (b"ax", "08000000" "00000000" "0100000000000000", [1]),
    (b"ax", "00000000" "00000000", []),
    (b"ax", "00000000", []),  # the fill after the length may be missing at the end
    (b"ay", "03000000010203", [1, 2, 3]),
    (b"ab", "080000000100000000000000", [True, False]),
    (b"as", "0e000000" "0100000061000000" "0100000062" "00", ["a", "b"]),
    (b"aai", "10000000" "04000000" "01000000" "04000000" "02000000", [[1], [2]]),
    (b"a(yy)", "02000000" "00000000" "0102", [[1, 2]]),
    (b"(a{sy})", "07000000" "00000000" "01000000" "6b0007", [[["k", 7]]]),
    (b"(y(yy)y)", "01000000" "00000000" "0203" "04", [1, [2, 3], 4]),
    (b"av", "0a000000" "0169000005000000" "0173000001000000610000", [5, "a"]),
])
def test_values(sig, data, expected):
    value = load_struct(sig, h(data))
    assert value == expected
    assert type(value) is type(expected)


def test_nan_comes_through():
    assert math.isnan(load_struct(b"d", h("000000000000f87f")))


def test_keywords():
    assert load_struct(data=b"\x05", signature=b"y") == 5


@pytest.mark.parametrize("sig, data, exc, text", [
    (b"a{sy}", "07000000" "00000000" "01000000" "6b0007", NotImplementedError,
     "Don't know alignment for {"),
    (b"ao", "00000000", NotImplementedError, "Don't know alignment for o"),
    (b"ag", "00000000", NotImplementedError, "Don't know alignment for g"),
    (b"h", "00000000", NotImplementedError, ""),
    (b"{sy}", "00000000", NotImplementedError, ""),
    (b"ii", "0000000000000000", AssertionError, ""),
    (b"(i", "00000000", AssertionError, ""),
    (b"vv", "01790007", AssertionError, ""),
    (b"sx", "0000000000", AssertionError, ""),
    (b"b", "02000000", AssertionError, ""),
    (b"s", "0300000061626358", AssertionError, ""),
    (b"v", "0269690000000000", AssertionError,
     "Variant 'will have the signature of a single complete type'"),
    (b"v", "0000", AssertionError, "Variant 'will have the signature of a single complete type'"),
    (b"v", "02286900", ValueError, "Invalid signature b'(i': one or more ')' missing"),
    (b"v", "0269290000", ValueError, "Invalid signature b'i)': mismatched ')' at position 1"),
    (b"v", "01680000", NotImplementedError, ""),
    (b"v", "0161", BufferIsTooShort, "Tried to pop [2:3], buffer len: 2"),
    (b"v", "01690001000000", ValueError, "Tried to drop non-zero bytes: b'01'"),
    (b"s", "02000000c32800", UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"),
    (b"s", "ffffffff", BufferIsTooShort, "Tried to pop [4:4294967299], buffer len: 4"),
    (b"s", "03000000616263", BufferIsTooShort, "Tried to pop [7:8], buffer len: 7"),
    (b"ay", "ffffff7f00", BufferIsTooShort, "Tried to pop [5:6], buffer len: 5"),
    (b"i", "010000", BufferIsTooShort, "Tried to pop [0:4], buffer len: 3"),
    (b"(yu)", "010000", BufferIsTooShort, "Tried to pop [4:8], buffer len: 3"),
    (b"(yu)", "0100010002000000", ValueError, "Tried to drop non-zero bytes: b'000100'"),
    (b"ax", "00000000" "00000100", ValueError, "Tried to drop non-zero bytes: b'00000100'"),
    (b"a", "00000000", IndexError, "index out of range"),
    (b"", "00000000", IndexError, "index out of range"),
    (b"\x80", "00000000", OverflowError, "value too large to convert to char"),
    (b"a\xff", "00000000", OverflowError, "value too large to convert to char"),
    (b"(i))", "00000000", ValueError, "Invalid signature b'i)': mismatched ')' at position 1"),
])
def test_errors(sig, data, exc, text):
    with pytest.raises(exc) as info:
        load_struct(sig, h(data))
    assert str(info.value) == text
    assert type(info.value) is exc


def test_buffer_is_too_short_is_an_index_error():
    with pytest.raises(IndexError):
        load_struct(b"i", b"")


@pytest.mark.parametrize("args, kwargs, text", [
    ((b"i",), {}, "load_struct() takes exactly 2 positional arguments (1 given)"),
    ((b"i", b"", b""), {}, "load_struct() takes exactly 2 positional arguments (3 given)"),
    ((b"i", bytearray(4)), {},
     "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
    ((b"i", types.Signature(b"abcd")), {},
     "Argument 'data' has incorrect type (expected bytes, got Signature)"),
    ((b"i",), {"sig": b""}, "load_struct() got an unexpected keyword argument 'sig'"),
])
def test_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        load_struct(*args, **kwargs)
    assert str(info.value) == text


def test_data_none_is_a_type_error():
    with pytest.raises(TypeError):
        load_struct(b"i", None)


def test_signature_of_other_types():
    # the signature is read item by item; a list of codes works like bytes
    assert load_struct([105], h("2a000000")) == 42
    with pytest.raises(TypeError):
        load_struct("i", h("2a000000"))
    with pytest.raises(TypeError):
        load_struct(None, h("2a000000"))
    # the fields of a bytearray structure fail the exact-bytes test
    with pytest.raises(TypeError) as info:
        load_struct(bytearray(b"(i)"), h("2a000000"))
    assert str(info.value) == "Expected bytes, got bytearray"
