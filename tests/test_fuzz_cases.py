"""Every input that ever made a fuzz target fail, and the seed corpus, replayed
through its target: each ends within a second without a finding."""
import os
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))
import targets  # noqa: E402
from conftest import SLOW  # noqa: E402


def cases():
    found = []
    for base in (os.path.join(ROOT, "tests", "fuzz_cases"), os.path.join(ROOT, "fuzz", "corpus")):
        if not os.path.isdir(base):
            continue
        for target in sorted(os.listdir(base)):
            folder = os.path.join(base, target)
            for name in sorted(os.listdir(folder)):
                found.append(pytest.param(target, os.path.join(folder, name),
                                          id="%s/%s/%s" % (os.path.basename(base), target, name)))
    return found


@pytest.fixture(scope="module", autouse=True)
def quiet():
    import logging
    logger = logging.getLogger("nolka.nolka_struct")
    hook = getattr(sys, "unraisablehook", None)
    targets.quiet()
    yield
    logger.disabled = False
    if hook is not None:
        sys.unraisablehook = hook


@pytest.mark.parametrize("target, path", cases())
def test_replay(target, path):
    with open(path, "rb") as f:
        data = f.read()
    start = time.perf_counter()
    targets.TARGETS[target](data)
    assert time.perf_counter() - start < 1.0 * SLOW


def test_targets_catch_an_undocumented_exception(monkeypatch):
    # A target lets an exception outside the documented ones through.
    def broken(*args):
        raise SystemError("error return without exception set")
    monkeypatch.setattr(targets.ns, "read_message", broken)
    with pytest.raises(SystemError):
        targets.target_read(b"l\x01\x00\x01")
