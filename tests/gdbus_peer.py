"""GLib's GDBus as a peer for the cross-check in test_gdbus.py.

Runs under the system python3 (which has python3-gi), reads one JSON request
per line on stdin and writes one JSON reply per line on stdout.

Values travel in a plain form fixed by their signature:
  y n q i u x t   JSON integer        b        JSON true/false
  d               hex of the 8 little-endian bytes (exact, NaN included)
  s o g           JSON string
  a ( {           JSON list of the items (a dictionary entry is [key, value])
  v               [signature, value]

Requests:
  {"op": "parse", "blob": hex}
      -> {"type", "serial", "flags", "byte_order", "headers": {code: [sig, value]},
          "signature", "body": [value, ...] or null}  or  {"error": text}
  {"op": "build", "type", "serial", "flags", "headers": {code: [sig, value]},
   "signature": sig, "body": [value, ...] or null, optional "byte_order": "l" or "B"}
      -> {"blob": hex}  or  {"error": text}
"""

import json
import struct
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from dbus_signatures import BASIC, split  # noqa: E402


def to_variant(sig, value):
    c = sig[0]
    if c == "d":
        return GLib.Variant("d", struct.unpack("<d", bytes.fromhex(value))[0])
    if c in BASIC or c == "h":
        return GLib.Variant(c, value)
    if c == "v":
        return GLib.Variant.new_variant(to_variant(value[0], value[1]))
    if c == "a":
        elem = sig[1:]
        return GLib.Variant.new_array(GLib.VariantType.new(elem),
                                      [to_variant(elem, item) for item in value])
    if c == "(":
        fields = split(sig[1:-1])
        return GLib.Variant.new_tuple(*[to_variant(t, v) for t, v in zip(fields, value)])
    if c == "{":
        key, val = split(sig[1:-1])
        return GLib.Variant.new_dict_entry(to_variant(key, value[0]), to_variant(val, value[1]))
    raise ValueError("unsupported signature %r" % sig)


def from_variant(v):
    sig = v.get_type_string()
    c = sig[0]
    if c == "d":
        return struct.pack("<d", v.get_double()).hex()
    if c in BASIC or c == "h":
        return v.unpack()
    if c == "v":
        inner = v.get_variant()
        return [inner.get_type_string(), from_variant(inner)]
    return [from_variant(v.get_child_value(i)) for i in range(v.n_children())]


def parse(req):
    msg = Gio.DBusMessage.new_from_blob(bytes.fromhex(req["blob"]), Gio.DBusCapabilityFlags.NONE)
    headers = {}
    for code in bytearray(msg.get_header_fields()):
        value = msg.get_header(Gio.DBusMessageHeaderField(code))
        headers[str(code)] = [value.get_type_string(), from_variant(value)]
    body = msg.get_body()
    return {
        "type": int(msg.get_message_type()),
        "serial": msg.get_serial(),
        "flags": int(msg.get_flags()),
        "byte_order": chr(int(msg.get_byte_order())),
        "headers": headers,
        "signature": msg.get_signature(),
        "body": None if body is None else from_variant(body),
    }


def build(req):
    msg = Gio.DBusMessage.new()
    msg.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN if req.get("byte_order") == "B"
                       else Gio.DBusMessageByteOrder.LITTLE_ENDIAN)
    msg.set_message_type(Gio.DBusMessageType(req["type"]))
    msg.set_serial(req["serial"])
    msg.set_flags(Gio.DBusMessageFlags(req["flags"]))
    for code, (sig, value) in req["headers"].items():
        msg.set_header(Gio.DBusMessageHeaderField(int(code)), to_variant(sig, value))
    if req["body"] is not None:
        msg.set_body(to_variant("(%s)" % req["signature"], req["body"]))
    return {"blob": msg.to_blob(Gio.DBusCapabilityFlags.NONE).hex()}


def main():
    ops = {"parse": parse, "build": build}
    for line in sys.stdin:
        req = json.loads(line)
        try:
            reply = ops[req["op"]](req)
        except GLib.Error as e:
            reply = {"error": e.message}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
