import logging
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from nolka import nolka_struct


@pytest.fixture
def ns():
    return nolka_struct


def run_python(code, optimize=False, env=None, check=True):
    """Runs `code` in a fresh interpreter (with -O when asked); returns its stdout."""
    cmd = [sys.executable]
    if optimize:
        cmd.append("-O")
    cmd += ["-c", textwrap.dedent(code)]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, cwd=os.path.dirname(__file__))
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed (%d):\n%s" % (proc.returncode, proc.stderr))
    return proc.stdout if check else proc


SOURCE_ROOT = os.environ.get(
    "NOLKA_SOURCE_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_copy(tmp_path, **env):
    """Builds a copy of the module with the given build variables set; returns its package root."""
    root = tmp_path / "copy"
    pkg = root / "nolka"
    pkg.mkdir(parents=True)
    for name in ("__init__.py", "message.py", "types.py"):
        shutil.copy(os.path.join(SOURCE_ROOT, "nolka", name), str(pkg / name))
    proc = subprocess.run(
        [sys.executable, "setup.py", "-q", "build_ext", "--build-lib", str(root),
         "--build-temp", str(tmp_path / "tmp")],
        cwd=SOURCE_ROOT, env=dict(os.environ, **env), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, universal_newlines=True)
    assert proc.returncode == 0, proc.stdout
    return str(root)


@pytest.fixture
def records():
    """The records made on the module logger while the test runs."""
    class Collect(logging.Handler):
        def __init__(self):
            logging.Handler.__init__(self)
            self.records = []

        def emit(self, record):
            self.records.append(record)

    handler = Collect()
    logger = logging.getLogger("nolka.nolka_struct")
    logger.addHandler(handler)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)


class TraceLogger(nolka_struct.RecursiveLogger):
    """A RecursiveLogger that keeps every trace message it is given."""

    def __init__(self, logger=None):
        nolka_struct.RecursiveLogger.__init__(self, logger)
        self.calls = []

    def warning(self, msg, *args, **kwargs):
        self.calls.append((msg,) + args)

    def messages(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def trace_logger():
    return TraceLogger()


@pytest.fixture(scope="session")
def bus_address(tmp_path_factory):
    """The address of a private dbus-daemon on a unix socket (EXTERNAL), for the session."""
    from bus_daemon import BusDaemon
    with BusDaemon(str(tmp_path_factory.mktemp("bus"))) as daemon:
        yield daemon.address


@pytest.fixture(scope="session")
def tcp_bus_address(tmp_path_factory):
    """The address of a private dbus-daemon on tcp (DBUS_COOKIE_SHA1 and ANONYMOUS)."""
    from bus_daemon import BusDaemon
    with BusDaemon(str(tmp_path_factory.mktemp("tcpbus")), listen="tcp:host=127.0.0.1,port=0",
                   auth=("DBUS_COOKIE_SHA1", "ANONYMOUS"), allow_anonymous=True) as daemon:
        yield daemon.address


# Factor on the time limits that tell linear work from a stall. The work they
# bound takes a small fraction of a second here; the margin keeps a busy or
# small machine (suites of several interpreters at once on two cores) from
# failing them, while quadratic work still misses them by far. The sanitizers
# (tools/sanitize.py) slow everything down several times more.
SLOW = 5.0 * (10.0 if os.environ.get("NOLKA_SANITIZER") else 1.0)


def load_module(path, name):
    """The Python file at `path` imported as a module named `name`."""
    import importlib.util
    found = importlib.util.spec_from_file_location(name, str(path))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
