"""Where nolka's CPU goes per call through a real bus, each side apart: the client (against the floor
service) and the service (called by the floor client), on sequential calls (seq), pipelined calls (pipe),
a service answering pipelined calls (svc) and small signals received (signals, from an emitter), for the
blocking and the asyncio connection, with dbus-fast and the floor beside them.

    .venvs/bench/bin/python bench/busprofile.py [--calls N] [--only seq,pipe,svc,signals] [--no-callgrind]
                                                [--no-strace] [--no-cprofile] [--asv]

For each side it prints, per operation:
- CPU without any tool (getrusage of the side's timed part, median of 3 jobs): user and kernel apart, page
  faults and context switches;
- system calls (strace -c, two jobs of different length, the difference over the difference in calls, so
  that start-up and warm-up cancel out);
- user-space instructions (callgrind, the same difference of two jobs), by shared object and by function;
- nolka's sides only: cProfile of the timed part (CPU clock), the share of each kind of cost and the
  functions that cost most by own time, with each share turned into microseconds of the unprofiled CPU per
  operation (an estimate: the profiler's clock costs a system call per event, which favours small
  functions called often).
--asv adds the round trip of an a{sv} of --entries entries (cProfile only).
"""

import argparse
import collections
import json
import os
import pstats
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import busbench  # noqa: E402

SIDE = busbench.SIDE


def kind(path, name):
    """The kind of cost of a pstats entry."""
    if path == "~":
        if "nolka" in name or "_wire" in name:
            return "C++ core (nolka_struct/_wire)"
        if any(w in name for w in ("send", "recv", "poll", "select", "epoll", "sendmsg", "recvmsg")):
            return "socket / poll calls (kernel entry)"
        return "other built-ins"
    p = path.replace("\\", "/")
    if "/nolka/" in p:
        return "nolka Python: " + p.split("/nolka/", 1)[1]
    if "/asyncio/" in p:
        return "asyncio"
    if p.endswith(("selectors.py", "socket.py")):
        return "selectors / socket.py"
    if "/bench/" in p:
        return "the benchmark itself"
    return "other Python"


def short(fname):
    for mark in ("/nolka/", "/asyncio/", "/bench/"):
        if mark in fname:
            return mark.strip("/") + "/" + fname.split(mark, 1)[1]
    return os.path.basename(fname)


class Service:
    """A service process of bus_side.py (optionally under a tool); its rusage at each Stats call goes to
    a file, so that its page faults and context switches are known too."""

    made = 0

    def __init__(self, lib, address, tmp, env=None, prefix=(), python=None):
        Service.made += 1
        self.usage = os.path.join(tmp, "svc-usage-%d.json" % Service.made)
        env = dict(env or os.environ, BUS_SIDE_RUSAGE=self.usage)
        self.proc = subprocess.Popen(list(prefix) + [python or sys.executable, SIDE, "service", lib, address],
                                     env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL if prefix else None,
                                     universal_newlines=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the %s service did not start" % lib)
        self.name = line[1]

    def last_usage(self):
        """(minflt, context switches) between the last two Stats calls."""
        with open(self.usage) as f:
            rows = [json.loads(x) for x in f if x.strip()]
        a, b = rows[-2], rows[-1]
        return b[0] - a[0], b[1] - a[1]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class NoService:
    """In place of a service where the workload has none (signals come from an emitter)."""

    name = "org.freedesktop.DBus"

    def close(self):
        pass


def make_service(cfg, address, tmp, **kw):
    return Service(cfg.service_lib, address, tmp, **kw) if cfg.service_lib else NoService()


def client(lib, address, workload, n, dest, env=None, prefix=(), python=None, size=0):
    out = subprocess.check_output(list(prefix) + [python or sys.executable, SIDE, "client", lib, address,
                                                  workload, str(n), dest, str(size)], env=env,
                                  universal_newlines=True)
    return json.loads(out.strip().splitlines()[-1])


def parse_strace(path):
    """{syscall: calls} of an strace -c summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[3].isdigit() or parts[-1] == "total":
                continue
            counts[parts[-1]] = int(parts[3])
    return counts


def strace_service(svc, run_job, tmp):
    """Syscall counts of the service process while run_job() runs."""
    out = os.path.join(tmp, "strace-svc.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(svc.proc.pid)],
                              stderr=subprocess.PIPE, universal_newlines=True)
    tracer.stderr.readline()        # "Process N attached"
    time.sleep(0.2)
    try:
        run_job()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    return parse_strace(out)


class Config:
    def __init__(self, work, client_lib, service_lib, side):
        self.work, self.client_lib, self.service_lib, self.side = work, client_lib, service_lib, side
        self.lib = client_lib if side == "client" else service_lib
        self.mode = "pipe" if work == "svc" else work

    def title(self):
        what = {"seq": "sequential calls S(s)", "pipe": "pipelined calls S(s) (500 in flight)",
                "svc": "pipelined calls S(s) (500 in flight)", "asv": "a{sv} round trips",
                "signals": "small PropertiesChanged signals received (per signal)"}[self.work]
        return "%s, %s: the %s %s (%s client, %s)" % (
            self.work, what, self.lib, self.side, self.client_lib,
            "%s service" % self.service_lib if self.service_lib else "an emitter process")


def plain_figures(cfg, address, tmp, n):
    """Median of 3 jobs: cpu, sys, minflt, csw per op of the side."""
    rows = []
    svc = make_service(cfg, address, tmp)
    try:
        for _ in range(3):
            r = client(cfg.client_lib, address, cfg.mode, n, svc.name)
            if cfg.side == "client":
                rows.append((r["cpu"], r["sys"], r["minflt"], r["csw"], r["wall"]))
            else:
                flt, csw = svc.last_usage()
                rows.append((r["svc_cpu"], r["svc_sys"], flt, csw, r["wall"]))
    finally:
        svc.close()
    return [statistics.median(x[i] for x in rows) / n for i in range(5)]


def strace_figures(cfg, address, tmp, n1, n2):
    """Syscalls per op: (count at n2 - count at n1) / (n2 - n1)."""
    got = []
    svc = make_service(cfg, address, tmp)
    try:
        for n in (n1, n2):
            if cfg.side == "client":
                out = os.path.join(tmp, "strace-cli.txt")
                client(cfg.client_lib, address, cfg.mode, n, svc.name,
                       prefix=("strace", "-c", "-f", "-o", out))
                got.append(parse_strace(out))
            else:
                got.append(strace_service(svc, lambda: client(cfg.client_lib, address, cfg.mode, n, svc.name),
                                          tmp))
    finally:
        svc.close()
    per = {k: (got[1].get(k, 0) - got[0].get(k, 0)) / (n2 - n1) for k in set(got[0]) | set(got[1])}
    return {k: v for k, v in per.items() if v >= 0.05}


def callgrind_objects(path):
    """Own instruction counts per shared object and per function in a callgrind output file."""
    names = {"ob": {}, "fn": {}}
    per_ob, per_fn = collections.Counter(), collections.Counter()
    ob = fn = None
    skip = False
    with open(path) as f:
        for line in f:
            if skip:
                skip = False
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                if len(parts) >= 2 and ob is not None:
                    c = int(parts[1])
                    per_ob[ob] += c
                    per_fn[ob, fn] += c
                continue
            key, _, val = line.rstrip("\n").partition("=")
            if key in ("ob", "fn", "cob", "cfn"):
                base = key[-2:]
                val = val.strip()
                if val.startswith("("):
                    ident, _, text = val.partition(")")
                    if text.strip():
                        names[base][ident] = text.strip()
                    val = names[base].get(ident, val)
                if key == "ob":
                    ob = val
                elif key == "fn":
                    fn = val
            elif key == "calls":
                skip = True
    return per_ob, per_fn


def read_parts(tmp, prefix):
    per_ob, per_fn = collections.Counter(), collections.Counter()
    for f in os.listdir(tmp):
        if f.startswith(prefix):
            a, b = callgrind_objects(os.path.join(tmp, f))
            per_ob.update(a)
            per_fn.update(b)
    return per_ob, per_fn


def clear(tmp, prefix):
    for f in os.listdir(tmp):
        if f.startswith(prefix):
            os.remove(os.path.join(tmp, f))


def callgrind_figures(cfg, address, tmp, n1, n2, python=None):
    """Instructions per op by object and by function: the difference of a job of n2 and one of n1
    (`python`: the interpreter of the measured side, by default this one)."""
    runs = []
    if cfg.side == "client":
        svc = make_service(cfg, address, tmp)
        try:
            for n in (n1, n2):
                clear(tmp, "cg-cli")
                out = os.path.join(tmp, "cg-cli.out")
                client(cfg.client_lib, address, cfg.mode, n, svc.name, python=python,
                       prefix=("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out))
                runs.append(read_parts(tmp, "cg-cli"))
        finally:
            svc.close()
    else:
        clear(tmp, "cg-svc")
        out = os.path.join(tmp, "cg-svc.out")
        svc = Service(cfg.service_lib, address, tmp, python=python, prefix=(
            "valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=" + out))
        try:
            client(cfg.client_lib, address, cfg.mode, 200, svc.name)           # warm-up
            for n in (n1, n2):
                clear(tmp, "cg-svc")
                subprocess.check_call(["callgrind_control", "-i", "on", str(svc.proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                client(cfg.client_lib, address, cfg.mode, n, svc.name)
                subprocess.check_call(["callgrind_control", "-i", "off", str(svc.proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                subprocess.check_call(["callgrind_control", "-d", str(svc.proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                runs.append(read_parts(tmp, "cg-svc"))
        finally:
            svc.close()
    d = n2 - n1
    ob = {k: (runs[1][0][k] - runs[0][0][k]) / d for k in runs[1][0]}
    fn = {k: (runs[1][1][k] - runs[0][1][k]) / d for k in runs[1][1]}
    return ob, fn


def cprofile_figures(cfg, address, tmp, n):
    path = os.path.join(tmp, "cprof-%s.prof" % cfg.side)
    if os.path.exists(path):
        os.remove(path)
    env = dict(os.environ, BUS_SIDE_CPROFILE=path)
    if cfg.side == "client":
        svc = make_service(cfg, address, tmp)
        try:
            client(cfg.client_lib, address, cfg.mode, n, svc.name, env=env)
        finally:
            svc.close()
    else:
        svc = Service(cfg.service_lib, address, tmp, env=env)
        try:
            client(cfg.client_lib, address, cfg.mode, n, svc.name)
            for _ in range(50):
                if os.path.exists(path):
                    break
                time.sleep(0.1)
        finally:
            svc.close()
    return pstats.Stats(path)


def job_pair(n):
    """The lengths of the short and the long job whose difference is counted: both at least WARM_UP
    calls, so that the client's warm-up (min(n, 200) calls, made in every job) cancels out."""
    short = max(WARM_UP, n // 5)
    return short, max(n, short + WARM_UP)


WARM_UP = 200


def report_config(cfg, address, tmp, args, out):
    n = args.calls if cfg.work != "asv" else args.trips
    out("")
    out("=== " + cfg.title())
    if cfg.work == "asv":
        out("(a{sv} of %d entries)" % args.entries)
    cpu, sys_cpu, flt, csw, wall = plain_figures(cfg, address, tmp, n) if cfg.work != "asv" else \
        asv_plain(cfg, address, tmp, args)
    out("  CPU per op, no tool (median of 3 jobs of %d): %.1f us = user %.1f + kernel %.1f; page faults %.2f,"
        " context switches %.2f per op; wall %.1f us" % (n, cpu * 1e6, (cpu - sys_cpu) * 1e6, sys_cpu * 1e6,
                                                         flt, csw, wall * 1e6))
    if cfg.work == "asv":
        cprof(cfg, address, tmp, n, cpu, out, args)
        return
    n1, n2 = job_pair(n)
    if not args.no_strace and shutil.which("strace"):
        sc = strace_figures(cfg, address, tmp, n1, n2)
        out("  system calls per op (strace -c): " + ", ".join(
            "%s %.2f" % kv for kv in sorted(sc.items(), key=lambda kv: -kv[1])))
    if not args.no_callgrind and shutil.which("valgrind"):
        c1, c2 = job_pair(args.cg_calls)
        ob, fn = callgrind_figures(cfg, address, tmp, c1, c2)
        total = sum(ob.values())
        out("  user-space instructions per op (callgrind, jobs of %d and %d calls): %.0f" % (c1, c2, total))
        for k, v in sorted(ob.items(), key=lambda kv: -kv[1])[:5]:
            if v > 0:
                out("    %5.1f%%  %9.0f  %s" % (100.0 * v / total, v, os.path.basename(k)))
        out("   functions by own instructions per op:")
        for (o, f), v in sorted(fn.items(), key=lambda kv: -kv[1])[:args.top]:
            out("    %5.1f%%  %9.0f  %s  [%s]" % (100.0 * v / total, v, f, os.path.basename(o)))
    if cfg.lib.startswith("nolka") and not args.no_cprofile:
        cprof(cfg, address, tmp, n, cpu, out, args)


def asv_plain(cfg, address, tmp, args):
    svc = Service(cfg.service_lib, address, tmp)
    rows = []
    try:
        for _ in range(2):
            out = subprocess.check_output([sys.executable, SIDE, "client", cfg.client_lib, address, "asv",
                                           str(args.trips), svc.name, str(args.entries)], universal_newlines=True)
            r = json.loads(out.strip().splitlines()[-1])
            if cfg.side == "client":
                rows.append((r["cpu"], r["sys"], r["minflt"], r["csw"], r["wall"]))
            else:
                flt, csw = svc.last_usage()
                rows.append((r["svc_cpu"], r["svc_sys"], flt, csw, r["wall"]))
    finally:
        svc.close()
    return [statistics.median(x[i] for x in rows) / args.trips for i in range(5)]


def cprof(cfg, address, tmp, n, cpu, out, args):
    if cfg.work == "asv":
        path = os.path.join(tmp, "cprof-asv.prof")
        if os.path.exists(path):
            os.remove(path)
        env = dict(os.environ, BUS_SIDE_CPROFILE=path)
        svc = Service(cfg.service_lib, address, tmp, env=env if cfg.side == "service" else None)
        try:
            subprocess.check_output([sys.executable, SIDE, "client", cfg.client_lib, address, "asv", str(n),
                                     svc.name, str(args.entries)],
                                    env=env if cfg.side == "client" else None, universal_newlines=True)
            for _ in range(50):
                if os.path.exists(path):
                    break
                time.sleep(0.1)
        finally:
            svc.close()
        st = pstats.Stats(path)
    else:
        st = cprofile_figures(cfg, address, tmp, n)
    total = sum(v[2] for v in st.stats.values())
    scale = cpu * 1e6 / total       # us of unprofiled CPU per op for one second of profiled own time
    out("  cProfile of the timed part (%.3f s under the profiler; us = share of the unprofiled CPU per op):"
        % total)
    groups = collections.Counter()
    for (fname, line, name), v in st.stats.items():
        groups[kind(fname, name)] += v[2]
    for k, t in groups.most_common():
        if t / total >= 0.01:
            out("    %5.1f%%  %7.1f us  %s" % (100.0 * t / total, t * scale, k))
    out("   functions by own time (calls per op, own us per op, with callees us per op):")
    rows = sorted(st.stats.items(), key=lambda kv: -kv[1][2])[:args.top]
    for (fname, line, name), (cc, nc, tt, ct, callers) in rows:
        where = name if fname == "~" else "%s:%d %s" % (short(fname), line, name)
        out("    %5.1f%%  %6.2f  %7.2f  %7.2f  %s" % (100.0 * tt / total, nc / n, tt * scale, ct * scale, where))


CONFIGS = [
    Config("seq", "nolka", "floor", "client"),
    Config("seq", "nolka-aio", "floor", "client"),
    Config("seq", "dbus-fast", "floor", "client"),
    Config("seq", "floor", "floor", "client"),
    Config("seq", "floor", "nolka", "service"),
    Config("seq", "floor", "nolka-aio", "service"),
    Config("seq", "floor", "dbus-fast", "service"),
    Config("seq", "floor", "floor", "service"),
    Config("pipe", "nolka", "floor", "client"),
    Config("pipe", "nolka-aio", "floor", "client"),
    Config("pipe", "dbus-fast", "floor", "client"),
    Config("pipe", "floor", "floor", "client"),
    Config("svc", "floor", "nolka", "service"),
    Config("svc", "floor", "nolka-aio", "service"),
    Config("svc", "floor", "dbus-fast", "service"),
    Config("svc", "floor", "floor", "service"),
    Config("signals", "nolka", None, "client"),
    Config("signals", "nolka-aio", None, "client"),
    Config("signals", "dbus-fast", None, "client"),
    Config("signals", "floor", None, "client"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=5000, help="calls per job (seq, pipe, svc)")
    parser.add_argument("--cg-calls", type=int, default=1000, help="calls of the longer job under callgrind")
    parser.add_argument("--only", default="", help="some of seq,pipe,svc,signals; libraries: nolka,dbus-fast,...")
    parser.add_argument("--asv", action="store_true", help="also the a{sv} round trip (cProfile)")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--trips", type=int, default=3)
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-strace", action="store_true")
    parser.add_argument("--no-cprofile", action="store_true")
    args = parser.parse_args()
    only = [x for x in args.only.split(",") if x]

    def out(line=""):
        print(line)
        sys.stdout.flush()

    works = [o for o in only if o in ("seq", "pipe", "svc", "signals")]
    libs = [o for o in only if o not in works]
    configs = [c for c in CONFIGS if (not works or c.work in works) and (not libs or c.lib in libs)]
    if args.asv:
        configs += [Config("asv", "nolka", "floor", "client"), Config("asv", "nolka-aio", "floor", "client"),
                    Config("asv", "floor", "nolka", "service"), Config("asv", "floor", "nolka-aio", "service")]
    out("nolka through a private dbus-daemon (%s): CPU per operation of each side apart"
        % busbench.daemon_version())
    out("load average at the start %s on %d CPUs" % (busbench.fmt_load(os.getloadavg()), os.cpu_count()))
    daemon = busbench.Daemon()
    tmp = tempfile.mkdtemp(prefix="nolka-busprofile-")
    try:
        for cfg in configs:
            report_config(cfg, daemon.address, tmp, args, out)
    finally:
        daemon.close()
        shutil.rmtree(tmp, ignore_errors=True)
    out("")
    out("load average at the end %s" % busbench.fmt_load(os.getloadavg()))


if __name__ == "__main__":
    main()
