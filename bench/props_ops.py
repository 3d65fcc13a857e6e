"""What Properties.Get and GetAll (20 properties) cost the service side, reply written.

    python bench/props_ops.py cpu [N]          # CPU microseconds per call (best of 5)
    python bench/props_ops.py callgrind N1 N2  # instructions per call: (I(N2) - I(N1)) / (N2 - N1)

Each call is what a Service does for it: ObjectTree.handle(call, checked=False),
then the reply serialized (the encoder, which is the check of its values). No bus.
"checked" is ObjectTree.handle(call) on its own (the tree checks the reply);
"InterfacesAdded" is an export of the 20 properties under a manager, the signal
serialized.
"""

import os
import subprocess
import sys
import tempfile
import time

from nolka import _wire
from nolka.bus import method_call
from nolka.service import ObjectTree, ServiceInterface, dbus_property
from nolka.types import ObjectPath, Variant

IFACE = "org.nolka.Bench.Props"
PROPS = "org.freedesktop.DBus.Properties"

# 20 properties of the kinds services export (name, signature, value).
VALUES = [
    ("Name", "s", "nolka"), ("Count", "u", 7), ("Enabled", "b", True), ("Level", "d", 0.5),
    ("Path", "o", ObjectPath(b"/org/nolka/a")), ("Tags", "as", ["a", "b", "c"]),
    ("Options", "a{sv}", {"k": Variant("s", "v"), "n": Variant("i", 3)}),
    ("Size", "(ii)", (640, 480)), ("Blob", "ay", b"\x00\x01\x02"), ("Id", "t", 2 ** 40),
    ("Mode", "y", 3), ("Offset", "x", -5), ("Small", "n", -2), ("Port", "q", 8080),
    ("Index", "i", 42), ("Kind", "g", "a{sv}"), ("Label", "s", "label"),
    ("Ratios", "ad", [0.1, 0.2]), ("Map", "a{su}", {"x": 1, "y": 2}), ("Any", "v", Variant("u", 9)),
]


def _prop(name, sig, value):
    def get(self):
        return value
    get.__name__ = name
    return dbus_property(sig, access="read")(get)


Props = type(ServiceInterface)("Props", (ServiceInterface,), dict(
    {name: _prop(name, sig, value) for name, sig, value in VALUES}), name=IFACE)


def setup():
    tree = ObjectTree()
    tree.export("/b", Props())
    get = method_call(":1.1", "/b", PROPS, "Get", "ss", [IFACE, "Count"])
    get_all = method_call(":1.1", "/b", PROPS, "GetAll", "s", [IFACE])
    for msg in (get, get_all):
        msg.serial, msg.sender = 7, ":1.2"
    return tree, get, get_all


def run(tree, msg, rounds):
    serialize = _wire.serialize
    handle = tree.handle
    for serial in range(1, rounds + 1):
        serialize(handle(msg, False), serial)


def run_checked(tree, msg, rounds):
    handle = tree.handle
    for _ in range(rounds):
        handle(msg)


def run_added(rounds):
    tree = ObjectTree(send=lambda msg: _wire.serialize(msg, 1))
    tree.add_object_manager("/")
    props = Props()
    for i in range(rounds):
        tree.export("/b%d" % i, props)


def main(argv):
    tree, get, get_all = setup()
    reply = tree.handle(get_all, False)
    assert reply.message_type == 2 and len(reply.body[0]) == 20, reply
    assert tree.handle(get, False).body == [Variant("u", 7)]
    if argv[:1] == ["cpu"]:
        rounds = int(argv[1]) if len(argv) > 1 else 20000
        for label, fn, msg in (("Get", run, get), ("GetAll (20)", run, get_all),
                               ("Get, checked", run_checked, get),
                               ("GetAll (20), checked", run_checked, get_all),
                               ("InterfacesAdded (20)", None, None)):
            best = None
            for _ in range(5):
                start = time.process_time()
                if fn is None:
                    run_added(rounds // 10)
                    spent = (time.process_time() - start) / (rounds // 10) * 1e6
                    best = spent if best is None else min(best, spent)
                    continue
                fn(tree, msg, rounds)
                spent = (time.process_time() - start) / rounds * 1e6
                best = spent if best is None else min(best, spent)
            print("%-22s %8.2f us CPU per call" % (label, best))
    elif argv[:1] == ["callgrind"]:
        n1, n2 = int(argv[1]), int(argv[2])
        for which in ("get", "get_all"):
            counts = [count(which, n) for n in (n1, n2)]
            print("%-22s %8d instructions per call" % (
                {"get": "Get", "get_all": "GetAll (20)"}[which],
                (counts[1] - counts[0]) // (n2 - n1)))
    elif argv[:1] == ["one"]:
        run(tree, {"get": get, "get_all": get_all}[argv[1]], int(argv[2]))
    else:
        sys.exit(__doc__)


def count(which, n):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.check_call(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                               sys.executable, os.path.abspath(__file__), "one", which, str(n)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    raise RuntimeError("no totals in the callgrind output")


if __name__ == "__main__":
    main(sys.argv[1:])
