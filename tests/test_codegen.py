"""nolka codegen: generated clients and skeletons against a private dbus-daemon, mypy, real XML."""

import asyncio
import glob
import inspect
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import load_module

import nolka
pytest.importorskip("nolka.bus")
from nolka.bus import Connection, DBusError  # noqa: E402
from nolka.bus.aio import AsyncConnection  # noqa: E402
from nolka.codegen.generate import collect, generate  # noqa: E402
from nolka.service import (  # noqa: E402
    HandOver, ServiceInterface, dbus_property, export, method)
from nolka.types import Variant  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("NOLKA_SOURCE_ROOT") or os.path.dirname(HERE)
EXAMPLE = os.path.join(ROOT, "examples", "service.py")
PACKAGE_PARENT = os.path.dirname(os.path.dirname(nolka.__file__))
ENV = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
INTERFACE_FILES = sorted(glob.glob("/usr/share/dbus-1/interfaces/*.xml"))


def codegen(*args, input=None, check=True):
    proc = subprocess.run([sys.executable, "-m", "nolka", "codegen"] + list(args),
                          input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                          timeout=120)
    if check:
        assert proc.returncode == 0, proc.stderr.decode()
    return proc


def load(path, name):
    return load_module(path, name)


def write_module(tmp_path, name, text):
    path = tmp_path / (name + ".py")
    path.write_text(text)
    return load(str(path), name)


def mypy(directory, *files):
    """(exit code, output) of mypy --strict on `files`; skips where mypy is not installed."""
    pytest.importorskip("mypy")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if "site-packages" not in PACKAGE_PARENT:
        env["MYPYPATH"] = PACKAGE_PARENT       # the source tree, not an installed package
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--cache-dir", os.path.join(str(directory), ".mypy_cache")] + list(files),
        cwd=str(directory), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, env=env, timeout=600)
    return proc.returncode, proc.stdout


def start(cmd, ready):
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, env=ENV)
    line = proc.stdout.readline()
    if not line.startswith(ready):
        proc.kill()
        raise AssertionError("%s did not start: %r %s" % (cmd, line, proc.stderr.read()))
    return proc


def stop(proc):
    proc.stdin.close()
    proc.terminate()
    try:
        proc.wait(10)
    finally:
        proc.stdout.close()
        proc.stderr.close()


@pytest.fixture(scope="module")
def example(bus_address):
    proc = start([sys.executable, EXAMPLE, "--address", bus_address], "serving")
    yield proc
    stop(proc)


@pytest.fixture(scope="module")
def example_module(tmp_path_factory, bus_address, example):
    """The client module generated from the example service's live introspection."""
    directory = tmp_path_factory.mktemp("example")
    path = directory / "example_client.py"
    codegen("--address", bus_address, "--dest", "org.nolka.Example", "--path",
            "/org/nolka/Example", "-o", str(path))
    return directory, load(str(path), "example_client")


def run_async(coro):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, 30))
    finally:
        loop.close()


# -- live objects -------------------------------------------------------------------------


def test_example_service_blocking(bus_address, example_module):
    _, mod = example_module
    assert mod.__all__ == ["AsyncExample", "Example", "ExampleChanges"]
    with Connection(bus_address) as conn:
        client = mod.Example(conn)           # bus name and path known from --dest/--path
        assert (client.bus_name, client.path) == ("org.nolka.Example", "/org/nolka/Example")
        called = client.on_Called()
        before = client.get_Count()
        assert client.Add(2, 3) == 5
        echoed = client.Echo([1, 2])
        assert isinstance(echoed, Variant) and (echoed.signature, echoed.value) == ("ai", [1, 2])
        assert client.get_Count() == before + 2
        assert [called.get(10), called.get(10)] == [("Add",), ("Echo",)]
        called.cancel()
        assert set(client.get_all_properties()) == {"Count"}
        with pytest.raises(OverflowError):
            client.Add(2 ** 31, 1)
        with pytest.raises(TypeError):
            client.Add("2", 3)


def test_example_service_asyncio(bus_address, example_module):
    _, mod = example_module

    async def main():
        conn = await AsyncConnection.connect(bus_address)
        try:
            client = mod.AsyncExample(conn)
            seen = []
            sub = await client.on_Called(lambda member: seen.append(member))
            total = await client.Add(40, 2)
            count = await client.get_Count()
            for _ in range(100):
                if seen:
                    break
                await asyncio.sleep(0.05)
            sub.cancel()
            return total, count, seen
        finally:
            await conn.close()

    total, count, seen = run_async(main())
    assert total == 42 and count >= 1 and seen == ["Add"]


class Options(ServiceInterface, name="org.nolka.Options"):
    """What a generated client's per-call options and property watches meet."""

    def __init__(self, log_path):
        ServiceInterface.__init__(self)
        self.level = "low"
        self.log = os.open(log_path, os.O_RDONLY)

    @method("", "u", pass_message="msg")
    def Flags(self, msg):
        return msg.flags

    @method("d", "")
    def Slow(self, seconds):
        time.sleep(seconds)

    @method("(sh)", "h")
    def Back(self, pair):
        return HandOver(pair[1])        # the one it was given, given back

    @dbus_property("s")
    def Level(self):
        return self.level

    @dbus_property("h")
    def Log(self):
        return self.log

    @dbus_property("u", emits_changed="invalidates")
    def Stamp(self):
        return 7

    @method("s", "")
    def Bump(self, level):
        self.level = level
        self.emit_changed("Level", "Stamp", "Log")


@pytest.fixture
def options(bus_address, tmp_path):
    """A generated client module of Options, and its service served in a thread."""
    log = tmp_path / "log"
    log.write_bytes(b"log")
    service = Options(str(log))
    xml = "<node>%s</node>" % service.introspect().to_xml()
    mod = write_module(tmp_path, "options_client", generate(collect([(xml.encode(), None)])))
    with Connection(bus_address) as server:
        export(server, "/o", service)
        done = []

        def serve():
            while not done:
                server.process(0.02)
        thread = threading.Thread(target=serve)
        thread.start()
        try:
            yield mod, server.unique_name, os.stat(str(log)).st_ino
        finally:
            done.append(True)
            thread.join(10)
    os.close(service.log)


def test_per_call_flags_timeout_and_typed_property_watch(bus_address, options):
    mod, name, log_inode = options
    from nolka.codegen.runtime import (ALLOW_INTERACTIVE_AUTHORIZATION, NO_AUTO_START,
                                       NO_REPLY_EXPECTED)
    with Connection(bus_address) as conn:
        client = mod.Options(conn, name, "/o")
        assert client.Flags() == 0
        assert client.Flags(flags=ALLOW_INTERACTIVE_AUTHORIZATION) == 4
        assert client.Flags(flags=NO_AUTO_START | ALLOW_INTERACTIVE_AUTHORIZATION) == 6
        assert client.Flags(flags=NO_REPLY_EXPECTED) is None       # sent, not waited for
        with pytest.raises(ValueError, match="flags must be"):
            client.Flags(flags=8)
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            client.Slow(1.5, timeout=0.2)
        assert time.monotonic() - started < 1.0
        client.Slow(0.0, timeout=5)
        with open(__file__, "rb") as f:               # an "h" both ways, as for proxies
            fd = client.Back(("mine", f))
            assert os.fstat(fd).st_ino == os.fstat(f.fileno()).st_ino and fd != f.fileno()
            os.close(fd)
        with client.watch_properties() as changes:
            client.Bump("high")
            change = changes.get(10)
            assert isinstance(change, mod.OptionsChanges)
            assert change.Level == "high" and change.invalidated == ["Stamp"]
            assert change.Stamp is None
            assert os.fstat(change.Log).st_ino == log_inode      # a descriptor of ours
            os.close(change.Log)
            assert sorted(change.changed) == ["Level", "Log"]
        seen = []
        sub = client.watch_properties(lambda change: seen.append(change.Level) or
                                      os.close(change.Log))
        client.Bump("again")
        while not seen:
            conn.process(5)
        sub.cancel()
        assert seen == ["again"]

    async def main():
        conn = await AsyncConnection.connect(bus_address)
        try:
            client = mod.AsyncOptions(conn, name, "/o")
            assert await client.Flags(flags=NO_AUTO_START) == 2
            with pytest.raises(TimeoutError):
                await client.Slow(1.0, timeout=0.2)
            changes = await client.watch_properties()
            await client.Bump("async")
            change = await changes.get(10)
            os.close(change.Log)
            changes.cancel()
            return change.Level, change.invalidated
        finally:
            await conn.close()

    assert run_async(main()) == ("async", ["Stamp"])


def test_bus_daemon_live_interface(bus_address, tmp_path):
    path = tmp_path / "daemon.py"
    codegen("--address", bus_address, "--dest", "org.freedesktop.DBus", "--path",
            "/org/freedesktop/DBus", "-o", str(path))
    text = path.read_text()
    # The daemon names no arguments: they are numbered.
    flat = re.sub(r"\(\s+", "(", re.sub(r",\s+", ", ", text))
    assert ("def RequestName(self, arg0: str, arg1: int, *, flags: int = 0, "
            "timeout: Optional[float] = None) -> UInt32:") in flat
    mod = load(str(path), "daemon_client")
    with Connection(bus_address) as conn:
        dbus = mod.DBus(conn)
        assert conn.unique_name in dbus.ListNames()
        changes = dbus.on_NameOwnerChanged()
        assert dbus.RequestName("org.nolka.CodegenTest", 4) == 1
        assert dbus.GetNameOwner("org.nolka.CodegenTest") == conn.unique_name
        assert dbus.get_Features() == list(dbus.get_Features())
        assert changes.get(10) == ("org.nolka.CodegenTest", "", conn.unique_name)
        changes.cancel()
        assert dbus.ReleaseName("org.nolka.CodegenTest") == 1
        with pytest.raises(DBusError) as err:
            dbus.GetNameOwner("org.nolka.Nobody")
        assert err.value.name == "org.freedesktop.DBus.Error.NameHasNoOwner"


def test_kept_bus_module_on_the_daemon(bus_address):
    from nolka.interfaces.bus import AsyncDBus, DBus
    from nolka.interfaces.peer import Peer
    with Connection(bus_address) as conn:
        dbus = DBus(conn)
        assert dbus.NameHasOwner(conn.unique_name) is True
        assert dbus.GetConnectionUnixUser(conn.unique_name) == os.getuid()
        assert len(Peer(conn, "org.freedesktop.DBus", "/").GetMachineId()) == 32

    async def main():
        conn = await AsyncConnection.connect(bus_address)
        try:
            return conn.unique_name, await AsyncDBus(conn).ListNames()
        finally:
            await conn.close()

    name, names = run_async(main())
    assert name in names


def test_daemon_tree_of_several_segments(bus_address, tmp_path):
    """The daemon's root lists its one object as the child "org/freedesktop/DBus"."""
    out = codegen("--address", bus_address, "--dest", "org.freedesktop.DBus", "--path", "/",
                  "--recursive").stdout.decode()
    assert "class DBus(Client):" in out and 'DEFAULT_PATH = "/org/freedesktop/DBus"' in out
    command = [sys.executable, "-m", "nolka", "--address", bus_address]
    tree = subprocess.run(command + ["tree", "org.freedesktop.DBus"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=ENV, timeout=60, universal_newlines=True)
    assert (tree.returncode, tree.stdout, tree.stderr) == (0, "/\n/org/freedesktop/DBus\n", "")
    root = subprocess.run(command + ["introspect", "--no-values", "org.freedesktop.DBus", "/"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=60,
                          universal_newlines=True)
    assert root.returncode == 0 and "node org/freedesktop/DBus\n" in root.stdout, root.stderr


def test_recursive_live_tree(bus_address, example, tmp_path):
    out = codegen("--address", bus_address, "--dest", "org.nolka.Example", "--path", "/",
                  "--recursive").stdout.decode()
    assert "class Example(Client):" in out
    # Found below /, so it has no default path unless a single one held it.
    assert 'DEFAULT_PATH = "/org/nolka/Example"' in out
    # The standard interfaces every object answers are left out by default.
    assert "class Properties" not in out and "class Introspectable" not in out


def test_reply_of_another_signature_is_refused(bus_address, example, tmp_path):
    xml = b"""<node><interface name="org.nolka.Example">
      <method name="Add"><arg type="i"/><arg type="i"/><arg type="s" direction="out"/></method>
      <property name="Count" type="s" access="read"/>
    </interface></node>"""
    mod = write_module(tmp_path, "wrong", codegen("-", input=xml).stdout.decode())
    with Connection(bus_address) as conn:
        client = mod.Example(conn, "org.nolka.Example", "/org/nolka/Example")
        with pytest.raises(TypeError, match="replied with signature 'i', not 's'"):
            client.Add(1, 2)
        with pytest.raises(TypeError, match="has type 'u', not 's'"):
            client.get_Count()


# -- service skeletons --------------------------------------------------------------------

SKELETON_XML = b"""<node name="/org/nolka/Skel">
  <interface name="org.nolka.Skel">
    <method name="Store">
      <arg name="items" type="a{sv}"/>
      <arg name="count" type="u" direction="out"/>
      <arg name="path" type="o" direction="out"/>
    </method>
    <method name="Fire">
      <annotation name="org.freedesktop.DBus.Method.NoReply" value="true"/>
      <arg name="label" type="s"/>
    </method>
    <method name="Old">
      <annotation name="org.freedesktop.DBus.Deprecated" value="true"/>
      <arg type="i" direction="out"/>
    </method>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Sizes" type="a(sy)" access="read"/>
    <property name="power-saver" type="b" access="readwrite"/>
    <signal name="Fired"><arg name="label" type="s"/><arg name="times" type="t"/></signal>
  </interface>
</node>"""

SKELETON_IMPL = """
import sys
from nolka.bus import Connection
from nolka.codegen.runtime import ObjectPath, Variant, export
from skel_service import SkelSkeleton


class Skel(SkelSkeleton):
    def __init__(self) -> None:
        SkelSkeleton.__init__(self)
        self.label = "start"
        self.fired = 0

    def Store(self, items: "dict[str, Variant]") -> "tuple[int, str]":
        return len(items), "/stored/%d" % len(items)

    def Fire(self, label: str) -> None:
        self.fired += 1
        self.label = label
        self.Fired(label, self.fired)

    def Old(self) -> int:
        return -7

    def get_Label(self) -> str:
        return self.label

    def set_Label(self, value: str) -> None:
        self.label = value

    def get_Sizes(self) -> "list[tuple[str, int]]":
        return [("a", 1), ("b", 255)]

    def get_power_saver(self) -> bool:
        return self.label == "saving"

    def set_power_saver(self, value: bool) -> None:
        self.label = "saving" if value else "spending"


conn = Connection(sys.argv[1])
export(conn, "/org/nolka/Skel", Skel())
conn.request_name("org.nolka.Skel", 4)
print("ready", flush=True)
conn.run_forever()
"""


@pytest.fixture(scope="module")
def skeleton(tmp_path_factory, bus_address):
    directory = tmp_path_factory.mktemp("skeleton")
    (directory / "skel_service.py").write_bytes(codegen("--service", "-", input=SKELETON_XML).stdout)
    (directory / "skel_client.py").write_bytes(codegen("--bus-name", "org.nolka.Skel", "-",
                                                       input=SKELETON_XML).stdout)
    (directory / "skel_impl.py").write_text(SKELETON_IMPL)
    proc = subprocess.Popen([sys.executable, str(directory / "skel_impl.py"), bus_address],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, env=dict(ENV, PYTHONPATH=os.pathsep.join(
                                [PACKAGE_PARENT, str(directory)])))
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        raise AssertionError("the skeleton service did not start: %s" % proc.stderr.read())
    yield directory, load(str(directory / "skel_client.py"), "skel_client")
    stop(proc)


def test_skeleton_served_and_called_through_the_client(bus_address, skeleton):
    _, mod = skeleton
    with Connection(bus_address) as conn:
        client = mod.Skel(conn)
        assert client.Store({"a": 1, "b": "x"}) == (2, "/stored/2")
        fired = client.on_Fired()
        assert client.Fire("go") is None           # NoReply: returns once sent
        assert fired.get(10) == ("go", 1)
        assert client.get_Label() == "go"
        client.set_Label("set")
        assert client.get_Label() == "set"
        assert client.get_Sizes() == [("a", 1), ("b", 255)]
        with pytest.warns(DeprecationWarning, match="org.nolka.Skel.Old is deprecated"):
            assert client.Old() == -7
        fired.cancel()
        # a dashed property name: Python names with underscores, the wire keeps the dash
        client.set_power_saver(True)
        assert client.get_power_saver() is True and client.get_Label() == "saving"
        from nolka.service import ProxyObject
        proxy = ProxyObject(conn, "org.nolka.Skel", "/org/nolka/Skel")["org.nolka.Skel"]
        assert proxy.get_property("power-saver") is True
    if shutil.which("gdbus"):
        out = subprocess.run(
            ["gdbus", "call", "--address", bus_address, "--dest", "org.nolka.Skel",
             "--object-path", "/org/nolka/Skel", "--method", "org.freedesktop.DBus.Properties.Get",
             "org.nolka.Skel", "power-saver"], stdout=subprocess.PIPE, timeout=30, check=True)
        assert out.stdout.strip() == b"(<true>,)"
    shown = subprocess.run([sys.executable, "-m", "nolka", "--address", bus_address, "introspect",
                            "org.nolka.Skel", "/org/nolka/Skel"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=ENV, timeout=60, universal_newlines=True)
    assert shown.returncode == 0, shown.stderr
    assert "  property b power-saver readwrite = true\n" in shown.stdout


def test_skeleton_is_abstract_and_introspects_as_its_xml(skeleton):
    directory, _ = skeleton
    mod = load(str(directory / "skel_service.py"), "skel_service_check")
    with pytest.raises(TypeError, match="abstract"):
        mod.SkelSkeleton()
    names = {n for n in dir(mod.SkelSkeleton) if getattr(getattr(mod.SkelSkeleton, n),
                                                         "__isabstractmethod__", False)}
    assert names == {"Fire", "Old", "Store", "get_Label", "set_Label", "get_Sizes",
                     "get_power_saver", "set_power_saver"}

    # Filled in, it is exported with exactly the members of its XML.
    Done = type("Done", (mod.SkelSkeleton,), {name: lambda self, *a: None for name in names})
    got = Done().introspect()
    want = collect([(SKELETON_XML, None)])[0].interface

    def members(iface):
        return ([(m.name, m.in_signature, m.out_signature) for m in iface.methods],
                [(s.name, s.signature) for s in iface.signals],
                [(p.name, p.signature, p.access) for p in iface.properties])
    assert [sorted(x) for x in members(got)] == [sorted(x) for x in members(want)]


# -- type checking ------------------------------------------------------------------------

USER_PROGRAM = """
from typing import List, Optional
from nolka.bus import Connection
from nolka.codegen.runtime import ALLOW_INTERACTIVE_AUTHORIZATION, NO_AUTO_START, UInt32
from example_client import Example, ExampleChanges
from nolka.interfaces.bus import DBus


def main(conn: Connection) -> int:
    client = Example(conn)
    total: int = client.Add(1, 2)
    total += client.Add(1, 2, flags=NO_AUTO_START | ALLOW_INTERACTIVE_AUTHORIZATION, timeout=2.5)
    count: int = client.get_Count()
    names: List[str] = DBus(conn).ListNames()
    with client.on_Called() as calls:
        for (member,) in calls:
            print(member.upper())
    with client.watch_properties() as changes:
        for change in changes:
            now: Optional[UInt32] = change.Count
            print(now, change.invalidated)

    def seen(change: ExampleChanges) -> None:
        print(change.Count)
    client.watch_properties(seen).cancel()
    return total + count + len(names)
"""


@pytest.mark.parametrize("mistake, error", [
    (None, None),
    ('client.Add("1", 2)', 'Argument 1 to "Add" of "Example" has incompatible type "str"'),
    ("text: str = client.Add(1, 2)", 'Incompatible types in assignment'),
    ("client.on_Called(lambda a, b: None)", 'Argument 1 to "on_Called" of "Example"'),
    ("client.set_Count(3)", '"Example" has no attribute "set_Count"'),
    ('client.Add(1, 2, flags="x")', 'Argument "flags" to "Add" of "Example" has incompatible'),
    ('client.Add(1, 2, timeout="x")', 'Argument "timeout" to "Add" of "Example" has incompatible'),
    ("for c in client.watch_properties():\n        n: int = c.Count",
     "Incompatible types in assignment"),
    ("client.watch_properties(lambda c: c.Nope)", '"ExampleChanges" has no attribute "Nope"'),
])
def test_mypy_checks_generated_code_and_its_user(example_module, tmp_path, mistake, error):
    directory, _ = example_module
    program = USER_PROGRAM
    if mistake:
        program += "\n\ndef wrong(client: Example) -> None:\n    %s\n" % mistake
    (tmp_path / "example_client.py").write_text((directory / "example_client.py").read_text())
    (tmp_path / "user.py").write_text(program)
    code, out = mypy(tmp_path, "example_client.py", "user.py")
    if mistake is None:
        assert code == 0, out
    else:
        assert code == 1 and error in out and "user.py:" in out, out
        assert "example_client.py:" not in out, out


def test_mypy_checks_skeleton_runtime_and_kept_modules(skeleton, tmp_path):
    directory, _ = skeleton
    package = os.path.dirname(nolka.__file__)
    # Copies, so that mypy reports on them wherever the package is installed.
    sources = [os.path.join(package, "codegen", "runtime.py")] + sorted(
        glob.glob(os.path.join(package, "interfaces", "[!_]*.py")))
    files = []
    for source in sources + [str(directory / "skel_service.py"), str(directory / "skel_client.py")]:
        name = "checked_%d.py" % len(files)
        with open(source) as f:
            (tmp_path / name).write_text(f.read())
        files.append(name)
    assert len(files) == 8
    code, out = mypy(tmp_path, *files)
    assert code == 0, out


# -- the generator ------------------------------------------------------------------------

MANGLE_XML = b"""<node>
  <interface name="org.a.Thing">
    <method name="import"><arg name="class" type="s"/><arg name="self" type="s"/>
      <arg name="two words" type="s"/><arg type="s"/><arg name="class" type="s"/></method>
    <method name="get_Size"><arg type="u" direction="out"/></method>
    <method name="connection"/>
    <method name="__secret"/>
    <method name="List"><arg name="cast" type="as"/><arg type="as" direction="out"/></method>
    <property name="Size" type="u" access="readwrite"/>
    <property name="the-size" type="u" access="read"/>
    <property name="the_size" type="u" access="read"/>
    <signal name="None"><arg name="callback" type="s"/></signal>
  </interface>
  <interface name="org.b.Thing"><method name="Ping"/></interface>
  <interface name="org.c.Client"><method name="Ping"/></interface>
</node>"""


def test_names_are_mangled_one_way(tmp_path):
    text = generate(collect([(MANGLE_XML, None)]))
    mod = write_module(tmp_path, "mangled", text)
    assert mod.__all__ == ["AThing", "AThingChanges", "AsyncAThing", "AsyncBThing",
                           "AsyncClient_", "BThing", "Client_"]
    assert mod.Client_.__mro__[1].__name__ == "Client"
    members = set(vars(mod.AThing))
    assert {"import_", "get_Size", "get_Size_", "set_Size", "connection_", "dbus__secret",
            "on_None", "List_", "get_the_size", "get_the_size_"} <= members
    options = "*, flags: int = 0, timeout: Optional[float] = None"
    flat = re.sub(r"\(\s+", "(", re.sub(r",\s+", ", ", text))
    assert "def List_(self, cast_: Sequence[str], %s) -> List[str]:" % options in flat
    assert ("def import_(self, class_: str, self_: str, arg2: str, arg3: str, class__: str, %s)"
            % options) in flat
    # each member keeps its D-Bus name on the wire
    assert 'self._call("import", "sssss"' in flat
    assert 'self._get_property("Size", "u")' in flat and 'self._call("get_Size", ""' in flat
    assert 'def get_the_size(self) -> UInt32:\n        """The property the-size (u)."""\n' \
        '        return cast(UInt32, self._get_property("the-size", "u"))' in text


def test_output_is_stable_and_sorted(tmp_path):
    xml = (b'<node><interface name="org.z.Z"><method name="B"/><method name="A"/></interface>'
           b'<interface name="org.y.Y"><property name="P" type="s" access="read"/>'
           b'<method name="M"/></interface></node>')
    shuffled = (b'<node><interface name="org.y.Y"><method name="M"/>'
                b'<property name="P" type="s" access="read"/></interface>'
                b'<interface name="org.z.Z"><method name="A"/><method name="B"/></interface>'
                b'</node>')
    first = codegen("-", input=xml).stdout
    assert codegen("-", input=shuffled).stdout == first
    assert first.index(b"class Y(") < first.index(b"class Z(")
    assert first.index(b"def A(") < first.index(b"def B(")
    # several files give one module
    (tmp_path / "y.xml").write_bytes(b'<node><interface name="org.y.Y"><method name="M"/>'
                                     b'<property name="P" type="s" access="read"/>'
                                     b'</interface></node>')
    (tmp_path / "z.xml").write_bytes(b'<node><interface name="org.z.Z"><method name="A"/>'
                                     b'<method name="B"/></interface></node>')
    assert codegen(str(tmp_path / "z.xml"), str(tmp_path / "y.xml")).stdout == first


LONG_XML = b"""<node><interface name="org.example.VeryLongInterfaceNameForTheLineBreaker">
  <method name="TakeEverythingThatIsThereAndGiveBackMore">
    <arg name="a_rather_long_argument_name_number_one" type="a{sa{sa(oa{sv}a(sa{sv}))}}"/>
    <arg name="a_rather_long_argument_name_number_two" type="(a{oa{sa{sv}}}a(ua(sa{sv})))"/>
    <arg name="tuple_one" type="(s)"/>
    <arg name="result_of_the_operation_with_a_name" type="a{oa{sa{sv}}}" direction="out"/>
    <arg name="second_result" type="a(oa{sa(ua{sv})})" direction="out"/>
  </method>
  <signal name="SomethingRatherLongHasHappenedToTheObjects">
    <arg type="a{oa{sa{sv}}}"/><arg type="a(oa{sa(ua{sv})})"/><arg type="(sa{sv}as)"/>
  </signal>
  <property name="a-property-with-a-long-dashed-name-and-type" type="a{oa{sa(ua{sv})}}"
            access="readwrite"/>
</interface></node>"""


def test_long_lines_are_broken_at_their_brackets(tmp_path):
    for service in (False, True):
        text = generate(collect([(LONG_XML, None)]), service=service)
        assert [l for l in text.splitlines() if len(l) > 99] == []
        name = "long_%s" % service
        mod = write_module(tmp_path, name, text)
        assert mod.__all__
        (tmp_path / (name + ".py")).write_text(text)
    code, out = mypy(tmp_path, "long_False.py", "long_True.py")
    assert code == 0, out


@pytest.mark.parametrize("signature, received, given", [
    ("y", "Byte", "int"), ("t", "UInt64", "int"), ("h", "UnixFd", "FileDescriptor"), ("b", "bool", "bool"),
    ("d", "float", "float"), ("s", "str", "str"), ("g", "str", "str"),
    ("o", "ObjectPath", "str"), ("v", "Variant", "object"), ("ay", "bytes", "bytes"),
    ("aas", "List[List[str]]", "Sequence[Sequence[str]]"),
    ("a{oa{sv}}", "Dict[ObjectPath, Dict[str, Variant]]", "Mapping[str, Mapping[str, object]]"),
    ("(iay(d))", "Tuple[Int32, bytes, Tuple[float]]", "Tuple[int, bytes, Tuple[float]]"),
])
def test_type_hints(signature, received, given):
    from nolka.codegen.generate import hint
    assert (hint(signature), hint(signature, given=True)) == (received, given)


def test_documentation_becomes_docstrings(tmp_path):
    xml = b"""<node xmlns:doc="http://www.freedesktop.org/dbus/1.0/doc.dtd">
      <interface name="org.d.Doc">
        <doc:doc><doc:description><doc:para>The  interface.</doc:para>
          <doc:para>Second """ + b'"""' + b""" part \\ here.</doc:para></doc:description></doc:doc>
        <method name="Get">
          <annotation name="org.gtk.GDBus.DocString" value="Gives it."/>
          <arg name="key" type="s"><doc:doc><doc:summary>Which one</doc:summary></doc:doc></arg>
          <arg name="value" type="s" direction="out"/>
        </method>
        <property name="Old" type="b" access="read">
          <annotation name="org.freedesktop.DBus.Deprecated" value="true"/>
        </property>
      </interface></node>"""
    mod = write_module(tmp_path, "documented", generate(collect([(xml, None)])))
    # (3.13 strips the indentation of docstrings itself)
    assert inspect.getdoc(mod.Doc).startswith('The interface.\n\nSecond """ part \\ here.')
    assert inspect.getdoc(mod.Doc.Get).startswith("Gives it.\n\nD-Bus: Get(s) -> s.")
    assert "key (s): Which one" in mod.Doc.Get.__doc__
    assert "Deprecated." in mod.Doc.get_Old.__doc__


def test_documentation_keeps_error_names_and_lists(tmp_path):
    xml = b"""<!DOCTYPE node [<!ENTITY ERR "org.d.Error.General">]>
      <node xmlns:doc="http://www.freedesktop.org/dbus/1.0/doc.dtd">
      <interface name="org.d.Doc"><method name="Get">
        <arg name="items" type="a(ud)" direction="out"><doc:doc><doc:summary>
          Each item has these members:
          <doc:list>
            <doc:item><doc:term>time</doc:term><doc:definition>Seconds from <doc:tt>now()</doc:tt>.
            </doc:definition></doc:item>
            <doc:item><doc:term>value</doc:term><doc:definition>The value.</doc:definition>
            </doc:item>
          </doc:list></doc:summary></doc:doc></arg>
        <doc:doc><doc:description><doc:para>Gets them.</doc:para></doc:description>
          <doc:errors>
            <doc:error name="&ERR;">if it failed</doc:error>
            <doc:error name="&UNDECLARED;">when it did not</doc:error>
          </doc:errors></doc:doc>
      </method></interface></node>"""
    mod = write_module(tmp_path, "listed", generate(collect([(xml, None)])))
    assert inspect.getdoc(mod.Doc.Get) == "\n".join([
        "Gets them.", "",
        "Errors:",
        "- org.d.Error.General: if it failed",
        "- &UNDECLARED;: when it did not", "",
        "D-Bus: Get() -> a(ud).", "",
        "Returns items (a(ud)): Each item has these members:",
        "- time: Seconds from now().",
        "- value: The value."])


@pytest.mark.parametrize("args, stdin, message", [
    (["-"], b'<!DOCTYPE n [\n<!ENTITY % e "x">]><node/>',
     "nolka: <stdin>:2: introspection XML may not contain parameter entities"),
    (["-"], b"<node><interface name='org.a.B'><method name='M'><arg type='a'/></method>"
            b"</interface></node>", "invalid signature"),
    (["-", "--interface", "org.x.Missing"], b"<node><interface name='org.a.B'/></node>",
     "no interface org.x.Missing"),
    (["-"], b"<node><node name='a'><interface name='org.a.B'><method name='M'/></interface>"
            b"</node><node name='b'><interface name='org.a.B'/></node></node>",
     "interface org.a.B differs between its descriptions (<stdin>)"),
    (["--path", "/x"], b"", "--path needs --dest"),
    (["-"], b"<node><interface name='org.freedesktop.DBus.Peer'/></node>", "no interface"),
])
def test_bad_input_is_one_line_of_error(args, stdin, message):
    proc = codegen(*args, input=stdin, check=False)
    assert proc.returncode != 0 and proc.stdout == b""
    err = proc.stderr.decode()
    assert message in err and "Traceback" not in err, err


def test_errors_name_the_file_and_the_line(tmp_path):
    good, bad = tmp_path / "good.xml", tmp_path / "bad.xml"
    good.write_bytes(b"<node><interface name='org.a.B'><method name='M'/></interface></node>")
    bad.write_bytes(b"<node>\n  <interface name='org.a.C'>\n    <method name='a-b'/>\n"
                    b"  </interface>\n</node>\n")
    proc = codegen(str(good), str(bad), check=False)
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr.decode() == "nolka: %s:3: invalid member name: 'a-b'\n" % bad
    other = tmp_path / "other.xml"
    other.write_bytes(b"<node><interface name='org.a.B'/></node>")
    proc = codegen(str(good), str(other), check=False)
    assert "interface org.a.B differs between its descriptions (%s and %s)" % (good, other) \
        in proc.stderr.decode()
    # -o into a folder that is not there says so, and writes nothing
    missing = tmp_path / "missing" / "out.py"
    proc = codegen(str(good), "-o", str(missing), check=False)
    assert proc.returncode == 1
    assert proc.stderr.decode() == "nolka: cannot write %s: no folder %s\n" % (
        missing, missing.parent)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.xml", "good.xml", "other.xml"]


def test_output_file_is_written_whole(tmp_path):
    target = tmp_path / "peer.py"
    codegen("--standard-interfaces", os.path.join(ROOT, "nolka", "interfaces", "peer.xml"),
            "-o", str(target))
    assert target.read_bytes().startswith(b"# Generated by `nolka codegen`")
    assert [p.name for p in tmp_path.iterdir()] == ["peer.py"]


def test_kept_modules_are_what_the_command_writes():
    from nolka.interfaces import MODULES
    installed = os.path.join(os.path.dirname(nolka.__file__), "interfaces")
    for name, args in sorted(MODULES.items()):
        xml = os.path.join(ROOT, "nolka", "interfaces", name + ".xml")
        out = codegen(*(args + [xml])).stdout
        with open(os.path.join(installed, name + ".py"), "rb") as f:
            assert f.read() == out, "nolka/interfaces/%s.py is stale" % name


# -- real interface files from Debian packages --------------------------------------------


@pytest.mark.skipif(not INTERFACE_FILES, reason="no /usr/share/dbus-1/interfaces/*.xml here")
def test_installed_interface_files_generate_import_and_type_check(tmp_path):
    """Every interface file installed here (CI installs the portal's, PackageKit's, UPower's
    and more, with their dashed property names, entities and documentation) gives a client
    and a skeleton module that import, fit in 99 columns, keep the documented error names
    and pass mypy --strict."""
    files = []
    for i, xml in enumerate(INTERFACE_FILES):
        with open(xml, "rb") as f:
            data = f.read()
        errors = {n for n in re.findall(rb'<doc:error name="([^"&]+)"', data)}
        for service in (False, True):
            name = "real_%d_%s" % (i, "service" if service else "client")
            target = tmp_path / (name + ".py")
            codegen(*((["--service"] if service else []) + [xml, "-o", str(target)]))
            text = target.read_bytes()
            too_long = [l for l in text.splitlines() if len(l) > 99]
            assert too_long == [], xml
            missing = sorted(e for e in errors if b"- " + e + b":" not in text)
            assert missing == [], xml
            mod = load(str(target), name)
            assert mod.__all__, xml
            files.append(name + ".py")
    code, out = mypy(tmp_path, *files)
    assert code == 0, out
