"""A dbus-fast peer passing file descriptors; run by an interpreter that has dbus-fast.

    python dbus_fast_fd_peer.py service ADDRESS
        owns org.nolka.FastFiles, exports /f (org.nolka.Files: Read, ReadPair, Open,
        OpenPair, Announce and the signal Opened), prints "ready" and serves until its
        standard input closes;
    python dbus_fast_fd_peer.py client ADDRESS NAME
        calls org.nolka.Files at NAME /f with descriptors each way, takes one Opened
        signal, and prints one JSON object of what it saw.
"""

import asyncio
import json
import os
import sys

from dbus_fast import Variant
from dbus_fast.aio import MessageBus
from dbus_fast.service import ServiceInterface, method, signal

NAME = "org.nolka.FastFiles"
IFACE = "org.nolka.Files"


def pipe_with(data):
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def read_all(fd):
    with os.fdopen(fd, "rb", buffering=0) as f:
        return f.read().decode()


class Files(ServiceInterface):
    def __init__(self):
        ServiceInterface.__init__(self, IFACE)

    @method()
    def Read(self, fd: "h") -> "s":
        return read_all(os.dup(fd))

    @method()
    def ReadPair(self, pair: "(sh)") -> "s":
        return "%s=%s" % (pair[0], read_all(os.dup(pair[1])))

    @method()
    def Open(self, text: "s") -> "h":
        return pipe_with(text.encode())

    @method()
    def OpenPair(self, text: "s") -> "(sh)":
        return [text, pipe_with(b"fast:" + text.encode())]

    @signal()
    def Opened(self, name, fd) -> "sh":
        return [name, fd]

    @method()
    def Announce(self, text: "s"):
        self.Opened(text, pipe_with(text.encode()))


async def serve(address):
    bus = await MessageBus(bus_address=address, negotiate_unix_fd=True).connect()
    bus.export("/f", Files())
    await bus.request_name(NAME)
    print("ready", flush=True)
    loop = asyncio.get_event_loop()
    done = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: done.done() or done.set_result(None))
    await done


async def client(address, name):
    bus = await MessageBus(bus_address=address, negotiate_unix_fd=True).connect()
    node = await bus.introspect(name, "/f")
    files = bus.get_proxy_object(name, "/f", node).get_interface(IFACE)
    seen = {}
    fd = pipe_with(b"from dbus-fast")
    seen["read"] = await files.call_read(fd)
    os.close(fd)
    fds = [pipe_with(b"p"), pipe_with(b"a"), pipe_with(b"v")]
    seen["read_all"] = await files.call_read_all(["pair", fds[0]], {"a": fds[1]},
                                                 [Variant("h", fds[2])])
    for fd in fds:
        os.close(fd)
    seen["open"] = read_all(await files.call_open("opened for dbus-fast"))
    # (dbus-fast 5.2 cannot read a descriptor inside a structure it receives.)
    array, variant = await files.call_open_array("variant")
    seen["open_many"] = ["x", "pair"] + [read_all(fd) for fd in array] + [
        read_all(variant.value)]
    got = asyncio.get_event_loop().create_future()
    files.on_opened(lambda text, fd: got.done() or got.set_result([text, read_all(fd)]))
    await files.call_announce("signalled to dbus-fast")
    seen["signal"] = await asyncio.wait_for(got, 10)
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    run = serve(sys.argv[2]) if sys.argv[1] == "service" else client(sys.argv[2], sys.argv[3])
    asyncio.get_event_loop().run_until_complete(asyncio.wait_for(run, 60))
