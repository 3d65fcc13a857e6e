"""The client's cost of sending values by signature: proxy calls and emitted signals.

    python bench/shape_ops.py TREE[,TREE...] [N1 N2 [OP,OP...]]

Each TREE is a directory holding a `nolka` package with its built extensions, put first on the
path (as in client_instructions.py), so that two revisions are measured side by side. Through a
private dbus-daemon, each OP runs N1 and N2 times in a process of its own, under callgrind and
without; (count at N2 - count at N1) / (N2 - N1) is its user-space instructions per op, and the
same difference of getrusage CPU is its CPU per op (start-up and connection cancel out).
The proxy calls go to the floor service of bus_side.py (replies built by hand), so only the
client's work differs between trees.

OPs: call-s (a proxy call S(s)), call-asv (a{sv}, 10 entries), call-pairs (a(si), 20 pairs),
emit-su (a declared signal (s, u) emitted on an exported object), emit-asv (a{sv}, 10 entries).
"""

import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIDE = os.path.join(HERE, "bus_side.py")
OPS = ["call-s", "call-asv", "call-pairs", "emit-su", "emit-asv"]

XML = """<node><interface name="bench.Echo">
<method name="S"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
<method name="Asv"><arg type="a{sv}" direction="in"/><arg type="a{sv}" direction="out"/></method>
<method name="Pairs"><arg type="a(si)" direction="in"/><arg type="a(si)" direction="out"/></method>
</interface></node>"""


def client(address, dest, op, n):
    """Runs `op` n times after one warm-up; prints the CPU seconds of the whole process."""
    from nolka.bus import Connection
    from nolka.service import ProxyObject, ServiceInterface, export, signal
    conn = Connection(address)
    asv = {"k%d" % i: (i if i % 2 else "v%d" % i) for i in range(10)}
    pairs = [("p%d" % i, i) for i in range(20)]
    if op.startswith("call"):
        echo = ProxyObject(conn, dest, "/bench", XML)["bench.Echo"]
        fn, args = {"call-s": (echo.S, ("hello",)), "call-asv": (echo.Asv, (asv,)),
                    "call-pairs": (echo.Pairs, (pairs,))}[op]
    else:
        class Emitter(ServiceInterface, name="bench.Emitter"):
            @signal()
            def Happened(self, name: "s", count: "u"):
                pass

            @signal()
            def Changed(self, values: "a{sv}"):
                pass
        emitter = Emitter()
        export(conn, "/bench", emitter)
        fn, args = {"emit-su": (emitter.Happened, ("name", 7)),
                    "emit-asv": (emitter.Changed, (asv,))}[op]
    fn(*args)
    for _ in range(n):
        fn(*args)
    conn.close()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print(usage.ru_utime + usage.ru_stime)


def run(tree, op, n, address, dest, tmp, callgrind):
    cmd = [sys.executable, __file__, "client", address, dest, op, str(n)]
    env = dict(os.environ, PYTHONPATH=tree)
    if not callgrind:
        return float(subprocess.check_output(cmd, env=env, cwd=tmp))
    out = os.path.join(tmp, "callgrind.out")
    subprocess.check_call(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
                          env=env, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in the callgrind output")


def main():
    if sys.argv[1] == "client":
        return client(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from bus_daemon import BusDaemon
    trees = [os.path.abspath(t) for t in sys.argv[1].split(",")]
    n1, n2 = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (500, 2500)
    ops = sys.argv[4].split(",") if len(sys.argv) > 4 else OPS
    with tempfile.TemporaryDirectory() as tmp:
        with BusDaemon(tmp) as daemon:
            svc = subprocess.Popen([sys.executable, SIDE, "service", "floor", daemon.address],
                                   stdout=subprocess.PIPE, universal_newlines=True, cwd=tmp)
            try:
                dest = svc.stdout.readline().split()[1]
                print("%-28s %-10s %14s %12s" % ("tree", "op", "instr/op", "CPU us/op"))
                for op in ops:
                    for tree in trees:
                        instr = [run(tree, op, n, daemon.address, dest, tmp, True)
                                 for n in (n1, n2)]
                        cpu = [run(tree, op, n, daemon.address, dest, tmp, False)
                               for n in (n1 * 4, n2 * 4)]
                        print("%-28s %-10s %14.0f %12.2f" % (
                            tree[-28:], op, (instr[1] - instr[0]) / (n2 - n1),
                            (cpu[1] - cpu[0]) / (4 * (n2 - n1)) * 1e6), flush=True)
            finally:
                svc.terminate()
                svc.wait(10)


if __name__ == "__main__":
    main()
