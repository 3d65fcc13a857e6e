"""A small GDBus service for test_bus_peers.py; runs under the system python3 (python3-gi).

    python3 gdbus_bus_peer.py ADDRESS NAME

Connects to the bus at ADDRESS, owns NAME, exports /org/nolka/GPeer with the
interface below, prints "READY <unique name>" and serves until stdin closes.
BigEndian answers with a big-endian reply and emits a big-endian signal.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

IFACE = "org.nolka.GPeer"
PATH = "/org/nolka/GPeer"
XML = """
<node>
  <interface name="org.nolka.GPeer">
    <method name="Concat">
      <arg direction="in" type="as" name="parts"/>
      <arg direction="in" type="s" name="sep"/>
      <arg direction="out" type="s" name="joined"/>
    </method>
    <method name="Mirror">
      <arg direction="in" type="a{sv}" name="props"/>
      <arg direction="in" type="(xao)" name="pair"/>
      <arg direction="in" type="ay" name="blob"/>
      <arg direction="out" type="a{sv}"/>
      <arg direction="out" type="(xao)"/>
      <arg direction="out" type="ay"/>
      <arg direction="out" type="u" name="props_count"/>
    </method>
    <method name="Fail"/>
    <method name="BigEndian"/>
  </interface>
</node>
"""

BIG = GLib.Variant("(sa{sv}aotd)", (
    "big-endian", {"n": GLib.Variant("q", 513), "nested": GLib.Variant("v", GLib.Variant("ai", [1, -2]))},
    ["/a", "/b/c"], 2 ** 63 + 5, -1.5))


def main():
    address, name = sys.argv[1], sys.argv[2]
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "Concat":
            parts, sep = params.unpack()
            invocation.return_value(GLib.Variant("(s)", (sep.join(parts),)))
        elif method == "Mirror":
            props = params.get_child_value(0)
            invocation.return_value(GLib.Variant.new_tuple(
                props, params.get_child_value(1), params.get_child_value(2),
                GLib.Variant("u", props.n_children())))
        elif method == "Fail":
            invocation.return_dbus_error("org.nolka.GPeer.Error.Bad", "refused by GDBus")
        elif method == "BigEndian":
            call = invocation.get_message()
            reply = Gio.DBusMessage.new_method_reply(call)
            reply.set_body(BIG)
            reply.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
            conn.send_message(reply, Gio.DBusSendMessageFlags.NONE)
            sig = Gio.DBusMessage.new_signal(PATH, IFACE, "BigSignal")
            sig.set_body(BIG)
            sig.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
            conn.send_message(sig, Gio.DBusSendMessageFlags.NONE)

    conn.register_object(PATH, info.interfaces[0], on_call, None, None)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                           Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("could not own %s" % name)
    print("READY", conn.get_unique_name(), flush=True)

    def on_stdin(channel, condition):
        if not sys.stdin.buffer.read1(1):
            loop.quit()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    loop.run()


if __name__ == "__main__":
    main()
