"""A GDBus peer passing file descriptors; run by the system interpreter (GLib's gi).

    python3 gdbus_fd_peer.py service ADDRESS
        owns org.nolka.GioFiles, exports /f (org.nolka.Files: Read, ReadPair, Open,
        OpenPair), prints "ready" and serves until its standard input closes;
    python3 gdbus_fd_peer.py client ADDRESS NAME
        calls org.nolka.Files at NAME /f with descriptors each way and prints one JSON
        object of what it saw.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

NAME = "org.nolka.GioFiles"
IFACE = "org.nolka.Files"
XML = """
<node>
  <interface name="org.nolka.Files">
    <method name="Read"><arg type="h" direction="in"/><arg type="s" direction="out"/></method>
    <method name="ReadPair">
      <arg type="(sh)" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="Open"><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <method name="OpenPair">
      <arg type="s" direction="in"/><arg type="(sh)" direction="out"/>
    </method>
  </interface>
</node>
"""


def pipe_with(data):
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def read_all(fd):
    with os.fdopen(fd, "rb", buffering=0) as f:
        return f.read().decode()


def on_call(conn, sender, path, iface, member, params, invocation):
    fds = invocation.get_message().get_unix_fd_list()
    if member == "Read":
        # get() gives a duplicate of our own; the list closes its descriptors itself.
        text = read_all(fds.get(params.unpack()[0]))
        invocation.return_value(GLib.Variant("(s)", (text,)))
    elif member == "ReadPair":
        name, index = params.unpack()[0]
        invocation.return_value(GLib.Variant("(s)", ("%s=%s" % (name, read_all(fds.get(index))),)))
    elif member == "Open":
        out = Gio.UnixFDList.new_from_array([pipe_with(params.unpack()[0].encode())])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), out)
    elif member == "OpenPair":
        text = params.unpack()[0]
        out = Gio.UnixFDList.new_from_array([pipe_with(b"gio:" + text.encode())])
        invocation.return_value_with_unix_fd_list(GLib.Variant("((sh))", ((text, 0),)), out)


def connect(address):
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def serve(address):
    loop = GLib.MainLoop()
    conn = connect(address)
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/f", info.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(conn, NAME, Gio.BusNameOwnerFlags.NONE,
                                   lambda *args: print("ready", flush=True),
                                   lambda *args: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP, lambda *args: loop.quit() or False)
    loop.run()


def call(conn, name, member, signature, args, fds=(), out_signature=None):
    fd_list = Gio.UnixFDList.new_from_array(list(fds)) if fds else None
    value, out = conn.call_with_unix_fd_list_sync(
        name, "/f", IFACE, member, GLib.Variant(signature, args) if signature else None,
        GLib.VariantType.new(out_signature) if out_signature else None,
        Gio.DBusCallFlags.NONE, 10000, fd_list, None)
    return value.unpack(), out


def client(address, name):
    conn = connect(address)
    seen = {}
    # new_from_array takes the descriptors over: the list closes them.
    seen["read"] = call(conn, name, "Read", "(h)", (0,), [pipe_with(b"from gio")], "(s)")[0][0]
    (pair,), _ = call(conn, name, "ReadAll", "((sh)a{sh}av)",
                      (("pair", 0), {"a": 1}, [GLib.Variant("h", 2)]),
                      [pipe_with(b"p"), pipe_with(b"a"), pipe_with(b"v")], "(s)")
    seen["read_all"] = pair
    (index,), out = call(conn, name, "Open", "(s)", ("opened for gio",), (), "(h)")
    seen["open"] = read_all(out.get(index))
    ((text, index), array, variant), out = call(conn, name, "OpenMany", "(s)", ("x",), (),
                                                "((sh)ahv)")
    seen["open_many"] = [text, read_all(out.get(index))] + [read_all(out.get(i)) for i in array]
    seen["open_many"].append(read_all(out.get(variant)))
    seen["count"] = out.get_length()
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "service":
        serve(sys.argv[2])
    else:
        client(sys.argv[2], sys.argv[3])
