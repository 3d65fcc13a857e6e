"""A service the test bus starts on demand (see test_names.py): owns the name given,
answers org.nolka.Test.Activated.Hello with its pid, and ends when its bus does."""

import os
import sys

from nolka.bus import Connection
from nolka.service import ServiceInterface, export, method


class Activated(ServiceInterface, name="org.nolka.Test.Activated"):
    @method()
    def Hello(self) -> "u":
        return os.getpid()


def main():
    with Connection(os.environ["DBUS_STARTER_ADDRESS"]) as conn:
        export(conn, "/org/nolka/Test/Activated", Activated())
        conn.request_name(sys.argv[1])
        try:
            conn.run_forever()
        except ConnectionError:
            pass


if __name__ == "__main__":
    main()
