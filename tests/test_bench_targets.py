"""The bus benchmark's verdict on the speed targets: which rule applies and where it flips."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
import busbench  # noqa: E402


@pytest.mark.parametrize("ref, mine, floor, met, rule", [
    # dbus-fast / 1.3 above the floor: 1.3x dbus-fast, round by round.
    ([100, 110, 90], [75, 80, 70], [40, 40, 40], True, False),
    ([100, 110, 90], [80, 80, 80], [40, 40, 40], False, False),     # 1.25x
    ([100, 140, 100], [78, 100, 70], [40, 40, 40], True, False),    # ratios 1.28 1.4 1.43: their median
    # dbus-fast / 1.3 below the floor: no slower than dbus-fast and within 1.15x of the floor.
    ([60, 60, 60], [55, 55, 55], [50, 50, 50], True, True),
    ([60, 60, 60], [58, 58, 58], [50, 50, 50], False, True),        # 1.16x the floor
    ([52, 52, 52], [53, 53, 53], [50, 50, 50], False, True),        # slower than dbus-fast
    ([40, 40, 40], [38, 38, 38], [50, 50, 50], True, True),         # floor above dbus-fast
])
def test_verdict(ref, mine, floor, met, rule):
    got, text = busbench.verdict(ref, mine, floor)
    assert got is met
    assert ("floor rule" in text) is rule
    assert text.startswith("yes" if met else "no")
    assert ("to <=" in text) is not met


def test_verdict_names_the_figure_to_reach():
    # 1.3x rule: dbus-fast's median over 1.3; floor rule: the lower of dbus-fast and 1.15x the floor.
    assert busbench.verdict([130e-6] * 3, [200e-6] * 3, [10e-6] * 3)[1].endswith("to <= 100.0 us")
    assert busbench.verdict([60e-6] * 3, [70e-6] * 3, [50e-6] * 3)[1].endswith("to <= 57.5 us")


def test_verdict_without_figures():
    assert busbench.verdict([], [], [1.0]) == (None, "-")
