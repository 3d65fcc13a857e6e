"""A small D-Bus service: run it, then poke at it from another terminal.

    python examples/service.py            # on the session bus
    gdbus call --session --dest org.nolka.Example --object-path /org/nolka/Example \\
        --method org.nolka.Example.Add 2 3
    gdbus introspect --session --dest org.nolka.Example --object-path /org/nolka/Example

It owns the name org.nolka.Example and exports /org/nolka/Example with the
interface org.nolka.Example: Echo(v) -> v, Add(ii) -> i, the read-only
property Count (u, the method calls answered so far; PropertiesChanged says
when it grows) and the signal Called(s) naming each method called. It runs
until interrupted. `--address ADDRESS` uses another bus than the session's.
"""

import argparse
import sys

from nolka.bus import Connection
from nolka.service import ServiceInterface, dbus_property, export, method, signal

NAME = "org.nolka.Example"
PATH = "/org/nolka/Example"
DO_NOT_QUEUE = 4
PRIMARY_OWNER = 1


class Example(ServiceInterface, name=NAME):
    def __init__(self):
        ServiceInterface.__init__(self)
        self._count = 0

    def _answered(self, member):
        self._count += 1
        self.Called(member)
        self.emit_changed("Count")

    @method("v", "v")
    def Echo(self, value):
        self._answered("Echo")
        return value

    @method()
    def Add(self, a: "i", b: "i") -> "i":
        self._answered("Add")
        return a + b

    @dbus_property("u")
    def Count(self):
        return self._count

    @signal("s")
    def Called(self, member):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description="The nolka example service.")
    parser.add_argument("--address", help="the bus to use (default: the session bus)")
    args = parser.parse_args(argv)
    try:
        with Connection(args.address) if args.address else Connection.session() as conn:
            export(conn, PATH, Example())
            if conn.request_name(NAME, DO_NOT_QUEUE) != PRIMARY_OWNER:
                print("the name %s is taken" % NAME, file=sys.stderr)
                return 1
            print("serving %s at %s on %s" % (NAME, PATH, conn.unique_name), flush=True)
            conn.run_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
