"""A private dbus-daemon on a socket in a temporary folder."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from .errors import CommandError

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""


def default_signals():
    """In a child before it runs: the stop signals as a new program expects them, whatever
    this process inherited (a background job of a shell ignores SIGINT)."""
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)


class DaemonError(CommandError):
    pass


class PrivateBus:
    """dbus-daemon started on a socket in a fresh temporary folder; `address` once started."""

    def __init__(self, timeout=10.0):
        exe = shutil.which("dbus-daemon")
        if exe is None:
            raise DaemonError("no bus given, DBUS_SESSION_BUS_ADDRESS is not set, and "
                              "dbus-daemon is not installed to start a private one")
        self.folder = tempfile.mkdtemp(prefix="nolka-bus-")
        path = os.path.join(self.folder, "bus")
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(_CONFIG % path)
        log_path = os.path.join(self.folder, "daemon.log")
        try:
            with open(log_path, "w") as log:
                self.process = subprocess.Popen(
                    [exe, "--nofork", "--print-address", "--config-file=" + config],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                    universal_newlines=True, preexec_fn=default_signals)
        except OSError as exc:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise DaemonError("cannot start dbus-daemon: %s" % exc)
        line = self.process.stdout.readline().strip()
        if not line:
            with open(log_path) as log:
                err = log.read().strip().splitlines()
            self.stop()
            raise DaemonError("dbus-daemon did not start%s" % (": " + err[-1] if err else ""))
        deadline = time.monotonic() + timeout
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.address = line

    def stop(self):
        proc = getattr(self, "process", None)
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc is not None and proc.stdout:
            proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def cmd_bus(args):
    """`nolka bus`: a private daemon until interrupted."""
    import sys
    with PrivateBus() as private:
        sys.stdout.write(private.address + "\n")
        sys.stdout.flush()
        sys.stderr.write("nolka: a private dbus-daemon runs at %s; interrupt to stop it\n"
                         % private.address)
        sys.stderr.flush()
        while private.process.poll() is None:
            time.sleep(0.2)
        raise DaemonError("dbus-daemon stopped by itself")
