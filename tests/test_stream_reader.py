import copy
import pickle
import struct

import pytest

from conftest import TraceLogger, run_python
from nolka import message, nolka_struct, types
from nolka.message import HeaderField, Message, MessageType
from nolka.nolka_struct import InputBuffer, read_message, serialize_message


# ---------------------------------------------------------------------------
# Helpers

class Raw:
    """Little-endian bytes with alignment reckoned from the first byte."""

    def __init__(self):
        self.b = bytearray()

    def pad(self, n, fill=0):
        self.b += bytes([fill]) * (-len(self.b) % n)

    def y(self, v):
        self.b.append(v)

    def u(self, v):
        self.pad(4)
        self.b += struct.pack("<I", v)

    def s(self, text):
        self.u(len(text))
        self.b += text + b"\0"

    def g(self, sig):
        self.y(len(sig))
        self.b += sig + b"\0"


def raw_message(mtype=1, serial=1, fields=(), body=b"", body_length=None, flags=0, version=1,
                marker=b"l", fill=0):
    """A message assembled byte by byte; `fields` are (code, sig, value) with
    sig one of s, o, g, u."""
    r = Raw()
    r.b += marker
    r.y(mtype)
    r.y(flags)
    r.y(version)
    r.u(len(body) if body_length is None else body_length)
    r.u(serial)
    r.u(0)
    for code, sig, value in fields:
        r.pad(8)
        r.y(code)
        r.g(sig)
        {b"s": r.s, b"o": r.s, b"g": r.g, b"u": r.u}[sig](value)
    r.b[12:16] = struct.pack("<I", len(r.b) - 16)
    r.pad(8, fill)
    return bytes(r.b) + body


def u32(v):
    return struct.pack("<I", v)


MSG60 = bytes.fromhex(
    "6c010001" "04000000" "01000000" "27000000"
    "01016f00" "02000000" "2f6100" "0000000000"
    "03017300" "01000000" "4d00" "000000000000"
    "08016700" "017500" "00"
    "07000000")

READER_TEXTS = {
    "Can't read header (yet), len: %d",
    "E: %d, MT: %d",
    "Header read successfully, body: %d",
    "Haven't received the whole message yet",
    "Consumed first %d bytes",
}


def traced(cls=InputBuffer):
    """An input buffer whose log keeps its trace messages."""
    buf = cls()
    s = buf.__reduce__()[2]
    log = TraceLogger()
    buf.__setstate__((s[0], s[1], log, s[3], s[4]))
    return buf, log


def reader_calls(log):
    """The trace messages of the stream reader, in order; clears the log."""
    calls = [c for c in log.calls if c[0] in READER_TEXTS]
    del log.calls[:]
    return calls


def state(buf):
    """(buffer, offset, message_length, current_message)."""
    s = buf.__reduce__()[2]
    return bytes(s[0]), s[4], s[3], s[1]


def expect_msg(mtype=1, serial=1, headers=None, payload=None, flags=0):
    m = Message()
    m.message_type = MessageType(mtype)
    m.serial = serial
    m.flags = flags
    m.headers = dict(headers or {})
    if payload is not None:
        m.payload = payload
    return m


M60 = expect_msg(1, 1, {HeaderField.PATH: types.ObjectPath(b"/a"), HeaderField.MEMBER: "M",
                        HeaderField.SIGNATURE: types.Signature(b"u")}, [7])

BARE = raw_message(4, 9, [(1, b"o", b"/b"), (3, b"s", b"Sig")])  # no body, header needs fill


def test_raw_builder_gives_the_example():
    assert raw_message(1, 1, [(1, b"o", b"/a"), (3, b"s", b"M"), (8, b"g", b"u")],
                       u32(7)) == MSG60


# ---------------------------------------------------------------------------
# The walk-through, step by step

def test_walk_through_header_split():
    buf, log = traced()
    assert buf.feed_data(MSG60[:40]) == []
    assert reader_calls(log) == [("Can't read header (yet), len: %d", 40)]
    data, offset, length, current = state(buf)
    assert (data, offset, length) == (MSG60[:40], 0, 0)
    assert current == Message()

    got = buf.feed_data(MSG60[40:])
    assert got == [M60]
    assert reader_calls(log) == [
        ("E: %d, MT: %d", 108, 1),
        ("Header read successfully, body: %d", 4),
        ("Consumed first %d bytes", 60),
        ("Can't read header (yet), len: %d", 0),
    ]
    data, offset, length, current = state(buf)
    assert (data, offset, length) == (b"", 0, 0)
    assert current == Message() and current is not got[0]


def test_walk_through_body_split():
    buf, log = traced()
    assert buf.feed_data(MSG60[:58]) == []
    assert reader_calls(log) == [
        ("E: %d, MT: %d", 108, 1),
        ("Header read successfully, body: %d", 4),
        ("Haven't received the whole message yet",),
    ]
    data, offset, length, current = state(buf)
    assert (data, offset, length) == (MSG60[:58], 56, 60)
    assert current.serial == 1 and current.headers == M60.headers and current.payload == []

    # the header is not read again
    assert buf.feed_data(MSG60[58:]) == [M60]
    assert reader_calls(log) == [
        ("Consumed first %d bytes", 60),
        ("Can't read header (yet), len: %d", 0),
    ]
    assert state(buf)[:3] == (b"", 0, 0)


def test_fewer_than_ten_bytes_are_only_stored():
    buf, log = traced()
    assert buf.feed_data(MSG60[:9]) == []
    assert log.calls == []
    assert state(buf)[:3] == (MSG60[:9], 0, 0)


@pytest.mark.parametrize("n", [10, 15])
def test_short_header_is_one_failed_attempt(n):
    buf, log = traced()
    assert buf.feed_data(MSG60[:n]) == []
    assert reader_calls(log) == [("Can't read header (yet), len: %d", n)]
    assert state(buf)[:3] == (MSG60[:n], 0, 0)


# ---------------------------------------------------------------------------
# Delivery

def test_two_messages_in_one_piece_and_a_partial_third():
    buf = InputBuffer()
    assert buf.feed_data(MSG60 + BARE + MSG60[:30]) == [M60, expect_msg(4, 9, {
        HeaderField.PATH: types.ObjectPath(b"/b"), HeaderField.MEMBER: "Sig"})]
    assert state(buf)[:3] == (MSG60[:30], 0, 0)
    assert buf.feed_data(MSG60[30:]) == [M60]


def test_message_without_body_waits_for_its_fill():
    assert len(BARE) == 48 and BARE[44:] == bytes(4)
    buf = InputBuffer()
    assert buf.feed_data(BARE[:45]) == []
    assert state(buf)[:3] == (BARE[:45], 0, 0)
    got = buf.feed_data(BARE[45:] + MSG60)
    assert got == [expect_msg(4, 9, {HeaderField.PATH: types.ObjectPath(b"/b"),
                                     HeaderField.MEMBER: "Sig"}), M60]
    assert got[0].payload == Message().payload
    assert state(buf)[:3] == (b"", 0, 0)


def test_unknown_header_field_is_skipped_and_flags_kept():
    data = raw_message(2, 3, [(0x20, b"s", b"x"), (5, b"u", 77), (0, b"u", 1),
                              (8, b"g", b"y")], b"\x05", flags=0x80)
    assert read_message(data) == [expect_msg(2, 3, {
        HeaderField.REPLY_SERIAL: 77, HeaderField.SIGNATURE: types.Signature(b"y")}, [5],
        flags=128)]


def test_later_header_field_replaces_earlier():
    data = raw_message(1, 3, [(3, b"s", b"One"), (1, b"o", b"/"), (3, b"s", b"Two")])
    assert read_message(data)[0].headers == {HeaderField.MEMBER: "Two",
                                             HeaderField.PATH: types.ObjectPath(b"/")}


def test_read_message():
    assert read_message(MSG60 + BARE) == [M60, read_message(BARE)[0]]
    assert read_message(MSG60[:59]) == []
    assert read_message(b"") == []


@pytest.mark.parametrize("func, name", [(lambda d: InputBuffer().feed_data(d), "data"),
                                        (read_message, "buffer")])
@pytest.mark.parametrize("value", [bytearray(MSG60), memoryview(MSG60), types.Signature(b"ab"),
                                   "text"])
def test_argument_must_be_bytes(func, name, value):
    with pytest.raises(TypeError) as e:
        func(value)
    assert str(e.value) == "Argument '%s' has incorrect type (expected bytes, got %s)" % (
        name, type(value).__name__)


def test_feed_none_fails_on_the_append():
    buf = InputBuffer()
    buf.feed_data(MSG60[:5])
    with pytest.raises(TypeError):
        buf.feed_data(None)
    assert state(buf)[0] == MSG60[:5]
    assert buf.feed_data(MSG60[5:]) == [M60]


# ---------------------------------------------------------------------------
# Round trips

def _sample_messages():
    msgs = []

    def add(mtype, serial, headers, sig=None, payload=None):
        m = Message()
        m.message_type = MessageType(mtype)
        m.serial = serial
        m.headers = dict(headers)
        if sig:
            m.headers[HeaderField.SIGNATURE] = types.Signature(sig)
            m.payload = payload
        msgs.append(m)

    call = {HeaderField.PATH: types.ObjectPath(b"/org/example/x"), HeaderField.MEMBER: "Do",
            HeaderField.INTERFACE: "org.example.I", HeaderField.DESTINATION: "org.example"}
    add(1, 1, call)
    add(1, 2, call, b"s", ["hello"])
    add(2, 3, {HeaderField.REPLY_SERIAL: types.enforce_type(b"u", 2)}, b"yqnbxtd",
        [255, 65535, -32768, True, -2 ** 63, 2 ** 64 - 1, -1.5])
    add(3, 4, {HeaderField.ERROR_NAME: "org.example.Error", HeaderField.REPLY_SERIAL:
               types.enforce_type(b"u", 1)}, b"s", ["\u00e4\u20ac\U0001f600"])
    add(4, 5, {HeaderField.PATH: types.ObjectPath(b"/"), HeaderField.INTERFACE: "a.b",
               HeaderField.MEMBER: "Changed"}, b"sa{sv}as",
        ["org.example.I", [("a", 1), ("b", types.enforce_type(b"a{sv}", [("c", "d")]))],
         []])
    add(1, 6, call, b"a(ia(yo))", [[(1, [(2, "/p")]), (3, [])]])
    add(2, 7, {HeaderField.REPLY_SERIAL: types.enforce_type(b"u", 6)}, b"ax", [[]])
    add(2, 8, {HeaderField.REPLY_SERIAL: types.enforce_type(b"u", 6)}, b"y", [0])
    add(2, 2 ** 32 - 1, {}, b"vgoaay", [types.enforce_type(b"(iv)", (1, 2.5)), "a{sv}",
                                        "/a/b_c", [[1, 2], [], [3]]])
    add(4, 9, call)
    return msgs


def test_round_trip_in_pieces_of_every_size():
    msgs = _sample_messages()
    blobs = [bytes(serialize_message(m)) for m in msgs]
    stream = b"".join(blobs)
    expected = [read_message(b) for b in blobs]
    assert all(len(e) == 1 for e in expected)
    expected = [e[0] for e in expected]
    # the read message carries the written values
    assert expected[2].payload == [255, 65535, -32768, True, -2 ** 63, 2 ** 64 - 1, -1.5]
    assert expected[4].payload[1] == [["a", 1], ["b", [["c", "d"]]]]
    assert expected[5].payload == [[[1, [[2, types.ObjectPath(b"/p")]]], [3, []]]]
    assert expected[8].payload == [[1, 2.5], types.Signature(b"a{sv}"),
                                   types.ObjectPath(b"/a/b_c"), [[1, 2], [], [3]]]
    for m, e in zip(msgs, expected):
        assert (e.message_type, e.serial, e.flags) == (m.message_type, m.serial, 0)
        assert set(e.headers) == set(m.headers)

    for size in range(1, len(stream) + 1):
        buf = InputBuffer()
        got = []
        for i in range(0, len(stream), size):
            got += buf.feed_data(stream[i:i + size])
        assert got == expected, size
        assert state(buf)[:3] == (b"", 0, 0)


def test_pickled_buffer_goes_on_reading():
    buf = InputBuffer()
    # (a standard logger cannot be pickled before Python 3.7)
    buf.__setstate__(buf.__reduce__()[2][:2] + (nolka_struct.RecursiveLogger(None), 0, 0))
    buf.feed_data(MSG60[:58])  # body pending
    clone = pickle.loads(pickle.dumps(buf))
    assert clone.feed_data(MSG60[58:] + MSG60) == [M60, M60]
    assert buf.feed_data(MSG60[58:]) == [M60]


def test_shallow_copy_shares_no_consumed_state():
    buf = InputBuffer()
    buf.feed_data(MSG60[:20])
    twin = copy.copy(buf)  # shares the byte array
    assert buf.feed_data(MSG60[20:]) == [M60]
    assert state(buf)[:3] == (b"", 0, 0)
    # the twin saw the append on the shared array and still holds the whole message
    assert state(twin)[0] == MSG60
    assert twin.feed_data(b"") == [M60]


def test_many_messages_in_one_piece_are_consumed_in_place():
    # A delivered message is dropped from the front of the same byte array
    # (which a bytearray does by moving its start), never by copying the rest,
    # so reading a piece of n messages stays linear in n. No reference to the
    # array may be held here: a shared array is left alone and copied instead.
    buf = InputBuffer()
    array_id = id(buf.__reduce__()[2][0])
    assert buf.feed_data(MSG60 + MSG60[:30]) == [M60]
    assert id(buf.__reduce__()[2][0]) == array_id
    assert state(buf)[0] == MSG60[:30]
    got = buf.feed_data(MSG60[30:] + (BARE + MSG60) * 50000)
    assert len(got) == 100001 and got[-1] == M60 and got[-2].serial == 9
    assert state(buf)[:3] == (b"", 0, 0)


# ---------------------------------------------------------------------------
# Header failures

HEADER_FAILURES = [
    (raw_message(version=2), AssertionError, ""),
    (raw_message(marker=b"B"), AssertionError, "Sorry, can't read big endian messages yet"),
    (raw_message(mtype=9), ValueError, "9 is not a valid MessageType"),
    (raw_message(fields=[(3, b"s", b"M")], fill=1), ValueError,
     "Tried to drop non-zero bytes: b'010101010101'"),
    (raw_message(body_length=2 ** 31 - 16), ValueError,
     "Message too long: header 16 + body 2147483632 bytes is 2**31 bytes or more"),
    (raw_message(body_length=2 ** 32 - 1), ValueError,
     "Message too long: header 16 + body 4294967295 bytes is 2**31 bytes or more"),
]


@pytest.mark.parametrize("data, exc, text", HEADER_FAILURES)
def test_header_failure_is_logged_and_leaves_the_failed_state(data, exc, text, records):
    buf = InputBuffer()
    with pytest.raises(exc) as e:
        buf.feed_data(data + MSG60)
    assert str(e.value) == text
    assert len(records) == 1
    assert records[0].getMessage() == "" and records[0].levelname == "ERROR"
    assert records[0].exc_info[1] is e.value
    assert state(buf)[1] != 0 and state(buf)[2] == 0

    # failed state: every later header read fails at once, logged again
    with pytest.raises(AssertionError) as e:
        buf.feed_data(MSG60)
    assert str(e.value) == ""
    assert len(records) == 2 and records[1].exc_info[1] is e.value


def test_type_is_rejected_after_serial_is_set(records):
    buf = InputBuffer()
    with pytest.raises(ValueError):
        buf.feed_data(raw_message(mtype=0, serial=42))
    current = state(buf)[3]
    assert current.serial == 42 and current.message_type is None


def test_message_just_below_the_limit_is_waited_for(records):
    buf = InputBuffer()
    assert buf.feed_data(raw_message(body_length=2 ** 31 - 17) + b"\0" * 8) == []
    assert state(buf)[1:3] == (16, 2 ** 31 - 1)
    assert records == []


def test_big_endian_header_that_runs_past_the_data_is_waited_for(records):
    data = raw_message(marker=b"B")
    data = data[:12] + b"\0\0\0\x01" + data[16:]  # array length 2**24, read little-endian
    buf = InputBuffer()
    assert buf.feed_data(data) == []
    assert state(buf)[1:3] == (0, 0) and records == []


# ---------------------------------------------------------------------------
# Body failures

def test_missing_signature_stays_body_pending(records):
    data = raw_message(2, 5, [(5, b"u", 1)], u32(7))
    buf = InputBuffer()
    for _ in range(2):
        with pytest.raises(KeyError):
            buf.feed_data(data)
        assert state(buf)[1:3] == (24, 28)
    assert records == []


def test_body_failure_rewinds_to_the_body_start(records):
    # a string that is not UTF-8, after a u32
    body = u32(1) + u32(2) + b"\xff\xfe" + b"\0"
    data = raw_message(2, 5, [(8, b"g", b"us")], body)
    buf = InputBuffer()
    for piece in (data, b""):
        with pytest.raises(UnicodeDecodeError):
            buf.feed_data(piece)
        assert state(buf)[1:3] == (24, len(data))
    assert records == []


class FailOnce(InputBuffer):
    """Fails its first array of int32, then reads normally."""
    failed = False

    def pop_array(self, signature):
        if signature == b"i" and not self.failed:
            self.failed = True
            raise RuntimeError("transient")
        return InputBuffer.pop_array(self, signature)


def test_body_is_decoded_again_from_its_start():
    body = u32(9) + u32(8) + u32(1) + u32(2)
    data = raw_message(2, 5, [(8, b"g", b"uai")], body)
    buf = FailOnce()
    with pytest.raises(RuntimeError):
        buf.feed_data(data)
    assert buf.feed_data(b"") == [expect_msg(2, 5, {HeaderField.SIGNATURE:
                                                    types.Signature(b"uai")}, [9, [1, 2]])]


def test_surplus_body_bytes_go_with_their_message():
    # declared body of 8 bytes, the signature covers 4
    data = raw_message(2, 5, [(8, b"g", b"u")], u32(7) + b"\xaa" * 4)
    buf, log = traced()
    got = buf.feed_data(data + MSG60)
    assert got == [expect_msg(2, 5, {HeaderField.SIGNATURE: types.Signature(b"u")}, [7]), M60]
    assert ("Consumed first %d bytes", len(data)) in reader_calls(log)


@pytest.mark.parametrize("sig, body, text", [
    # a u32 in a body of 2 bytes: the next message must not lend its bytes
    (b"u", b"\x07\x00", "Message body needs more bytes than its declared length of 2"),
    (b"s", u32(10) + b"ab\0", "Message body needs more bytes than its declared length of 7"),
    # an empty array of int64 whose fill lies past the body's end
    (b"ax", u32(0), "Message body runs 4 bytes past its declared length of 4"),
])
def test_body_values_may_not_run_past_the_declared_length(sig, body, text, records):
    data = raw_message(2, 5, [(8, b"g", sig)], body)
    for tail in (b"", MSG60):
        buf = InputBuffer()
        with pytest.raises(ValueError) as e:
            buf.feed_data(data + tail)
        assert str(e.value) == text
        header_length = len(data) - len(body)
        assert state(buf)[:3] == (data + tail, header_length, len(data))
    # it stays body pending: the same failure again
    with pytest.raises(ValueError):
        buf.feed_data(b"")
    assert records == []


def test_the_whole_buffer_stays_visible_while_a_body_is_read():
    seen = []

    class Looking(InputBuffer):
        def pop_int32(self):
            seen.append((bytes(self.__reduce__()[2][0]), str(self)))
            return InputBuffer.pop_int32(self)

    data = raw_message(2, 5, [(8, b"g", b"s")], u32(2) + b"ab\0")
    buf = Looking()
    got = buf.feed_data(data + MSG60[:20])
    assert got == [expect_msg(2, 5, {HeaderField.SIGNATURE: types.Signature(b"s")}, ["ab"])]
    body_start = len(data) - 7
    tail = data[body_start:] + MSG60[:20]
    # the call that reads the body's string length
    assert (data + MSG60[:20], "[+%d:%d] %r (%r)" % (
        body_start, len(data) + 20, tail.hex().encode(), bytearray(tail))) in seen


# ---------------------------------------------------------------------------
# Completed messages are not lost

def test_failure_after_complete_messages_is_raised_on_the_next_call(records):
    buf = InputBuffer()
    bad = raw_message(version=2)
    assert buf.feed_data(MSG60 + BARE + bad) == [M60, read_message(BARE)[0]]
    assert len(records) == 1  # logged when it happened
    held = records[0].exc_info[1]
    assert isinstance(held, AssertionError)
    with pytest.raises(AssertionError) as e:
        buf.feed_data(MSG60)
    assert e.value is held
    assert len(records) == 1
    # the bytes of that call were kept; now the failed state
    assert state(buf)[0] == bad + MSG60
    with pytest.raises(AssertionError) as e:
        buf.feed_data(b"")
    assert e.value is not held and len(records) == 2


def test_body_failure_after_a_complete_message(records):
    buf = InputBuffer()
    no_sig = raw_message(2, 5, [(5, b"u", 1)], u32(7))
    assert buf.feed_data(MSG60 + no_sig) == [M60]
    with pytest.raises(KeyError) as first:
        buf.feed_data(b"")
    with pytest.raises(KeyError) as second:
        buf.feed_data(b"")
    assert first.value is not second.value
    assert records == []


def test_read_message_raises_even_after_complete_messages(records):
    with pytest.raises(AssertionError):
        read_message(MSG60 + raw_message(version=2))
    assert len(records) == 1


# ---------------------------------------------------------------------------
# Assertions disabled

def test_without_assertions():
    out = run_python("""
        from nolka.nolka_struct import InputBuffer, read_message
        from test_stream_reader import raw_message, MSG60

        # the version and marker are still checked; the stream is then failed
        for bad in (raw_message(version=2), raw_message(marker=b"B", version=2),
                    raw_message(marker=b"B")):
            buf = InputBuffer()
            for piece in (bad, MSG60):
                try:
                    buf.feed_data(piece)
                except ValueError as e:
                    print("bad:", e)

        buf = InputBuffer()
        try:
            buf.feed_data(raw_message(mtype=9))
        except ValueError as e:
            print("first:", e)
        try:
            buf.feed_data(MSG60)
        except ValueError as e:
            print("then:", type(e).__name__, e)

        buf = InputBuffer()
        got = buf.feed_data(MSG60 + raw_message(mtype=9))
        print(len(got))
        try:
            buf.feed_data(b"")
        except ValueError as e:
            print("held:", e)
        try:
            buf.feed_data(b"")
        except ValueError as e:
            print("failed:", e)
        """, optimize=True)
    stale = ("Can't read a message header at offset 16: an earlier header could not be read "
             "and the stream has lost its framing; use a new InputBuffer")
    version = "Message header has protocol version 2; only version 1 is read"
    marker = ("Message header has endianness marker 66; only little-endian messages "
              "(marker 108, 'l') are read")
    assert out.splitlines() == [
        "bad: " + version, "bad: " + stale,
        "bad: " + version, "bad: " + stale,
        "bad: " + marker, "bad: " + stale,
        "first: 9 is not a valid MessageType",
        "then: ValueError " + stale,
        "1",
        "held: 9 is not a valid MessageType",
        "failed: " + stale,
    ]
