"""The core's stream decodes with the cyclic collector on, nolka beside dbus-fast: per workload, the
tracked objects one decoded message holds (by type), the collections each op makes (one op: the whole
stream fed once) and the process CPU per message over about a second of ops.

    .venvs/bench/bin/python bench/gccensus.py [--only KEYS]

What a message leaves tracked decides what the collector costs it: the counts explain the gc-on rows of
`bench/run --gc-on` and `bench/run --callgrind`.
"""

import argparse
import collections
import gc
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench as B  # noqa: E402
import workloads as W  # noqa: E402

KEYS = "dec_signals,dec_small,dec_managed,dec_calls,dec_calls_1k,dec_entries"


def names(objects):
    """The type names of `objects` counted, the census's own counters left out."""
    return collections.Counter(type(o).__name__ for o in objects if type(o) is not collections.Counter)


def census(fn, per):
    """(tracked objects per message, {type name: per message}) of one result, collector paused."""
    for _ in range(2):  # warm: caches made on first use are not the message's
        fn()
    gc.collect()
    gc.disable()
    try:
        before = names(gc.get_objects())
        result = fn()
        after = names(gc.get_objects())
        del result
    finally:
        gc.enable()
    after.subtract(before)
    kinds = {k: v / per for k, v in after.most_common() if v / per >= 0.5}
    return sum(after.values()) / per, kinds


def collections_and_cpu(fn, per, seconds=1.0):
    """([collections per op by generation], CPU seconds per message), collector on."""
    gc.collect()
    s0 = [d["collections"] for d in gc.get_stats()]
    n, c0 = 0, time.process_time()
    while time.process_time() - c0 < seconds:
        fn()
        n += 1
    cpu = (time.process_time() - c0) / n / per
    s1 = [d["collections"] for d in gc.get_stats()]
    return [(b - a) / n for a, b in zip(s0, s1)], cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default=KEYS, help="comma-separated workload keys (stream decodes)")
    args = parser.parse_args()
    works = [w for w in B.build_workloads(False, B.select_keys(args.only), expected=False)
             if w["kind"] == "stream"]
    libs = W.load_libs(["nolka", "dbus-fast"])
    print("%-13s %-10s %8s  %-44s %-22s %10s" % ("workload", "library", "tracked", "by type (per message)",
                                                "collections/op g0/1/2", "CPU us/msg"))
    for work in works:
        for name, lib in libs.items():
            if not isinstance(lib, W.Lib):
                print("%-13s %-10s not run: %s" % (work["key"], name, lib))
                continue
            fn, _ = B.make_fn(lib, work)
            total, kinds = census(fn, work["per"])
            colls, cpu = collections_and_cpu(fn, work["per"])
            print("%-13s %-10s %8.1f  %-44s %-22s %10.2f" % (
                work["key"], name, total, ", ".join("%s %g" % (k, round(v, 2)) for k, v in kinds.items()),
                "/".join("%.2f" % c for c in colls), cpu * 1e6))


if __name__ == "__main__":
    main()
