"""A GDBus service for the proxy tests; run by the system interpreter (GLib's gi).

    python3 gdbus_service.py ADDRESS

owns org.nolka.Peer on the bus at ADDRESS, exports /org/nolka/Peer, prints
"ready" once the name is ours, and exits when its standard input closes.
"""

import sys

from gi.repository import Gio, GLib

NAME = "org.nolka.Peer"
PATH = "/org/nolka/Peer"
XML = """
<node>
  <interface name="org.nolka.Peer">
    <method name="Concat">
      <arg name="parts" type="as" direction="in"/>
      <arg name="joined" type="s" direction="out"/>
    </method>
    <method name="Describe">
      <arg name="options" type="a{sv}" direction="in"/>
      <arg name="where" type="o" direction="in"/>
      <arg name="anything" type="v" direction="in"/>
      <arg name="text" type="s" direction="out"/>
      <arg name="count" type="u" direction="out"/>
    </method>
    <method name="Fail"/>
    <signal name="ModeChanged">
      <arg name="mode" type="s"/>
    </signal>
    <property name="Mode" type="s" access="readwrite"/>
    <property name="Version" type="(uu)" access="read"/>
    <!-- a dashed name, as the desktop portal's PowerProfileMonitor publishes -->
    <property name="power-saver-enabled" type="b" access="read"/>
  </interface>
</node>
"""

state = {"mode": "idle"}


def on_call(conn, sender, path, iface, member, params, invocation):
    if member == "Concat":
        invocation.return_value(GLib.Variant("(s)", ("".join(params.unpack()[0]),)))
    elif member == "Describe":
        options = params.get_child_value(0)
        parts = []
        for i in range(options.n_children()):
            entry = options.get_child_value(i)
            key = entry.get_child_value(0).get_string()
            value = entry.get_child_value(1).get_variant()
            parts.append("%s=%s:%s" % (key, value.get_type_string(), value.print_(False)))
        anything = params.get_child_value(2).get_variant()
        text = "%s|%s|%s:%s" % (",".join(sorted(parts)), params.get_child_value(1).get_string(),
                                anything.get_type_string(), anything.print_(False))
        invocation.return_value(GLib.Variant("(su)", (text, options.n_children())))
    elif member == "Fail":
        invocation.return_dbus_error("org.nolka.Peer.Error.Refused", "no, thanks")


def get_property(conn, sender, path, iface, name):
    if name == "Mode":
        return GLib.Variant("s", state["mode"])
    if name == "power-saver-enabled":
        return GLib.Variant("b", True)
    return GLib.Variant("(uu)", (1, 2))


def set_property(conn, sender, path, iface, name, value):
    state["mode"] = value.get_string()
    conn.emit_signal(None, PATH, NAME, "ModeChanged", GLib.Variant("(s)", (state["mode"],)))
    return True


def main():
    loop = GLib.MainLoop()
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    conn = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for path in (PATH, PATH + "/child"):
        conn.register_object(path, info.interfaces[0], on_call, get_property, set_property)

    def acquired(*args):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(conn, NAME, Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *args: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP, lambda *args: loop.quit() or False)
    loop.run()


if __name__ == "__main__":
    main()
