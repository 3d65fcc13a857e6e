"""How long a command takes from start to exit: nolka's subcommands beside gdbus and busctl.

Each command runs as a fresh process on a private dbus-daemon (started by nolka.cli.daemon), many
rounds interleaved so that a busy machine slows every command alike; the table gives the minimum
and the median of the wall times. The floor is the interpreter's own start, `python -c pass`,
on the interpreter nolka is installed in; the last column is each median over that floor's.
`import re` is what the console script of an older pip (23) costs before nolka's first line.
`tree` walks a GDBus service (tests/gdbus_cli_service.py under /usr/bin/python3, which needs
python3-gi) holding 500 objects below /org/nolka/Tree.

    bench/run --startup [--quick] [--rounds N] [--save LABEL]
    python bench/startup.py [--rounds N]    # with nolka importable from this interpreter
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVICE = os.path.join(ROOT, "tests", "gdbus_cli_service.py")
SYSTEM_PYTHON = "/usr/bin/python3"
TREE_OBJECTS = 500
BUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")


def _nolka():
    """How to run nolka with this interpreter: its console script when there is one."""
    script = os.path.join(os.path.dirname(sys.executable), "nolka")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "nolka"]


def commands(address, have_service):
    """(group, label, argv) of every command timed; None argv when it cannot run here."""
    nolka = _nolka() + ["--address", address]
    py = sys.executable
    gdbus = shutil.which("gdbus")
    busctl = shutil.which("busctl")
    name, path, iface = BUS
    rows = [
        ("start", "python -c pass (the floor)", [py, "-c", "pass"]),
        ("start", "python -c 'import argparse'", [py, "-c", "import argparse"]),
        # What the console script of pip 23 imports before nolka's first line (pip 26's does not).
        ("start", "python -c 'import re' (pip 23's script)", [py, "-c", "import re"]),
        ("help", "nolka --help", _nolka() + ["--help"]),
        ("help", "nolka call --help", _nolka() + ["call", "--help"]),
        ("help", "gdbus help", [gdbus, "help"] if gdbus else None),
        ("help", "busctl --help", [busctl, "--help"] if busctl else None),
        ("call", "nolka call ... GetId (signature given)", nolka + ["call", name, path,
                                                                     iface + ".GetId"]),
        ("call", "nolka call ... NameHasOwner s NAME", nolka + ["call", name, path,
                                                               iface + ".NameHasOwner", "s",
                                                               name]),
        ("call", "gdbus call ... GetId", [gdbus, "call", "--address", address, "--dest", name,
                                          "--object-path", path, "--method", iface + ".GetId"]
         if gdbus else None),
        ("call", "busctl call ... GetId", [busctl, "--address=" + address, "call", name, path,
                                           iface, "GetId"] if busctl else None),
        ("list", "nolka list", nolka + ["list"]),
        ("list", "busctl list", [busctl, "--address=" + address, "list", "--no-pager"]
         if busctl else None),
    ]
    if have_service:
        test = ["org.nolka.TestService", "/org/nolka/Test"]
        rows += [
            ("introspected call", "nolka call ... Add 2 3 (signature from introspection)",
             nolka + ["call"] + test + ["org.nolka.Test.Add", "2", "3"]),
            ("introspected call", "gdbus call ... Add 2 3",
             [gdbus, "call", "--address", address, "--dest", test[0], "--object-path", test[1],
              "--method", "org.nolka.Test.Add", "2", "3"] if gdbus else None),
            ("tree (%d objects)" % TREE_OBJECTS, "nolka tree",
             nolka + ["tree", "org.nolka.TestService"]),
            ("tree (%d objects)" % TREE_OBJECTS, "busctl tree --list",
             [busctl, "--address=" + address, "tree", "--list", "org.nolka.TestService"]
             if busctl else None),
        ]
    return rows


def _time(argv):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                   proc.stderr.decode(errors="replace").strip()))
    return elapsed


def _service(address):
    if not os.path.exists(SYSTEM_PYTHON):
        return None
    try:
        subprocess.check_call([SYSTEM_PYTHON, "-c", "import gi"], stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return None
    proc = subprocess.Popen([SYSTEM_PYTHON, SERVICE, address, str(TREE_OBJECTS)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            universal_newlines=True)
    if proc.stdout.readline() != "ready\n":
        proc.kill()
        proc.wait()
        return None
    return proc


def run(args, out):
    from nolka.cli.daemon import PrivateBus

    rounds = args.rounds or (5 if args.quick else 30)
    with PrivateBus() as private:
        service = _service(private.address)
        try:
            rows = commands(private.address, service is not None)
            failed = {}
            for _, label, argv in rows:
                if argv is not None:
                    try:
                        _time(argv)  # warm the caches once
                    except RuntimeError as exc:
                        failed[label] = str(exc)
            runnable = [r for r in rows if r[2] is not None and r[1] not in failed]
            times = {label: [] for _, label, _ in runnable}
            for _ in range(rounds):
                for _, label, argv in runnable:
                    times[label].append(_time(argv))
        finally:
            if service is not None:
                service.stdin.close()
                service.wait(10)
    floor = statistics.median(times[rows[0][1]])
    for label, error in failed.items():
        out("note: %s: %s" % (label, error.splitlines()[-1] if error else "failed"))
    out("Start to exit of each command, %d interleaved rounds, on %s %s"
        % (rounds, os.path.basename(sys.executable), sys.version.split()[0]))
    if service is None:
        out("note: no GDBus service (needs /usr/bin/python3 with python3-gi): introspected "
            "call and tree not run")
    out("")
    out("%-20s %-56s %9s %9s %9s" % ("", "command", "min ms", "median ms", "/ floor"))
    group_seen = None
    for group, label, argv in rows:
        shown = group if group != group_seen else ""
        group_seen = group
        if argv is None or label in failed:
            out("%-20s %-56s %9s" % (shown, label, "fails" if argv else "not here"))
            continue
        got = times[label]
        median = statistics.median(got)
        out("%-20s %-56s %9.1f %9.1f %8.2fx" % (shown, label, min(got) * 1e3, median * 1e3,
                                                 median / floor))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, help="rounds of every command (default 30)")
    parser.add_argument("--quick", action="store_true", help="5 rounds")
    args = parser.parse_args()
    run(args, print)


if __name__ == "__main__":
    main()
