"""Where nolka's time goes through a real bus: cProfile of a client and a service (bus_side.py, the timed
part only) on the sequential-call and a{sv} workloads, and callgrind instruction counts of the asyncio
service by shared object.

    .venvs/bench/bin/python bench/busprofile.py [--calls N] [--entries N] [--no-callgrind]

Prints, per profiled process: its CPU in the timed part (user and system apart), the share of each kind
of cost (nolka's Python by module, asyncio, the C++ core, socket calls, the rest) and the functions that
cost most by own time. cProfile's own overhead inflates the Python shares; the callgrind counts do not
have it.
"""

import argparse
import collections
import json
import os
import pstats
import shutil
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


def summarise(path, cpu, sys_cpu, out, top=22):
    st = pstats.Stats(path)
    total = sum(v[2] for v in st.stats.values())
    out("  CPU in the timed part %.3f s: user %.3f s, system (the kernel) %.3f s = %.0f%%; cProfile saw %.3f s"
        % (cpu, cpu - sys_cpu, sys_cpu, 100.0 * sys_cpu / cpu if cpu else 0, total))
    groups = collections.Counter()
    for (fname, line, name), v in st.stats.items():
        groups[kind(fname, name)] += v[2]
    out("  by kind (own time, share of what cProfile saw):")
    for k, t in groups.most_common():
        if t / total >= 0.005:
            out("    %5.1f%%  %s" % (100.0 * t / total, k))
    out("  functions by own time (calls, own, with callees):")
    rows = sorted(st.stats.items(), key=lambda kv: -kv[1][2])[:top]
    for (fname, line, name), (cc, nc, tt, ct, callers) in rows:
        where = name if fname == "~" else "%s:%d %s" % (short(fname), line, name)
        out("    %5.1f%%  %8d  %7.3f s  %7.3f s  %s" % (100.0 * tt / total, nc, tt, ct, where))


def short(fname):
    for mark in ("/nolka/", "/asyncio/", "/bench/"):
        if mark in fname:
            return mark.strip("/") + "/" + fname.split(mark, 1)[1]
    return os.path.basename(fname)


def start_service(lib, address, env, prefix=()):
    proc = subprocess.Popen(list(prefix) + [sys.executable, SIDE, "service", lib, address], env=env,
                            stdout=subprocess.PIPE, universal_newlines=True)
    line = proc.stdout.readline().split()
    if len(line) != 2:
        proc.kill()
        raise RuntimeError("the %s service did not start" % lib)
    return proc, line[1]


def client(lib, address, workload, n, dest, size, env):
    out = subprocess.check_output([sys.executable, SIDE, "client", lib, address, workload, str(n), dest,
                                   str(size)], env=env, universal_newlines=True)
    return json.loads(out.strip().splitlines()[-1])


def profile_pair(address, tmp, workload, n, size, client_lib, service_lib, out):
    svc_file = os.path.join(tmp, "svc.prof")
    cli_file = os.path.join(tmp, "cli.prof")
    for f in (svc_file, cli_file):
        if os.path.exists(f):
            os.remove(f)
    env = dict(os.environ)
    senv = dict(env, BUS_SIDE_CPROFILE=svc_file) if service_lib.startswith("nolka") else env
    proc, name = start_service(service_lib, address, senv)
    try:
        res = client(client_lib, address, workload, n, name, size, dict(env, BUS_SIDE_CPROFILE=cli_file))
        for _ in range(50):
            if os.path.exists(svc_file) or not service_lib.startswith("nolka"):
                break
            time.sleep(0.1)
    finally:
        proc.terminate()
        proc.wait()
    what = "%d calls S(s)" % n if workload == "seq" else "%d round trips of an a{sv} of %d entries" % (n, size)
    out("")
    out("=== %s: %s client against the %s service" % (what, client_lib, service_lib))
    out("wall %.3f s; per op: client CPU %.1f us, service CPU %.1f us (both under cProfile)"
        % (res["wall"], res["cpu"] / n * 1e6, res["svc_cpu"] / n * 1e6))
    out("")
    out("-- the client (%s)" % client_lib)
    summarise(cli_file, res["cpu"], res["sys"], out)
    if service_lib.startswith("nolka"):
        out("")
        out("-- the service (%s)" % service_lib)
        summarise(svc_file, res["svc_cpu"], res["svc_sys"], out)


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


def callgrind_service(address, tmp, n, out):
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        out("note: no valgrind here: no instruction counts")
        return
    cg = os.path.join(tmp, "callgrind.out")
    proc, name = start_service("nolka-aio", address, dict(os.environ), prefix=(
        "valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + cg))
    try:
        client("floor", address, "pipe", 200, name, 0, dict(os.environ))      # warm-up
        subprocess.check_call(["callgrind_control", "-i", "on", str(proc.pid)], stdout=subprocess.DEVNULL)
        client("floor", address, "seq", n, name, 0, dict(os.environ))
        subprocess.check_call(["callgrind_control", "-i", "off", str(proc.pid)], stdout=subprocess.DEVNULL)
    finally:
        proc.terminate()
        proc.wait()
    files = [os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith("callgrind.out")]
    per_ob, per_fn = collections.Counter(), collections.Counter()
    for f in files:
        a, b = callgrind_objects(f)
        per_ob.update(a)
        per_fn.update(b)
    total = sum(per_ob.values())
    out("")
    out("=== callgrind: the nolka-aio service answering %d sequential S(s) calls from the floor client" % n)
    out("instructions per call %.0f (the Stats calls at each end are in it), own counts by object:" % (total / n))
    for ob, c in per_ob.most_common(8):
        out("    %5.1f%%  %9.0f per call  %s" % (100.0 * c / total, c / n, os.path.basename(ob)))
    out("  functions by own instructions:")
    for (ob, fn), c in per_fn.most_common(25):
        out("    %5.1f%%  %8.0f per call  %s  [%s]" % (100.0 * c / total, c / n, fn, os.path.basename(ob)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--trips", type=int, default=3)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    lines = []

    def out(line=""):
        print(line)
        sys.stdout.flush()
        lines.append(line)

    out("nolka through a private dbus-daemon: cProfile of the timed part of each side (bus_side.py)")
    out("load average at the start %s on %d CPUs" % (busbench.fmt_load(os.getloadavg()), os.cpu_count()))
    daemon = busbench.Daemon()
    tmp = tempfile.mkdtemp(prefix="nolka-busprofile-")
    try:
        for workload, n, size in (("seq", args.calls, 0), ("asv", args.trips, args.entries)):
            profile_pair(daemon.address, tmp, workload, n, size, "nolka-aio", "nolka-aio", out)
            profile_pair(daemon.address, tmp, workload, n, size, "nolka", "floor", out)
        if not args.no_callgrind:
            callgrind_service(daemon.address, tmp, max(200, args.calls // 5), out)
    finally:
        daemon.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
