"""Captures of D-Bus messages: a plain run of whole messages, or a pcap file of D-Bus records."""

import struct
import time

LINKTYPE_DBUS = 231
_PCAP_MAGICS = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">",
                b"\x4d\x3c\xb2\xa1": "<", b"\xa1\xb2\x3c\x4d": ">"}
_SNAPLEN = 128 * 1024 * 1024


class CaptureError(ValueError):
    pass


def frame_length(data, offset, limit=_SNAPLEN):
    """Length of the message that starts at `offset` of `data`, read from its fixed header."""
    head = data[offset:offset + 16]
    if head[0:1] == b"l":
        order = "<"
    elif head[0:1] == b"B":
        order = ">"
    else:
        raise CaptureError("no D-Bus message at byte %d (endianness byte %r)"
                           % (offset, head[0:1]))
    if len(head) < 16:
        raise CaptureError("the capture ends inside a message header at byte %d" % offset)
    if head[3] != 1:
        raise CaptureError("no D-Bus message at byte %d (protocol version %d)" % (offset, head[3]))
    body, fields = struct.unpack(order + "I4xI", head[4:16])
    length = 16 + ((fields + 7) & ~7) + body
    if length > limit:
        raise CaptureError("message at byte %d claims %d bytes, more than the limit"
                           % (offset, length))
    return length


def messages(data):
    """The raw bytes of each message in `data` (a pcap capture or concatenated messages)."""
    for raw, _ in records(data):
        yield raw


def records(data):
    """(raw bytes, time or None) of each message in `data`: a pcap capture stores when each
    message was taken (seconds since the epoch), concatenated messages do not."""
    data = bytes(data)
    order = _PCAP_MAGICS.get(data[:4])
    if order is not None:
        for record in _pcap_records(data, order):
            yield record
        return
    offset = 0
    while offset < len(data):
        length = frame_length(data, offset)
        if offset + length > len(data):
            raise CaptureError("the capture ends inside the message at byte %d (%d of %d bytes)"
                               % (offset, len(data) - offset, length))
        yield data[offset:offset + length], None
        offset += length


def _pcap_records(data, order):
    if len(data) < 24:
        raise CaptureError("the pcap header is cut short")
    # The nanosecond variants of the format say so by their magic number.
    scale = 1e-9 if data[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    linktype = struct.unpack(order + "I", data[20:24])[0]
    if linktype != LINKTYPE_DBUS:
        raise CaptureError("the pcap capture holds link type %d, not D-Bus (231)" % linktype)
    offset = 24
    while offset < len(data):
        if offset + 16 > len(data):
            raise CaptureError("the capture ends inside a record header at byte %d" % offset)
        seconds, fraction, included, _ = struct.unpack(order + "IIII", data[offset:offset + 16])
        offset += 16
        if included > _SNAPLEN or offset + included > len(data):
            raise CaptureError("the capture ends inside the record at byte %d" % (offset - 16))
        yield data[offset:offset + included], seconds + fraction * scale
        offset += included


class PcapWriter:
    """Writes a pcap capture of D-Bus messages to a binary file."""

    def __init__(self, stream):
        self.stream = stream
        stream.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, _SNAPLEN, LINKTYPE_DBUS))
        stream.flush()

    def write(self, raw, when=None):
        when = time.time() if when is None else when
        seconds, micro = divmod(int(round(when * 1e6)), 1000000)
        self.stream.write(struct.pack("<IIII", seconds, micro, len(raw), len(raw)))
        self.stream.write(raw)
        self.stream.flush()


class BinaryWriter:
    """Writes each message's bytes one after another."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, raw, when=None):
        self.stream.write(raw)
        self.stream.flush()
