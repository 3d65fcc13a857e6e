"""A private dbus-daemon for the tests, with a configuration of its own.

    with BusDaemon(directory) as bus:          # unix socket, EXTERNAL
        conn = Connection(bus.address)

    BusDaemon(directory, listen="tcp:host=127.0.0.1,port=0",
              auth=("DBUS_COOKIE_SHA1", "ANONYMOUS"), allow_anonymous=True)

conftest.py makes one of each for the whole session (fixtures `bus_address`
and `tcp_bus_address`).
"""

import os
import select
import shutil
import signal
import subprocess
import time

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{listen}</listen>
{auth}
{anonymous}
{services}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">134217728</limit>
  <limit name="reply_timeout">60000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
</busconfig>
"""


class BusDaemon:
    """A dbus-daemon started on `listen` (default: a unix socket in `directory`)."""

    def __init__(self, directory, listen=None, auth=("EXTERNAL",), allow_anonymous=False,
                 env=None, service_dir=None):
        self.directory = directory
        self.listen = listen or "unix:path=%s" % os.path.join(directory, "bus")
        self.auth = auth
        self.allow_anonymous = allow_anonymous
        self.env = env
        self.service_dir = service_dir    # .service files the bus may activate
        self.proc = None
        self.address = None

    def start(self, timeout=20.0):
        exe = shutil.which("dbus-daemon")
        if exe is None:
            raise RuntimeError("dbus-daemon is not installed (Debian package dbus-daemon)")
        config = os.path.join(self.directory, "bus.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(
                listen=self.listen,
                auth="\n".join("  <auth>%s</auth>" % a for a in self.auth),
                anonymous="  <allow_anonymous/>" if self.allow_anonymous else "",
                services="  <servicedir>%s</servicedir>" % self.service_dir
                if self.service_dir else ""))
        self.proc = subprocess.Popen(
            [exe, "--nofork", "--nopidfile", "--print-address", "--config-file=" + config],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            env=self.env)
        deadline = time.monotonic() + timeout
        line = b""
        poll = select.poll()
        poll.register(self.proc.stdout.fileno(), select.POLLIN)
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if not poll.poll(max(remaining, 0) * 1000.0):
                self.stop()
                raise RuntimeError("dbus-daemon did not start within %gs" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                err = self.proc.stderr.read().decode("utf-8", "replace")
                self.stop()
                raise RuntimeError("dbus-daemon failed to start: %s" % err)
            line += chunk
        self.address = line.decode("ascii").strip()
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                # Exited between poll() and the signal (3.7 does not hide this).
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
