"""An ObjectTree at scale: children, descendants and managed objects kept in an index
that must say what a walk over every exported path says, and cost what the answer holds."""

import random
import time

from nolka.bus import method_call
from nolka.service import ObjectTree, ServiceInterface, method, parse_introspection


class Thing(ServiceInterface, name="org.nolka.Test.Thing"):
    @method()
    def Id(self) -> "s":
        return "thing"


def naive_children(paths, path):
    names = set()
    for other in paths:
        if other != path and (path == "/" or other.startswith(path + "/")):
            names.add(other[len(path):].lstrip("/").split("/", 1)[0])
    return sorted(names)


def call(path, interface, member):
    msg = method_call(":1.1", path, interface, member)
    msg.serial, msg.sender = 3, ":1.2"
    return msg


def managed(tree, path):
    reply = tree.handle(call(path, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"))
    return reply.body[0]


def test_the_index_agrees_with_a_walk_over_every_path():
    rng = random.Random(23)
    segments = ["a", "b", "ab", "a_1"]
    tree, thing = ObjectTree(), Thing()
    exported, subtrees = set(), set()
    tree.add_object_manager("/")
    tree.add_object_manager("/a")
    candidates = ["/" + "/".join(rng.choice(segments) for _ in range(rng.randint(1, 4)))
                  for _ in range(60)] + ["/"]
    for step in range(600):
        path = rng.choice(candidates)
        roll = rng.random()
        if roll < 0.5:
            tree.export(path, thing)
            exported.add(path)
        elif roll < 0.9 and path in exported:
            tree.unexport(path)
            exported.discard(path)
        elif path != "/":
            tree.export_subtree(path, lambda p: None)
            subtrees.add(path)
        if step % 50 == 0 or step == 599:
            everything = exported | subtrees
            for probe in candidates + ["/", "/a", "/zz"]:
                assert tree.children_of(probe) == naive_children(everything, probe), probe
                assert tree._has_descendants(probe) == bool(naive_children(everything, probe))
            for manager in ("/", "/a"):
                tree.add_object_manager(manager)   # unexporting its own object drops it
                want = sorted(p for p in exported if p != manager and (
                    manager == "/" or p.startswith(manager + "/")))
                assert list(managed(tree, manager)) == want
    # Everything withdrawn leaves nothing behind.
    for path in list(exported):
        tree.unexport(path)
    for probe in candidates:
        assert tree.children_of(probe) == naive_children(subtrees, probe)
    assert managed(tree, "/") == {}


def test_introspection_of_a_leaf_or_a_missing_path_does_not_grow_with_the_tree():
    def best(tree, path):
        msg = call(path, "org.freedesktop.DBus.Introspectable", "Introspect")
        times = []
        for _ in range(30):
            start = time.perf_counter()
            reply = tree.handle(msg)
            times.append(time.perf_counter() - start)
        return min(times), reply

    figures = {}
    for count in (1000, 50000):
        tree, thing = ObjectTree(), Thing()
        for i in range(count):
            tree.export("/g%d/o%d" % (i // 100, i % 100), thing)
        leaf, leaf_reply = best(tree, "/g3/o7")
        missing, missing_reply = best(tree, "/g3/o7/none")
        group, group_reply = best(tree, "/g3")
        assert [n.name for n in parse_introspection(group_reply.body[0]).children] == \
            sorted("o%d" % i for i in range(100))
        assert parse_introspection(leaf_reply.body[0]).children == []
        assert missing_reply.error_name == "org.freedesktop.DBus.Error.UnknownObject"
        figures[count] = (leaf, missing)
    # A walk over all 50 000 paths costs milliseconds; the answer itself, microseconds.
    for small, large in zip(figures[1000], figures[50000]):
        assert large < 5 * small + 0.0005, figures
