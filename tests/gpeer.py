"""Runs tests/gdbus_names_peer.py under the system python3 and talks to it by lines."""

import os
import queue
import subprocess
import threading

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


def have_gi():
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gio', '2.0')"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class GPeer:
    """The GDBus peer: `send(line)` a command, `expect(prefix)` the next line that starts so."""

    def __init__(self, address):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "gdbus_names_peer.py"),
                                      address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True)
        self.lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self.expect("READY")
        self.unique_name = ready.split()[1]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=10.0):
        """The next line starting with `prefix` (lines before it are dropped)."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("the GDBus peer said no %r within %gs" % (prefix, timeout))
            if line is None:
                raise AssertionError("the GDBus peer ended before saying %r" % prefix)
            if line.startswith(prefix):
                return line

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
