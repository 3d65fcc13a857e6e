"""One side of a bus workload, run in a process of its own so that its CPU time is its own.

    bus_side.py service LIB ADDRESS
        serves /bench (interface bench.Echo: S(s)->s, Asv(a{sv})->a{sv}, Ay(ay)->ay, Stats()->ddt) with
        library LIB; prints "ready UNIQUE_NAME" and serves until it is terminated.
    bus_side.py client LIB ADDRESS WORKLOAD N DEST SIZE
        runs WORKLOAD N times against the service named DEST (SIZE: the a{sv} entries or the "ay" bytes);
        prints one JSON line: wall and CPU seconds of the timed part, the service's CPU over it (asked of
        the service with Stats before and after), RSS samples, and a digest of what came back.

LIB: nolka (blocking Connection), nolka-aio (AsyncConnection), dbus-fast (asyncio MessageBus), jeepney
(blocking), floor (no library: jeepney's handshake, then prepared bytes written to the socket and the
replies only framed; as a service, replies built by hand from each call's header and body).
"""

import asyncio
import hashlib
import json
import os
import resource
import struct
import subprocess
import sys
import time

PATH, IFACE = "/bench", "bench.Echo"
BATCH = 500
SIG_PATH = "/org/bluez/hci0/dev_00_1A_7D_DA_71_13"
SIG_IFACE, SIG_MEMBER = "org.freedesktop.DBus.Properties", "PropertiesChanged"

EMITTER = r'''
import sys
from jeepney import DBusAddress, new_signal
from jeepney.io.blocking import open_dbus_connection
address, n = sys.argv[1], int(sys.argv[2])
conn = open_dbus_connection(bus=address)
emitter = DBusAddress(%r, interface=%r)
blob = b"".join(new_signal(emitter, %r, "sa{sv}as", ("org.bluez.Device1", {"RSSI": ("n", -40 - i %% 50)}, []))
                .serialise(serial=1000 + i) for i in range(n))
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "go":
        conn.sock.sendall(blob)
        print("sent", flush=True)
    else:
        break
conn.close()
''' % (SIG_PATH, SIG_IFACE, SIG_MEMBER)


SNDBUF = 4 << 20
SO_SNDBUFFORCE = 32


def widen(sock):
    """Gives a socket a 4 MiB send buffer (beyond the system's cap when we may): dbus-fast 5.2.0 drops
    its connection when a send of a burst of queued calls or replies meets a full buffer (EAGAIN), so
    every library's client and service gets the same room."""
    import socket
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, SNDBUF)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SNDBUF)


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


PROFILE = os.environ.get("BUS_SIDE_CPROFILE")   # a file: cProfile of the timed part (busprofile.py)
_profiler = []


def profile_toggle():
    """Starts a profile the first time, stops it and writes it to PROFILE the second time."""
    if not PROFILE:
        return
    if not _profiler:
        import cProfile
        _profiler.append(cProfile.Profile(time.process_time))    # CPU time: waits in poll are not in it
        _profiler[0].enable()
    else:
        _profiler[0].disable()
        _profiler[0].dump_stats(PROFILE)


USAGE = os.environ.get("BUS_SIDE_RUSAGE")      # a file: page faults and context switches at each Stats


def stats():
    """The service's CPU (user, system) and RSS; between two of these calls its profile is taken."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    if USAGE:
        with open(USAGE, "a") as f:
            f.write("[%d, %d]\n" % (r.ru_minflt, r.ru_nvcsw + r.ru_nivcsw))
    profile_toggle()
    return r.ru_utime, r.ru_stime, rss()


# -- the values: the same for every library, in each one's own types

def asv_items(size):
    return [("k%06d" % i, ("i", i) if i % 2 else ("s", "v%d" % i)) for i in range(size)]


def ay_value(size):
    return bytes(range(256)) * (size // 256) + bytes(size % 256)


def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


def plain_asv(d, var):
    """Sorted (key, signature, value) of an a{sv} given as a dict; var(v) -> (signature, value)."""
    return sorted((k,) + tuple(var(v)) for k, v in d.items())


def plain_variant(v):
    return v.signature, v.value


def plain_signal(body, var):
    iface, changed, invalidated = body
    return [iface, plain_asv(changed, var), list(invalidated)]


# --------------------------------------------------------------------------------------------------
# Services

def serve_nolka(address, is_async):
    from nolka import service
    from nolka.service import ServiceInterface, method

    class Echo(ServiceInterface, name=IFACE):
        @method()
        def S(self, x: "s") -> "s":
            return x

        @method()
        def Asv(self, x: "a{sv}") -> "a{sv}":
            return x

        @method()
        def Ay(self, x: "ay") -> "ay":
            return x

        @method(out_sig="ddt")
        def Stats(self):
            return stats()

    if not is_async:
        from nolka.bus import Connection
        conn = Connection(address)
        widen(conn._sock)
        service.export(conn, PATH, Echo())
        ready(conn.unique_name)
        conn.run_forever()
        return
    from nolka.bus.aio import AsyncConnection
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    async def main():
        conn = await AsyncConnection.connect(address)
        widen(conn._sock)
        service.export(conn, PATH, Echo())
        ready(conn.unique_name)
        await conn.run_forever()
    loop.run_until_complete(main())


def serve_dbus_fast(address):
    from dbus_fast.aio import MessageBus
    from dbus_fast.service import ServiceInterface, method

    class Echo(ServiceInterface):
        def __init__(self):
            super().__init__(IFACE)

        @method()
        def S(self, x: "s") -> "s":
            return x

        @method()
        def Asv(self, x: "a{sv}") -> "a{sv}":
            return x

        @method()
        def Ay(self, x: "ay") -> "ay":
            return x

        @method()
        def Stats(self) -> "ddt":
            return list(stats())

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    async def main():
        bus = await MessageBus(bus_address=address).connect()
        widen(bus._sock)
        bus.export(PATH, Echo())
        ready(bus.unique_name)
        await bus.wait_for_disconnect()
    loop.run_until_complete(main())


def serve_jeepney(address):
    from jeepney import HeaderFields, MessageType, new_method_return
    from jeepney.io.blocking import open_dbus_connection
    conn = open_dbus_connection(bus=address)
    widen(conn.sock)
    ready(conn.unique_name)
    while True:
        msg = conn.receive(timeout=None)
        head = msg.header
        if head.message_type != MessageType.method_call:
            continue
        if head.fields[HeaderFields.member] == "Stats":
            reply = new_method_return(msg, "ddt", stats())
        else:
            reply = new_method_return(msg, head.fields.get(HeaderFields.signature, ""), msg.body)
        conn.send(reply)


# The floor reads into one buffer made once per process: a fresh 1 MiB bytes per recv is mapped, faulted
# in and unmapped by the allocator each time, kernel work (tens of us a read) that is no part of a floor.
_SCRATCH = []
BIG = 1 << 16               # a body from this size on is sent by the floor service without a copy


class Framer:
    """Splits a byte stream into whole little-endian messages without reading their bodies."""

    def __init__(self, conn):
        """Takes over the socket of the jeepney connection `conn`, with what its parser holds."""
        pipe = conn.parser.buf
        held = pipe.read(pipe.bytes_buffered) if pipe.bytes_buffered else b""
        self.sock, self.buf, self.pos = conn.sock, bytearray(held), 0
        if not _SCRATCH:
            _SCRATCH.append(bytearray(1 << 20))
        self.scratch = _SCRATCH[0]
        self.view = memoryview(self.scratch)

    def messages(self):
        """Reads once; returns the (start, header_end, end) of every whole message now in the buffer
        (valid until the next call)."""
        buf = self.buf
        del buf[:self.pos]
        self.pos = 0
        got = self.sock.recv_into(self.scratch)
        if not got:
            raise EOFError
        buf += self.view[:got]
        out = []
        pos, n = 0, len(buf)
        while n - pos >= 16:
            body, fields = struct.unpack_from("<I4xI", buf, pos + 4)
            head = pos + ((16 + fields + 7) & ~7)
            end = head + body
            if end > n:
                break
            out.append((pos, head, end))
            pos = end
        self.pos = pos
        return out


def header_fields(buf, start, want):
    """The string-like header fields (codes in `want`) of the message at `start`: {code: bytes}."""
    end = 16 + struct.unpack_from("<I", buf, start + 12)[0]
    p, got = 16, {}             # offsets in the message: alignment counts from its start
    while p < end:
        code, n, t = buf[start + p], buf[start + p + 1], buf[start + p + 2]
        p += 3 + n
        if t in (0x73, 0x6f):          # s, o
            p = (p + 3) & ~3
            size = struct.unpack_from("<I", buf, start + p)[0]
            value, p = bytes(buf[start + p + 4:start + p + 4 + size]), p + 5 + size
        elif t == 0x67:                 # g
            size = buf[start + p]
            value, p = bytes(buf[start + p + 1:start + p + 1 + size]), p + 2 + size
        else:                           # u
            p = ((p + 3) & ~3) + 4
            value = None
        if code in want:
            got[code] = value
        p = (p + 7) & ~7
    return got


def reply_head(dest, sig):
    """A METHOD_RETURN header to `dest` with signature `sig`, for pack_into of the body length (at 4),
    the serial (at 8) and the reply serial (at 20)."""
    f = bytearray(b"\x05\x01u\x00\x00\x00\x00\x00\x06\x01s\x00")
    f += struct.pack("<I", len(dest)) + dest + b"\x00"
    if sig:
        f += bytes((8 - len(f) % 8) % 8) + b"\x08\x01g\x00" + bytes((len(sig),)) + sig + b"\x00"
    head = bytearray(b"l\x02\x01\x01") + struct.pack("<III", 0, 0, len(f)) + f
    return head + bytes((8 - len(head) % 8) % 8)


def serve_floor(address):
    from jeepney.io.blocking import open_dbus_connection
    conn = open_dbus_connection(bus=address)
    widen(conn.sock)
    ready(conn.unique_name)
    sock, framer, heads, serial = conn.sock, Framer(conn), {}, 1000
    want = (3, 7, 8)
    while True:
        try:
            found = framer.messages()
        except EOFError:
            return
        buf, out = framer.buf, []
        for start, head, end in found:
            if buf[start + 1] != 1:
                continue
            f = header_fields(buf, start, want)
            if f.get(3) == b"Stats":
                sig, body = b"ddt", struct.pack("<ddQ", *stats())
            else:
                sig, body = f.get(8, b""), buf[head:end] if end - head < BIG else memoryview(buf)[head:end]
            key = (f[7], sig)
            h = heads.get(key)
            if h is None:
                h = heads[key] = reply_head(f[7], sig)
            serial += 1
            h = bytearray(h)
            struct.pack_into("<II", h, 4, len(body), serial)
            h[20:24] = buf[start + 8:start + 12]
            if len(body) < BIG:
                out.append(bytes(h))
                out.append(bytes(body))
                continue
            # A big body goes out from where it was read: no copy of it is made here.
            out.append(bytes(h))
            sock.sendall(b"".join(out))
            sock.sendall(body)
            out = []
            body.release()
        if out:
            sock.sendall(b"".join(out))


def ready(name):
    sys.stdout.write("ready %s\n" % name)
    sys.stdout.flush()


# --------------------------------------------------------------------------------------------------
# Clients. Each has connect(), call(member, sig, args) -> body, pipelined(member, sig, args, n) ->
# last body, signals(n, start) and close(); values are made by make_asv / make_ay in its own types.

class NolkaClient:
    def __init__(self, address, dest):
        from nolka import bus
        from nolka.types import Variant
        self.bus, self.Variant, self.address, self.dest = bus, Variant, address, dest
        self.conn = None

    def connect(self):
        self.conn = self.bus.Connection(self.address)
        widen(self.conn._sock)

    def close(self):
        self.conn.close()

    def make_asv(self, size):
        V = self.Variant
        return {k: V(s, v) for k, (s, v) in asv_items(size)}

    plain_var = staticmethod(plain_variant)

    def call(self, member, sig, args):
        return self.conn.call(self.bus.method_call(self.dest, PATH, IFACE, member, sig, args)).body

    def pipelined(self, member, sig, args, n):
        conn, make, dest = self.conn, self.bus.method_call, self.dest
        want, got = set(), []

        def on_reply(msg):
            if msg.message_type == 2 and msg.reply_serial in want:
                want.discard(msg.reply_serial)
                got.append(msg)
                return True
            return False
        handle = conn.add_handler(on_reply)
        try:
            for start in range(0, n, BATCH):
                k = min(BATCH, n - start)
                for _ in range(k):
                    want.add(conn.send(make(dest, PATH, IFACE, member, sig, args)))
                while want:
                    if not conn.process(10):
                        raise TimeoutError("replies missing")
                del got[:-1]
        finally:
            conn.remove_handler(handle)
        return got[-1].body

    def signals(self, n, start):
        got = [0, None]

        def on_signal(msg):
            got[0] += 1
            got[1] = msg.body
        sub = self.conn.subscribe(on_signal, interface=SIG_IFACE, member=SIG_MEMBER)
        t0 = start()
        while got[0] < n:
            self.conn.process(timeout=10)
        t = time.perf_counter() - t0
        sub.cancel()
        return t, got[1]


class AsyncClient:
    """Runs each coroutine of a subclass on a loop of its own."""

    def __init__(self, address, dest):
        self.address, self.dest = address, dest
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def connect(self):
        self.run(self.aconnect())

    def call(self, member, sig, args):
        return self.run(self.acall(member, sig, args))

    def sequential(self, member, sig, args, n):
        async def go():
            body = None
            for _ in range(n):
                body = await self.acall(member, sig, args)
            return body
        return self.run(go())

    def pipelined(self, member, sig, args, n):
        async def go():
            last = None
            for start in range(0, n, BATCH):
                replies = await asyncio.gather(*[self.acall(member, sig, args)
                                                 for _ in range(min(BATCH, n - start))])
                last = replies[-1]
            return last
        return self.run(go())


class NolkaAsyncClient(AsyncClient):
    def __init__(self, address, dest):
        AsyncClient.__init__(self, address, dest)
        from nolka import bus
        from nolka.bus.aio import AsyncConnection
        from nolka.types import Variant
        self.bus, self.AsyncConnection, self.Variant = bus, AsyncConnection, Variant

    make_asv = NolkaClient.make_asv
    plain_var = staticmethod(plain_variant)

    async def aconnect(self):
        self.conn = await self.AsyncConnection.connect(self.address)
        widen(self.conn._sock)

    def close(self):
        self.run(self.conn.close())

    async def acall(self, member, sig, args):
        return (await self.conn.call(self.bus.method_call(self.dest, PATH, IFACE, member, sig, args))).body

    def signals(self, n, start):
        loop = self.loop

        async def go():
            done = loop.create_future()
            got = [0, None]

            def on_signal(msg):
                got[0] += 1
                got[1] = msg.body
                if got[0] == n and not done.done():
                    done.set_result(None)
            sub = await self.conn.subscribe(on_signal, interface=SIG_IFACE, member=SIG_MEMBER)
            t0 = start()
            await asyncio.wait_for(done, 60)
            t = time.perf_counter() - t0
            sub.cancel()
            return t, got[1]
        return self.run(go())


class DbusFastClient(AsyncClient):
    def __init__(self, address, dest):
        AsyncClient.__init__(self, address, dest)
        from dbus_fast import Message, MessageType, Variant
        from dbus_fast.aio import MessageBus
        self.Message, self.MessageType, self.Variant, self.MessageBus = Message, MessageType, Variant, MessageBus

    make_asv = NolkaClient.make_asv
    plain_var = staticmethod(plain_variant)

    async def aconnect(self):
        self.conn = await self.MessageBus(bus_address=self.address).connect()
        widen(self.conn._sock)

    def close(self):
        self.conn.disconnect()
        self.run(self.conn.wait_for_disconnect())

    async def acall(self, member, sig, args):
        reply = await self.conn.call(self.Message(destination=self.dest, path=PATH, interface=IFACE,
                                                  member=member, signature=sig, body=list(args)))
        if reply.message_type != self.MessageType.METHOD_RETURN:
            raise RuntimeError("%s: %s" % (reply.error_name, reply.body))
        return reply.body

    def signals(self, n, start):
        Message, bus, loop = self.Message, self.conn, self.loop
        rule = "type='signal',interface='%s',member='%s'" % (SIG_IFACE, SIG_MEMBER)

        async def go():
            done = loop.create_future()
            got = [0, None]

            def handler(msg):
                if msg.message_type == self.MessageType.SIGNAL and msg.member == SIG_MEMBER:
                    got[0] += 1
                    got[1] = msg.body
                    if got[0] == n and not done.done():
                        done.set_result(None)
            await bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                   interface="org.freedesktop.DBus", member="AddMatch", signature="s",
                                   body=[rule]))
            bus.add_message_handler(handler)
            t0 = start()
            await asyncio.wait_for(done, 60)
            t = time.perf_counter() - t0
            bus.remove_message_handler(handler)
            return t, got[1]
        return self.run(go())


class JeepneyClient:
    def __init__(self, address, dest):
        import jeepney
        from jeepney.io.blocking import open_dbus_connection
        self.j, self.open, self.address = jeepney, open_dbus_connection, address
        self.addr = jeepney.DBusAddress(PATH, bus_name=dest, interface=IFACE)

    def connect(self):
        self.conn = self.open(bus=self.address)
        widen(self.conn.sock)

    def close(self):
        self.conn.close()

    def make_asv(self, size):
        return dict(asv_items(size))

    plain_var = staticmethod(tuple)

    def call(self, member, sig, args):
        reply = self.conn.send_and_get_reply(self.j.new_method_call(self.addr, member, sig, tuple(args)))
        if reply.header.message_type != self.j.MessageType.method_return:
            raise RuntimeError(reply.body)
        return reply.body

    def pipelined(self, member, sig, args, n):
        conn, j, addr, args = self.conn, self.j, self.addr, tuple(args)
        reply_serial = j.HeaderFields.reply_serial
        last = None
        for start in range(0, n, BATCH):
            want = set()
            for _ in range(min(BATCH, n - start)):
                serial = next(conn.outgoing_serial)
                conn.send(j.new_method_call(addr, member, sig, args), serial=serial)
                want.add(serial)
            while want:
                msg = conn.receive(timeout=10)
                s = msg.header.fields.get(reply_serial)
                if s in want:
                    if msg.header.message_type != j.MessageType.method_return:
                        raise RuntimeError(msg.body)
                    want.discard(s)
                    last = msg.body
        return last

    def signals(self, n, start):
        j = self.j
        rule = j.MatchRule(type="signal", interface=SIG_IFACE, member=SIG_MEMBER)
        self.conn.send_and_get_reply(j.message_bus.AddMatch(rule))
        got, body = 0, None
        t0 = start()
        while got < n:
            msg = self.conn.receive(timeout=10)
            if msg.header.fields.get(j.HeaderFields.member) == SIG_MEMBER:
                got += 1
                body = msg.body
        return time.perf_counter() - t0, body


class FloorClient(JeepneyClient):
    """Calls written as prepared bytes (one message serialised once, its serial patched), replies only
    framed and counted; the bodies of the last replies are read with jeepney, outside the count."""

    prepared = None

    def raw(self, member, sig, args, n, batch):
        """Returns the last reply's bytes: read() gives its body, outside the timed part."""
        conn, framer = self.conn, Framer(self.conn)
        if self.prepared is None or self.prepared[0] != member:    # made in the warm-up
            self.prepared = member, bytearray(
                self.j.new_method_call(self.addr, member, sig, tuple(args)).serialise(serial=1))
        msg = self.prepared[1]
        serial = 1 << 20
        last = None
        for start in range(0, n, batch):
            k = min(batch, n - start)
            if k == 1:
                serial += 1
                struct.pack_into("<I", msg, 8, serial)
                conn.sock.sendall(msg)
            else:
                out = []
                for _ in range(k):
                    serial += 1
                    struct.pack_into("<I", msg, 8, serial)
                    out.append(bytes(msg))
                conn.sock.sendall(b"".join(out))
            while k:
                found = None
                for s, h, e in framer.messages():
                    kind = framer.buf[s + 1]
                    if kind == 2:
                        k -= 1
                        found = (s, e)
                    elif kind == 3:
                        raise RuntimeError("error reply")
                if found is not None and not k:
                    last = found
        # Where the last reply lies stays valid: the buffer is not read into again.
        return memoryview(framer.buf)[last[0]:last[1]]

    def read(self, body):
        return self.j.Parser().feed(bytes(body))[0].body

    def call(self, member, sig, args):
        if member == "Stats":
            return JeepneyClient.call(self, member, sig, args)
        return self.read(self.raw(member, sig, args, 1, 1)) if member == "S" else \
            self.raw(member, sig, args, 1, 1)

    def sequential(self, member, sig, args, n):
        return self.raw(member, sig, args, n, 1)

    def pipelined(self, member, sig, args, n):
        return self.raw(member, sig, args, n, BATCH)

    def signals(self, n, start):
        j = self.j
        rule = j.MatchRule(type="signal", interface=SIG_IFACE, member=SIG_MEMBER)
        self.conn.send_and_get_reply(j.message_bus.AddMatch(rule))
        framer, got, last = Framer(self.conn), 0, None
        t0 = start()
        while got < n:
            found = None
            for s, h, e in framer.messages():
                if framer.buf[s + 1] == 4:
                    got += 1
                    found = (s, e)
            if found is not None and got >= n:
                last = bytes(framer.buf[found[0]:found[1]])
        t = time.perf_counter() - t0
        return t, j.Parser().feed(last)[0].body


CLIENTS = {"nolka": NolkaClient, "nolka-aio": NolkaAsyncClient, "dbus-fast": DbusFastClient,
           "jeepney": JeepneyClient, "floor": FloorClient}


def run_client(lib, address, workload, n, dest, size):
    c = CLIENTS[lib](address, dest)
    read = getattr(c, "read", lambda body: body)
    res = {}
    if workload == "connect":
        for _ in range(3):      # warm-up
            c.connect()
            c.call("S", "s", ["hello"])
            c.close()
        w0, c0 = time.perf_counter(), cpu()
        for _ in range(n):
            c.connect()
            body = c.call("S", "s", ["hello"])
            c.close()
        res["wall"], res["cpu"] = time.perf_counter() - w0, cpu() - c0
        assert list(body) == ["hello"], body
        res["digest"] = digest(list(body))
        return res
    c.connect()
    if workload == "signals":
        res["wall"], res["cpu"], body, extra = receive_signals(c, address, n)
        res.update(extra)
        res["digest"] = digest(plain_signal(body, c.plain_var))
        c.close()
        return res
    if workload in ("seq", "pipe", "rss"):
        member, sig, args = "S", "s", ["hello"]
        check = lambda body: list(body) == ["hello"]                         # noqa: E731
        plain = list
    elif workload == "asv":
        member, sig, args = "Asv", "a{sv}", [c.make_asv(size)]
        expect = plain_asv(c.make_asv(size), c.plain_var)
        plain = lambda body: plain_asv(body[0], c.plain_var)                 # noqa: E731
        check = lambda body: plain(body) == expect                          # noqa: E731
    elif workload == "ay":
        value = ay_value(size)
        member, sig, args = "Ay", "ay", [value]
        check = lambda body: bytes(body[0]) == value                         # noqa: E731
        plain = lambda body: (len(body[0]), hashlib.sha256(bytes(body[0])).hexdigest())  # noqa: E731
    else:
        raise SystemExit("no workload %r" % workload)
    if workload == "seq":
        if hasattr(c, "sequential"):
            go = lambda k: c.sequential(member, sig, args, k)                # noqa: E731
        else:
            def go(k):
                for _ in range(k):
                    body = c.call(member, sig, args)
                return body
    elif workload in ("pipe", "rss"):
        go = lambda k: c.pipelined(member, sig, args, k)                     # noqa: E731
    else:
        go = lambda k: [c.call(member, sig, args) for _ in range(k)][-1]     # noqa: E731
    body = read(go(min(n, 200) if workload in ("seq", "pipe") else 1))     # warm-up
    assert check(body), "wrong reply"
    s0 = c.call("Stats", "", [])
    if workload == "rss":
        res["rss"], res["svc_rss"] = [], [int(s0[2])]
        w0, c0 = time.perf_counter(), cpu()
        for _ in range(n // 10000):
            body = go(10000)
            res["rss"].append(rss())
    else:
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        w0, c0 = time.perf_counter(), cpu()
        profile_toggle()
        body = go(n)
        profile_toggle()
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        res["sys"] = r1.ru_stime - r0.ru_stime
        res["minflt"] = r1.ru_minflt - r0.ru_minflt       # page faults: allocator maps, first touches
        res["csw"] = (r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw)
    res["wall"], res["cpu"] = time.perf_counter() - w0, cpu() - c0
    s1 = c.call("Stats", "", [])
    res["svc_cpu"] = (s1[0] + s1[1]) - (s0[0] + s0[1])
    res["svc_sys"] = s1[1] - s0[1]
    if workload == "rss":
        res["svc_rss"].append(int(s1[2]))
    body = read(body)
    assert check(body), "wrong reply"
    res["digest"] = digest(plain(body))
    c.close()
    return res


def receive_signals(c, address, n):
    emitter = subprocess.Popen([sys.executable, "-c", EMITTER, address, str(n)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert emitter.stdout.readline().strip() == "ready"
        marks = []

        def start():
            marks.append(resource.getrusage(resource.RUSAGE_SELF))
            profile_toggle()
            t0 = time.perf_counter()
            emitter.stdin.write("go\n")
            emitter.stdin.flush()
            return t0
        seconds, body = c.signals(n, start)
        profile_toggle()
        r0, r1 = marks[0], resource.getrusage(resource.RUSAGE_SELF)
        used = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
        extra = {"sys": r1.ru_stime - r0.ru_stime, "minflt": r1.ru_minflt - r0.ru_minflt,
                 "csw": (r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw)}
        assert emitter.stdout.readline().strip() == "sent"
    finally:
        try:
            emitter.stdin.write("quit\n")
            emitter.stdin.close()
        except OSError:
            pass
        emitter.wait()
    return seconds, used, body, extra


def main():
    role, lib, address = sys.argv[1:4]
    if role == "service":
        if lib in ("nolka", "nolka-aio"):
            serve_nolka(address, lib == "nolka-aio")
        elif lib == "dbus-fast":
            serve_dbus_fast(address)
        elif lib == "jeepney":
            serve_jeepney(address)
        elif lib == "floor":
            serve_floor(address)
        else:
            raise SystemExit("no library %r" % lib)
        return
    workload, n, dest, size = sys.argv[4], int(sys.argv[5]), sys.argv[6], int(sys.argv[7])
    print(json.dumps(run_client(lib, address, workload, n, dest, size)))


if __name__ == "__main__":
    main()
