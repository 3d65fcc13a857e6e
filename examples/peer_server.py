"""A peer-to-peer D-Bus server: no bus daemon, clients connect to it directly.

    python examples/peer_server.py                        # unix:tmpdir=/tmp
    python examples/peer_server.py --listen tcp:host=127.0.0.1,port=0
    nolka call --peer ADDRESS - /org/nolka/Chat org.nolka.Chat.Say s hello

or from Python: ProxyObject(Connection.peer(ADDRESS), None, "/org/nolka/Chat"). (The gdbus command
says Hello on any --address, as to a bus, so it cannot talk to a peer; GDBus itself can, with
Gio.DBusConnection.new_for_address_sync and only the AUTHENTICATION_CLIENT flag.)

It prints the address to connect to (with the server's GUID) and exports /org/nolka/Chat on each
client's connection with the interface org.nolka.Chat: Say(s) -> u sends the signal Said(s, u) to
every client connected (the u is the speaker's connection number) and returns how many heard it;
Clients (u) is a read-only property. Clients must be of the same user (EXTERNAL on unix sockets, a
cookie from ~/.dbus-keyrings on tcp) unless --anonymous is given. It runs until interrupted.
"""

import argparse
import sys

from nolka.bus.server import Server
from nolka.service import ServiceInterface, dbus_property, export, method, signal

PATH = "/org/nolka/Chat"


class Chat(ServiceInterface, name="org.nolka.Chat"):
    def __init__(self, server, number):
        ServiceInterface.__init__(self)
        self.server = server
        self.number = number

    @method()
    def Say(self, text: "s") -> "u":
        clients = self.server.connections          # those still connected
        for conn in clients:
            chat = rooms.get(conn)
            if chat is not None:
                chat.Said(text, self.number)
        return len(clients)

    @signal()
    def Said(self, text: "s", speaker: "u"):
        pass

    @dbus_property("u")
    def Clients(self):
        return len(self.server.connections)


rooms = {}      # connection -> its Chat


def main(argv=None):
    parser = argparse.ArgumentParser(description="A nolka peer-to-peer server.")
    parser.add_argument("--listen", default="unix:tmpdir=/tmp",
                        help="the address to listen on (default: unix:tmpdir=/tmp)")
    parser.add_argument("--anonymous", action="store_true",
                        help="also let in clients that do not say who they are")
    args = parser.parse_args(argv)
    count = [0]

    def on_connection(conn):
        count[0] += 1
        chat = Chat(server, count[0])
        export(conn, PATH, chat)
        for gone in set(rooms) - set(server.connections):
            del rooms[gone]
        rooms[conn] = chat
        print("client %d: %s" % (count[0], conn.credentials), file=sys.stderr, flush=True)

    try:
        with Server(args.listen, on_connection, allow_anonymous=args.anonymous) as server:
            print(server.address, flush=True)
            server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
