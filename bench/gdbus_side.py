"""The GLib side of the benchmark, and the timing and value helpers both sides share.

Run by bench.py as `/usr/bin/python3 gdbus_side.py check|time`: reads the workloads as JSON on stdin, runs
them with GDBus (python3-gi) and writes their values (and, for `time`, their timings) as JSON on stdout.
bench.py imports `measure`, `plain` and `canonical` from here, so that both sides are timed and compared
by the same code; gi is imported only when this file runs as a script.
"""

import base64
import enum
import json
import sys
import timeit


def measure(fn, repeat, min_time):
    """Best of `repeat` timeit runs of `fn`, each run looping long enough to last about `min_time`.

    Returns a dict with the best time per call in seconds, the loop count and every run's time per call.
    """
    timer = timeit.Timer(fn)
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= min_time:
            break
        number = max(number * 2, int(number * min_time / elapsed * 1.1) if elapsed > 0 else number * 10)
    runs = [t / number for t in timer.repeat(repeat=repeat, number=number)]
    return {"best": min(runs), "number": number, "repeat": repeat, "runs": runs}


def plain(value):
    """`value` in a form both sides can compare as JSON text: structures and arrays as lists, dictionaries
    as lists of [key, value] in their order, object paths and signatures as text, enumerations as ints."""
    if isinstance(value, bool):
        return value
    if isinstance(value, enum.Enum):
        return int(value.value)
    if isinstance(value, (int, float, str)) or value is None:
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("ascii")
    if isinstance(value, dict):
        return [[plain(k), plain(v)] for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if hasattr(value, "unpack"):  # a GLib.Variant left inside a value
        return plain(value.unpack())
    raise TypeError("no plain form for %r" % (value,))


def canonical(value):
    """JSON text of plain(value): equal texts mean equal values of equal types (1, 1.0 and True differ)."""
    return json.dumps(plain(value), sort_keys=True)


def glib_body(body, GLib):
    """The workload's method-call body with every variant of its property lists built as GLib.Variant."""
    name, props, strings = body

    def props_dict(items):
        return {key: GLib.Variant(sig, props_dict(val) if sig == "a{sv}" else val)
                for key, sig, val in items}

    return (name, props_dict(props), list(strings))


def message_facts(msg):
    """Type, serial, flags, header fields and body of a GDBus message, in plain form."""
    headers = {int(code): plain(msg.get_header(code).unpack()) for code in msg.get_header_fields()}
    return {"message_type": int(msg.get_message_type()), "serial": msg.get_serial(),
            "flags": int(msg.get_flags()), "headers": sorted(headers.items()),
            "payload": plain(msg.get_body().unpack() if msg.get_body() is not None else [])}


def run(work, timing):
    """Runs every workload once and reports its values; with `timing`, also times each one."""
    import gi
    gi.require_version("GLib", "2.0")
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    def timed(fn):
        return measure(fn, work["repeat"], work["min_time"]) if timing else None

    NONE = Gio.DBusCapabilityFlags.NONE
    new_from_blob = Gio.DBusMessage.new_from_blob
    result = {"facts": {
        "executable": sys.executable,
        "python": sys.version.split()[0],
        "glib": "%d.%d.%d" % (GLib.MAJOR_VERSION, GLib.MINOR_VERSION, GLib.MICRO_VERSION),
        "pygobject": gi.__version__,
    }}

    # 1. Encode a method call, from the same values as nolka: variants prepared, the rest built per call.
    call = work["call"]
    dest, path, iface, member, serial = (call["destination"], call["path"], call["interface"],
                                         call["member"], call["serial"])
    body = glib_body(call["body"], GLib)
    body_type = "(%s)" % call["signature"]

    def encode():
        msg = Gio.DBusMessage.new_method_call(dest, path, iface, member)
        msg.set_serial(serial)
        msg.set_body(GLib.Variant(body_type, body))
        return msg.to_blob(NONE)

    prepared = Gio.DBusMessage.new_method_call(dest, path, iface, member)
    prepared.set_serial(serial)
    prepared.set_body(GLib.Variant(body_type, body))

    def encode_prepared():
        return prepared.to_blob(NONE)

    blob = encode()
    assert blob == encode_prepared()
    result["encode"] = {"blob": base64.b64encode(blob).decode(), "facts": message_facts(
        new_from_blob(blob, NONE)), "timing": timed(encode)}
    result["encode_prepared"] = {"timing": timed(encode_prepared)}

    # 2. Decode nolka's bytes of that call: the message, its body as Python values, its header fields.
    data = base64.b64decode(work["call_blob"])

    def decode():
        msg = new_from_blob(data, NONE)
        return (msg.get_message_type(), msg.get_serial(), msg.get_flags(), msg.get_path(),
                msg.get_interface(), msg.get_member(), msg.get_destination(), msg.get_signature(),
                msg.get_body().unpack())

    decoded = decode()
    result["decode"] = {"facts": message_facts(new_from_blob(data, NONE)),
                        "getters": plain(decoded[:8]), "payload": plain(decoded[8]),
                        "timing": timed(decode)}

    # 3. The stream of signals. GLib has no stream reader: the messages are cut apart beforehand (with
    # DBusMessage.bytes_needed, untimed) and each blob is parsed with new_from_blob; a second run does the
    # framing too, in a Python loop over the same pieces.
    stream = base64.b64decode(work["stream"])
    piece = work["piece"]
    pieces = [stream[i:i + piece] for i in range(0, len(stream), piece)]
    blobs = []
    pos = 0
    while pos < len(stream):
        size = Gio.DBusMessage.bytes_needed(stream[pos:pos + 16])
        assert size > 0
        blobs.append(stream[pos:pos + size])
        pos += size
    assert pos == len(stream) and len(blobs) == work["count"]

    def parse_blobs():
        out = []
        for b in blobs:
            msg = new_from_blob(b, NONE)
            out.append((msg.get_serial(), msg.get_body().unpack()))
        return out

    bytes_needed = Gio.DBusMessage.bytes_needed

    def parse_pieces():
        out = []
        buf = bytearray()
        for p in pieces:
            buf += p
            while len(buf) >= 16:
                size = bytes_needed(bytes(buf[:16]))
                if len(buf) < size:
                    break
                msg = new_from_blob(bytes(buf[:size]), NONE)
                del buf[:size]
                out.append((msg.get_serial(), msg.get_body().unpack()))
        assert not buf
        return out

    values = plain(parse_blobs())
    assert plain(parse_pieces()) == values
    result["stream"] = {"values": values, "timing": timed(parse_blobs),
                        "framed_timing": timed(parse_pieces)}

    # 4. a(isad) to GVariant's own serialised form and back (not D-Bus wire bytes: GLib exposes no
    # D-Bus encoder for a bare value).
    items = [tuple(item) for item in work["array"]]
    vtype = GLib.VariantType.new(work["array_signature"])
    sig = work["array_signature"]

    def dump():
        return GLib.Variant(sig, items).get_data_as_bytes()

    gbytes = dump()

    def load():
        return GLib.Variant.new_from_bytes(vtype, gbytes, False).unpack()

    result["dump"] = {"size": gbytes.get_size(), "timing": timed(dump)}
    result["load"] = {"value": plain(load()), "timing": timed(load)}
    return result


def main():
    phase = sys.argv[1] if len(sys.argv) > 1 else "time"
    if phase not in ("check", "time"):
        sys.exit("usage: gdbus_side.py [check|time] < workloads.json")
    json.dump(run(json.load(sys.stdin), phase == "time"), sys.stdout)


if __name__ == "__main__":
    main()
