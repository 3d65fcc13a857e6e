"""nolka against a real dbus-daemon of its own, on a private socket."""

import importlib.util
import os
import shutil

import pytest

from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type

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


@pytest.fixture(scope="module")
def bus(tmp_path_factory):
    demo = _demo()
    proc, path = demo.start_daemon(str(tmp_path_factory.mktemp("bus")))
    try:
        yield demo, path
    finally:
        proc.terminate()
        proc.wait()


def test_hello_and_names(bus):
    demo, path = bus
    conn = demo.Connection(path)
    try:
        assert conn.unique_name.startswith(":")
        assert conn.call("RequestName", b"su", "org.nolka.Test", 0) == [1]
        names = conn.call("ListNames")[0]
        assert {"org.freedesktop.DBus", "org.nolka.Test", conn.unique_name} <= set(names)
        assert conn.call("GetNameOwner", b"s", "org.nolka.Test") == [conn.unique_name]
        with pytest.raises(RuntimeError, match="org.freedesktop.DBus.Error.NameHasNoOwner"):
            conn.call("GetNameOwner", b"s", "org.nolka.Nobody")
    finally:
        conn.close()


def test_signal_with_dictionary_travels_between_peers(bus):
    demo, path = bus
    sender, receiver = demo.Connection(path), demo.Connection(path)
    try:
        receiver.call("AddMatch", b"s", "type='signal',interface='org.nolka.Test'")
        sig = Message()
        sig.message_type = MessageType.SIGNAL
        sig.serial = 100
        sig.headers = {HeaderField.PATH: ObjectPath(b"/org/nolka/Test"),
                       HeaderField.INTERFACE: "org.nolka.Test", HeaderField.MEMBER: "Changed",
                       HeaderField.SIGNATURE: Signature(b"sa{sv}as")}
        sig.payload = ["iface", [("count", enforce_type(b"u", 3)),
                                 ("hints", enforce_type(b"a{sv}", [("x", 1.5)]))], []]
        sender.send(sig)
        while True:
            got = receiver.receive()
            if got.message_type == MessageType.SIGNAL and got.headers.get(
                    HeaderField.MEMBER) == "Changed":
                break
        assert got.headers[HeaderField.SENDER] == sender.unique_name
        assert got.headers[HeaderField.PATH] == b"/org/nolka/Test"
        assert got.payload == ["iface", [["count", 3], ["hints", [["x", 1.5]]]], []]
    finally:
        sender.close()
        receiver.close()
