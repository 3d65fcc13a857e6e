"""nolka against GLib's GDBus, side by side: message encoding and decoding, a stream of signals, and a
large array value in both directions.

Run with `make bench`. nolka runs here; GDBus runs in a subprocess of the system's /usr/bin/python3
(python3-gi is importable only there), which reports its values and timings as JSON (gdbus_side.py).
Every workload is first run once on both sides and the results are compared; only then is anything timed.
Each figure is the best of N timeit repeats.
"""

import argparse
import base64
import json
import os
import platform
import subprocess
import sys

from gdbus_side import canonical, measure, plain

import nolka
from nolka import nolka_struct
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type

HERE = os.path.dirname(os.path.abspath(__file__))

# The workloads, as plain data that each side turns into its own objects.
CALL = {
    "destination": "org.example.Notifications",
    "path": "/org/example/Notifications",
    "interface": "org.example.Notifications",
    "member": "Notify",
    "serial": 1,
    "signature": "sa{sv}as",
    "body": [
        "nolka-bench",
        [  # (key, variant signature, value)
            ["urgency", "y", 2],
            ["timeout", "i", -1],
            ["count", "u", 42],
            ["label", "s", "Build finished"],
            ["progress", "d", 0.75],
            ["resident", "b", True],
            ["icon", "o", "/org/example/Icons/done"],
            ["hints", "a{sv}", [["x", "i", 120], ["y", "i", 640], ["scale", "d", 1.5],
                                ["sound", "s", "bell"]]],
        ],
        ["default", "Open", "open-folder", "Open folder", "retry", "Retry", "dismiss",
         "Dismiss", "details", "Show details"],
    ],
}
SIGNALS = 10000
PIECE = 4096
ARRAY_SIGNATURE = "a(isad)"
ARRAY = [[i * 7919 - 4000000, "item-%04d" % i, [i * 0.5, -i / 3.0, 1e-3 * i]] for i in range(1000)]


def nolka_props(items):
    return [(key, enforce_type(sig.encode(), nolka_props(val) if sig == "a{sv}" else val))
            for key, sig, val in items]


def expected_props(items):
    return [[key, expected_props(val) if sig == "a{sv}" else val] for key, sig, val in items]


def message_facts(m):
    """Type, serial, flags, header fields and body of a nolka message, in the plain form of the GLib side."""
    return {"message_type": int(m.message_type), "serial": m.serial, "flags": m.flags,
            "headers": sorted((int(k), plain(v)) for k, v in m.headers.items()),
            "payload": plain(m.payload)}


def body_of(blob):
    """The body bytes of a little-endian D-Bus message."""
    length = int.from_bytes(blob[4:8], "little")
    return blob[len(blob) - length:]


class NolkaSide:
    def __init__(self):
        c = CALL
        self.path = c["path"].encode()
        self.signature = c["signature"].encode()
        name, props, strings = c["body"]
        self.payload = [name, nolka_props(props), list(strings)]
        self.prepared = self.build_call()
        self.call_blob = nolka_struct.serialize_message(self.prepared)

        signals = []
        for i in range(SIGNALS):
            m = Message()
            m.message_type = MessageType.SIGNAL
            m.serial = i + 1
            m.headers = {HeaderField.PATH: ObjectPath(b"/org/example/Counter"),
                         HeaderField.INTERFACE: "org.example.Counter", HeaderField.MEMBER: "Tick",
                         HeaderField.SIGNATURE: Signature(b"u")}
            m.payload = [(i * 2654435761) % 2 ** 32]
            signals.append(m)
        self.stream = b"".join(nolka_struct.serialize_message(m) for m in signals)
        self.pieces = [self.stream[i:i + PIECE] for i in range(0, len(self.stream), PIECE)]
        self.expected_stream = [[m.serial, m.payload] for m in signals]

        self.array_signature = ARRAY_SIGNATURE.encode()
        self.array = [tuple(item) for item in ARRAY]
        self.array_data = bytes(self.dump())

    def build_call(self):
        c = CALL
        m = Message()
        m.message_type = MessageType.METHOD_CALL
        m.serial = c["serial"]
        m.headers = {HeaderField.PATH: ObjectPath(self.path), HeaderField.INTERFACE: c["interface"],
                     HeaderField.MEMBER: c["member"], HeaderField.DESTINATION: c["destination"],
                     HeaderField.SIGNATURE: Signature(self.signature)}
        m.payload = self.payload
        return m

    # The timed operations.
    def encode(self):
        return nolka_struct.serialize_message(self.build_call())

    def encode_prepared(self):
        return nolka_struct.serialize_message(self.prepared)

    def decode(self):
        m = nolka_struct.read_message(self.call_blob)[0]
        return m.message_type, m.serial, m.flags, m.headers, m.payload

    def read_stream(self):
        reader = nolka_struct.InputBuffer()
        out = []
        for piece in self.pieces:
            out.extend(reader.feed_data(piece))
        return out

    def dump(self):
        return nolka_struct.dump_struct(self.array_signature, self.array)

    def load(self):
        return nolka_struct.load_struct(self.array_signature, self.array_data)


def run_glib(python, work, phase):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    proc = subprocess.run([python, "-I", os.path.join(HERE, "gdbus_side.py"), phase],
                          input=json.dumps(work).encode(), stdout=subprocess.PIPE, env=env)
    if proc.returncode != 0:
        sys.exit("The GLib side (%s) failed with exit status %d." % (python, proc.returncode))
    return json.loads(proc.stdout.decode())


def check(n, g):
    """Asserts that both sides produced the same values for every workload; returns notes for the output."""
    notes = []
    name, props, strings = CALL["body"]
    expected_body = [name, expected_props(props), strings]

    # 1: the same body bytes, and each side reads the other's message as its own.
    glib_blob = base64.b64decode(g["encode"]["blob"])
    nolka_blob = bytes(n.call_blob)
    assert body_of(nolka_blob) == body_of(glib_blob), "encoded bodies differ"
    mine = message_facts(nolka_struct.read_message(nolka_blob)[0])
    theirs = message_facts(nolka_struct.read_message(glib_blob)[0])
    assert canonical(mine) == canonical(theirs), (mine, theirs)
    assert canonical(g["encode"]["facts"]) == canonical(mine), (g["encode"]["facts"], mine)
    assert canonical(mine["payload"]) == canonical(expected_body), (mine["payload"], expected_body)
    notes.append("1: %d-byte message on both sides, bodies byte-identical; %s" % (
        len(nolka_blob), "whole messages identical" if nolka_blob == glib_blob else
        "headers differ only in field\n   order (GLib writes them in hash-table order, nolka by field code)"))

    # 2: both read nolka's bytes to the same header fields and body.
    assert canonical(g["decode"]["facts"]) == canonical(mine), (g["decode"]["facts"], mine)
    t, serial, flags, headers, payload = n.decode()
    c = CALL
    getters = [int(t), serial, flags, c["path"], c["interface"], c["member"], c["destination"],
               c["signature"]]
    assert canonical(g["decode"]["getters"]) == canonical(getters), (g["decode"]["getters"], getters)
    assert canonical(g["decode"]["payload"]) == canonical(expected_body)
    assert canonical(payload) == canonical(expected_body)

    # 3: every signal, in order, with its serial and value.
    got = [[m.serial, m.payload] for m in n.read_stream()]
    assert len(got) == SIGNALS and canonical(got) == canonical(n.expected_stream)
    assert canonical(g["stream"]["values"]) == canonical(n.expected_stream)
    notes.append("3: %d signals, %d bytes, %d pieces of %d bytes" % (
        SIGNALS, len(n.stream), len(n.pieces), PIECE))

    # 4: both round trips give back the value.
    assert canonical(n.load()) == canonical(ARRAY)
    assert canonical(g["load"]["value"]) == canonical(ARRAY)
    notes.append("4: %d items; D-Bus wire form (nolka) %d bytes, GVariant form (GLib) %d bytes" % (
        len(ARRAY), len(n.array_data), g["dump"]["size"]))
    return notes


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=7, help="timeit repeats; the best counts (7)")
    parser.add_argument("--min-time", type=float, default=0.2,
                        help="seconds each repeat should last at least (0.2)")
    parser.add_argument("--glib-python", default="/usr/bin/python3",
                        help="interpreter with python3-gi (/usr/bin/python3)")
    args = parser.parse_args()
    if sys.flags.optimize:
        sys.exit("Run without -O: the checks that both sides agree are assertions.")

    load_at_start = os.getloadavg() if hasattr(os, "getloadavg") else None
    n = NolkaSide()
    work = {"repeat": args.repeat, "min_time": args.min_time, "call": CALL,
            "call_blob": base64.b64encode(bytes(n.call_blob)).decode(),
            "stream": base64.b64encode(n.stream).decode(), "piece": PIECE, "count": SIGNALS,
            "array_signature": ARRAY_SIGNATURE, "array": ARRAY}

    notes = check(n, run_glib(args.glib_python, work, "check"))
    print("Values checked: both sides produce the same results for every workload.\n")

    spreads = {"nolka": [], "GLib": []}

    def spread(timing):
        return max(timing["runs"]) / timing["best"] - 1

    def t(fn):
        timing = measure(fn, args.repeat, args.min_time)
        spreads["nolka"].append(spread(timing))
        return timing["best"]

    nolka_times = {"encode": t(n.encode), "encode_prepared": t(n.encode_prepared),
                   "decode": t(n.decode), "stream": t(n.read_stream) / SIGNALS,
                   "dump": t(n.dump), "load": t(n.load)}
    g = run_glib(args.glib_python, work, "time")
    gt = {key: g[key]["timing"]["best"] for key in ("encode", "encode_prepared", "decode", "dump", "load")}
    gt["stream"] = g["stream"]["timing"]["best"] / SIGNALS
    gt["stream_framed"] = g["stream"]["framed_timing"]["best"] / SIGNALS
    spreads["GLib"] = [spread(g[key]["timing"]) for key in ("encode", "encode_prepared", "decode",
                                                            "dump", "load")]
    spreads["GLib"] += [spread(g["stream"]["timing"]), spread(g["stream"]["framed_timing"])]
    nolka_times["stream_framed"] = nolka_times["stream"]

    rows = [
        ("1  encode call sa{sv}as: build message + serialize", "encode"),
        ("1b encode call sa{sv}as: serialize a built message", "encode_prepared"),
        ("2  decode that call: message + body + header fields", "decode"),
        ("3  stream of u signals, per message (GLib: pre-cut)", "stream"),
        ("3b same, GLib framing in Python via bytes_needed", "stream_framed"),
        ("4a dump a(isad), 1000 items", "dump"),
        ("4b load a(isad), 1000 items", "load"),
    ]
    width = max(len(r[0]) for r in rows)
    head = "%-*s  %11s %12s  %11s %12s  %10s" % (width, "workload", "nolka us/op", "nolka op/s",
                                               "GLib us/op", "GLib op/s", "nolka/GLib")
    print(head)
    print("-" * len(head))
    for label, key in rows:
        a, b = nolka_times[key], gt[key]
        print("%-*s  %11.3f %12.0f  %11.3f %12.0f  %9.2fx" % (width, label, a * 1e6, 1 / a, b * 1e6,
                                                              1 / b, b / a))
    print()
    print("nolka/GLib is the speed ratio (GLib time / nolka time): above 1 nolka is faster.")
    print("Best of %d repeats, each at least %.2f s long; gc off while timing (timeit). Slowest repeat" % (
        args.repeat, args.min_time))
    print("over best, worst row: nolka +%.0f%%, GLib +%.0f%%." % (
        100 * max(spreads["nolka"]), 100 * max(spreads["GLib"])))
    print("Variant values are prepared wrappers on both sides (enforce_type / GLib.Variant); the rest of")
    print("the message is built from Python values inside each timed call.")
    print("GLib has no stream reader: in 3 each message's bytes are cut out beforehand (untimed) and parsed")
    print("with DBusMessage.new_from_blob plus get_body().unpack(); 3b adds a Python framing loop over")
    print("the same %d-byte pieces. nolka feeds the pieces to one InputBuffer, which frames them." % PIECE)
    print("In 4 GLib writes and reads its own GVariant serialisation (get_data_as_bytes /")
    print("new_from_bytes, untrusted), not D-Bus wire bytes; nolka writes and reads D-Bus wire bytes.")
    for note in notes:
        print(note)
    print()
    gf = g["facts"]
    print("Machine: %s, %s %s; %s CPUs (%d usable): %s" % (
        platform.node(), platform.system(), platform.release(), os.cpu_count(),
        len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        cpu_model()))
    if load_at_start:
        print("Load average when the run started: %.2f %.2f %.2f (other work on the machine skews figures)"
              % load_at_start)
    print("nolka %s: Python %s (%s), %s, assertions %s" % (
        nolka.__version__, platform.python_version(), sys.executable, platform.python_implementation(),
        "off (-O)" if sys.flags.optimize else "on"))
    print("GLib %s, PyGObject %s: Python %s (%s)" % (gf["glib"], gf["pygobject"], gf["python"],
                                                    gf["executable"]))


if __name__ == "__main__":
    main()
