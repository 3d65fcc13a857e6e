"""Two builds of nolka side by side through a real bus: one side of a workload (the client against the
floor service, or the service called by the floor client) run under interpreter A and under interpreter B,
jobs interleaved A B B A ..., each interpreter with its own nolka installed (a venv per tree, e.g. main's
and a branch's .venvs/dev).

    .venvs/bench/bin/python bench/busab.py A_PYTHON B_PYTHON [--work seq|pipe|signals] [--side client|service]
                                           [--lib nolka|nolka-aio] [--jobs 6] [--calls 5000] [--callgrind]

Prints CPU per op of the measured side (user and kernel apart, page faults) for A and B, and B's CPU over
A's, pair by pair; with --callgrind, user-space instructions per op of each (the difference of a job of
--cg-calls and one of a fifth of it). The floor side and the daemon run on this interpreter (it needs
jeepney: bench/run installs it in .venvs/bench); the measured side only needs nolka.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import busbench  # noqa: E402
import busprofile  # noqa: E402


def job(args, address, tmp, python, services):
    """(cpu, sys, faults) per op of the measured side in one job."""
    n = args.calls
    if args.side == "client":
        r = busprofile.client(args.lib, address, args.work, n, services["floor"].name, python=python)
        return r["cpu"] / n, r["sys"] / n, r["minflt"] / n
    svc = services[python]
    r = busprofile.client("floor", address, args.work, n, svc.name)
    return r["svc_cpu"] / n, r["svc_sys"] / n, svc.last_usage()[0] / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("a", help="interpreter A (with its nolka)")
    parser.add_argument("b", help="interpreter B")
    parser.add_argument("--work", choices=("seq", "pipe", "signals"), default="seq")
    parser.add_argument("--side", choices=("client", "service"), default="client")
    parser.add_argument("--lib", choices=("nolka", "nolka-aio"), default="nolka")
    parser.add_argument("--jobs", type=int, default=6, help="jobs per interpreter")
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--cg-calls", type=int, default=1000)
    args = parser.parse_args()
    pythons = {"A": args.a, "B": args.b}
    print("%s side of %s, %s: A = %s, B = %s; %d jobs each of %d calls, interleaved"
          % (args.side, args.work, args.lib, args.a, args.b, args.jobs, args.calls))
    print("load average at the start %s" % busbench.fmt_load(os.getloadavg()))
    daemon = busbench.Daemon()
    tmp = tempfile.mkdtemp(prefix="nolka-busab-")
    services = {}
    got = {"A": [], "B": []}
    try:
        if args.side == "client":
            services["floor"] = busprofile.Service("floor", daemon.address, tmp)
        else:
            for p in (args.a, args.b):
                services[p] = busprofile.Service(args.lib, daemon.address, tmp, python=p)
        for i in range(args.jobs):
            for label in (("A", "B") if i % 2 == 0 else ("B", "A")):
                got[label].append(job(args, daemon.address, tmp, pythons[label], services))
        for svc in services.values():
            svc.close()
        services = {}
        print("")
        print("%-3s %12s %12s %12s %10s" % ("", "CPU us/op", "user", "kernel", "faults"))
        for label in ("A", "B"):
            rows = got[label]
            cpu = statistics.median(x[0] for x in rows)
            sys_cpu = statistics.median(x[1] for x in rows)
            print("%-3s %12.1f %12.1f %12.1f %10.2f" % (label, cpu * 1e6, (cpu - sys_cpu) * 1e6, sys_cpu * 1e6,
                                                       statistics.median(x[2] for x in rows)))
        pairs = [b[0] / a[0] for a, b in zip(got["A"], got["B"])]
        print("B / A CPU per op, pair by pair: median %.3f (%.3f-%.3f)" % (
            statistics.median(pairs), min(pairs), max(pairs)))
        if args.callgrind:
            cfg = busprofile.Config(args.work, args.lib if args.side == "client" else "floor",
                                    "floor" if args.side == "client" else args.lib, args.side)
            c1, c2 = busprofile.job_pair(args.cg_calls)
            counts = {}
            for label in ("A", "B"):
                ob, fn = busprofile.callgrind_figures(cfg, daemon.address, tmp, c1, c2, python=pythons[label])
                counts[label] = sum(ob.values())
                print("%s: %.0f user-space instructions per op (callgrind)" % (label, counts[label]))
            print("B / A instructions per op: %.3f" % (counts["B"] / counts["A"]))
    finally:
        for svc in services.values():
            svc.close()
        daemon.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
