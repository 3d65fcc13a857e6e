"""GDBus on a direct (peer-to-peer) connection, for test_peer.py; run by the system python3.

    python3 gdbus_p2p.py client ADDRESS
        connects to a nolka server at ADDRESS (no bus), runs the calls below and
        prints one JSON line per step, then "done".
    python3 gdbus_p2p.py server ADDRESS [anonymous]
        runs a Gio.DBusServer at ADDRESS, prints "ready CLIENT-ADDRESS", exports
        /org/nolka/G on each connection, exits when standard input closes.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

IFACE = "org.nolka.G"
PATH = "/org/nolka/G"
XML = """
<node>
  <interface name="org.nolka.G">
    <method name="Concat">
      <arg type="as" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="ReadFd">
      <arg type="h" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="MakeFd">
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <method name="BigEndian">
      <arg type="a{sv}" direction="in"/><arg type="(sxad)" direction="out"/>
    </method>
    <method name="Fail"/>
    <method name="Emit">
      <arg type="s" direction="in"/>
    </method>
    <signal name="Said"><arg type="s"/></signal>
  </interface>
</node>
"""


def out(**item):
    print(json.dumps(item), flush=True)


def client(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
    conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    out(step="connected", unique_name=conn.get_unique_name(),
        caps=int(conn.get_capabilities()))

    def call(member, sig, args, reply_sig, fds=None):
        params = GLib.Variant(sig, args) if sig else None
        rtype = GLib.VariantType.new(reply_sig) if reply_sig else None
        if fds is None:
            return conn.call_sync(None, "/calc", "org.nolka.Calc", member, params, rtype,
                                  Gio.DBusCallFlags.NONE, 10000, None)
        return conn.call_with_unix_fd_list_sync(None, "/calc", "org.nolka.Calc", member,
                                                params, rtype, Gio.DBusCallFlags.NONE, 10000,
                                                fds, None)

    out(step="add", value=call("Add", "(ii)", (2, 40), "(i)").unpack()[0])
    # An fd: the nolka method reads what the pipe holds.
    if conn.get_capabilities() & Gio.DBusCapabilityFlags.UNIX_FD_PASSING:
        r, w = os.pipe()
        os.write(w, b"through a pipe")
        os.close(w)
        fds = Gio.UnixFDList.new()
        fds.append(r)
        os.close(r)
        reply, _ = call("ReadFd", "(h)", (0,), "(s)", fds)
        out(step="fd", value=reply.unpack()[0])
    # A big-endian call, built by hand.
    msg = Gio.DBusMessage.new_method_call(None, "/calc", "org.nolka.Calc", "Echo")
    msg.set_body(GLib.Variant("(sa{sv}x)", ("big", {"k": GLib.Variant("u", 7)}, -2 ** 40)))
    msg.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
    reply, _ = conn.send_message_with_reply_sync(msg, Gio.DBusSendMessageFlags.NONE, 10000,
                                                 None)
    out(step="big_endian", value=reply.get_body().unpack()[0])
    try:
        call("Fail", "(s)", ("why",), None)
        out(step="error", value=None)
    except GLib.Error as exc:
        out(step="error", value=[Gio.DBusError.get_remote_error(exc), exc.message])
    # A signal the nolka side sends: delivered without any match rule on a peer.
    loop = GLib.MainLoop()
    seen = []

    def on_signal(conn_, sender, path, iface, member, params):
        seen.append(params.unpack()[0])
        loop.quit()

    conn.signal_subscribe(None, "org.nolka.Calc", "Said", "/calc", None,
                          Gio.DBusSignalFlags.NONE, on_signal)
    call("Shout", "(s)", ("hello",), None)
    GLib.timeout_add(10000, loop.quit)
    loop.run()
    out(step="signal", value=seen)
    conn.close_sync(None)
    print("done", flush=True)


def on_call(conn, sender, path, iface, member, params, invocation):
    if member == "Concat":
        invocation.return_value(GLib.Variant("(s)", ("".join(params.unpack()[0]),)))
    elif member == "ReadFd":
        fds = invocation.get_message().get_unix_fd_list()
        fd = fds.get(params.unpack()[0])
        data = os.read(fd, 100).decode()
        os.close(fd)
        invocation.return_value(GLib.Variant("(s)", (data,)))
    elif member == "MakeFd":
        r, w = os.pipe()
        os.write(w, params.unpack()[0].encode())
        os.close(w)
        fds = Gio.UnixFDList.new()
        fds.append(r)
        os.close(r)
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    elif member == "BigEndian":
        opts = params.unpack()[0]
        reply = Gio.DBusMessage.new_method_reply(invocation.get_message())
        reply.set_body(GLib.Variant("(sxad)", (",".join(sorted(opts)), -2 ** 40, [0.5, -1.25])))
        reply.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
        conn.send_message(reply, Gio.DBusSendMessageFlags.NONE)
    elif member == "Fail":
        invocation.return_dbus_error("org.nolka.G.Error.Refused", "no, thanks")
    elif member == "Emit":
        conn.emit_signal(None, PATH, IFACE, "Said", params)
        invocation.return_value(None)


def server(address, anonymous):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    flags = Gio.DBusServerFlags.NONE
    if anonymous:
        flags |= Gio.DBusServerFlags.AUTHENTICATION_ALLOW_ANONYMOUS
    srv = Gio.DBusServer.new_sync(address, flags, Gio.dbus_generate_guid(), None, None)
    conns = []

    def on_new(srv_, conn):
        conn.register_object(PATH, info.interfaces[0], on_call, None, None)
        conns.append(conn)
        return True

    srv.connect("new-connection", on_new)
    srv.start()
    print("ready", srv.get_client_address(), flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP, lambda *args: loop.quit() or False)
    loop.run()
    srv.stop()


if __name__ == "__main__":
    if sys.argv[1] == "client":
        client(sys.argv[2])
    else:
        server(sys.argv[2], len(sys.argv) > 3)
