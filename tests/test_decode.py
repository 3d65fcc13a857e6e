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


@pytest.mark.parametrize("code", [128, 2 ** 70, -129, -2 ** 70])
def test_signature_items_outside_char_range(code):
    for read in (lambda: load_struct([code], h("2a000000")),
                 lambda: make_buffer(h("00000000")).pop_array([code])):
        with pytest.raises(OverflowError) as info:
            read()
        assert str(info.value) == "value too large to convert to char"


def test_variant_rewrites_braces_before_the_single_type_check():
    # "{sv}" alone would split into four items; rewritten it is one structure
    data = h("047b73767d00" "0000" "010000006b00" "016900" "000000" "2a000000")
    assert load_struct(b"v", data) == ["k", 42]


# ---------------------------------------------------------------------------
# Cursor: alignment, popping, text form

@pytest.mark.parametrize("data, offset, text", [
    (b"\x01\x02\x03", 1, "[+01:3] b'0203' (bytearray(b'\\x02\\x03'))"),
    (b"\x01\x02\x03", 3, "[+03:3] b'' (bytearray(b''))"),
    (b"\x01\x02\x03", 1000, "[+1000:3] b'' (bytearray(b''))"),
    (bytes(range(12)), 10, "[+10:12] b'0a0b' (bytearray(b'\\n\\x0b'))"),
])
def test_to_str(data, offset, text):
    buf = make_buffer(data, offset)
    assert buf.to_str() == text
    assert str(buf) == text
    assert offset_of(buf) == offset


def test_to_str_of_new_buffer():
    assert str(InputBuffer()) == "[+00:0] b'' (bytearray(b''))"


@pytest.mark.parametrize("data, offset, value, after", [
    (h("ffffffff"), 0, -1, 4),
    (h("2a000000"), 0, 42, 4),
    (h("00000000" "07000000"), 1, 7, 8),  # steps over three zero bytes
    (h("00000000" "07000000"), 4, 7, 8),
])
def test_pop_int32(data, offset, value, after):
    buf = make_buffer(data, offset)
    assert buf.pop_int32() == value
    assert offset_of(buf) == after


@pytest.mark.parametrize("data, offset, exc, text, after", [
    (h("010203"), 0, BufferIsTooShort, "Tried to pop [0:4], buffer len: 3", 0),
    # the gap is stepped over although it lies beyond the end
    (bytes(5), 5, BufferIsTooShort, "Tried to pop [8:12], buffer len: 5", 8),
    (bytes(5), 1000, BufferIsTooShort, "Tried to pop [1000:1004], buffer len: 5", 1000),
    (h("0000" "0100" "00000000"), 2, ValueError, "Tried to drop non-zero bytes: b'0100'", 4),
    (h("00000001"), 1, ValueError, "Tried to drop non-zero bytes: b'000001'", 4),
])
def test_pop_int32_failures(data, offset, exc, text, after):
    buf = make_buffer(data, offset)
    with pytest.raises(exc) as info:
        buf.pop_int32()
    assert str(info.value) == text
    assert offset_of(buf) == after


def test_alignment_over_non_zero_fill_of_eight():
    # x at position 3 over 00 00 01 00 00: the position moves to 8, then it fails
    with pytest.raises(ValueError) as info:
        load_struct(b"(yyyx)", h("010203" "0000010000" "0000000000000000"))
    assert str(info.value) == "Tried to drop non-zero bytes: b'0000010000'"


def test_pop_array_from_python():
    buf = make_buffer(h("04000000" "03000000"))
    assert buf.pop_array(b"i") == [3]
    assert offset_of(buf) == 8


@pytest.mark.parametrize("data, sig, after", [
    ("00000000", b"x", 8),  # the fill is missing at the end: the position passes it
    ("00000000" "00000000", b"x", 8),
    ("00000000", b"i", 4),
    ("00000000", b"()", 8),
])
def test_empty_arrays_consume_their_fill(data, sig, after):
    buf = make_buffer(h(data))
    assert buf.pop_array(sig) == []
    assert offset_of(buf) == after


@pytest.mark.parametrize("element, data, text, after", [
    # a string that runs past the data: the position stays after the length field
    (b"s", "ffffffff" "6162", "Tried to pop [8:4294967303], buffer len: 10", 8),
    (b"s", "05000000" "6162", "Tried to pop [8:13], buffer len: 10", 8),
    # a variant's signature: after its length byte
    (b"v", "056162", "Tried to pop [5:10], buffer len: 7", 5),
    # an array longer than the data fails at the first element that does not fit
    (b"i", "01000000" "0200", "Tried to pop [8:12], buffer len: 10", 8),
    (b"y", "0102", "Tried to pop [6:7], buffer len: 6", 6),
    # the next inner length is aligned beyond the end first
    (b"ay", "01000000" "07", "Tried to pop [12:16], buffer len: 9", 12),
])
def test_position_after_running_out(element, data, text, after):
    buf = make_buffer(h("ffffff7f" + data))
    with pytest.raises(BufferIsTooShort) as info:
        buf.pop_array(element)
    assert str(info.value) == text
    assert offset_of(buf) == after


# ---------------------------------------------------------------------------
# Trace messages and the nesting scope

def alignment_table():
    table = [0] * 256
    for code, width in nolka_struct.p_alignments.items():
        table[code] = width
    return table


def test_trace_messages_of_an_array_of_variants():
    log = TraceLogger()
    buf = make_buffer(h("0a000000" "0169000005000000" "0173000001000000610000"), log=log)
    assert buf.pop_array(b"v") == [5, "a"]
    assert log.calls == [
        ("Popping array from %s", buf),
        ("Reading array b'v', len 10, item alignment 1",),
        ("Next array item, offset %d/%d", 4, 14),
        ("Popping variant from %s", buf),
        ("Popping signature from %s", buf),
        ("Popped signature %s", b"i"),
        ("Variant signature %s", b"i"),
        ("Dropping due to alignment (4): b'00'",),
        ("Reading primitive %s (size %d): %r -> %s %s", "i", 4, b"05000000", 5,
         alignment_table()),
        ("Popped variant b'i': 5",),
        ("Next array item, offset %d/%d", 12, 14),
        ("Popping variant from %s", buf),
        ("Popping signature from %s", buf),
        ("Popped signature %s", b"s"),
        ("Variant signature %s", b"s"),
        ("Pop string, buffer: %s", buf),
        ("Dropping due to alignment (4): b'00'",),
        ("Reading string of len %d, %s", 1, buf),
        ("Popped string %s", b"a"),
        ("Popped variant b's': a",),
        ("End of array, expected %d, buffer %s", 14, buf),
    ]


@pytest.mark.parametrize("element, data, expected", [
    (b"y", "03000000" "01ff07", [1, 255, 7]),
    (b"b", "08000000" "01000000" "00000000", [True, False]),
    (b"d", "08000000" "00000000" "000000000000f03f", [1.0]),
    (b"s", "0c000000" "02000000c3a400" "00" "0000000000", ["\xe4", ""]),
    (b"v", "08000000" "016f0000" "020000002f6100", [types.ObjectPath(b"/a")]),
    (b"(yy)", "02000000" "00000000" "0102", [[1, 2]]),
])
def test_traced_and_quiet_reads_agree(element, data, expected):
    quiet = make_buffer(h(data))
    traced = make_buffer(h(data), log=TraceLogger())
    assert quiet.pop_array(element) == expected == traced.pop_array(element)
    assert offset_of(quiet) == offset_of(traced)


def test_each_array_element_is_traced():
    log = TraceLogger()
    buf = make_buffer(h("03000000" "010203"), log=log)
    assert buf.pop_array(b"y") == [1, 2, 3]
    msgs = log.messages()
    assert msgs.count("Next array item, offset %d/%d") == 3
    assert msgs.count("Reading primitive %s (size %d): %r -> %s %s") == 3
    assert log.calls[2] == ("Next array item, offset %d/%d", 4, 7)
    assert log.calls[-1] == ("End of array, expected %d, buffer %s", 7, buf)


def test_invalid_utf8_on_the_traced_path():
    buf = make_buffer(h("07000000" "02000000c32800"), log=TraceLogger())
    with pytest.raises(UnicodeDecodeError):
        buf.pop_array(b"s")
    assert offset_of(buf) == 11  # the string and its terminator are consumed


class ScopeLogger(TraceLogger):
    """Counts the nesting scopes entered and what __exit__ receives."""

    def __init__(self):
        TraceLogger.__init__(self)
        self.entered = 0
        self.depth = 0
        self.deepest = 0
        self.exits = []

    def __enter__(self):
        self.entered += 1
        self.depth += 1
        self.deepest = max(self.deepest, self.depth)

    def __exit__(self, exc_type, exc, tb):
        self.depth -= 1
        self.exits.append(exc_type)


def test_nesting_scopes():
    log = ScopeLogger()
    buf = make_buffer(h("02000000" "0102"), log=log)
    assert buf.pop_array(b"y") == [1, 2]
    # pop_int32, pop_array, and pop_single with pop_primitive per element
    assert (log.entered, log.depth, log.deepest) == (6, 0, 3)
    assert log.exits == [None] * 6


def test_nesting_scopes_are_left_on_errors():
    log = ScopeLogger()
    buf = make_buffer(h("08000000" "01"), log=log)
    with pytest.raises(BufferIsTooShort):
        buf.pop_array(b"i")
    assert log.depth == 0
    assert log.exits[-1] is BufferIsTooShort
    plain = RecursiveLogger("x")
    buf = make_buffer(h("08000000" "00000000" "01"), log=plain)
    with pytest.raises(BufferIsTooShort):
        buf.pop_array(b"(iv)")
    assert plain.__reduce__()[2] == (0, "x")


def test_a_failing_trace_fails_the_read():
    class Failing(RecursiveLogger):
        def warning(self, msg, *args):
            if msg.startswith("Popped string"):
                raise RuntimeError("no")

    buf = make_buffer(h("05000000" "0100000061" "00"), log=Failing(None))
    with pytest.raises(RuntimeError):
        buf.pop_array(b"s")


def test_every_trace_message_is_text():
    # RecursiveLogger.warning itself refuses a first argument that is not str
    class Inherited(RecursiveLogger):
        pass

    data = h("1b000000" "00000000" "01690000" "05000000" "02000000" "c3a400" "016f00" "0000"
             "02000000" "2f6100")
    buf = make_buffer(data, log=Inherited(None))
    assert buf.pop_array(b"(vsv)") == [[5, "\xe4", types.ObjectPath(b"/a")]]


class Unprintable(bytes):
    def __str__(self):
        raise RuntimeError("str of a path")


class FailingHexlify:
    @staticmethod
    def hexlify(data):
        raise RuntimeError("hexlify")


@pytest.mark.parametrize("patch, data, sig, expected", [
    # an array of int64 whose fill is traced in hexadecimal
    ((nolka_struct, "binascii", FailingHexlify), h("08000000" "00000000" "0100000000000000"),
     b"x", [1]),
    # a variant's value is formatted into its trace
    ((types, "ObjectPath", Unprintable), h("0b000000" "016f00" "00" "02000000" "2f6100"),
     b"v", [b"/a"]),
])
def test_trace_arguments_are_built_whatever_the_log(monkeypatch, patch, data, sig, expected):
    # A trace's arguments are made before the log drops it: a replaced
    # companion or binascii sees the call with the default log too.
    assert make_buffer(data).pop_array(sig) == expected
    monkeypatch.setattr(*patch)
    with pytest.raises(RuntimeError):
        make_buffer(data).pop_array(sig)
    with pytest.raises(RuntimeError):
        make_buffer(data, log=TraceLogger()).pop_array(sig)


# ---------------------------------------------------------------------------
# Overrides in Python subclasses

class CountingInt32(InputBuffer):
    def pop_int32(self):
        self.calls = getattr(self, "calls", 0) + 1
        return InputBuffer.pop_int32(self)


def test_pop_int32_override_reads_string_and_array_lengths():
    buf = make_buffer(h("0e000000" "0100000061000000" "0100000062" "00"), cls=CountingInt32)
    assert buf.pop_array(b"s") == ["a", "b"]
    assert buf.calls == 3


@pytest.mark.parametrize("result, exc, text", [
    (2 ** 31, OverflowError, "value too large to convert to int"),
    (-2 ** 31 - 1, OverflowError, "value too large to convert to int"),
    (2 ** 100, OverflowError, "value too large to convert to int"),
    ("4", TypeError, None),
    (4.0, TypeError, None),
])
def test_pop_int32_override_result_checks(result, exc, text):
    class Bad(InputBuffer):
        def pop_int32(self):
            return result

    buf = make_buffer(h("00000000"), cls=Bad)
    with pytest.raises(exc) as info:
        buf.pop_array(b"y")
    if text is not None:
        assert str(info.value) == text
    assert offset_of(buf) == 0


def test_pop_int32_override_results_are_unsigned_lengths():
    class Fixed(InputBuffer):
        def pop_int32(self):
            return self.value

    buf = make_buffer(h("616263" "00"), cls=Fixed)
    buf.value = 3
    assert buf.pop_array(b"y") == [97, 98, 99]
    buf = make_buffer(h("616263" "00"), cls=Fixed)
    buf.value = True
    assert buf.pop_array(b"y") == [97]
    buf = make_buffer(h("616263" "00"), cls=Fixed)
    buf.value = -1  # stands for 4294967295
    with pytest.raises(BufferIsTooShort) as info:
        buf.pop_array(b"y")
    assert str(info.value) == "Tried to pop [4:5], buffer len: 4"


def test_pop_array_override_is_called_for_arrays_inside_arrays():
    class Mine(InputBuffer):
        def pop_array(self, signature):
            return [self.pop_int32(), signature]

    buf = make_buffer(h("08000000" "07000000" "09000000"), cls=Mine)
    assert InputBuffer.pop_array(buf, b"ai") == [[7, b"i"], [9, b"i"]]


@pytest.mark.parametrize("result, expected", [
    (None, [None]),
    ([], [[]]),
])
def test_pop_array_override_may_return_list_or_none(result, expected):
    class Mine(InputBuffer):
        def pop_array(self, signature):
            self.pop_int32()
            return result

    buf = make_buffer(h("04000000" "00000000"), cls=Mine)
    assert InputBuffer.pop_array(buf, b"ay") == expected


@pytest.mark.parametrize("result, name", [((), "tuple"), ("x", "str"), ({}, "dict")])
def test_pop_array_override_result_check(result, name):
    class Mine(InputBuffer):
        def pop_array(self, signature):
            self.pop_int32()
            return result

    buf = make_buffer(h("04000000" "00000000"), cls=Mine)
    with pytest.raises(TypeError) as info:
        InputBuffer.pop_array(buf, b"ay")
    assert str(info.value) == "Expected list, got %s" % name


def test_pop_array_override_must_return_an_exact_list():
    class MyList(list):
        pass

    class Mine(InputBuffer):
        def pop_array(self, signature):
            self.pop_int32()
            return MyList()

    buf = make_buffer(h("04000000" "00000000"), cls=Mine)
    with pytest.raises(TypeError) as info:
        InputBuffer.pop_array(buf, b"ay")
    assert str(info.value) == "Expected list, got MyList"


def test_to_str_override_is_used_by_str():
    class Named(InputBuffer):
        def to_str(self):
            return "named " + InputBuffer.to_str(self)

    buf = make_buffer(b"\x01", cls=Named)
    assert str(buf) == "named [+00:1] b'01' (bytearray(b'\\x01'))"


def test_subclass_without_overrides_reads_like_the_base():
    class Plain(InputBuffer):
        pass

    data = h("0e000000" "0100000061000000" "0100000062" "00")
    assert make_buffer(data, cls=Plain).pop_array(b"s") == ["a", "b"]
    assert str(make_buffer(b"\x01", cls=Plain)) == "[+00:1] b'01' (bytearray(b'\\x01'))"


def test_instance_attributes_are_not_overrides():
    class Plain(InputBuffer):
        pass

    m = message.Message()
    m.message_type, m.serial = 1, 7
    m.headers = {message.HeaderField.SIGNATURE: types.Signature(b"as")}
    m.payload = [["a", "b"]]
    buf = Plain()
    buf.pop_array = lambda sig: ["x"]
    buf.pop_int32 = lambda: 1
    buf.to_str = lambda: "instance"
    (got,) = buf.feed_data(nolka_struct.serialize_message(m))
    assert got.payload == [["a", "b"]]
    assert str(buf) == "[+00:0] b'' (bytearray(b''))"


# ---------------------------------------------------------------------------
# Buffers in unusual states

@pytest.mark.parametrize("call", [
    lambda b: b.pop_int32(),
    lambda b: b.pop_array(b"y"),
    lambda b: b.to_str(),
    str,
])
@pytest.mark.parametrize("offset", [-1, -4, -2 ** 31])
def test_negative_read_position_is_refused(call, offset):
    data = bytearray(h("0100000002000000"))
    buf = InputBuffer()
    buf.__setstate__((data, message.Message(), RecursiveLogger(None), 0, offset))
    with pytest.raises(ValueError) as info:
        call(buf)
    assert str(info.value) == "Invalid read position %d: negative" % offset
    assert data == h("0100000002000000")


@pytest.mark.parametrize("offset, exc, text", [
    (2 ** 31 - 1, OverflowError, "Read position 2147483648 beyond 2**31 - 1"),
    (2 ** 31 - 4, BufferIsTooShort, "Tried to pop [2147483644:2147483648], buffer len: 3"),
    (10 ** 6, BufferIsTooShort, "Tried to pop [1000000:1000004], buffer len: 3"),
])
def test_read_position_far_past_the_end(offset, exc, text):
    for call in (lambda b: b.pop_int32(), lambda b: b.pop_array(b"s")):
        buf = make_buffer(b"\x00\x00\x00", offset)
        with pytest.raises(exc) as info:
            call(buf)
        assert str(info.value) == text


@pytest.mark.parametrize("offset, call, text", [
    (0, lambda b: b.pop_int32(), "object of type 'NoneType' has no len()"),
    (1, lambda b: b.pop_int32(), "'NoneType' object is not subscriptable"),
    (0, lambda b: b.pop_array(b"y"), "object of type 'NoneType' has no len()"),
    (0, lambda b: b.to_str(), "object of type 'NoneType' has no len()"),
])
def test_buffer_none(offset, call, text):
    buf = InputBuffer()
    buf.__setstate__((None, None, RecursiveLogger(None), 0, offset))
    with pytest.raises(TypeError) as info:
        call(buf)
    assert str(info.value) == text


@pytest.mark.parametrize("call", [lambda b: b.pop_int32(), lambda b: b.pop_array(b"y")])
def test_log_none_fails_the_scope(call):
    buf = InputBuffer.__new__(InputBuffer)
    with pytest.raises(AttributeError) as info:
        call(buf)
    assert str(info.value) == "__exit__"
    buf.__setstate__((bytearray(8), None, None, 0, 0))
    with pytest.raises(AttributeError):
        call(buf)


def test_callback_that_replaces_the_buffer():
    # a trace callback swaps the byte array and log away in the middle of a read
    class Swapping(RecursiveLogger):
        def warning(self, msg, *args):
            if msg.startswith("Reading string"):
                buf.__setstate__((bytearray(b"\x01"), None, RecursiveLogger(None), 0, 0))

    buf = make_buffer(h("05000000" "0100000061" "00"), log=Swapping(None))
    with pytest.raises(BufferIsTooShort):
        buf.pop_array(b"s")


# ---------------------------------------------------------------------------
# Nesting limits, empty elements, lengths from the wire

def nested_arrays(levels):
    data = h("00000000")
    for _ in range(levels - 1):
        data = len(data).to_bytes(4, "little") + data
    return b"a" * levels + b"y", data


def nested_list(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.mark.parametrize("levels", [1, 64, 128])
def test_deep_arrays_work(levels):
    sig, data = nested_arrays(levels)
    assert load_struct(sig, data) == nested_list(levels)


@pytest.mark.parametrize("levels", [64, 128])
def test_deep_structures_and_variants_work(levels):
    value = load_struct(b"(" * levels + b"y" + b")" * levels, b"\x07")
    for _ in range(levels):
        assert len(value) == 1
        value = value[0]
    assert value == 7
    assert load_struct(b"v", b"\x01v\x00" * (levels - 1) + h("01790005")) == 5


@pytest.mark.parametrize("sig, data", [
    nested_arrays(129),
    (b"(" * 129 + b"y" + b")" * 129, b"\x07"),
    (b"v", b"\x01v\x00" * 128 + h("01790005")),
    (b"v", b"\x01v\x00" * 100000),
    (b"(" * 60 + b"v" + b")" * 60, b"\x01v\x00" * 100),
])
def test_too_deep_nesting_is_a_value_error(sig, data):
    with pytest.raises(ValueError) as info:
        load_struct(sig, data)
    assert str(info.value) == ("Data nested too deeply: more than 128 levels of arrays, "
                               "structures and variants")


def test_depth_is_counted_back_after_errors():
    # pop_array called from Python is not a level itself; its elements are
    sig, deep = nested_arrays(130)
    buf = make_buffer(deep)
    with pytest.raises(ValueError):
        buf.pop_array(sig[1:])
    sig, data = nested_arrays(129)
    buf.__setstate__((bytearray(data), None, RecursiveLogger(None), 0, 0))
    assert buf.pop_array(sig[1:]) == nested_list(129)


@pytest.mark.parametrize("sig, data", [
    (b"a()", "01000000"),
    (b"a(())", "ffffffff" "00000000"),
    (b"(ya())", "01000000" "04000000"),
])
def test_array_of_empty_elements_with_length_is_a_value_error(sig, data):
    with pytest.raises(ValueError) as info:
        load_struct(sig, h(data))
    assert "occupy no bytes" in str(info.value)


def test_array_of_empty_elements_without_length():
    assert load_struct(b"a()", h("00000000")) == []
    assert load_struct(b"(a(()))", h("00000000")) == [[]]


def test_override_that_reads_nothing_cannot_loop():
    class Empty(InputBuffer):
        def pop_array(self, signature):
            return []

    buf = make_buffer(h("08000000"), cls=Empty)
    with pytest.raises(ValueError):
        InputBuffer.pop_array(buf, b"ay")


@pytest.mark.parametrize("sig, data", [
    (b"s", "ffffffff"),
    (b"ay", "ffffffff"),
    (b"ai", "ffffff7f" "01000000"),
    (b"as", "ffffffff" "ffffffff"),
    (b"aay", "ffffffff" "ffffffff"),
])
def test_lengths_from_the_wire_allocate_nothing(sig, data):
    import tracemalloc
    tracemalloc.start()
    try:
        with pytest.raises(BufferIsTooShort):
            load_struct(sig, h(data))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 100000


# ---------------------------------------------------------------------------
# The primitives set is looked up at every use

def test_code_removed_from_primitives(monkeypatch):
    monkeypatch.setattr(nolka_struct, "primitives", {121})
    with pytest.raises(NotImplementedError):
        load_struct(b"i", h("01000000"))
    with pytest.raises(NotImplementedError) as info:
        load_struct(b"ai", h("00000000"))
    assert str(info.value) == "Don't know alignment for i"
    assert load_struct(b"ay", h("0200000001ff")) == [1, 255]


def test_code_added_to_primitives(monkeypatch):
    monkeypatch.setattr(nolka_struct, "primitives", nolka_struct.primitives | {122})
    with pytest.raises(ValueError) as info:
        load_struct(b"z", h("01000000"))
    assert str(info.value) == "Primitive signature not supported: 122"


def test_primitives_of_another_type(monkeypatch):
    class Counting(set):
        calls = 0

        def __contains__(self, code):
            Counting.calls += 1
            return set.__contains__(self, code)

    monkeypatch.setattr(nolka_struct, "primitives", Counting(nolka_struct.primitives))
    assert load_struct(b"ai", h("0c000000" "01000000" "02000000" "03000000")) == [1, 2, 3]
    # twice for the array's alignment (its trace message looks it up again),
    # once per element
    assert Counting.calls == 5
    monkeypatch.setattr(nolka_struct, "primitives", [105, 121])
    assert load_struct(b"ay", h("020000000102")) == [1, 2]


def test_primitives_deleted(monkeypatch):
    monkeypatch.delattr(nolka_struct, "primitives")
    for sig, data in ((b"y", "01"), (b"ay", "0100000001")):
        with pytest.raises(NameError) as info:
            load_struct(sig, h(data))
        assert str(info.value) == "name 'primitives' is not defined"
    assert load_struct(b"s", h("0100000061" "00")) == "a"


# ---------------------------------------------------------------------------
# With assertions disabled

def test_checks_skipped_under_optimisation():
    out = run_python("""
        from nolka.nolka_struct import load_struct
        h = bytes.fromhex
        print(load_struct(b"b", h("02000000")))
        print(load_struct(b"s", h("0300000061626358")))
        print(repr(load_struct(b"o", h("0300000061626358"))))
        print(load_struct(b"ii", h("0100000002000000")))
        print(load_struct(b"(i", h("01000000")))
        print(load_struct(b"v", h("0269690001000000")))
        print(load_struct(b"vv", h("01790007")))
        try:
            load_struct(b"v", h("0000"))
        except IndexError as e:
            print("IndexError", e)
    """, optimize=True)
    assert out.splitlines() == [
        "True", "abc", "ObjectPath(b'abc')", "1", "[]", "1", "7",
        "IndexError index out of range",
    ]
