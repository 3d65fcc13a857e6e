"""A program on GLib's main loop using nolka.bus.glib, for test_loops.py; runs under the system
python3 (python3-gi) with this tree on PYTHONPATH.

    python3 glib_program.py ADDRESS

Serves org.nolka.Test.Doubler at /d from the main loop, prints "tick N" for each Tick
signal, prints "READY <unique name>" and obeys lines on stdin:

    call DEST SILENT   call_async Double(21) and Refuse to DEST and a call to SILENT, which
                       never answers (0.3 s); prints "reply 42", "error <class name> True",
                       "timeout" in the order they end
"""

import sys

from gi.repository import GLib

from nolka.bus import errors, method_call
from nolka.bus.glib import GLibConnection
from nolka.service import ServiceInterface, export, method


class Doubler(ServiceInterface, name="org.nolka.Test.Doubler"):
    @method()
    def Double(self, x: "i") -> "i":
        return 2 * x


def say(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def main():
    loop = GLib.MainLoop()
    conn = GLibConnection(sys.argv[1])
    export(conn.connection, "/d", Doubler())
    conn.connection.subscribe(lambda msg: say("tick", msg.body[0]),
                              interface="org.nolka.Test.Tick")

    def done(reply, error):
        if error is None:
            say("reply", *reply.body)
        elif isinstance(error, TimeoutError):
            say("timeout")
        else:
            say("error", type(error).__name__, isinstance(error, errors.DBusError))

    def on_stdin(fd, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words and words[0] == "call":
            dest, silent = words[1], words[2]
            conn.call_async(method_call(dest, "/d", "org.nolka.Test.Doubler", "Double", "i",
                                        [21]), done)
            conn.call_async(method_call(dest, "/d", "org.nolka.Test.Doubler", "Refuse"), done)
            conn.call_async(method_call(silent, "/silent", "org.nolka.Test.Silent", "Wait"),
                            done, timeout=0.3)
        return True

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(),
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    say("READY", conn.unique_name)
    loop.run()
    conn.close()


if __name__ == "__main__":
    main()
