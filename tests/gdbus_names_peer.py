"""A GDBus peer for test_errors.py and test_names.py; runs under the system python3 (python3-gi).

    python3 gdbus_names_peer.py ADDRESS

Connects to the bus at ADDRESS, registers the error domain "nolka-test-error"
(code 1 is org.nolka.Test.Error.Busy), exports /org/nolka/GErrors with
Fail(s kind), prints "READY <unique name>" and then obeys one command a line
on stdin, answering on stdout:

    own NAME FLAGS     g_bus_own_name: prints "acquired NAME" / "lost NAME"
    unown NAME         g_bus_unown_name
    watch NAME         g_bus_watch_name: prints "appeared NAME OWNER" / "vanished NAME"
    unwatch NAME       g_bus_unwatch_name
    call DEST PATH IFACE MEMBER
                       prints "ok" or "error REMOTE-NAME DOMAIN CODE"
    level N            sets /org/nolka/GProps Level (PropertiesChanged with the value)
    label TEXT         sets its Label (PropertiesChanged invalidating it); both print "set"
    manage NAME PATH   a GDBusObjectManagerClient: prints "objects PATH:IFACE,..." at once,
                       then "added PATH IFACE", "removed PATH IFACE" and
                       "changed PATH IFACE PROP=VALUE ... -INVALIDATED ..."
"""

import os
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.nolka.GErrors">
    <method name="Fail"><arg direction="in" type="s" name="kind"/></method>
  </interface>
  <interface name="org.nolka.GProps">
    <property name="Level" type="i" access="read"/>
    <property name="Label" type="s" access="read"/>
  </interface>
</node>
"""
DOMAIN = GLib.quark_from_string("nolka-test-error")
Gio.dbus_error_register_error(DOMAIN, 1, "org.nolka.Test.Error.Busy")


def say(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def main():
    conn = Gio.DBusConnection.new_for_address_sync(
        sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        kind = params.unpack()[0]
        if kind == "registered":          # a GError of the registered domain
            invocation.return_error_literal(DOMAIN, 1, "busy in GDBus")
        else:                             # one of GDBus's own D-Bus errors
            invocation.return_error_literal(Gio.DBusError.quark(), Gio.DBusError.ACCESS_DENIED,
                                            "denied by GDBus")

    conn.register_object("/org/nolka/GErrors", info.interfaces[0], on_call, None, None)
    props = {"Level": GLib.Variant("i", 1), "Label": GLib.Variant("s", "one")}
    conn.register_object("/org/nolka/GProps", info.interfaces[1], None,
                         lambda c, sender, path, iface, name: props[name], None)

    def props_changed(values, invalidated):
        conn.emit_signal(None, "/org/nolka/GProps", "org.freedesktop.DBus.Properties",
                         "PropertiesChanged", GLib.Variant("(sa{sv}as)", (
                             "org.nolka.GProps", values, invalidated)))
        say("set")
    owned, watched, managers = {}, {}, []

    def command(line):
        words = line.split()
        if words[0] == "own":
            name = words[1]
            owned[name] = Gio.bus_own_name_on_connection(
                conn, name, Gio.BusNameOwnerFlags(int(words[2])),
                lambda c, n: say("acquired", n), lambda c, n: say("lost", n))
        elif words[0] == "unown":
            Gio.bus_unown_name(owned.pop(words[1]))
            say("unowned", words[1])
        elif words[0] == "watch":
            watched[words[1]] = Gio.bus_watch_name_on_connection(
                conn, words[1], Gio.BusNameWatcherFlags.NONE,
                lambda c, n, owner: say("appeared", n, owner), lambda c, n: say("vanished", n))
        elif words[0] == "unwatch":
            Gio.bus_unwatch_name(watched.pop(words[1]))
            say("unwatched", words[1])
        elif words[0] == "level":
            props["Level"] = GLib.Variant("i", int(words[1]))
            props_changed({"Level": props["Level"]}, [])
        elif words[0] == "label":
            props["Label"] = GLib.Variant("s", words[1])
            props_changed({}, ["Label"])
        elif words[0] == "manage":
            manager = Gio.DBusObjectManagerClient.new_sync(
                conn, Gio.DBusObjectManagerClientFlags.DO_NOT_AUTO_START, words[1], words[2],
                None, None, None)
            managers.append(manager)
            say("objects", ",".join(sorted(
                "%s:%s" % (o.get_object_path(), i.get_interface_name())
                for o in manager.get_objects() for i in o.get_interfaces())) or "-")
            manager.connect("interface-added", lambda m, o, i: say(
                "added", o.get_object_path(), i.get_interface_name()))
            manager.connect("interface-removed", lambda m, o, i: say(
                "removed", o.get_object_path(), i.get_interface_name()))
            for signal_name, word in (("object-added", "added"), ("object-removed", "removed")):
                manager.connect(signal_name, lambda m, o, word=word: [
                    say(word, o.get_object_path(), i.get_interface_name())
                    for i in o.get_interfaces()])

            def changed(m, o, proxy, props, invalidated):
                words = ["%s=%s" % (k, props[k]) for k in sorted(props.keys())]
                say("changed", o.get_object_path(), proxy.get_interface_name(),
                    *(words + ["-" + n for n in invalidated]))
            manager.connect("interface-proxy-properties-changed", changed)
        elif words[0] == "call":
            dest, path, iface, member = words[1:5]

            def done(conn, result):
                try:
                    conn.call_finish(result)
                    say("ok")
                except GLib.Error as exc:
                    say("error", Gio.dbus_error_get_remote_error(exc),
                        exc.domain, exc.code)
            conn.call(dest, path, iface, member, None, None, Gio.DBusCallFlags.NONE, 10000,
                      None, done)

    pending = [b""]

    def on_stdin(source, condition):
        # Read the descriptor itself: lines buffered by sys.stdin would wait for more input.
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        *lines, pending[0] = pending[0].split(b"\n")
        for line in lines:
            if line.strip():
                command(line.decode())
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    say("READY", conn.get_unique_name())
    loop.run()


if __name__ == "__main__":
    main()
