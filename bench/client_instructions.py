"""Instructions per call of nolka's blocking and asyncio clients through a private dbus-daemon.

    .venvs/bench/bin/python bench/client_instructions.py TREE[,TREE...] [N1 N2 [LIB,LIB...]]

Each TREE is a directory holding a `nolka` package (with its built extensions), put first on the
client's path, so that two revisions can be counted side by side (e.g. `git archive REV nolka`
unpacked, with the .so files of the tree copied in, against a copy of the tree). The service is the
floor's (bus_side.py: replies built by hand), so only the client's work differs. Each client runs
under callgrind for N1 and for N2 calls of each workload (seq: sequential S(s); pipe: pipelined, 500
at a time); (count at N2 - count at N1) / (N2 - N1) is the client's user-space instructions per
call, start-up and connection cancelling out. LIB: nolka and nolka-aio by default; a peer's
client (dbus-fast, jeepney) is counted once, whatever the trees. The paths are this file's.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIDE = os.path.join(HERE, "bus_side.py")
sys.path.insert(0, os.path.join(ROOT, "tests"))

from bus_daemon import BusDaemon  # noqa: E402


def count(tree, lib, workload, n, address, name, tmp):
    out = os.path.join(tmp, "callgrind.out")
    subprocess.check_call(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                           sys.executable, SIDE, "client", lib, address, workload, str(n), name, "0"],
                          env=dict(os.environ, PYTHONPATH=tree), cwd=tmp,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in the callgrind output")


def main():
    trees = [os.path.abspath(t) for t in sys.argv[1].split(",")]
    n1, n2 = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (500, 1500)
    libs = sys.argv[4].split(",") if len(sys.argv) > 4 else ["nolka", "nolka-aio"]
    with tempfile.TemporaryDirectory() as tmp:
        with BusDaemon(tmp) as daemon:
            svc = subprocess.Popen([sys.executable, SIDE, "service", "floor", daemon.address],
                                   stdout=subprocess.PIPE, universal_newlines=True, cwd=tmp)
            try:
                name = svc.stdout.readline().split()[1]
                print("%-32s %-10s %-5s %s" % ("tree", "client", "work", "instructions per call"))
                for workload in ("seq", "pipe"):
                    for lib in libs:
                        for tree in (trees if lib.startswith("nolka") else trees[:1]):
                            a = count(tree, lib, workload, n1, daemon.address, name, tmp)
                            b = count(tree, lib, workload, n2, daemon.address, name, tmp)
                            print("%-32s %-10s %-5s %8.0f" % (tree, lib, workload,
                                                              (b - a) / (n2 - n1)), flush=True)
            finally:
                svc.terminate()
                svc.wait()


if __name__ == "__main__":
    main()
