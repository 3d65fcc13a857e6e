"""The demo: nolka against a real dbus-daemon of its own, on a private socket."""

import importlib.util
import os
import shutil

import pytest

SOURCE_ROOT = os.environ.get(
    "NOLKA_SOURCE_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(SOURCE_ROOT, "examples", "demo.py")

pytestmark = [
    pytest.mark.skipif(shutil.which("dbus-daemon") is None and not os.environ.get("CI"),
                       reason="dbus-daemon is not installed"),
    pytest.mark.skipif(not os.path.exists(DEMO), reason="needs the source tree"),
]


def _demo():
    found = importlib.util.spec_from_file_location("nolka_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_demo_talks_to_its_own_bus(capsys):
    demo = _demo()
    assert demo.main() == 0
    lines = capsys.readouterr().out.splitlines()
    unique = lines[0].split()[-1]
    assert lines[0].startswith("connected as :")
    assert lines[1] == "RequestName -> 1"
    assert lines[2] == "names on the bus: %r" % sorted([unique, "org.freedesktop.DBus",
                                                         "org.nolka.Demo"])
    assert lines[3] == "owner of org.nolka.Demo: " + unique
    assert lines[4] == ("signal received: [{'count': Variant('u', 3), "
                        "'name': Variant('s', 'demo')}]")
    assert lines[5] == "error reply: org.freedesktop.DBus.Error.NameHasNoOwner"
    assert lines[7] == "decoded back: [[1, 2, 3], 'text', [['k', 1.5]]]"
