"""What a call costs the service side as the exported tree grows.

    python bench/service_tree.py [COUNT ...]      # default: 1000 50000

Exports COUNT objects (/org/nolka/Bench/g<i // 100>/o<i % 100>) on a bare
ObjectTree and times, per call: Introspect of a leaf, of a missing path and of
a group (100 children), a method call on a leaf, and GetManagedObjects of a
manager over one group. No bus: the tree's own dispatch.
"""

import sys
import time

from nolka.bus import method_call
from nolka.service import ObjectTree, ServiceInterface, method


class Leaf(ServiceInterface, name="org.nolka.Bench.Leaf"):
    @method()
    def Ping(self) -> "u":
        return 1


def build(count):
    tree = ObjectTree()
    leaf = Leaf()
    for i in range(count):
        tree.export("/org/nolka/Bench/g%d/o%d" % (i // 100, i % 100), leaf)
    tree.add_object_manager("/org/nolka/Bench/g0")
    return tree


def per_call(tree, msg, rounds):
    best = None
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(rounds):
            reply = tree.handle(msg)
        spent = (time.perf_counter() - start) / rounds
        best = spent if best is None else min(best, spent)
    assert reply is not None and reply.message_type in (2, 3)
    return best


def call(path, interface, member):
    msg = method_call(":1.1", path, interface, member)
    msg.serial, msg.sender = 7, ":1.2"
    return msg


CASES = [
    ("Introspect leaf", "/org/nolka/Bench/g3/o7", "org.freedesktop.DBus.Introspectable",
     "Introspect"),
    ("Introspect missing", "/org/nolka/Bench/g3/o7/none", "org.freedesktop.DBus.Introspectable",
     "Introspect"),
    ("Introspect group (100)", "/org/nolka/Bench/g3", "org.freedesktop.DBus.Introspectable",
     "Introspect"),
    ("Ping method on a leaf", "/org/nolka/Bench/g3/o7", "org.nolka.Bench.Leaf", "Ping"),
    ("GetManagedObjects (100)", "/org/nolka/Bench/g0", "org.freedesktop.DBus.ObjectManager",
     "GetManagedObjects"),
]


def main(argv):
    counts = [int(a) for a in argv] or [1000, 50000]
    print("%-26s" % "ms per call" + "".join("%12d" % c for c in counts))
    trees = [build(c) for c in counts]
    for label, path, iface, member in CASES:
        msg = call(path, iface, member)
        figures = [per_call(tree, msg, 50) * 1000.0 for tree in trees]
        print("%-26s" % label + "".join("%12.3f" % f for f in figures))


if __name__ == "__main__":
    main(sys.argv[1:])
