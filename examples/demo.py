"""nolka against a real bus: starts a private dbus-daemon, connects with
nolka.bus, asks for a name, lists the names on the bus, receives its own
signal, and round-trips a few values through the module.

Run with `make run`.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from nolka import nolka_struct
from nolka.bus import BUS_INTERFACE, BUS_NAME, BUS_PATH, Connection, DBusError, method_call, signal
from nolka.bus.address import escape
from nolka.types import Variant, enforce_type


def start_daemon(directory):
    """Starts dbus-daemon on a private socket in `directory`; returns (process, socket path)."""
    path = os.path.join(directory, "bus")
    config = os.path.join(directory, "bus.conf")
    with open(config, "w") as f:
        f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % path)
    proc = subprocess.Popen([shutil.which("dbus-daemon") or "dbus-daemon", "--nofork",
                             "--print-address", "--config-file=" + config],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            universal_newlines=True)
    proc.stdout.readline()  # the address: the socket is listening
    return proc, path


def bus_call(conn, member, signature="", *args):
    """Calls a method of the bus itself; returns the reply's body."""
    return conn.call(method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, member, signature, args)).body


def main():
    directory = tempfile.mkdtemp(prefix="nolka-demo-")
    proc, path = start_daemon(directory)
    try:
        with Connection("unix:path=" + escape(path)) as conn:
            print("connected as", conn.unique_name)
            print("RequestName ->", conn.request_name("org.nolka.Demo"))
            print("names on the bus:", sorted(bus_call(conn, "ListNames")[0]))
            print("owner of org.nolka.Demo:",
                  bus_call(conn, "GetNameOwner", "s", "org.nolka.Demo")[0])
            sub = conn.subscribe(interface="org.nolka.Demo")
            conn.send(signal("/org/nolka/Demo", "org.nolka.Demo", "Changed", "a{sv}",
                             [{"count": Variant("u", 3), "name": Variant("s", "demo")}]))
            print("signal received:", next(sub).body)
            try:
                bus_call(conn, "GetNameOwner", "s", "org.nolka.Nobody")
            except DBusError as exc:
                print("error reply:", exc.name)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(directory, ignore_errors=True)

    value = ([1, 2, 3], "text", enforce_type(b"a(sv)", [("k", 1.5)]))
    wire = nolka_struct.dump_struct(b"(aisv)", value)
    print("(aisv) %r -> %s" % (value[:2] + ([("k", 1.5)],), bytes(wire).hex()))
    print("decoded back:", nolka_struct.load_struct(b"(aisv)", bytes(wire)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
