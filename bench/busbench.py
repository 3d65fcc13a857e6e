"""Through a real bus: each of a set of workloads done by nolka's blocking and asyncio connections, dbus-fast
(asyncio), jeepney and a floor, on a private dbus-daemon that this file starts.

Every side runs in a process of its own (bus_side.py), so that the client's and the service's CPU time are
each their own: the client measures itself (getrusage around the timed part) and asks the service for its
own figures (a Stats call before and after). One service process per library lives for the whole run;
each job is a new client process. Rounds interleave the libraries; before any timing, every library does
each workload once, small, and what came back must agree.

Then nolka's own workloads through the daemon beside the same over a direct connection (peerbench.py).

The floor: a client that writes prepared bytes (one message serialised once, its serial patched) and only
frames the replies, and a service that answers with replies built by hand from each call's header and
body. Signals come from an emitter process that writes pre-serialised signals to its socket in one go.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <limit name="max_replies_per_connection">100000</limit>
  <limit name="max_message_size">67108864</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

class Daemon:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nolka-bench-bus-")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG % os.path.join(self.dir, "socket"))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     universal_newlines=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


HERE = os.path.dirname(os.path.abspath(__file__))
SIDE = os.path.join(HERE, "bus_side.py")
LIBS = ["nolka", "nolka-aio", "dbus-fast", "jeepney", "floor"]
MIB = 1 << 20


class Work:
    """A workload: `client(lib)` and `service(lib)` name the two sides of lib's row (None: no service)."""

    def __init__(self, key, title, n, quick_n, size=0, quick_size=0, client=None, service=None, unit="call",
                 check_n=None, check_size=None):
        self.key, self.title, self.n, self.quick_n = key, title, n, quick_n
        self.size, self.quick_size, self.unit = size, quick_size or size, unit
        self.client = client or (lambda lib: lib)
        self.service = service or (lambda lib: lib)
        self.check_n, self.check_size = check_n or min(n, 3), check_size or size


WORKS = [
    Work("seq", "sequential calls S(s) to an echo service (each library's own)", 5000, 500),
    Work("pipe", "pipelined calls S(s), gathered %d at a time, to the library's own echo service" % 500,
         20000, 2000, check_n=600),
    Work("pipe-floor", "the same pipelined calls to the floor service (prepared replies)", 20000, 2000,
         service=lambda lib: "floor", check_n=600),
    Work("svc", "a service answering pipelined S(s) calls from the floor client (row: the service)", 10000,
         1000, client=lambda lib: "floor", check_n=600),
    Work("asv", "an a{sv} round trip through the library's own echo service", 3, 1, 100000, 10000,
         unit="trip", check_n=1, check_size=1000),
    Work("ay", "one 8 MiB ay round trip through the library's own echo service", 1, 1, 8 * MIB, unit="trip"),
    Work("connect", "connection, Hello and a first call S(s) to the floor service", 100, 20,
         service=lambda lib: "floor", unit="conn"),
    Work("signals", "small PropertiesChanged signals received from an emitter process", 100000, 10000,
         service=lambda lib: None, unit="signal", check_n=100),
]


class Services:
    """One service process per library, for the whole run."""

    def __init__(self, address, out):
        self.procs, self.names = {}, {}
        for lib in LIBS:
            proc = subprocess.Popen([sys.executable, SIDE, "service", lib, address], stdout=subprocess.PIPE,
                                    universal_newlines=True)
            line = proc.stdout.readline().split()
            if len(line) != 2 or line[0] != "ready":
                proc.kill()
                proc.wait()
                out("note: the %s service did not start" % lib)
                continue
            self.procs[lib], self.names[lib] = proc, line[1]

    def close(self):
        for proc in self.procs.values():
            proc.terminate()
        for proc in self.procs.values():
            proc.wait()
        self.procs = {}


def job(address, services, work, lib, n, size, failures):
    """Runs lib's side of `work` once in a new client process: its JSON result, or None (noted)."""
    client, service = work.client(lib), work.service(lib)
    if service is not None and service not in services.names:
        return None
    dest = services.names.get(service, "org.freedesktop.DBus")
    cmd = [sys.executable, SIDE, "client", client, address, work.key.split("-")[0]
           if work.key != "svc" else "pipe", str(n), dest, str(size)]
    last = ""
    for _ in range(2):          # one retry: a peer's rare failure under load should not cost its row
        try:
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=600)
        except subprocess.TimeoutExpired:
            last = "timed out"
            continue
        if proc.returncode == 0:
            return json.loads(proc.stdout.strip().splitlines()[-1])
        lines = [x for x in proc.stderr.strip().splitlines() if x.strip()]
        last = lines[-1] if lines else "exit %d" % proc.returncode
        failures.append("%s %s: %s" % (work.key, lib, last))
    return None


def run(args, out):
    if not shutil.which("dbus-daemon"):
        out("note: no dbus-daemon here (Debian package dbus-daemon): bus figures not run")
        return
    rounds = args.rounds or (1 if args.quick else 3)
    only = args.only.split(",") if args.only else None
    works = [w for w in WORKS if not only or any(w.key.startswith(o) for o in only)]
    rss_n = 20000 if args.quick else 100000
    load0 = os.getloadavg()
    daemon = Daemon()
    failures = []
    services = Services(daemon.address, out)
    try:
        # What comes back must agree before anything is timed.
        usable = {}
        for work in works:
            digests = {}
            for lib in LIBS:
                res = job(daemon.address, services, work, lib, work.check_n, work.check_size, failures)
                if res is not None:
                    digests[lib] = res["digest"]
            values = list(digests.values())
            agreed = max(set(values), key=values.count) if values else None
            usable[work.key] = [lib for lib in LIBS if digests.get(lib) == agreed]
            for lib in LIBS:
                if lib not in usable[work.key]:
                    out("note: %s not timed on %s: %s" % (lib, work.key, "its result differs"
                                                          if lib in digests else "it failed"))
        results = {(w.key, lib): [] for w in works for lib in LIBS}
        for r in range(rounds):
            for i, work in enumerate(works):
                libs = usable[work.key]
                k = (r + i) % max(1, len(libs))
                for lib in libs[k:] + libs[:k]:
                    res = job(daemon.address, services, work, lib, work.quick_n if args.quick else work.n,
                              work.quick_size if args.quick else work.size, failures)
                    if res is not None:
                        results[work.key, lib].append(res)
                sys.stderr.write("\rround %d/%d %-10s" % (r + 1, rounds, work.key))
                sys.stderr.flush()
        sys.stderr.write("\n")
        rss = {}
        if not only or "rss" in only:
            rss_work = Work("rss", "", rss_n, rss_n)
            for lib in LIBS:
                rss[lib] = job(daemon.address, services, rss_work, lib, rss_n, 0, failures)
        services.close()
        direct = []
        if not only or "direct" in only:
            import peerbench
            peerbench.run(args, direct.append, daemon)
    finally:
        services.close()
        daemon.close()
    load1 = os.getloadavg()
    report(out, works, results, rounds, args.quick, rss, rss_n)
    out("")
    out("Load average (1, 5, 15 min) at the start %s, at the end %s, on %d CPUs: the machine is shared, so"
        % (fmt_load(load0), fmt_load(load1), os.cpu_count() or 0))
    out("CPU per operation is the figure to trust; wall time moves with the neighbours.")
    for f in failures:
        out("note: a job failed (retried once): %s" % f)
    if direct:
        out("")
    for line in direct:
        out(line)


def fmt_load(load):
    return "/".join("%.1f" % x for x in load)


def per_op(seconds):
    if seconds >= 1e-3:
        return "%.2f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def cell(values):
    """Median per op (± half the spread, in percent)."""
    if not values:
        return "-"
    m = statistics.median(values)
    spread = (max(values) - min(values)) / m * 50 if m else 0
    return "%s ±%.0f%%" % (per_op(m), spread)


def ratio(ref, mine):
    """dbus-fast over this, round by round: median (min-max)."""
    pairs = [a / b for a, b in zip(ref, mine) if a and b]
    if not pairs:
        return "-"
    if len(pairs) == 1:
        return "%.2f" % pairs[0]
    return "%.2f (%.2f-%.2f)" % (statistics.median(pairs), min(pairs), max(pairs))


def peer_versions():
    """The versions of the peers the clients and services import (bus_side.py runs on this interpreter)."""
    try:
        from importlib.metadata import version, PackageNotFoundError
    except ImportError:
        return "peer versions unknown"
    got = []
    for name in ("dbus-fast", "jeepney"):
        try:
            got.append("%s %s" % (name, version(name)))
        except PackageNotFoundError:
            got.append("%s not installed" % name)
    return ", ".join(got)


def report(out, works, results, rounds, quick, rss, rss_n):
    out("Peers: %s; every side on Python %s." % (peer_versions(), sys.version.split()[0]))
    out("Through a private dbus-daemon (%s), %d interleaved round%s; each figure the median per operation"
        % (daemon_version(), rounds, "" if rounds == 1 else "s"))
    out("(± half the spread); \"df/x\": dbus-fast's figure over this row's, round by round, median (min-max):")
    out("above 1 this row is faster. \"vs floor\": this row's CPU over the floor's (client; for svc the service).")
    table = {}
    for work in works:
        n = work.quick_n if quick else work.n
        size = work.quick_size if quick else work.size
        out("")
        what = work.title
        if work.key == "asv":
            what += " (%d entries)" % size
        out("%s: %s, %d per job" % (work.key, what, n))
        head = "%-10s %15s %15s %15s %18s %18s %18s %9s" % (
            "library", "wall", "client CPU", "service CPU", "df/x wall", "df/x client CPU",
            "df/x svc CPU", "vs floor")
        out(head)
        out("-" * len(head))
        cols = table[work.key] = {}
        for lib in LIBS:
            rs = results[work.key, lib]
            cols[lib] = {"wall": [x["wall"] / n for x in rs], "cpu": [x["cpu"] / n for x in rs],
                         "svc": [x["svc_cpu"] / n for x in rs if "svc_cpu" in x]}
        ref = cols["dbus-fast"]
        main = "svc" if work.key == "svc" else "cpu"
        floor = cols["floor"][main]
        for lib in LIBS:
            c = cols[lib]
            if not c["wall"]:
                continue
            vs = "%.2f" % (statistics.median(c[main]) / statistics.median(floor)) if floor and c[main] else "-"
            out("%-10s %15s %15s %15s %18s %18s %18s %9s" % (
                lib, cell(c["wall"]), cell(c["cpu"]), cell(c["svc"]), ratio(ref["wall"], c["wall"]),
                ratio(ref["cpu"], c["cpu"]), ratio(ref["svc"], c["svc"]), vs))
    growth = {}
    if rss:
        out("")
        out("RSS over %d pipelined calls S(s) (batches of 500) to the library's own service: resident size"
            % rss_n)
        out("after the first 10000 calls and at the end, the client's and the service's.")
        head = "%-10s %14s %14s %10s %16s %16s %10s" % ("library", "client 10k", "client end", "growth",
                                                         "service start", "service end", "growth")
        out(head)
        out("-" * len(head))
        for lib in LIBS:
            r = rss.get(lib)
            if not r:
                continue
            c, s = r["rss"], r["svc_rss"]
            growth[lib] = (c[-1] - c[0], s[-1] - s[0])
            out("%-10s %11.1f MiB %11.1f MiB %6.0f KiB %13.1f MiB %13.1f MiB %6.0f KiB" % (
                lib, c[0] / MIB, c[-1] / MIB, (c[-1] - c[0]) / 1024, s[0] / MIB, s[-1] / MIB,
                (s[-1] - s[0]) / 1024))
    out("")
    out("nolka: blocking Connection (call; pipelined: send + a handler taking the replies + process);")
    out("nolka-aio: AsyncConnection.call (pipelined: asyncio.gather); dbus-fast: asyncio MessageBus.call;")
    out("jeepney: blocking send_and_get_reply (pipelined: send + receive). Services: nolka's ServiceInterface")
    out("exported on each connection, dbus-fast's ServiceInterface, a jeepney receive/send loop, the floor.")
    out("Client CPU counts the client process only; the emitter of signals and the daemon are not counted.")
    summary(out, works, table, growth)


# The figures each workload is judged on: the ones where nolka's own code runs (pipe-floor and connect
# talk to the floor service, svc is called by the floor client, signals come from an emitter).
JUDGED = {"pipe-floor": ("wall", "cpu"), "svc": ("wall", "svc"), "connect": ("wall", "cpu"),
          "signals": ("wall", "cpu")}
FIGURE = {"wall": "wall", "cpu": "client CPU", "svc": "service CPU"}
TARGET, NEAR_FLOOR = 1.3, 1.15
RSS_FLAT = 1 << 20          # growth over the RSS job that still counts as flat


def verdict(ref, mine, floor):
    """(met, text) for one figure: at least TARGET x dbus-fast (the round-by-round median of ref/mine), or,
    where dbus-fast / TARGET would be below the floor, no slower than dbus-fast and within NEAR_FLOOR of
    the floor (medians). A figure not met says what it has to come down to."""
    pairs = [a / b for a, b in zip(ref, mine) if a and b]
    if not pairs:
        return None, "-"
    df = statistics.median(pairs)
    m_ref = statistics.median(ref)
    if floor and m_ref / TARGET < statistics.median(floor):
        m_floor = statistics.median(floor)
        vs = statistics.median(mine) / m_floor
        met = df >= 1.0 and vs <= NEAR_FLOOR
        text = "%s %.2fx df, %.2fx floor (floor rule%s)" % (
            "yes" if met else "no ", df, vs, "; floor > df" if m_floor > m_ref else "")
        need = min(m_ref, NEAR_FLOOR * m_floor)
    else:
        met = df >= TARGET
        text = "%s %.2fx df" % ("yes" if met else "no ", df)
        need = m_ref / TARGET
    return met, text if met else "%s, to <= %s" % (text, per_op(need))


def summary(out, works, table, growth):
    out("")
    out("Targets: nolka at least %.1fx dbus-fast (\"x df\": dbus-fast's figure over nolka's, round by round,"
        % TARGET)
    out("median); where dbus-fast / %.1f would be below the floor (floor rule), no slower than dbus-fast and"
        % TARGET)
    out("within %.2fx the floor (medians). Every figure is computed from the tables above." % NEAR_FLOOR)
    head = "%-11s %-12s %-66s %-40s" % ("workload", "figure", "nolka", "nolka-aio")
    out(head)
    out("-" * len(head))
    met = total = 0
    for work in works:
        cols = table.get(work.key)
        if not cols or not cols["dbus-fast"]["wall"]:
            out("%-11s %-12s %s" % (work.key, "-", "no dbus-fast figure: not judged"))
            continue
        for fig in JUDGED.get(work.key, ("wall", "cpu", "svc")):
            cells = []
            for lib in ("nolka", "nolka-aio"):
                ok, text = verdict(cols["dbus-fast"][fig], cols[lib][fig], cols["floor"][fig])
                if ok is not None:
                    total += 1
                    met += ok
                cells.append(text)
            out(("%-11s %-12s %-66s %s" % (work.key, FIGURE[fig], cells[0], cells[1])).rstrip())
    if growth:
        cells = []
        for lib in ("nolka", "nolka-aio"):
            if lib not in growth:
                cells.append("-")
                continue
            ok = max(growth[lib]) <= RSS_FLAT
            total += 1
            met += ok
            cells.append("%s %+.0f / %+.0f KiB" % ("yes" if ok else "no ", growth[lib][0] / 1024,
                                                  growth[lib][1] / 1024))
        out(("%-11s %-12s %-66s %s" % ("rss", "growth", cells[0], cells[1])).rstrip())
    out("Met: %d of %d figures (RSS counts as flat when neither side grew more than %d KiB)."
        % (met, total, RSS_FLAT // 1024))


def daemon_version():
    try:
        out = subprocess.check_output(["dbus-daemon", "--version"], universal_newlines=True)
        return out.splitlines()[0]
    except (OSError, subprocess.SubprocessError):
        return "dbus-daemon"
