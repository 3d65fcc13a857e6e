"""A small D-Bus service written with GLib's GDBus, a peer for the command's tests.

Runs under the system python3 (which has python3-gi): `gdbus_cli_service.py ADDRESS [N]`. Owns
org.nolka.TestService, exports org.nolka.Test at /org/nolka/Test and /org/nolka/Test/Child (and,
given N, at N objects /org/nolka/Tree/gG/oI, 25 to a group), prints "ready" once the name is
owned, and runs until its standard input closes.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ECHO = "sa{sv}(ias)aybdvx"
XML = """
<node>
  <interface name="org.nolka.Test">
    <method name="Echo">%s</method>
    <method name="Add">
      <arg direction="in" type="i" name="a"/>
      <arg direction="in" type="i" name="b"/>
      <arg direction="out" type="i" name="sum"/>
    </method>
    <method name="Fail"/>
    <method name="Stall"/>
    <signal name="Changed"><arg type="s" name="what"/></signal>
    <property name="Count" type="u" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Sizes" type="a{si}" access="read"/>
  </interface>
</node>
""" % "".join('<arg direction="in" type="%s"/><arg direction="out" type="%s"/>' % (t, t)
              for t in ["s", "a{sv}", "(ias)", "ay", "b", "d", "v", "x"])

state = {"Label": "hello"}
stalled = []


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "Echo":
        invocation.return_value(params)
    elif method == "Add":
        a, b = params.unpack()
        invocation.return_value(GLib.Variant("(i)", (a + b,)))
    elif method == "Stall":
        stalled.append(invocation)  # never answered
    else:
        invocation.return_dbus_error("org.nolka.Test.Error.Failed", "it failed on purpose")


def on_get(conn, sender, path, interface, name):
    if name == "Count":
        return GLib.Variant("u", 7)
    if name == "Label":
        return GLib.Variant("s", state["Label"])
    return GLib.Variant("a{si}", {"small": 1, "large": 3})


def on_set(conn, sender, path, interface, name, value):
    state[name] = value.unpack()
    return True


def main():
    address = sys.argv[1]
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    paths = ["/org/nolka/Test", "/org/nolka/Test/Child"]
    paths += ["/org/nolka/Tree/g%d/o%d" % (i // 25, i % 25)
              for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else 0)]
    for path in paths:
        conn.register_object(path, info, on_call, on_get, on_set)
    loop = GLib.MainLoop()

    def acquired(*args):
        sys.stdout.write("ready\n")
        sys.stdout.flush()

    Gio.bus_own_name_on_connection(conn, "org.nolka.TestService", Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *a: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
