"""nolka's bus layer beside other D-Bus implementations on one private dbus-daemon:
a GDBus service called by nolka, a nolka service called by gdbus and dbus-send."""

import os
import struct
import subprocess
import threading

import pytest

from nolka.bus import Connection, DBusError, method_call, method_return
from nolka.types import Variant

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
GPEER = "org.nolka.Test.GPeer"
NSERVICE = "org.nolka.Test.Served"


@pytest.fixture(scope="module")
def gdbus_peer(bus_address):
    proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "gdbus_bus_peer.py"), bus_address,
                             GPEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            universal_newlines=True)
    try:
        line = proc.stdout.readline().split()
        assert line and line[0] == "READY", "the GDBus peer did not start"
        yield line[1]
    finally:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def gcall(conn, member, signature="", body=()):
    return conn.call(method_call(GPEER, "/org/nolka/GPeer", "org.nolka.GPeer", member,
                                 signature, body))


def test_nolka_calls_a_gdbus_service(bus_address, gdbus_peer):
    with Connection(bus_address) as conn:
        reply = gcall(conn, "Concat", "ass", [["a", "\u00e4", "\U0001f600"], "-"])
        assert reply.body == ["a-\u00e4-\U0001f600"] and reply.sender == gdbus_peer
        props = {"s": Variant("s", "x"), "v": Variant("v", Variant("ai", [1, 2])),
                 "d": Variant("a{sv}", {"inner": Variant("(ub)", (7, False))})}
        reply = gcall(conn, "Mirror", "a{sv}(xao)ay",
                      [props, (-2 ** 63, ["/", "/a/b"]), b"\0\xff" * 1000])
        assert reply.signature == "a{sv}(xao)ayu"
        assert reply.body == [props, (-2 ** 63, ["/", "/a/b"]), b"\0\xff" * 1000, 3]
        with pytest.raises(DBusError) as info:
            gcall(conn, "Fail")
        assert (info.value.name, info.value.text) == ("org.nolka.GPeer.Error.Bad",
                                                      "refused by GDBus")
        with pytest.raises(DBusError) as info:
            gcall(conn, "Mirror", "s", ["wrong"])
        assert info.value.name == "org.freedesktop.DBus.Error.InvalidArgs"


class Tap:
    """A stream reader that keeps a copy of every byte it is fed."""

    def __init__(self, reader):
        self.reader = reader
        self.data = b""

    def feed(self, data):
        self.data += bytes(data)
        return self.reader.feed(data)

    @property
    def buffered(self):
        return self.reader.buffered

    def messages(self):
        """(endianness, type) of each whole message seen."""
        found, pos = [], 0
        while pos + 16 <= len(self.data):
            endian = self.data[pos:pos + 1].decode()
            body, _, fields = struct.unpack_from(">III" if endian == "B" else "<III",
                                                 self.data, pos + 4)
            found.append((endian, self.data[pos + 1]))
            pos += 16 + fields + (-fields % 8) + body
        return found


def test_big_endian_messages_from_gdbus(bus_address, gdbus_peer):
    expected = ["big-endian", {"n": Variant("q", 513), "nested": Variant("v", Variant("ai", [1, -2]))},
                ["/a", "/b/c"], 2 ** 63 + 5, -1.5]
    with Connection(bus_address) as conn:
        sub = conn.subscribe(sender=GPEER, member="BigSignal")
        tap = Tap(conn._core.reader)
        conn._core.reader = tap
        reply = gcall(conn, "BigEndian")
        assert reply.body == expected and reply.signature == "sa{sv}aotd"
        sig = sub.get(timeout=10)
        assert sig is not None and sig.body == expected and sig.sender == gdbus_peer
    # Both came in big-endian.
    kinds = tap.messages()
    assert ("B", 2) in kinds and ("B", 4) in kinds


def echo_service(conn):
    def handle(msg):
        if msg.message_type == 1 and msg.interface == "org.nolka.Test.Served":
            if msg.member == "Echo":
                conn.send(method_return(msg, msg.signature, msg.body))
                return True
        return False
    return handle


@pytest.fixture(scope="module")
def nolka_service(bus_address):
    conn = Connection(bus_address)
    assert conn.request_name(NSERVICE) == 1
    conn.add_handler(echo_service(conn))
    thread = threading.Thread(target=conn.run_forever, daemon=True)
    thread.start()
    yield conn
    conn.close()
    thread.join(10)


def run_tool(args):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_gdbus_call_reaches_a_nolka_service(bus_address, nolka_service):
    out = run_tool(["gdbus", "call", "--address", bus_address, "--dest", NSERVICE,
                    "--object-path", "/org/nolka/Served", "--method",
                    "org.nolka.Test.Served.Echo", "'hello'", "int64 -5", "['a', 'b']",
                    "{'k': <uint32 7>}", "objectpath '/x/y'"])
    assert out.strip() == "('hello', int64 -5, ['a', 'b'], {'k': <uint32 7>}, objectpath '/x/y')"
    result = subprocess.run(["gdbus", "call", "--address", bus_address, "--dest", NSERVICE,
                             "--object-path", "/", "--method", "org.nolka.Test.Served.Nope"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=30)
    assert result.returncode != 0 and "UnknownMethod" in result.stderr


def test_dbus_send_reaches_a_nolka_service(bus_address, nolka_service):
    out = run_tool(["dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=" + NSERVICE,
                    "/org/nolka/Served", "org.nolka.Test.Served.Echo", "string:hi there",
                    "uint16:65535", "array:int32:1,-2", "dict:string:double:pi,3.5",
                    "variant:boolean:true"])
    lines = [l.strip() for l in out.splitlines()]
    assert lines[0].startswith("method return") and "sender=:" in lines[0]
    body = " ".join(" ".join(lines[1:]).split())
    for piece in ('string "hi there"', "uint16 65535", "int32 1", "int32 -2",
                  'string "pi"', "double 3.5", "variant boolean true"):
        assert piece in body
