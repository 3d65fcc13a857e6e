"""Generated clients and the errors their XML lists: a class for each error name, shared
through the registry, raised by calls on a private dbus-daemon."""

import threading

import pytest

from conftest import load_module

from nolka.bus import Connection, DBusError, errors
from nolka.codegen.generate import collect, generate
from nolka.service import ServiceInterface, export, method

XML = b"""<node>
  <interface name="org.nolka.Test.Gen">
    <method name="Take">
      <arg direction="in" type="s" name="what"/>
      <annotation name="org.nolka.Method.Errors"
                  value="org.nolka.Test.Gen.Error.Busy, org.nolka.Test.Gen.Error.Gone
                         org.freedesktop.DBus.Error.AccessDenied not..valid"/>
    </method>
    <method name="Plain"/>
  </interface>
</node>"""


def load(tmp_path, name, text):
    path = tmp_path / (name + ".py")
    path.write_text(text)
    return load_module(path, name)


class Gen(ServiceInterface, name="org.nolka.Test.Gen"):
    @method()
    def Take(self, what: "s") -> "":
        if what == "busy":
            raise DBusError("org.nolka.Test.Gen.Error.Busy", "later")
        raise errors.AccessDenied("not you")

    @method()
    def Plain(self) -> "":
        raise DBusError("org.nolka.Test.Gen.Error.Other", "unlisted")


def test_generated_clients_bind_and_raise_the_listed_errors(tmp_path, bus_address):
    text = generate(collect([(XML, None)]))
    first = load(tmp_path, "gen_one", text)
    second = load(tmp_path, "gen_two", text)        # another module naming the same errors
    assert first.__all__ == ["AccessDenied", "AsyncGen", "Busy", "Gen", "Gone"]
    assert first.Busy is second.Busy and issubclass(first.Busy, DBusError)
    assert first.AccessDenied is errors.AccessDenied
    assert errors.error_class("org.nolka.Test.Gen.Error.Gone") is first.Gone
    assert "Raises Busy (org.nolka.Test.Gen.Error.Busy), Gone (org.nolka.Test.Gen.Error.Gone), " \
        "AccessDenied (org.freedesktop.DBus.Error.AccessDenied)." \
        in " ".join(first.Gen.Take.__doc__.split())
    assert "Raises" not in first.Gen.Plain.__doc__

    with Connection(bus_address) as server, Connection(bus_address) as conn:
        export(server, "/g", Gen())
        done = []

        def serve():
            while not done:
                server.process(0.02)
        thread = threading.Thread(target=serve)
        thread.start()
        try:
            client = first.Gen(conn, server.unique_name, "/g")
            with pytest.raises(first.Busy) as info:
                client.Take("busy")
            assert info.value.text == "later"
            with pytest.raises(errors.AccessDenied):
                client.Take("other")
            with pytest.raises(DBusError) as info:
                client.Plain()
            assert type(info.value) is DBusError
        finally:
            done.append(True)
            thread.join(10)
