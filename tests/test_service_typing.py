"""mypy --strict on user code of nolka.service: services, proxies, their connections."""

import inspect
import os
import subprocess
import sys

import pytest

import nolka

PACKAGE_PARENT = os.path.dirname(os.path.dirname(nolka.__file__))

# Only nolka.service here: the connection comes in as a parameter.
SERVICE_PROGRAM = '''
import os
from typing import Any, Dict, List, Optional

from nolka.bus import Connection
from nolka.bus.aio import AsyncConnection
from nolka.service import (
    AsyncProxyObject, HandOver, ObjectTree, ProxyObject, ServiceError, ServiceInterface, UInt32,
    dbus_error, dbus_property, export, method, service_for, signal, unexport, walk_tree)


@dbus_error("org.example.Error.Busy")
class Busy(Exception):
    pass


class Counter(ServiceInterface, name="org.example.Counter"):
    def __init__(self) -> None:
        super().__init__()
        self._count = 0

    @method()
    def Add(self, n: UInt32) -> UInt32:
        if n > 1000:
            raise Busy("too many")
        self._count += n
        self.Changed(self._count)
        return UInt32(self._count)

    @method("h", "s")
    def Read(self, fd: int) -> str:
        with os.fdopen(fd, "rb") as f:
            return f.read().decode()

    @method("", "h", out_names=["fd"])
    def Open(self) -> HandOver:
        r, w = os.pipe()
        os.close(w)
        return HandOver(r)

    @signal("u")
    def Changed(self, count: int) -> None:
        if count < 0:
            raise ServiceError("negative", name="org.example.Error.Negative")

    @dbus_property("u")
    def Count(self) -> int:
        return self._count

    @Count.setter
    def set_count(self, value: int) -> None:
        self._count = value


def plain() -> ServiceInterface:
    calc = ServiceInterface("org.example.Calculator")
    calc.add_method("Add", lambda a, b: a + b, "ii", "i")
    calc.add_property("Answer", "i", getter=lambda: 42)
    emit = calc.add_signal("Computed", "s")
    emit("now")
    return calc


def blocking(conn: Connection) -> int:
    service = export(conn, "/org/example/Counter", Counter(), object_manager=True)
    service_for(conn).export("/org/example/Calc", plain())
    proxy = ProxyObject(conn, "org.example.Counter", "/org/example/Counter")
    counter = proxy["org.example.Counter"]
    total: int = counter.Add(2)
    counter.call("Add", 3, timeout=5.0, flags=2)
    counter.set_property("Count", 5)
    value = counter.get_property("Count")
    props: Dict[str, Any] = counter.get_all_properties()
    with open("/dev/null") as f:
        counter.Read(f)
    names: List[str] = proxy.interfaces + proxy.children
    sub = counter.on_signal("Changed", lambda count: print(count))
    sub.cancel()
    for path, node, error in walk_tree(conn, "org.example.Counter", "/"):
        print(path, node is None, error)
    child: ProxyObject = proxy.child("x")
    unexport(conn, "/org/example/Calc")
    service.close()
    tree = ObjectTree()
    tree.export("/t", Counter())
    return total + int(value) + len(names) + len(props) + len(child.children)


async def asynchronous(conn: AsyncConnection) -> Optional[int]:
    export(conn, "/org/example/Counter", Counter())
    proxy = await AsyncProxyObject.introspect(conn, "org.example.Counter", "/org/example/Counter")
    counter = proxy["org.example.Counter"]
    total: int = await counter.Add(2)
    await counter.set_property("Count", 1)
    sub = await counter.on_signal("Changed", print)
    sub.cancel()
    child: AsyncProxyObject = await proxy.child("x")
    return total + len(child.children)
'''

# The bus layer's own entry points, as a user program starts with them.
BUS_PROGRAM = SERVICE_PROGRAM + '''

def main() -> int:
    with Connection.session() as conn:
        return blocking(conn)


async def amain() -> Optional[int]:
    conn = await AsyncConnection.session()
    try:
        return await asynchronous(conn)
    finally:
        await conn.close()
'''


def mypy(directory, *files):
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


def _bus_annotated():
    from nolka.bus import Connection
    return "return" in getattr(inspect.unwrap(Connection.session), "__annotations__", {})


@pytest.mark.parametrize("mistake, error", [
    (None, None),
    ('ProxyObject(conn, 5, "/p")', 'Argument 2 to "ProxyObject" has incompatible type "int"'),
    ('export(conn, "/p", object())', 'Argument 3 to "export" has incompatible type "object"'),
    ('ProxyObject(conn, None, "/p")["i.f"].call("M", timeout="5")',
     'Argument "timeout" to "call" of "ProxyInterface" has incompatible type "str"'),
    ('n: str = ProxyObject(conn, None, "/p").path + 1', 'Unsupported operand types'),
    ('HandOver()', 'Missing positional argument "fd" in call to "HandOver"'),
    ('method(in_sig=1)', 'Argument "in_sig" to "method" has incompatible type "int"'),
])
def test_mypy_strict_on_service_user_code(tmp_path, mistake, error):
    program = SERVICE_PROGRAM
    if mistake:
        program += "\n\ndef wrong(conn: Connection) -> None:\n    %s\n" % mistake
    (tmp_path / "user.py").write_text(program)
    code, out = mypy(tmp_path, "user.py")
    if mistake is None:
        assert code == 0, out
    else:
        assert code == 1 and error in out, out


@pytest.mark.xfail(not _bus_annotated(), strict=True,
                   reason="nolka.bus (Connection.session and the rest) is not annotated yet")
def test_mypy_strict_on_a_program_that_opens_its_connection(tmp_path):
    (tmp_path / "user.py").write_text(BUS_PROGRAM)
    code, out = mypy(tmp_path, "user.py")
    assert code == 0, out
