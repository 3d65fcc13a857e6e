"""Direct beside daemon: the same nolka workloads through the private dbus-daemon and over a
peer-to-peer connection to a nolka server, with the other end a nolka service in a process of its own.

Workloads (client: nolka's blocking Connection, the asyncio one for "pipelined"):
  sequential  org.freedesktop.DBus.Peer.Ping, one call after the other (answered by the service's
              connection without a handler: the cheapest answer a peer gives)
  pipelined   Ping with 64 calls in flight at once (AsyncConnection, asyncio.gather)
  service     org.nolka.Bench.Add(ii) -> i served by an exported ServiceInterface, one after the other
  signals     the service writes N small PropertiesChanged signals pre-serialized in one go (as the
              bus mode's emitter does); the client counts them; N over the time to the last one
Through the daemon the client calls the service's well-known name and subscribes with a match rule;
directly it has no name, no match rule and no daemon. The daemon's CPU time per call (utime + stime
from /proc) is what the daemon spends routing the call and its reply.
"""

import asyncio
import os
import statistics
import subprocess
import sys
import time

NAME, PATH, IFACE = "org.nolka.Bench", "/bench", "org.nolka.Bench"
PEER = "org.freedesktop.DBus.Peer"
SIG_PATH = "/org/bluez/hci0/dev_00_1A_7D_DA_71_13"
WINDOW = 64

SERVICE = r'''
import sys, threading
from nolka.bus import Connection, signal, _codec
from nolka.bus.server import Server
from nolka.service import ServiceInterface, export, method

class Bench(ServiceInterface, name=%(iface)r):
    @method()
    def Add(self, a: "i", b: "i") -> "i":
        return a + b

def serve(conn):
    export(conn, %(path)r, Bench())

mode, where = sys.argv[1], sys.argv[2]
if mode == "bus":
    conn = Connection(where)
    serve(conn)
    conn.request_name(%(name)r, 4)
    threading.Thread(target=conn.run_forever, daemon=True).start()
    target = lambda: conn
    print("ready", conn.unique_name, flush=True)
else:
    server = Server(where, serve).start()
    target = lambda: [c for c in server.connections if not c.closed][0]
    print("ready", server.address, flush=True)
for line in sys.stdin:
    words = line.split()
    if words[0] != "flood":
        break
    n = int(words[1])
    blob = b"".join(_codec.serialize(signal(%(sig_path)r, "org.freedesktop.DBus.Properties",
                                            "PropertiesChanged", "sa{sv}as",
                                            ["org.bluez.Device1", {"RSSI": -40 - i %% 50}, []]),
                                     1000 + i) for i in range(n))
    print("built", flush=True)
    sys.stdin.readline()
    conn = target()
    with conn._send_lock:
        conn._sock.sendall(blob)
    print("sent", flush=True)
''' % dict(iface=IFACE, path=PATH, name=NAME, sig_path=SIG_PATH)


class Peer:
    """The service process, on the bus at `address` (mode "bus") or serving directly ("direct")."""

    def __init__(self, mode, address):
        # From bench/, so that the installed package is imported, not the unbuilt source tree.
        self.proc = subprocess.Popen([sys.executable, "-c", SERVICE, mode, address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True, cwd=os.path.dirname(os.path.abspath(__file__)))
        words = self.proc.stdout.readline().split()
        if not words or words[0] != "ready":
            raise RuntimeError("the bench service did not start")
        self.address = words[1] if mode == "direct" else address
        self.destination = NAME if mode == "bus" else None

    def tell(self, line, expect):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self.proc.stdout.readline().strip()
        assert got == expect, got

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def cpu_seconds(pid):
    if pid is None:
        return 0.0
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sequential(conn, make, n):
    t0 = time.perf_counter()
    for _ in range(n):
        reply = conn.call(make())
    return (time.perf_counter() - t0) / n, reply


def pipelined(address, bus, destination, n):
    from nolka.bus import method_call
    from nolka.bus.aio import AsyncConnection
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    async def go():
        conn = await AsyncConnection.connect(address, bus=bus)
        try:
            calls = lambda k: [conn.call(method_call(destination, PATH, PEER, "Ping"))
                               for _ in range(k)]
            await asyncio.gather(*calls(WINDOW))               # warm-up
            t0 = time.perf_counter()
            for _ in range(n // WINDOW):
                await asyncio.gather(*calls(WINDOW))
            return (time.perf_counter() - t0) / (n // WINDOW * WINDOW)
        finally:
            await conn.close()
    try:
        return loop.run_until_complete(go())
    finally:
        loop.close()
        asyncio.set_event_loop(None)


def flood(conn, peer, n):
    got = [0]

    def on_signal(msg):
        got[0] += 1
    sub = conn.subscribe(on_signal, interface="org.freedesktop.DBus.Properties",
                         member="PropertiesChanged")
    peer.tell("flood %d" % n, "built")
    t0 = time.perf_counter()
    peer.proc.stdin.write("go\n")
    peer.proc.stdin.flush()
    while got[0] < n:
        if not conn.process(timeout=10):
            raise RuntimeError("signals stopped at %d of %d" % (got[0], n))
    t = time.perf_counter() - t0
    assert peer.proc.stdout.readline().strip() == "sent"
    sub.cancel()
    return n / t


def one_round(mode, daemon, calls, signals):
    from nolka.bus import Connection, method_call
    bus = mode == "bus"
    peer = Peer(mode, daemon.address if bus else "unix:dir=" + daemon.dir)
    try:
        conn = Connection(peer.address, bus=bus)
        try:
            dest = peer.destination
            ping = lambda: method_call(dest, PATH, PEER, "Ping")
            add = lambda: method_call(dest, PATH, IFACE, "Add", "ii", [20, 22])
            sequential(conn, ping, 200)
            cpu = cpu_seconds(daemon.proc.pid if bus else None)
            seq, _ = sequential(conn, ping, calls)
            cpu = (cpu_seconds(daemon.proc.pid if bus else None) - cpu) / calls
            svc, reply = sequential(conn, add, calls)
            assert reply.body == [42], reply.body
            rx = flood(conn, peer, signals)
            pipe = pipelined(peer.address, bus, dest, calls)
        finally:
            conn.close()
    finally:
        peer.close()
    return {"sequential": seq, "pipelined": pipe, "service": svc, "signals": rx,
            "daemon cpu": cpu}


def run(args, out, daemon):
    calls = 2000 if args.quick else 10000
    signals = 5000 if args.quick else 20000
    rounds = args.rounds or (2 if args.quick else 5)
    got = {"bus": [], "direct": []}
    for r in range(rounds):
        for mode in (("bus", "direct") if r % 2 == 0 else ("direct", "bus")):
            got[mode].append(one_round(mode, daemon, calls, signals))
        sys.stderr.write("\rdirect beside daemon: round %d/%d" % (r + 1, rounds))
        sys.stderr.flush()
    sys.stderr.write("\n")

    def med(mode, key):
        values = [g[key] for g in got[mode]]
        m = statistics.median(values)
        return m, (max(values) - min(values)) / m * 50 if m else 0.0
    out("")
    out("nolka direct (peer to peer, no daemon) beside nolka through the daemon: median of %d"
        " interleaved rounds" % rounds)
    out("")
    head = "%-34s %18s %18s %12s" % ("workload", "through daemon", "direct", "direct is")
    out(head)
    out("-" * len(head))
    for key, label in (("sequential", "sequential Ping, us/call"),
                       ("pipelined", "pipelined Ping (64 in flight), us"),
                       ("service", "service Add(ii), us/call")):
        (b, bs), (d, ds) = med("bus", key), med("direct", key)
        out("%-34s %18s %18s %12s" % (label, "%.1f ±%.0f%%" % (b * 1e6, bs),
                                      "%.1f ±%.0f%%" % (d * 1e6, ds), "%.2fx faster" % (b / d)))
    (b, bs), (d, ds) = med("bus", "signals"), med("direct", "signals")
    out("%-34s %18s %18s %12s" % ("signal flood, signals/s", "%.0f ±%.0f%%" % (b, bs),
                                  "%.0f ±%.0f%%" % (d, ds), "%.2fx faster" % (d / b)))
    cpu, _ = med("bus", "daemon cpu")
    out("")
    out("The daemon's own CPU time per sequential Ping (routing the call and its reply): %.1f us."
        % (cpu * 1e6))
    out("%d calls and %d signals per round; the service is a nolka process of its own (a blocking"
        % (calls, signals))
    out("Connection on the bus owning %s, or a nolka Server); the client a nolka Connection." % NAME)
