"""The GDBus side of the benchmark: run by bench.py under the system's /usr/bin/python3 (python3-gi).

Reads commands as JSON lines on stdin and answers each with one JSON line on stdout:
  {"cmd": "load", "file": F}           the workloads (a pickle written by bench.py): prepares each one,
                                       runs it once and answers {"results": {key: plain result}, ...}
  {"cmd": "calibrate", "key": K, "min_time": T, "gc": G}   {"number": N, "seconds": S}
  {"cmd": "time", "key": K, "number": N, "gc": G}          {"seconds": S}
GLib has no stream reader: messages are framed with DBusMessage.bytes_needed in a Python loop over the
same pieces, then parsed with new_from_blob and get_body().unpack().
"""

import base64
import json
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import canon  # noqa: E402
import timing  # noqa: E402


def main():
    import gi
    gi.require_version("GLib", "2.0")
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    NONE = Gio.DBusCapabilityFlags.NONE
    new_from_blob = Gio.DBusMessage.new_from_blob
    bytes_needed = Gio.DBusMessage.bytes_needed

    def gvalue(sig, value):
        """A described value (a{sv} as [(key, sig, value)]) in the form GLib.Variant takes."""
        if sig == "a{sv}":
            return {k: GLib.Variant(s, v) for k, s, v in value}
        if sig.startswith("a{"):
            ksig, vsig = canon.split_types(sig[2:-1])
            return {k: gvalue(vsig, v) for k, v in value}
        if sig == "a(sa{sv})":
            return [(n, gvalue("a{sv}", p)) for n, p in value]
        if sig == "ay":
            return bytes(value)
        return value

    def builder(desc):
        sig = desc["signature"]
        # The inner variants are prepared, as the other libraries' wrappers are; the body's GVariant is
        # made from the Python values in the timed call.
        values = tuple(gvalue(t, v) for t, v in zip(canon.split_types(sig), desc["body"]))
        body_type = "(%s)" % sig
        t, serial = desc["type"], desc["serial"]

        def build():
            if t == 4:
                m = Gio.DBusMessage.new_signal(desc["path"], desc["interface"], desc["member"])
            elif t == 1:
                m = Gio.DBusMessage.new_method_call(desc["destination"], desc["path"], desc["interface"],
                                                    desc["member"])
            else:
                m = Gio.DBusMessage()
                m.set_message_type(Gio.DBusMessageType.METHOD_RETURN)
                m.set_reply_serial(desc["reply_serial"])
                if desc.get("destination"):
                    m.set_destination(desc["destination"])
            m.set_serial(serial)
            m.set_body(GLib.Variant(body_type, values))
            return m.to_blob(NONE)
        return build

    def reader(pieces):
        def read():
            out = []
            buf = bytearray()
            for p in pieces:
                buf += p
                while len(buf) >= 16:
                    size = bytes_needed(bytes(buf[:16]))
                    if len(buf) < size:
                        break
                    m = new_from_blob(bytes(buf[:size]), NONE)
                    del buf[:size]
                    out.append((m, m.get_body()))
            return [(m, b.unpack() if b is not None else ()) for m, b in out]
        return read

    def plain_message(item):
        m, body = item
        return canon.message(int(m.get_message_type()), m.get_serial(), m.get_path(), m.get_interface(),
                             m.get_member(), m.get_error_name(), m.get_reply_serial(), m.get_destination(),
                             m.get_sender(), m.get_signature(), body, lambda v: (None, v))

    fns = {}

    def load(work):
        kind = work["kind"]
        if kind == "encode":
            fn = builder(work["desc"])
            return fn, lambda blob: {"blob": base64.b64encode(bytes(blob)).decode()}
        if kind == "stream":
            return reader(work["pieces"]), lambda ms: [plain_message(m) for m in ms]
        if kind == "load":
            read = reader(work["msg_pieces"])
            return read, lambda ms: plain_message(ms[0])["body"][0]
        if kind == "dump":
            fn = builder(work["desc"])
            return fn, lambda blob: {"blob": base64.b64encode(bytes(blob)).decode()}
        raise ValueError(kind)

    for line in sys.stdin:
        cmd = json.loads(line)
        c = cmd["cmd"]
        if c == "load":
            with open(cmd["file"], "rb") as f:
                works = pickle.load(f)
            results, skipped = {}, {}
            for work in works:
                if work.get("gdbus") is False:
                    skipped[work["key"]] = work.get("gdbus_note", "not run")
                    continue
                fn, plain = load(work)
                fns[work["key"]] = fn
                results[work["key"]] = plain(fn())
            answer = {"results": results, "skipped": skipped, "facts": {
                "glib": "%d.%d.%d" % (GLib.MAJOR_VERSION, GLib.MINOR_VERSION, GLib.MICRO_VERSION),
                "pygobject": gi.__version__, "python": sys.version.split()[0],
                "executable": sys.executable}}
        elif c == "calibrate":
            number, seconds = timing.calibrate(fns[cmd["key"]], cmd["min_time"], cmd.get("gc", False))
            answer = {"number": number, "seconds": seconds}
        elif c == "time":
            answer = {"seconds": timing.batch(fns[cmd["key"]], cmd["number"], cmd.get("gc", False))}
        elif c == "quit":
            return
        else:
            answer = {"error": "unknown command %r" % c}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
