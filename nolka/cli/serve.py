"""`nolka serve`: an echo object on a peer-to-peer server, to try peer connections with."""

import sys

from .errors import CommandError, UsageError
from .output import notice

PATH = "/org/nolka/Echo"
INTERFACE = "org.nolka.Echo"


def add_arguments(p):
    p.add_argument("--listen", metavar="ADDR", default="unix:tmpdir=/tmp",
                   help="the address to listen on: unix:path=, unix:abstract=, unix:dir=, "
                        "unix:tmpdir= or tcp:host=,port= (default unix:tmpdir=/tmp)")
    p.add_argument("--anonymous", action="store_true",
                   help="also let in clients that do not authenticate (ANONYMOUS)")
    p.add_argument("--any-user", action="store_true",
                   help="let in every user the system vouches for, not only this one")


def _echo_interface(server):
    from ..service import ServiceInterface, method, signal

    class Echo(ServiceInterface, name=INTERFACE):
        @method("v", "v")
        def Echo(self, value):
            return value

        @method()
        def Say(self, text: "s") -> "u":
            clients = server.connections
            for conn in clients:
                echo = _echoes.get(conn)
                if echo is not None:
                    echo.Said(text)
            return len(clients)

        @signal()
        def Said(self, text: "s"):
            pass
    return Echo


_echoes = {}      # connection -> its Echo


def cmd_serve(args):
    from ..bus.address import AddressError
    from ..bus.server import Server
    from ..service import export
    if not args.listen.strip():
        raise UsageError("--listen needs a D-Bus address")

    def on_connection(conn):
        for gone in set(_echoes) - set(server.connections):
            del _echoes[gone]
        echo = _echoes[conn] = Echo()
        export(conn, PATH, echo)
        notice("a client: %s" % (conn.credentials,))

    policy = {"policy": lambda credentials: credentials.uid is not None} if args.any_user else {}
    try:
        server = Server(args.listen, on_connection, allow_anonymous=args.anonymous, **policy)
    except AddressError as exc:
        raise UsageError(str(exc))
    except OSError as exc:
        raise CommandError("cannot listen on %s: %s" % (args.listen, exc.strerror or exc))
    Echo = _echo_interface(server)
    with server:
        sys.stdout.write(server.address + "\n")
        sys.stdout.flush()
        notice("serving %s at %s; interrupt to stop" % (INTERFACE, PATH))
        server.serve_forever()
    return 0
