"""nolka's speed beside dbus-fast, jeepney, dbus-next and GLib's GDBus, and beside the stdlib floors.

Run with `bench/run` (or `make bench`), which makes the benchmark's virtual environment and installs
nolka and the peers. Modes:
  (default)        times every workload for every library, in rounds interleaved in one process (GDBus
                   in a child of /usr/bin/python3), after checking that all give equal results;
  --callgrind      instructions per message under valgrind's callgrind, nolka beside dbus-fast, with the
                   cyclic garbage collector off (as in the time rounds) and on;
  --interpreters   instructions per message for nolka alone on every CPython 3.6 .. 3.13 of pyenv;
  --bus            through a private dbus-daemon: calls, pipelined calls, services, big values, connections,
                   signals and RSS, client and service CPU apart (busbench.py, bus_side.py);
  --startup        the `nolka` command's start-to-exit time beside gdbus and busctl (startup.py).
--quick makes each mode short. --save LABEL also writes the output to bench/results/<date>-LABEL.txt.
"""

import argparse
import array
import base64
import datetime
import gc
import hashlib
import json
import os
import pickle
import platform
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import canon  # noqa: E402
import timing  # noqa: E402
import workloads as W  # noqa: E402
from workloads import Skip  # noqa: E402

PEERS = ["dbus-fast", "jeepney", "dbus-next", "GDBus"]
OURS = ["nolka", "nolka-wire"]
COLUMNS = OURS + PEERS + ["floor"]


# --------------------------------------------------------------------------------------------------
# Workload descriptions: plain data, shared with the GDBus child through a pickle.

def no_sender(desc):
    d = dict(desc)
    d.pop("sender", None)
    return d


def build_workloads(quick=False, keys=None, expected=True):
    """The workloads, in order; with `keys`, only those (each is built only when asked for); without
    `expected`, the expected results of the streams are left out (the children need none)."""
    nolka = W.NolkaLib()
    sizes = dict(W.SIZES)
    if quick:
        sizes.update(signals=500, small=2000, calls=20000)

    def stream(descs, piece):
        data = b"".join(nolka.build(d)() for d in descs)
        return [data] if piece is None else W.pieces_of(data, piece)

    makers = []

    def add(key, title, kind, unit="msg", per=1, make=None, **kw):
        def build():
            work = {"key": key, "title": title, "kind": kind, "unit": unit, "per": per}
            work.update(kw)
            if make is not None:
                work.update(make())
            return work
        makers.append((key, build))

    def streamed(descs, piece):
        def make():
            d = descs()
            return {"pieces": stream(d, piece),
                    "expected": [W.expected_message(x) for x in d] if expected else None}
        return make

    sig_desc = no_sender(W.signal_desc(1, W.PROPS, W.INVALIDATED))
    add("enc_signal", "encode PropertiesChanged sa{sv}as, 20 props, typed", "encode", desc=sig_desc,
        guess=False)
    add("enc_signal_guess", "same, variant signatures guessed", "encode", desc=sig_desc, guess=True)

    n = sizes["signals"]
    add("dec_signals", "decode %d of those signals, 4 KiB pieces" % n, "stream", per=n,
        make=streamed(lambda: [W.signal_desc(i + 1, W.PROPS, W.INVALIDATED) for i in range(n)], W.PIECE))
    m = sizes["small"]
    add("dec_small", "decode %d small PropertiesChanged (RSSI n), 4 KiB" % m, "stream", per=m,
        make=streamed(lambda: [W.signal_desc(i + 1, [("RSSI", "n", -40 - i % 50)], []) for i in range(m)],
                      W.PIECE))

    add("dec_managed", "decode GetManagedObjects a{oa{sa{sv}}} 30x3x6", "stream",
        make=streamed(lambda: [W.managed_desc(11)], None))
    add("enc_managed", "encode that reply", "encode", desc=no_sender(W.managed_desc(11)), guess=False)

    n_ay, n_ai = sizes["ay"], sizes["ai"]
    cache = {}

    def arrays():
        """The array workloads' data, made once and only when one of them is wanted."""
        if not cache:
            data = bytes(range(256)) * (n_ay // 256)
            ints = [(i * 2654435761) % 2 ** 32 - 2 ** 31 for i in range(n_ai)]
            raw = array.array("i", ints).tobytes()
            cache.update(data=data, value=list(data), ints=ints, raw=raw,
                         ay=struct.pack("<I", n_ay) + data, ai=struct.pack("<I", len(raw)) + raw)
        return cache

    add("dec_ay", "\"ay\" of 1 MiB decoded", "load", unit="elem", per=n_ay, sig="ay",
        floor="list(data)", make=lambda: {
            "blob": arrays()["ay"], "expected": arrays()["value"], "floor_data": arrays()["data"],
            "msg_pieces": stream([W.array_desc("ay", arrays()["value"])], None)})
    add("dec_ai", "\"ai\" of 100 000 decoded", "load", unit="elem", per=n_ai, sig="ai",
        floor="list(array.array('i', data))", make=lambda: {
            "blob": arrays()["ai"], "expected": arrays()["ints"], "floor_data": arrays()["raw"],
            "msg_pieces": stream([W.array_desc("ai", arrays()["ints"])], None)})
    add("enc_ai", "\"ai\" of 100 000 encoded from a list", "dump", unit="elem", per=n_ai, sig="ai",
        floor="array.array('i', lst).tobytes()", make=lambda: {
            "value": arrays()["ints"], "expected": arrays()["ai"],
            "desc": no_sender(W.array_desc("ai", arrays()["ints"]))})
    add("enc_ay", "\"ay\" of 1 MiB encoded from a list", "dump", unit="elem", per=n_ay, sig="ay",
        floor="array.array('B', lst).tobytes()", make=lambda: {
            "value": arrays()["value"], "expected": arrays()["ay"],
            "desc": no_sender(W.array_desc("ay", arrays()["value"]))})

    for key, count in (("dec_calls", sizes["calls"]), ("dec_calls_1k", sizes["calls_small"])):
        add(key, "decode %d small method calls, one piece" % count, "stream", per=count,
            make=streamed(lambda count=count: [W.call_desc(i + 1) for i in range(count)], None))

    add("dec_entries", "decode method return a(sa{sv}), 1000 entries", "stream",
        make=streamed(lambda: [W.entries_desc(12)], None))
    add("enc_entries", "encode that return", "encode", desc=no_sender(W.entries_desc(12)), guess=False)
    return [build() for key, build in makers if keys is None or key in keys]


def select_keys(only):
    """The workload keys that --only names (keys or their prefixes), or None for all."""
    if not only:
        return None
    every = ["enc_signal", "enc_signal_guess", "dec_signals", "dec_small", "dec_managed", "enc_managed",
             "dec_ay", "dec_ai", "enc_ai", "enc_ay", "dec_calls", "dec_calls_1k", "dec_entries",
             "enc_entries"]
    wanted = only.split(",")
    return [k for k in every if any(k == w or k.startswith(w) for w in wanted)]


# --------------------------------------------------------------------------------------------------
# Each library's timed function for a workload.

def make_fn(lib, work):
    """(fn, plain) for library object `lib`, or Skip."""
    kind = work["kind"]
    if lib.name == "jeepney" and work["key"] == "dec_calls" and work["per"] > 20000:
        # Its Parser copies the rest of the buffer per message: 4.9x the time per message at 20 000
        # as at 1 000 (bench/run --quick); at 100 000 one call would take minutes.
        raise Skip("quadratic in a piece of many messages; see --quick (20 000) for its figure")
    if kind == "encode":
        return lib.build(work["desc"], work.get("guess", False)), bytes
    if kind == "stream":
        read = lib.reader(work["pieces"])
        return read, lambda ms: [lib.plain_message(m) for m in ms]
    if kind == "load":
        fn = lib.load(work["sig"], work["blob"])
        if fn is not None:
            return fn, lambda v: canon.norm(work["sig"], v, None)
        read = lib.reader(work["msg_pieces"])
        return read, lambda ms: lib.plain_message(ms[0])["body"][0]
    if kind == "dump":
        fn = lib.dump(work["sig"], work["value"])
        if fn is not None:
            return fn, bytes
        return lib.build(work["desc"]), lambda blob: W.body_of(blob)
    raise ValueError(kind)


def floor_fn(work):
    f = work.get("floor")
    if f is None:
        return None
    if work["key"] == "dec_ay":
        data = work["floor_data"]
        return lambda: list(data)
    if work["key"] == "dec_ai":
        data = work["floor_data"]
        return lambda: list(array.array("i", data))
    if work["key"] == "enc_ai":
        lst = work["value"]
        return lambda: array.array("i", lst).tobytes()
    if work["key"] == "enc_ay":
        lst = work["value"]
        return lambda: array.array("B", lst).tobytes()
    return None


# --------------------------------------------------------------------------------------------------
# Checks: every library's result equal before anything is timed.

class Mismatch(AssertionError):
    pass


def first_difference(a, b, path="result"):
    if type(a) != type(b):
        return "%s: %r vs %r" % (path, a, b)
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if a.get(k) != b.get(k):
                return first_difference(a.get(k), b.get(k), "%s[%r]" % (path, k))
    elif isinstance(a, list):
        if len(a) != len(b):
            return "%s: %d items vs %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return first_difference(x, y, "%s[%d]" % (path, i))
    elif a != b:
        return "%s: %r vs %r" % (path, a, b)
    return None


def reference_decode(libs, blob):
    """A whole message decoded by jeepney (pure Python), else by nolka's module."""
    j = libs.get("jeepney")
    if isinstance(j, W.Lib):
        return j.plain_message(j.parse_one(blob))
    n = libs["nolka"]
    return n.plain_message(n.ns.read_message(bytes(blob))[0])


def check_workload(work, libs, results, gdbus_result):
    """Compares every library's result for one workload; raises Mismatch naming the first difference.
    `results` maps a library name to its plain result (bytes for encoders). Returns notes."""
    kind = work["kind"]
    notes = []
    got = dict(results)
    if gdbus_result is not None:
        if isinstance(gdbus_result, dict) and "blob" in gdbus_result:
            blob = base64.b64decode(gdbus_result["blob"])
            got["GDBus"] = W.body_of(blob) if kind == "dump" else blob
        else:
            got["GDBus"] = gdbus_result
    if kind == "encode":
        expected = W.expected_message(work["desc"])
        bodies = {name: W.body_of(blob) for name, blob in got.items()}
        ref = bodies["nolka"]
        for name, body in bodies.items():
            if body != ref:
                raise Mismatch("%s: %s's body bytes differ from nolka's" % (work["key"], name))
            plain = reference_decode(libs, got[name])
            plain["serial"] = expected["serial"]
            diff = first_difference(plain, expected)
            if diff:
                raise Mismatch("%s: %s's message decoded back: %s" % (work["key"], name, diff))
        notes.append("%d-byte body, byte-identical on every side" % len(ref))
    elif kind == "dump":
        for name, data in got.items():
            if bytes(data) != work["expected"]:
                raise Mismatch("%s: %s wrote other bytes" % (work["key"], name))
    else:
        expected = work["expected"]
        if kind == "stream":
            expected = work["expected"]
        for name, value in got.items():
            diff = first_difference(value, expected)
            if diff:
                raise Mismatch("%s: %s: %s" % (work["key"], name, diff))
    return notes


# --------------------------------------------------------------------------------------------------
# The GDBus child.

class GDBus:
    def __init__(self, python, works):
        env = {k: v for k, v in os.environ.items()
               if k not in ("VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
        self.proc = subprocess.Popen([python, "-I", os.path.join(HERE, "gdbus_side.py")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True)
        fd, path = tempfile.mkstemp(suffix=".pickle")
        try:
            with os.fdopen(fd, "wb") as f:
                pickle.dump(works, f, protocol=2)
            answer = self.ask(cmd="load", file=path)
        finally:
            os.unlink(path)
        self.results, self.skipped, self.facts = answer["results"], answer["skipped"], answer["facts"]

    def ask(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the GDBus child ended (exit status %s)" % self.proc.wait())
        return json.loads(line)

    def close(self):
        try:
            self.ask_quit()
        except Exception:
            pass
        self.proc.wait()

    def ask_quit(self):
        self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
        self.proc.stdin.flush()


class Local:
    def __init__(self, fn):
        self.fn = fn

    def calibrate(self, min_time, gc_on):
        return timing.calibrate(self.fn, min_time, gc_on)

    def batch(self, number, gc_on):
        return timing.batch(self.fn, number, gc_on)


class Remote:
    def __init__(self, child, key):
        self.child, self.key = child, key

    def calibrate(self, min_time, gc_on):
        a = self.child.ask(cmd="calibrate", key=self.key, min_time=min_time, gc=gc_on)
        return a["number"], a["seconds"]

    def batch(self, number, gc_on):
        return self.child.ask(cmd="time", key=self.key, number=number, gc=gc_on)["seconds"]


# --------------------------------------------------------------------------------------------------
# The timing mode.

def prepare(works, libs, child, out):
    """{key: {column: runner}} after every result has been checked."""
    runners = {}
    for work in works:
        row, results = {}, {}
        for name in OURS + PEERS[:-1]:
            lib = libs.get(name)
            if not isinstance(lib, W.Lib):
                continue
            try:
                fn, plain = make_fn(lib, work)
            except Skip as e:
                out("  %s: %s skipped: %s" % (work["key"], name, e))
                continue
            results[name] = plain(fn())
            row[name] = Local(fn)
        gres = None
        if child is not None and work["key"] in child.results:
            gres = child.results[work["key"]]
            row["GDBus"] = Remote(child, work["key"])
        for note in check_workload(work, libs, results, gres):
            out("  %s: %s" % (work["key"], note))
        f = floor_fn(work)
        if f is not None:
            row["floor"] = Local(f)
        runners[work["key"]] = row
    return runners


def measure(works, runners, rounds, min_time, gc_on=False, progress=None, budget=8.0):
    """{key: {column: [seconds per unit, one per round]}}, rounds interleaved across libraries.
    A library whose single batch is long gets fewer rounds (at least 2), about `budget` seconds."""
    numbers, todo = {}, {}
    for work in works:
        for col, r in runners[work["key"]].items():
            number, seconds = r.calibrate(min_time, gc_on)
            numbers[work["key"], col] = number
            todo[work["key"], col] = max(2, min(rounds, int(budget / max(seconds, 1e-9))))
    times = {work["key"]: {col: [] for col in runners[work["key"]]} for work in works}
    for i in range(rounds):
        for work in works:
            cols = list(runners[work["key"]])
            k = i % len(cols)
            for col in cols[k:] + cols[:k]:
                if len(times[work["key"]][col]) >= todo[work["key"], col]:
                    continue
                n = numbers[work["key"], col]
                t = runners[work["key"]][col].batch(n, gc_on)
                times[work["key"]][col].append(t / n / work["per"])
        if progress:
            progress(i + 1, rounds)
    return times


def fmt_time(seconds, unit):
    if unit == "elem":
        return "%.2f" % (seconds * 1e9)
    v = seconds * 1e6
    return "%.2f" % v if v < 100 else "%.1f" % v if v < 1000 else "%.0f" % v


def print_tables(works, times, out, title, rounds):
    width = max(len(s["title"]) for s in works) + 4
    present = [c for c in COLUMNS if any(c in times[s["key"]] for s in works)]
    out(title)
    out("")
    head = "%-*s %5s " % (width, "workload", "unit") + "".join("%17s" % c for c in present)
    out(head)
    out("-" * len(head))
    for i, s in enumerate(works, 1):
        cells = []
        for c in present:
            ts = times[s["key"]].get(c)
            if not ts:
                cells.append("%17s" % "-")
                continue
            med = statistics.median(ts)
            spread = (max(ts) - min(ts)) / med * 100 if med else 0
            cells.append("%17s" % ("%s ±%.0f%%" % (fmt_time(med, s["unit"]), spread / 2)))
        unit = "ns/el" if s["unit"] == "elem" else "us/op" if s["per"] == 1 else "us/msg"
        out("%-*s %5s " % (width, "%2d %s" % (i, s["title"]), unit) + "".join(cells))
    fewer = ["%d %s %d" % (i, c, len(times[s["key"]][c])) for i, s in enumerate(works, 1)
             for c in present if c in times[s["key"]] and len(times[s["key"]][c]) < rounds]
    if fewer:
        out("Fewer rounds (one batch lasts long): " + ", ".join(fewer))
    out("")
    for ours in OURS:
        if ours not in present:
            continue
        cols = [c for c in PEERS if c in present]
        head = "%-*s " % (width, "%s: speed ratio (peer time / %s time)" % (ours, ours))
        head += "".join("%12s" % c for c in cols) + "%16s" % "time / floor"
        out(head)
        out("-" * len(head))
        for i, s in enumerate(works, 1):
            t = times[s["key"]]
            if ours not in t:
                continue
            mine = statistics.median(t[ours])
            cells = []
            for c in cols:
                cells.append("%12s" % ("%.2fx" % (statistics.median(t[c]) / mine) if c in t else "-"))
            fl = "%.2fx" % (mine / statistics.median(t["floor"])) if "floor" in t else "-"
            out("%-*s " % (width, "%2d %s" % (i, s["title"])) + "".join(cells) + "%16s" % fl)
        out("")


def linearity(works, times_off, times_on, out):
    keys = ("dec_calls", "dec_calls_1k")
    by = {s["key"]: s for s in works}
    if not all(k in by for k in keys):
        return
    big, small = by[keys[0]]["per"], by[keys[1]]["per"]
    out("Stream linearity: time per message for %d small calls fed as one piece over that for %d"
        % (big, small))
    head = "%-12s %14s %14s %10s %14s %14s %10s" % ("library", "gc off: %dk" % (big // 1000),
                                                     "%dk" % (small // 1000), "ratio",
                                                     "gc on: %dk" % (big // 1000), "%dk" % (small // 1000),
                                                     "ratio")
    out(head)
    out("-" * len(head))
    for c in COLUMNS:
        if c not in (times_off or times_on)[keys[0]]:
            continue
        row = [c]
        for t in (times_off, times_on):
            if t is None or c not in t[keys[0]]:
                row += ["-", "-", "-"]
                continue
            a, b = statistics.median(t[keys[0]][c]), statistics.median(t[keys[1]][c])
            row += ["%.2f us" % (a * 1e6), "%.2f us" % (b * 1e6), "%.2fx" % (a / b)]
        out("%-12s %14s %14s %10s %14s %14s %10s" % tuple(row))
    out("")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine_lines(libs, child):
    import nolka
    lines = ["Machine: %s %s; %s CPUs: %s" % (platform.system(), platform.release(), os.cpu_count(),
                                             cpu_model())]
    if hasattr(os, "getloadavg"):
        lines.append("Load average now: %.2f %.2f %.2f (other work on the machine skews figures)"
                     % os.getloadavg())
    lines.append("nolka %s (%s), Python %s (%s)" % (nolka.__version__, os.path.dirname(nolka.__file__),
                                                    platform.python_version(), sys.executable))
    for name in ("dbus-fast", "jeepney", "dbus-next"):
        lib = libs.get(name)
        lines.append("%s: %s" % (name, lib.version if isinstance(lib, W.Lib) else "not run (%s)" % lib))
    if child is not None:
        f = child.facts
        lines.append("GDBus: GLib %s, PyGObject %s, Python %s (%s)" % (f["glib"], f["pygobject"],
                                                                   f["python"], f["executable"]))
    return lines


def run_timing(args, out):
    works = build_workloads(args.quick, select_keys(args.only))
    libs = W.load_libs()
    for name, lib in libs.items():
        if not isinstance(lib, W.Lib):
            out("note: %s not run: %s" % (name, lib))
    child = None
    if args.gdbus_python and os.path.exists(args.gdbus_python):
        try:
            child = GDBus(args.gdbus_python, works)
        except Exception as e:  # no python3-gi there
            out("note: GDBus not run: %s" % e)
    else:
        out("note: GDBus not run: no %s" % args.gdbus_python)
    out("Checking that every library gives the same results ...")
    runners = prepare(works, libs, child, out)
    out("Checked: every library's values (decoders) or bytes (encoders) are equal for every workload.")
    out("")
    rounds = args.rounds or (3 if args.quick else 7)
    min_time = args.min_time or (0.03 if args.quick else 0.1)

    def progress(i, n):
        sys.stderr.write("\rround %d/%d" % (i, n))
        sys.stderr.flush()
    gc_on = bool(args.gc_on)
    times = measure(works, runners, rounds, min_time, gc_on, progress)
    lin = [s for s in works if s["key"] in ("dec_calls", "dec_calls_1k")]
    times_on = None
    if len(lin) == 2:
        times_on = {k: times[k] for k in ("dec_calls", "dec_calls_1k")} if gc_on else \
            measure(lin, runners, max(3, rounds // 2), min_time, True, progress)
    sys.stderr.write("\n")
    if child is not None:
        child.close()
    print_tables(works, times, out, "Median of %d interleaved rounds, each a batch of at least %.2f s, gc %s"
                 " (± half the spread min..max)" % (rounds, min_time, "ON" if gc_on else "off"), rounds)
    linearity(works, None if gc_on else times, times_on, out)
    out("Notes:")
    out("- Every encoder builds its message object in the timed call from values prepared beforehand")
    out("  (variant wrappers included); every decoder gives the message objects with their bodies.")
    for line in ("- " + W.GUESS_NOTE + ".").split("\n"):
        out(line)
    out("- Stream readers: nolka InputBuffer.feed_data per piece; nolka-wire Reader.feed; dbus-fast")
    out("  Unmarshaller reading a non-blocking socket whose recv returns the pieces (as its bus reads);")
    out("  jeepney Parser.feed; dbus-next Unmarshaller over the same stream, a new one per message as its")
    out("  bus does; GDBus: framing by bytes_needed in Python, new_from_blob + get_body().unpack().")
    out("- Arrays: nolka decodes/encodes the bare value (load_struct/dump_struct; nolka-wire decode/encode);")
    out("  peers have no bare-value API and decode/encode a method return carrying the array; they give")
    out("  bytes for \"ay\" (not a list), and for \"ay\" encoding are given bytes made before timing.")
    out("")
    for line in machine_lines(libs, child):
        out(line)


# --------------------------------------------------------------------------------------------------
# Instruction counts under callgrind.

def child_main(argv):
    """`bench.py --child KEY LIB N QUICK DIGEST [GC]`: prepares, warms up, runs N times; with DIGEST,
    prints a digest of the result; with GC 0, the cyclic garbage collector is off while it runs."""
    key, libname, n, quick, want = argv[0], argv[1], int(argv[2]), argv[3] == "1", argv[4] == "1"
    if len(argv) > 5 and argv[5] == "0":
        gc.disable()
    work = build_workloads(quick, [key], expected=False)[0]
    lib = W.load_libs([libname])[libname]
    if not isinstance(lib, W.Lib):
        print(json.dumps({"skip": str(lib)}))
        return
    try:
        fn, plain = make_fn(lib, work)
    except Skip as e:
        print(json.dumps({"skip": str(e)}))
        return
    result = fn()
    for _ in range(n):
        fn()
    if not want:
        print(json.dumps({}))
        return
    if isinstance(result, list) and len(result) > 40 and work["kind"] == "stream":
        # A sample of a long stream (its length, its first and last messages): the plain form of every
        # message would cost more under callgrind than the workload itself.
        result = [len(result)] + result[:20] + result[-20:]
        value = [result[0]] + [plain(result[1:])]
    else:
        value = plain(result)
    digest = hashlib.sha256((canon.text(value) if not isinstance(value, bytes) else value.hex())
                            .encode()).hexdigest()[:16]
    print(json.dumps({"digest": digest}))


def callgrind_count(python, key, lib, n, quick, env, digest, gc_on=True):
    out_file = tempfile.mktemp(prefix="nolka-cg-")
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
           python, os.path.join(HERE, "bench.py"), "--child", key, lib, str(n), "1" if quick else "0",
           "1" if digest else "0", "1" if gc_on else "0"]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          universal_newlines=True, cwd=HERE)
    try:
        if proc.returncode != 0:
            raise RuntimeError("%s %s under callgrind failed:\n%s" % (key, lib, proc.stderr[-2000:]))
        total = None
        with open(out_file) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        answer = json.loads(proc.stdout.strip().splitlines()[-1])
        return total, answer
    finally:
        if os.path.exists(out_file):
            os.unlink(out_file)


def per_message(python, work, lib, n, quick, env, digest=False, gc_on=True):
    """Instructions per unit: (run with n iterations - run with 0) / (n * per), and the digest."""
    # The digest, when asked for, is made in both runs, so that its cost cancels out.
    base, a = callgrind_count(python, work["key"], lib, 0, quick, env, digest, gc_on)
    if "skip" in a:
        return None, a
    full, b = callgrind_count(python, work["key"], lib, n, quick, env, digest, gc_on)
    return (full - base) / float(n * work["per"]), b


def iterations(work, quick):
    """Iterations under callgrind: about 0.03 s of nolka's own native time (0.01 s quick), at least
    one and at most 400, so that the measured part dwarfs start-up and big replies stay quick."""
    fn, plain = make_fn(W.NolkaLib(), work)
    fn()
    t0 = time.perf_counter()
    fn()
    seconds = time.perf_counter() - t0
    return max(1, min(400, int((0.01 if quick else 0.03) / max(seconds, 1e-9))))


def run_pool(jobs, workers):
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda job: job(), jobs))


def have_valgrind(out):
    import shutil
    if shutil.which("valgrind"):
        return True
    out("note: no valgrind here (Debian package valgrind): instruction counts not run")
    return False


def run_callgrind(args, out):
    if not have_valgrind(out):
        return
    works = build_workloads(args.quick, select_keys(args.only))
    works = [s for s in works if s["key"] != "dec_calls_1k"]
    libs = W.load_libs()
    out("Checking that every library gives the same results ...")
    prepare(works, libs, None, out)
    names = [c for c in ("nolka", "nolka-wire", "dbus-fast") if isinstance(libs.get(c), W.Lib)]
    for c in ("nolka-wire", "dbus-fast"):
        if c not in names:
            out("note: %s not counted: %s" % (c, libs.get(c)))
    env = dict(os.environ, PYTHONHASHSEED="0")
    jobs, keys = [], []
    settings = (False, True)
    for work in works:
        n = iterations(work, args.quick)
        for gc_on in settings:
            for name in names:
                jobs.append(lambda work=work, name=name, n=n, gc_on=gc_on: per_message(
                    sys.executable, work, name, n, args.quick, env, gc_on=gc_on))
                keys.append((work["key"], name, gc_on))
    results = dict(zip(keys, run_pool(jobs, args.jobs)))
    for gc_on in settings:
        out("")
        out("Instructions per message (per element for arrays) under callgrind, %s, cyclic garbage"
            " collector %s; (run of N iterations after a warm-up minus the same run with none) / N /"
            " messages" % (platform.python_version(), "on" if gc_on else "off, as in the time rounds"))
        callgrind_table(works, names, {(k, c): v for (k, c, g), v in results.items() if g == gc_on}, out)
    out("")
    out("Below 1 in the last columns nolka executes fewer instructions than dbus-fast.")


def callgrind_table(works, names, results, out):
    width = max(len(s["title"]) for s in works) + 4
    head = "%-*s %6s " % (width, "workload", "unit") + "".join("%14s" % c for c in names)
    if "dbus-fast" in names:
        head += "".join("%22s" % ("%s/dbus-fast" % c) for c in names if c != "dbus-fast")
    out(head)
    out("-" * len(head))
    for i, s in enumerate(works, 1):
        cells, counts = [], {}
        for name in names:
            count, answer = results[s["key"], name]
            if count is None:
                cells.append("%14s" % "skip")
                continue
            counts[name] = count
            cells.append("%14s" % human(count))
        if "dbus-fast" in counts:
            for name in names:
                if name != "dbus-fast":
                    cells.append("%22s" % ("%.2f" % (counts[name] / counts["dbus-fast"])
                                           if name in counts else "-"))
        out("%-*s %6s " % (width, "%2d %s" % (i, s["title"]), "elem" if s["unit"] == "elem" else
                           "op" if s["per"] == 1 else "msg") + "".join(cells))


def human(n):
    if n >= 1e6:
        return "%.2fM" % (n / 1e6)
    if n >= 1e4:
        return "%.1fk" % (n / 1e3)
    return "%.0f" % n


# --------------------------------------------------------------------------------------------------
# Instructions across interpreters, nolka alone.

PIP_FOR = {"3.6": "pip<22", "3.7": "pip<24.1", "3.8": "pip<25.1"}


def pyenv_interpreters():
    try:
        root = subprocess.check_output(["pyenv", "root"], universal_newlines=True).strip()
    except (OSError, subprocess.SubprocessError):
        root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    versions = os.path.join(root, "versions")
    for entry in sorted(os.listdir(versions)) if os.path.isdir(versions) else []:
        exe = os.path.join(versions, entry, "bin", "python3")
        parts = entry.split(".")
        if os.path.exists(exe) and parts[0] == "3" and 6 <= int(parts[1]) <= 13:
            found.append((entry, exe))
    return sorted(found, key=lambda e: tuple(int(x) for x in e[0].split(".")[:2]))


def bench_venv(version, exe, log, rev=None):
    """A virtual environment of `exe` with nolka installed from the work tree, or from git revision
    `rev` (then a venv of its own, so that runs of two revisions can go on side by side)."""
    import shutil
    venv = os.path.join(ROOT, ".venvs", "bench-%s" % version + ("-" + rev if rev else ""))
    py = os.path.join(venv, "bin", "python")
    src = os.path.join(venv, "src")
    if not os.path.exists(py):
        subprocess.check_call([exe, "-m", "venv", venv], stdout=log, stderr=subprocess.STDOUT)
    shutil.rmtree(src, ignore_errors=True)
    if rev:
        os.makedirs(src)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", rev], stdout=subprocess.PIPE)
        subprocess.check_call(["tar", "-x", "-C", src], stdin=archive.stdout)
        if archive.wait() != 0:
            raise RuntimeError("git archive %s failed" % rev)
    else:
        shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns(
            ".venvs", ".git", "build", "*.so", "*.egg-info", "__pycache__", ".pytest_cache", "results"))
    minor = ".".join(version.split(".")[:2])
    for step in ([py, "-m", "pip", "install", "-q", "--upgrade", PIP_FOR.get(minor, "pip")],
                 [py, "-m", "pip", "install", "-q", "--upgrade", "setuptools", "wheel"],
                 [py, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", "."]):
        subprocess.check_call(step, stdout=log, stderr=subprocess.STDOUT, cwd=src)
    return py


def run_interpreters(args, out):
    if not have_valgrind(out):
        return
    works = build_workloads(args.quick, select_keys(args.only))
    # The small calls per message from the stream of 1 000: 100 000 would cost minutes per interpreter.
    works = [s for s in works if s["key"] != "dec_calls"]
    found = pyenv_interpreters()
    if not found:
        out("note: no pyenv CPython 3.6 .. 3.13 found")
        return
    os.makedirs(os.path.join(ROOT, ".venvs"), exist_ok=True)
    log_path = os.path.join(ROOT, ".venvs", "bench-interpreters%s.log" % ("-" + args.rev if args.rev else ""))
    out("Installing nolka%s into a virtual environment per interpreter (log: %s) ..." % (
        " of revision %s" % args.rev if args.rev else " from the work tree", log_path))
    with open(log_path, "w") as log:
        pys = run_pool([lambda v=v, e=e: bench_venv(v, e, log, args.rev) for v, e in found], args.jobs)
    env = dict(os.environ, PYTHONHASHSEED="0")
    env.pop("PYTHONPATH", None)
    jobs, keys = [], []
    counts = {work["key"]: iterations(work, args.quick) for work in works}
    for (version, _), py in zip(found, pys):
        for work in works:
            n = counts[work["key"]]
            jobs.append(lambda py=py, work=work, n=n: per_message(py, work, "nolka", n, args.quick, env, True))
            keys.append((version, work["key"]))
    results = dict(zip(keys, run_pool(jobs, args.jobs)))
    versions = [v for v, _ in found]
    ref = next((v for v in versions if v.startswith("3.11")), versions[-1])
    out("")
    out("nolka: instructions per message (per element for arrays) under callgrind on each interpreter;"
        " last column: the highest over %s's" % ref)
    width = max(len(s["title"]) for s in works) + 4
    head = "%-*s " % (width, "workload") + "".join("%9s" % v for v in versions) + "%11s" % "max/3.11"
    out(head)
    out("-" * len(head))
    for i, s in enumerate(works, 1):
        counts, digests = {}, set()
        for v in versions:
            count, answer = results[v, s["key"]]
            if count is not None:
                counts[v] = count
                digests.add(answer.get("digest"))
        if len(digests) > 1:
            raise Mismatch("%s: the interpreters' results differ" % s["key"])
        cells = ["%9s" % (human(counts[v]) if v in counts else "-") for v in versions]
        worst = max(counts.values()) / counts[ref] if ref in counts else float("nan")
        out("%-*s " % (width, "%2d %s" % (i, s["title"])) + "".join(cells) + "%10.2fx" % worst)
    out("")
    out("Every interpreter's result of each workload has the same digest (values or bytes).")


# --------------------------------------------------------------------------------------------------

def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child_main(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--callgrind", action="store_true", help="instructions per message, nolka and dbus-fast")
    mode.add_argument("--interpreters", action="store_true", help="instructions per message, nolka on 3.6..3.13")
    mode.add_argument("--bus", action="store_true", help="through a private dbus-daemon")
    mode.add_argument("--startup", action="store_true",
                      help="the nolka command's start-to-exit time beside gdbus and busctl")
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--gc-on", action="store_true",
                        help="timing mode: every batch with the cyclic garbage collector on")
    parser.add_argument("--only", help="comma-separated workload keys (or prefixes)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (7; quick 3)")
    parser.add_argument("--min-time", type=float, help="seconds per batch (0.1; quick 0.03)")
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)),
                        help="parallel callgrind runs")
    parser.add_argument("--gdbus-python", default="/usr/bin/python3", help="interpreter with python3-gi")
    parser.add_argument("--rev", help="--interpreters: install nolka from this git revision, not the tree")
    parser.add_argument("--save", metavar="LABEL", help="also write bench/results/<date>-LABEL.txt")
    args = parser.parse_args()

    lines = []

    def out(line=""):
        print(line)
        sys.stdout.flush()
        lines.append(line)

    mode_name = "callgrind" if args.callgrind else "interpreters" if args.interpreters else \
        "bus" if args.bus else "startup" if args.startup else "timing"
    started = datetime.datetime.utcnow()
    out("nolka benchmark, mode %s%s, %s UTC" % (mode_name, " (quick)" if args.quick else "",
                                               started.strftime("%Y-%m-%d %H:%M")))
    out("command: bench/run %s" % " ".join(sys.argv[1:]))
    out(git_line())
    out("")
    if args.callgrind:
        run_callgrind(args, out)
    elif args.interpreters:
        run_interpreters(args, out)
    elif args.bus:
        import busbench
        busbench.run(args, out)
    elif args.startup:
        import startup
        startup.run(args, out)
    else:
        run_timing(args, out)
    out("")
    out("took %.0f s" % (datetime.datetime.utcnow() - started).total_seconds())
    if args.save:
        d = os.path.join(HERE, "results")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "%s-%s.txt" % (started.strftime("%Y-%m-%d"), args.save))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        print("saved to %s" % os.path.relpath(path, ROOT))


def git_line():
    try:
        rev = subprocess.check_output(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                      stderr=subprocess.DEVNULL, universal_newlines=True).strip()
        branch = subprocess.check_output(["git", "-C", ROOT, "rev-parse", "--abbrev-ref", "HEAD"],
                                         stderr=subprocess.DEVNULL, universal_newlines=True).strip()
        return "tree: %s (%s)" % (rev, branch)
    except (OSError, subprocess.SubprocessError):
        return "tree: unknown"


if __name__ == "__main__":
    main()
