"""Error names as Python classes: the registry, and replies raised as their classes on a
private dbus-daemon, with GDBus (its registered error domains) and dbus-fast as peers."""

import asyncio
import pickle
import threading
import time

import pytest

from nolka.bus import Connection, DBusError, errors, method_call
from nolka.bus.aio import AsyncConnection
from nolka.service import ServiceInterface, dbus_error, export, method

from gpeer import GPeer, have_gi

BUSY = "org.nolka.Test.Error.Busy"


class Busy(DBusError, name=BUSY):
    """Registered by its class statement."""


@dbus_error("org.nolka.Test.Error.Jammed")
class Jammed(Exception):
    """Registered by the service decorator; not a DBusError."""


@dbus_error("org.nolka.Test.Error.Stuck")
class Stuck(DBusError):
    """The service decorator on a DBusError subclass: callers get it too."""


def error_message(name, text="why"):
    call = method_call("org.nolka.X", "/", "org.nolka.X", "M")
    call.serial, call.sender = 5, ":1.9"
    from nolka.bus import error
    return error(call, name, text)


@pytest.mark.parametrize("short", errors.STANDARD_ERRORS)
def test_every_standard_name_has_its_class(short):
    name = errors.PREFIX + short
    cls = getattr(errors, short.replace(".", ""))
    assert errors.error_class(name) is cls and cls.error_name == name
    exc = DBusError.from_message(error_message(name))
    assert type(exc) is cls and isinstance(exc, DBusError)
    assert (exc.name, exc.text, str(exc)) == (name, "why", name + ": why")


def test_classes_are_made_text_first_and_plain_errors_name_first():
    assert (Busy("later").name, Busy("later").text) == (BUSY, "later")
    assert Busy().text is None and str(Busy()) == BUSY
    plain = DBusError("org.nolka.Other", "t")
    assert (type(plain), plain.name, plain.text) == (DBusError, "org.nolka.Other", "t")
    with pytest.raises(TypeError):
        DBusError()
    with pytest.raises(TypeError):
        Busy("a", None, "too many")
    for exc in (Busy("later"), DBusError("org.nolka.Other", "t"), errors.AccessDenied("no")):
        back = pickle.loads(pickle.dumps(exc))
        assert (type(back), back.name, back.text) == (type(exc), exc.name, exc.text)


def test_unregistered_names_give_dbus_error_and_registration_rules():
    msg = error_message("org.nolka.Test.Error.Unheard")
    assert type(DBusError.from_message(msg)) is DBusError
    with pytest.raises(ValueError, match="registered for .*Busy"):
        errors.register_error(BUSY, type("Other", (DBusError,), {}))
    with pytest.raises(ValueError):
        errors.register_error("not an error name", type("Bad", (DBusError,), {}))
    with pytest.raises(TypeError):
        errors.register_error("org.nolka.Test.Error.Int", int)

    class Finer(Busy):                     # a refinement may take the name over
        pass
    try:
        assert errors.register_error(BUSY, Finer) is Finer
        assert type(DBusError.from_message(error_message(BUSY))) is Finer
        with pytest.raises(ValueError):        # Busy is not below Finer
            errors.register_error(BUSY, Busy)
    finally:
        errors.unregister_error(BUSY)          # given up, the name takes any class
        assert errors.error_class(BUSY) is DBusError
        errors.register_error(BUSY, Busy)

    made = errors.define_error("org.nolka.Test.Error.Defined")
    assert made.__name__ == "Defined" and issubclass(made, DBusError)
    assert errors.define_error("org.nolka.Test.Error.Defined") is made   # shared
    assert errors.define_error(BUSY) is Busy
    # A decorated class that is not a DBusError is for the service side only.
    assert errors.registered()["org.nolka.Test.Error.Jammed"] is Jammed
    assert errors.error_class("org.nolka.Test.Error.Jammed") is DBusError
    assert errors.error_class("org.nolka.Test.Error.Stuck") is Stuck


def test_a_class_whose_constructor_refuses_still_gives_the_error():
    class Picky(DBusError, name="org.nolka.Test.Error.Picky"):
        def __init__(self, text, code, message=None):
            DBusError.__init__(self, text, message=message)
    try:
        exc = DBusError.from_message(error_message("org.nolka.Test.Error.Picky"))
        assert type(exc) is DBusError and exc.name == "org.nolka.Test.Error.Picky"
    finally:
        errors.unregister_error("org.nolka.Test.Error.Picky")


class Failing(ServiceInterface, name="org.nolka.Test.Failing"):
    @method()
    def Fail(self, kind: "s") -> "":
        raise {"busy": Busy("try later"), "jammed": Jammed("paper"), "stuck": Stuck("hard"),
               "denied": errors.AccessDenied("not you"),
               "plain": DBusError("org.nolka.Test.Error.Unheard", "nobody knows")}[kind]


EXPECTED = [("busy", Busy, BUSY, "try later"),
            ("jammed", DBusError, "org.nolka.Test.Error.Jammed", "paper"),
            ("stuck", Stuck, "org.nolka.Test.Error.Stuck", "hard"),
            ("denied", errors.AccessDenied, errors.PREFIX + "AccessDenied", "not you"),
            ("plain", DBusError, "org.nolka.Test.Error.Unheard", "nobody knows")]


def fail_call(dest, kind):
    return method_call(dest, "/f", "org.nolka.Test.Failing", "Fail", "s", [kind])


class Served:
    """A blocking connection serving Failing at /f in a thread of its own."""

    def __init__(self, address):
        self.conn = Connection(address)
        export(self.conn, "/f", Failing())
        self.done = False
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while not self.done:
            self.conn.process(0.05)

    def close(self):
        self.done = True
        self.thread.join(10)
        self.conn.close()


@pytest.fixture(scope="module")
def served(bus_address):
    s = Served(bus_address)
    yield s
    s.close()


def test_blocking_client_raises_the_classes(bus_address, served):
    with Connection(bus_address) as conn:
        for kind, cls, name, text in EXPECTED:
            with pytest.raises(DBusError) as info:
                conn.call(fail_call(served.conn.unique_name, kind), 10)
            assert (type(info.value), info.value.name, info.value.text) == (cls, name, text)
        with pytest.raises(errors.ServiceUnknown):
            conn.call(fail_call("org.nolka.Test.Nobody", "busy"), 10)
        with pytest.raises(errors.UnknownMethod):
            conn.call(method_call(served.conn.unique_name, "/f", "org.nolka.Test.Failing",
                                  "Nope"), 10)
        with pytest.raises(errors.NameHasNoOwner):
            conn.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", "s",
                                  ["org.nolka.Test.Nobody"]), 10)


def test_asyncio_service_and_client_use_the_classes(bus_address):
    async def main():
        server = await AsyncConnection.connect(bus_address)
        client = await AsyncConnection.connect(bus_address)
        try:
            export(server, "/f", Failing())
            for kind, cls, name, text in EXPECTED:
                with pytest.raises(DBusError) as info:
                    await client.call(fail_call(server.unique_name, kind), 10)
                assert (type(info.value), info.value.name, info.value.text) == (cls, name, text)
            with pytest.raises(errors.ServiceUnknown):
                await client.call(fail_call("org.nolka.Test.Nobody", "busy"), 10)
        finally:
            await client.close()
            await server.close()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 60))
    finally:
        loop.close()


need_gi = pytest.mark.skipif(not have_gi(), reason="no /usr/bin/python3 with python3-gi")


@need_gi
def test_gdbus_error_domains_map_to_our_classes(bus_address, served):
    peer = GPeer(bus_address)
    try:
        with Connection(bus_address) as conn:
            for kind, cls, name, text in [
                    ("registered", Busy, BUSY, "busy in GDBus"),
                    ("standard", errors.AccessDenied, errors.PREFIX + "AccessDenied",
                     "denied by GDBus")]:
                with pytest.raises(cls) as info:
                    conn.call(method_call(peer.unique_name, "/org/nolka/GErrors",
                                          "org.nolka.GErrors", "Fail", "s", [kind]), 10)
                assert (info.value.name, info.value.text) == (name, text)
        # GDBus reads our names into its own domains: the one it registered, and its own.
        dest = served.conn.unique_name
        peer.send("call %s /f org.nolka.Test.Failing Fail" % dest)   # no argument: InvalidArgs
        assert peer.expect("error").split()[1:3] == [errors.PREFIX + "InvalidArgs",
                                                     "g-dbus-error-quark"]
    finally:
        peer.close()


@need_gi
def test_gdbus_sees_our_registered_class_as_its_registered_error(bus_address):
    # The peer's call carries no argument, so the service here takes none.
    class Busying(ServiceInterface, name="org.nolka.Test.Busying"):
        @method()
        def Now(self) -> "":
            raise Busy("from nolka")

        @method()
        def Deny(self) -> "":
            raise errors.AccessDenied("from nolka")

    with Connection(bus_address) as conn:
        export(conn, "/b", Busying())
        peer = GPeer(bus_address)
        try:
            for member, want in [("Now", [BUSY, "nolka-test-error", "1"]),
                                 ("Deny", [errors.PREFIX + "AccessDenied", "g-dbus-error-quark",
                                           "9"])]:
                peer.send("call %s /b org.nolka.Test.Busying %s" % (conn.unique_name, member))
                said = []

                def heard():
                    line = peer.lines.get_nowait() if not peer.lines.empty() else None
                    if line is not None and line.startswith("error"):
                        said.append(line)
                    return bool(said)
                deadline = time.monotonic() + 10
                while not heard() and time.monotonic() < deadline:
                    conn.process(0.05)
                assert said[0].split()[1:] == want
        finally:
            peer.close()


def test_dbus_fast_client_and_service(bus_address, served):
    dbus_fast = pytest.importorskip("dbus_fast")
    from dbus_fast.aio import MessageBus
    from dbus_fast.service import ServiceInterface as FastInterface, method as fast_method

    class FastFailing(FastInterface):
        def __init__(self):
            FastInterface.__init__(self, "org.nolka.Test.FastFailing")

        @fast_method()
        def Fail(self) -> "s":
            raise dbus_fast.DBusError(BUSY, "busy in dbus-fast")

    async def main():
        fast = await MessageBus(bus_address=bus_address).connect()
        client = await AsyncConnection.connect(bus_address)
        try:
            # dbus-fast calling us: the error name of our class reaches it.
            reply = await fast.call(dbus_fast.Message(
                destination=served.conn.unique_name, path="/f",
                interface="org.nolka.Test.Failing", member="Fail", signature="s",
                body=["busy"]))
            assert reply.message_type == dbus_fast.MessageType.ERROR
            assert (reply.error_name, reply.body) == (BUSY, ["try later"])
            # dbus-fast serving: its error raises our class.
            fast.export("/ff", FastFailing())
            with pytest.raises(Busy) as info:
                await client.call(method_call(fast.unique_name, "/ff",
                                              "org.nolka.Test.FastFailing", "Fail"), 10)
            assert info.value.text == "busy in dbus-fast"
        finally:
            await client.close()
            fast.disconnect()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(main(), 60))
    finally:
        loop.close()
