"""nolka against a real bus: starts a private dbus-daemon, says Hello, asks for
a name, lists the names on the bus and round-trips a few values.

Run with `make run`.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

from nolka import nolka_struct
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, enforce_type

BUS = "org.freedesktop.DBus"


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


class Connection:
    """A minimal bus connection: EXTERNAL authentication, then messages."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        reply = self.sock.recv(4096)
        if not reply.startswith(b"OK "):
            raise RuntimeError("authentication refused: %r" % reply)
        self.sock.sendall(b"BEGIN\r\n")
        self.reader = nolka_struct.InputBuffer()
        self.pending = []
        self.serial = 0
        self.unique_name = self.call("Hello")[0]

    def send(self, msg):
        self.sock.sendall(nolka_struct.serialize_message(msg))

    def receive(self):
        while not self.pending:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the bus closed the connection")
            self.pending.extend(self.reader.feed_data(data))
        return self.pending.pop(0)

    def call(self, member, signature=b"", *args, destination=BUS, path=b"/org/freedesktop/DBus",
             interface=BUS):
        self.serial += 1
        msg = Message()
        msg.message_type = MessageType.METHOD_CALL
        msg.serial = self.serial
        msg.headers = {HeaderField.PATH: ObjectPath(path), HeaderField.INTERFACE: interface,
                       HeaderField.MEMBER: member, HeaderField.DESTINATION: destination}
        if signature:
            msg.headers[HeaderField.SIGNATURE] = Signature(signature)
            msg.payload = list(args)
        self.send(msg)
        while True:
            reply = self.receive()
            if reply.headers.get(HeaderField.REPLY_SERIAL) != self.serial:
                continue  # a signal, such as NameAcquired
            if reply.message_type == MessageType.ERROR:
                raise RuntimeError("%s: %s" % (reply.headers[HeaderField.ERROR_NAME],
                                               reply.payload))
            return reply.payload

    def close(self):
        self.sock.close()


def main():
    directory = tempfile.mkdtemp(prefix="nolka-demo-")
    proc, path = start_daemon(directory)
    try:
        conn = Connection(path)
        print("connected as", conn.unique_name)
        print("RequestName ->", conn.call("RequestName", b"su", "org.nolka.Demo", 0))
        print("names on the bus:", sorted(conn.call("ListNames")[0]))
        print("owner of org.nolka.Demo:", conn.call("GetNameOwner", b"s", "org.nolka.Demo")[0])
        conn.close()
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
