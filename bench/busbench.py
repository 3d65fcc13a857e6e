"""Through a real bus: a method call's round trip and signals received per second, on a private dbus-daemon
that this file starts, nolka beside dbus-fast, jeepney and dbus-next on the same daemon.

Round trip: org.freedesktop.DBus.GetNameOwner("org.freedesktop.DBus"), answered by the daemon itself, so
that no second client's speed enters the figure; N calls one after the other on one connection.
Signals: an emitter process (jeepney's connection for the handshake, then its socket written directly with
the pre-serialized signals in one go) sends N small PropertiesChanged signals; the receiver under test has
subscribed with a match rule and counts them; the figure is N over the time from the emitter's start to the
last signal received. The daemon's own routing is part of every library's figure alike.

Then nolka's own workloads through the daemon beside the same over a direct connection (peerbench.py).
"""

import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
SIG_PATH = "/org/bluez/hci0/dev_00_1A_7D_DA_71_13"
SIG_IFACE = "org.freedesktop.DBus.Properties"
SIG_MEMBER = "PropertiesChanged"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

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


class Daemon:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="nolka-bench-bus-")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG % os.path.join(self.dir, "socket"))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     universal_newlines=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# --------------------------------------------------------------------------------------------------
# Clients. Each: setup(address) -> object with .roundtrips(n) -> seconds and .receive(n, start) ->
# seconds, where start() launches the emission and returns when it is under way.

class NolkaClient:
    name = "nolka"

    def __init__(self, address):
        from nolka import bus
        self.bus = bus
        self.conn = bus.Connection(address)
        self.call_msg = lambda: bus.method_call(BUS[0], BUS[1], BUS[2], "GetNameOwner", "s", [BUS[0]])

    def roundtrips(self, n):
        conn, make = self.conn, self.call_msg
        t0 = time.perf_counter()
        for _ in range(n):
            reply = conn.call(make())
        t = time.perf_counter() - t0
        assert reply.body[0] == BUS[0], reply.body
        return t

    def receive(self, n, start):
        got = [0]

        def on_signal(msg):
            got[0] += 1
        sub = self.conn.subscribe(on_signal, interface=SIG_IFACE, member=SIG_MEMBER)
        t0 = start()
        while got[0] < n:
            self.conn.process(timeout=10)
        t = time.perf_counter() - t0
        sub.cancel()
        return t

    def close(self):
        self.conn.close()


class NolkaAsyncClient:
    name = "nolka-aio"

    def __init__(self, address):
        from nolka import bus
        from nolka.bus.aio import AsyncConnection
        self.bus = bus
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)

        async def connect():
            return await AsyncConnection.connect(address)
        self.conn = self.loop.run_until_complete(connect())

    def roundtrips(self, n):
        conn, bus = self.conn, self.bus

        async def go():
            t0 = time.perf_counter()
            for _ in range(n):
                reply = await conn.call(bus.method_call(BUS[0], BUS[1], BUS[2], "GetNameOwner", "s",
                                                        [BUS[0]]))
            t = time.perf_counter() - t0
            assert reply.body[0] == BUS[0], reply.body
            return t
        return self.loop.run_until_complete(go())

    def receive(self, n, start):
        loop = self.loop

        async def go():
            done = loop.create_future()
            got = [0]

            def on_signal(msg):
                got[0] += 1
                if got[0] == n and not done.done():
                    done.set_result(None)
            sub = await self.conn.subscribe(on_signal, interface=SIG_IFACE, member=SIG_MEMBER)
            t0 = start()
            await asyncio.wait_for(done, 30)
            t = time.perf_counter() - t0
            sub.cancel()
            return t
        return loop.run_until_complete(go())

    def close(self):
        self.loop.run_until_complete(self.conn.close())
        self.loop.close()
        asyncio.set_event_loop(None)


class JeepneyClient:
    name = "jeepney"

    def __init__(self, address):
        from jeepney import DBusAddress, MatchRule, message_bus, new_method_call
        from jeepney.io.blocking import open_dbus_connection
        self.conn = open_dbus_connection(bus=address)
        self.addr = DBusAddress(BUS[1], bus_name=BUS[0], interface=BUS[2])
        self.new_method_call, self.message_bus, self.MatchRule = new_method_call, message_bus, MatchRule

    def roundtrips(self, n):
        conn, addr, new = self.conn, self.addr, self.new_method_call
        t0 = time.perf_counter()
        for _ in range(n):
            reply = conn.send_and_get_reply(new(addr, "GetNameOwner", "s", (BUS[0],)))
        t = time.perf_counter() - t0
        assert reply.body[0] == BUS[0], reply.body
        return t

    def receive(self, n, start):
        rule = self.MatchRule(type="signal", interface=SIG_IFACE, member=SIG_MEMBER)
        self.conn.send_and_get_reply(self.message_bus.AddMatch(rule))
        got = 0
        t0 = start()
        while got < n:
            msg = self.conn.receive(timeout=10)
            if msg.header.fields.get(3) == SIG_MEMBER:  # HeaderFields.member
                got += 1
        t = time.perf_counter() - t0
        self.conn.send_and_get_reply(self.message_bus.RemoveMatch(rule))
        return t

    def close(self):
        self.conn.close()


class CeilingClient:
    """No library: jeepney's handshake, then the socket read directly and the messages only framed and
    counted. What the daemon and the emitter allow; no round trip."""
    name = "(ceiling)"

    def __init__(self, address):
        self.inner = JeepneyClient(address)

    def roundtrips(self, n):
        return None

    def receive(self, n, start):
        import struct
        j = self.inner
        rule = j.MatchRule(type="signal", interface=SIG_IFACE, member=SIG_MEMBER)
        j.conn.send_and_get_reply(j.message_bus.AddMatch(rule))
        sock = j.conn.sock
        buf = bytearray()
        pos = got = 0
        t0 = start()
        while got < n:
            buf += sock.recv(1 << 16)
            while len(buf) - pos >= 16:
                body, fields = struct.unpack_from("<I4xI", buf, pos + 4)
                size = 16 + (fields + 7) // 8 * 8 + body
                if len(buf) - pos < size:
                    break
                got += buf[pos + 1] == 4
                pos += size
            del buf[:pos]
            pos = 0
        t = time.perf_counter() - t0
        return t

    def close(self):
        self.inner.close()


class AsyncPeerClient:
    """dbus-fast and dbus-next share their asyncio API."""
    module = None

    def __init__(self, address):
        mod = __import__(self.module, fromlist=["Message"])
        aio = __import__(self.module + ".aio", fromlist=["MessageBus"])
        self.Message, self.MessageType = mod.Message, mod.MessageType
        self.loop = asyncio.new_event_loop()

        async def connect():
            return await aio.MessageBus(bus_address=address).connect()
        self.bus = self.loop.run_until_complete(connect())

    def roundtrips(self, n):
        Message, bus = self.Message, self.bus

        async def go():
            t0 = time.perf_counter()
            for _ in range(n):
                reply = await bus.call(Message(destination=BUS[0], path=BUS[1], interface=BUS[2],
                                               member="GetNameOwner", signature="s", body=[BUS[0]]))
            t = time.perf_counter() - t0
            assert reply.body[0] == BUS[0], reply.body
            return t
        return self.loop.run_until_complete(go())

    def receive(self, n, start):
        Message, bus, loop = self.Message, self.bus, self.loop
        rule = "type='signal',interface='%s',member='%s'" % (SIG_IFACE, SIG_MEMBER)

        async def go():
            done = loop.create_future()
            got = [0]

            def handler(msg):
                if msg.message_type == self.MessageType.SIGNAL and msg.member == SIG_MEMBER:
                    got[0] += 1
                    if got[0] == n and not done.done():
                        done.set_result(None)
            await bus.call(Message(destination=BUS[0], path=BUS[1], interface=BUS[2], member="AddMatch",
                                   signature="s", body=[rule]))
            bus.add_message_handler(handler)
            t0 = start()
            await asyncio.wait_for(done, 30)
            t = time.perf_counter() - t0
            bus.remove_message_handler(handler)
            await bus.call(Message(destination=BUS[0], path=BUS[1], interface=BUS[2], member="RemoveMatch",
                                   signature="s", body=[rule]))
            return t
        return loop.run_until_complete(go())

    def close(self):
        self.bus.disconnect()
        self.loop.close()


class DbusFastClient(AsyncPeerClient):
    name = "dbus-fast"
    module = "dbus_fast"


class DbusNextClient(AsyncPeerClient):
    name = "dbus-next"
    module = "dbus_next"


CLIENTS = [NolkaClient, NolkaAsyncClient, DbusFastClient, JeepneyClient, DbusNextClient, CeilingClient]


def available(out):
    found = []
    for cls in CLIENTS:
        try:
            if cls is NolkaClient:
                import nolka.bus  # noqa: F401
            elif cls is NolkaAsyncClient:
                from nolka.bus.aio import AsyncConnection
                if not hasattr(AsyncConnection, "connect"):
                    raise ImportError("nolka.bus.aio.AsyncConnection has no connect(address)")
            elif cls in (JeepneyClient, CeilingClient):
                import jeepney.io.blocking  # noqa: F401
            else:
                __import__(cls.module + ".aio")
        except ImportError as e:
            out("note: %s not run: %s" % (cls.name, "nolka.bus is not in this tree yet"
                                          if cls in (NolkaClient, NolkaAsyncClient) else e))
            continue
        found.append(cls)
    return found


def run(args, out):
    if not shutil.which("dbus-daemon"):
        out("note: no dbus-daemon here (Debian package dbus-daemon): bus figures not run")
        return
    clients = available(out)
    calls = 2000 if args.quick else 10000
    signals = 5000 if args.quick else 20000
    rounds = args.rounds or (2 if args.quick else 5)
    daemon = Daemon()
    try:
        rt = {c.name: [] for c in clients}
        rx = {c.name: [] for c in clients}
        for r in range(rounds):
            k = r % len(clients)
            for cls in clients[k:] + clients[:k]:
                client = cls(daemon.address)
                try:
                    if client.roundtrips(min(200, calls)) is not None:  # warm-up
                        rt[cls.name].append(client.roundtrips(calls) / calls)
                    rx[cls.name].append(n_per_second(client, daemon.address, signals))
                finally:
                    client.close()
            sys.stderr.write("\rround %d/%d" % (r + 1, rounds))
            sys.stderr.flush()
        sys.stderr.write("\n")
        direct = []
        if NolkaClient in clients:
            import peerbench
            peerbench.run(args, direct.append, daemon)
    finally:
        daemon.close()
    out("Through a private dbus-daemon (%s): median of %d interleaved rounds (± half the spread)"
        % (daemon_version(), rounds))
    out("")
    head = "%-12s %22s %14s %24s %14s" % ("library", "round trip us/call", "vs nolka",
                                          "signals received per s", "vs nolka")
    out(head)
    out("-" * len(head))
    ref_rt = statistics.median(rt["nolka"]) if rt.get("nolka") else None
    ref_rx = statistics.median(rx["nolka"]) if rx.get("nolka") else None
    for cls in clients:
        a, b = rt[cls.name], rx[cls.name]
        ma, mb = statistics.median(a) if a else None, statistics.median(b)
        out("%-12s %22s %14s %24s %14s" % (
            cls.name, "%.1f ±%.0f%%" % (ma * 1e6, (max(a) - min(a)) / ma * 50) if a else "-",
            "%.2fx" % (ma / ref_rt) if ref_rt and a else "-",
            "%.0f ±%.0f%%" % (mb, (max(b) - min(b)) / mb * 50),
            "%.2fx" % (ref_rx / mb) if ref_rx else "-"))
    out("")
    out("Round trip: GetNameOwner answered by the daemon, %d calls per round; signals: %d small"
        " PropertiesChanged" % (calls, signals))
    out("per round from a separate emitter process. \"vs nolka\" above 1: nolka's blocking connection is"
        " faster.")
    out("nolka: blocking Connection.call / subscribe + process; nolka-aio: AsyncConnection; jeepney:"
        " blocking")
    out("send_and_get_reply / receive; dbus-fast and dbus-next: asyncio MessageBus. (ceiling): no library,")
    out("the socket read and the messages only framed and counted: what the daemon and the emitter allow.")
    for line in direct:
        out(line)


def n_per_second(client, address, n):
    emitter = subprocess.Popen([sys.executable, "-c", EMITTER, address, str(n)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert emitter.stdout.readline().strip() == "ready"

        def start():
            t0 = time.perf_counter()
            emitter.stdin.write("go\n")
            emitter.stdin.flush()
            return t0
        seconds = client.receive(n, start)
        assert emitter.stdout.readline().strip() == "sent"
    finally:
        try:
            emitter.stdin.write("quit\n")
            emitter.stdin.close()
        except OSError:
            pass
        emitter.wait()
    return n / seconds


def daemon_version():
    try:
        out = subprocess.check_output(["dbus-daemon", "--version"], universal_newlines=True)
        return out.splitlines()[0]
    except (OSError, subprocess.SubprocessError):
        return "dbus-daemon"
