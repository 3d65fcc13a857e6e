"""nolka.bus is typed for `mypy --strict` user code, blocking and asyncio."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import nolka

PACKAGE_DIR = os.path.dirname(nolka.__file__)

# A user's program, run below against a private bus as well as type-checked.
USER = '''
import asyncio
import os
from typing import List, Optional

from nolka.bus import (BUS_INTERFACE, BUS_NAME, BUS_PATH, Connection, DBusError, MatchRule,
                       Message, Subscription, errors, method_call, method_return, names, signal)
from nolka.bus.aio import AsyncConnection, AsyncSubscription


class Busy(errors.DBusError, name="org.example.Error.Busy"):
    pass


def list_names(conn: Connection) -> List[str]:
    reply = conn.call(method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, "ListNames"), timeout=5)
    names: List[str] = reply.body[0]
    return names


def blocking() -> None:
    with Connection.session() as conn:
        assert conn.unique_name is not None and conn.unique_name in list_names(conn)
        sub: Subscription = conn.subscribe(interface="org.example.Typed", maxsize=10, max_fds=4)
        conn.send(signal("/o", "org.example.Typed", "Tick", "u", [1]))
        msg: Optional[Message] = sub.get(5.0)
        assert msg is not None
        print("blocking", msg.member, msg.body, sub.dropped, conn.unix_fd)
        sub.cancel()
        seen: List[Message] = []
        conn.subscribe(seen.append, rule=MatchRule(type="signal", member="Tock"))

        def answer(call: Message) -> bool:
            if call.member != "Ping":
                return False
            conn.send(method_return(call, "s", ["pong"]))
            return True
        handle = conn.add_handler(answer)
        conn.remove_handler(handle)
        owned: int = conn.request_name("org.example.Typed")
        try:
            conn.call(method_call("org.example.Nobody", "/", None, "M"), timeout=5)
        except DBusError as exc:
            print("error", exc.name, owned, conn.release_name("org.example.Typed"))
        with names.watch_name(conn, BUS_NAME) as watch:
            bus_owner: str = watch.wait(5.0)
        own = names.own_name(conn, "org.example.Typed2", names.ALLOW_REPLACEMENT)
        own.release()
        try:
            raise Busy("try later")
        except errors.DBusError as busy:
            text: Optional[str] = busy.text
            print("names", bus_owner, own.owned, busy.name, text)


async def with_asyncio() -> None:
    conn = await AsyncConnection.session()
    got: List[Message] = []

    async def on_tick(msg: Message) -> None:
        await asyncio.sleep(0)
        got.append(msg)
    await conn.subscribe(on_tick, interface="org.example.Typed", member="Tick")
    sub: AsyncSubscription = await conn.subscribe(interface="org.example.Typed")
    serial: int = conn.send(signal("/o", "org.example.Typed", "Tick", "s", ["a"]))
    async for msg in sub:
        print("async", msg.member, msg.body, serial > 0)
        break
    reply = await conn.call(method_call(BUS_NAME, BUS_PATH, BUS_INTERFACE, "GetId"))
    bus_id: str = reply.body[0]
    late: Optional[Message] = await sub.get(0.01)
    while not got:
        await asyncio.sleep(0.01)
    print("async", len(bus_id), late, got[0].body)
    async with await AsyncConnection.connect(os.environ["DBUS_SESSION_BUS_ADDRESS"]) as other:
        print("async", await other.request_name("org.example.Typed"))
    ended: List[str] = []
    conn.on_close(lambda: ended.append("closed"))
    await conn.close()
    lost: Optional[BaseException] = conn.error
    print("async", ended, type(lost).__name__)


blocking()
loop = asyncio.new_event_loop()
loop.run_until_complete(with_asyncio())
loop.close()
'''

MISUSE = '''
from nolka.bus import Connection, method_call
from nolka.bus.aio import AsyncConnection

with Connection.session() as conn:
    serial: str = conn.send(method_call(None, "/", None, "M"))
    conn.call("ListNames")
    conn.subscribe(maxsize="10")


async def main() -> None:
    conn = AsyncConnection.session()          # not awaited
    print(conn.unique_name)
'''


@pytest.fixture(scope="module")
def package_copy(tmp_path_factory):
    """The package's Python sources and stubs, copied: mypy reads the same files
    wherever the package is installed (it refuses site-packages on its path)."""
    pytest.importorskip("mypy")
    root = tmp_path_factory.mktemp("typed")
    for dirpath, dirnames, filenames in os.walk(PACKAGE_DIR):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        target = os.path.join(str(root), "nolka", os.path.relpath(dirpath, PACKAGE_DIR))
        os.makedirs(target, exist_ok=True)
        for name in filenames:
            if name.endswith((".py", ".pyi", ".typed")):
                shutil.copy(os.path.join(dirpath, name), target)
    return str(root)


def mypy(package_copy, cwd, *args):
    env = dict(os.environ, MYPYPATH=package_copy)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", os.path.join(str(cwd), ".mypy_cache")] + list(args),
        cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, env=env, timeout=600)
    return proc.returncode, proc.stdout


# The connection layer; the modules above it are checked through the user's program.
LAYER = ["nolka.bus", "nolka.bus._codec", "nolka.bus._io", "nolka.bus.address", "nolka.bus.auth",
         "nolka.bus.match", "nolka.bus.messages", "nolka.bus.protocol", "nolka.bus.connection",
         "nolka.bus.aio"]


def test_the_connection_layer_passes_strict_checks(package_copy, tmp_path):
    args = ["--follow-imports=silent"]
    for module in LAYER:
        args += ["-m", module]
    code, out = mypy(package_copy, tmp_path, *args)
    assert code == 0, out


def test_user_code_type_checks_and_runs(package_copy, tmp_path, bus_address):
    (tmp_path / "user.py").write_text(USER)
    code, out = mypy(package_copy, tmp_path, "--follow-imports=silent", "user.py")
    assert code == 0, out
    proc = subprocess.run([sys.executable, "user.py"], cwd=str(tmp_path),
                          env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stdout
    assert proc.stdout.splitlines() == [
        "blocking Tick [1] 0 True",
        "error org.freedesktop.DBus.Error.ServiceUnknown 1 1",
        "names org.freedesktop.DBus False org.example.Error.Busy try later",
        "async Tick ['a'] True",
        "async 32 None ['a']",
        "async 1",
        "async ['closed'] ConnectionLost",
    ]


def test_misuse_is_reported(package_copy, tmp_path):
    (tmp_path / "misuse.py").write_text(MISUSE)
    code, out = mypy(package_copy, tmp_path, "--follow-imports=silent", "misuse.py")
    assert code == 1
    errors = re.findall(r"^misuse\.py:(\d+): error: .*\[([-a-z]+)\]$", out, re.M)
    assert errors == [("6", "assignment"), ("7", "arg-type"), ("8", "arg-type"),
                      ("13", "attr-defined")], out
