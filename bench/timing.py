"""Timing helpers shared by the benchmark and its GDBus child, so that both sides are timed alike."""

import gc
import time


def batch(fn, number, gc_on=False):
    """Seconds that `number` calls of fn take; the cyclic collector is off unless gc_on."""
    was = gc.isenabled()
    if gc_on:
        gc.enable()
    else:
        gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        return time.perf_counter() - t0
    finally:
        if was:
            gc.enable()
        else:
            gc.disable()


def calibrate(fn, min_time, gc_on=False):
    """(number, seconds): a call count whose batch lasts about min_time (at least 1), and that batch's
    time."""
    number = 1
    while True:
        elapsed = batch(fn, number, gc_on)
        if elapsed >= min_time or number >= 1 << 24:
            return number, elapsed
        if elapsed <= 0:
            number *= 10
        else:
            number = max(number + 1, int(number * min_time / elapsed * 1.05))
