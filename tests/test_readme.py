"""Every example of the README, run as written on a private dbus-daemon: each prints what it shows.

A shell example's output lines are compared with what the command prints (numbers, which differ
from run to run, and "..." match anything); a Python example's `print(...)  # text` lines name what
it prints, in order (a trailing parenthesis is commentary).
"""

import importlib.util
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import time

import pytest

import nolka

pytest.importorskip("nolka.bus")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("NOLKA_SOURCE_ROOT") or os.path.dirname(HERE)
README = os.path.join(ROOT, "README.md")
PACKAGE_PARENT = os.path.dirname(os.path.dirname(nolka.__file__))
SERVICE_SPLIT = "# a client, in another"


def _text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def fenced(lang):
    """The README's ```lang blocks, as (line number, text)."""
    out = []
    for m in re.finditer(r"^```%s\n(.*?)^```$" % lang, _text(), re.M | re.S):
        out.append((_text().count("\n", 0, m.start()) + 1, m.group(1)))
    return out


def console():
    """The indented `$ command` session: [(command, comment, shown output lines)]."""
    lines = _text().splitlines()
    first = next(i for i, l in enumerate(lines) if l.startswith("    $ "))
    entries = []
    i = first
    while i < len(lines) and lines[i].startswith("    "):
        line = lines[i][4:]
        i += 1
        if not line.startswith("$ "):
            entries[-1][2].append(line)
            continue
        command = line[2:]
        while command.rstrip().endswith("\\"):
            command = command.rstrip()[:-1] + " " + lines[i].strip()
            i += 1
        comment = ""
        m = re.search(r"\s{2,}# ", command)
        if m:
            command, comment = command[:m.start()], command[m.end():]
        entries.append((command.strip(), comment.strip(), []))
    return entries


def shown(text):
    """A regular expression for output shown as `text`."""
    pattern = re.escape(text)
    pattern = re.sub(r"(\\ )+", " +", pattern)
    pattern = re.sub(r"\d+", r"\\d+", pattern.replace(re.escape("..."), "\x00"))
    return pattern.replace("\x00", ".*")


def printed(code):
    """What the `print(...)  # text` lines of `code` say they print, in order."""
    out = []
    for line in code.splitlines():
        m = re.match(r"\s*print\(.*\)\s+# (.*)$", line)
        if m:
            out.append(re.sub(r" \(.*\)$", "", m.group(1)))
    return out


def codegen_command():
    """The ```sh command that writes the example_client module the codegen example imports."""
    (command,) = [sh.strip() for _, sh in fenced("sh") if "-o example_client.py" in sh]
    return command


def assert_prints(code, stdout):
    want = printed(code)
    got = stdout.splitlines()
    rest = iter(got)
    # "..." stands for what differs from run to run
    missing = [w for w in want if not any(
        re.match(".*".join(re.escape(p) for p in w.split("...")) + r"\Z", line)
        for line in rest)]
    assert missing == [], "printed %r" % got


def calculator():
    """The Calculator class of the services example, which later examples use as "the class
    above", with its imports."""
    code = next(c for _, c in fenced("python") if "class Calculator" in c)
    head = code[:code.index("# the service, in one program")]
    return head


@pytest.fixture(scope="module")
def readme_bus(tmp_path_factory):
    from bus_daemon import BusDaemon
    with BusDaemon(str(tmp_path_factory.mktemp("readme-bus"))) as daemon:
        yield daemon.address


def env_for(address, *paths):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_PARENT] + list(paths))
    return env


def run_python(code, env, cwd):
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, cwd=cwd,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def wait_for_name(address, name):
    from nolka.bus import Connection
    from nolka.interfaces.bus import DBus
    with Connection(address) as conn:
        deadline = time.monotonic() + 20
        while not DBus(conn).NameHasOwner(name):
            assert time.monotonic() < deadline, "%s never appeared" % name
            time.sleep(0.05)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    finally:
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()


def test_the_readme_has_the_examples_these_tests_run():
    blocks = [code for _, code in fenced("python")]
    assert len(blocks) >= 5 and codegen_command()
    assert sum(SERVICE_SPLIT in code for code in blocks) >= 2
    assert any("AsyncConnection" in code and "asyncio" in code for code in blocks)
    assert any("AsyncProxyObject(conn" in code for code in blocks)
    commands = [c for c, _, _ in console()]
    assert commands[0] == "nolka bus &" and any("NameHasOwner" in c for c in commands)
    assert printed('print(calc.Add(2, 3))  # 5 (converted)') == ["5"]


@pytest.mark.parametrize("number", range(len(fenced("python"))),
                         ids=["line%d" % n for n, _ in fenced("python")])
def test_python_example(number, readme_bus, tmp_path):
    line, code = fenced("python")[number]
    for module in ("gi", "trio"):        # examples of optional libraries run where they are
        if re.search(r"^(from|import) %s\b" % module, code, re.M) \
                and importlib.util.find_spec(module) is None:
            pytest.skip("the example needs %s" % module)
    env = env_for(readme_bus, str(tmp_path))
    if "Calculator()" in code and "class Calculator" not in code:
        code = calculator() + code
    if SERVICE_SPLIT in code:
        # the service in one program, the clients in another
        server_code, client_code = code.split(SERVICE_SPLIT)
        server = subprocess.Popen([sys.executable, "-c", server_code], env=env,
                                  cwd=str(tmp_path), stdin=subprocess.DEVNULL)
        try:
            wait_for_name(readme_bus, re.search(r'request_name\("([^"]+)"', server_code).group(1))
            # the client's program has the imports and classes above the service too
            head = server_code.split("# the service, in one program")[0]
            out = run_python(head + client_code, env, str(tmp_path))
        finally:
            stop(server)
        assert_prints(client_code, out)
        return
    service = None
    if "from example_client import" in code:
        # the service and the command it is generated by, as the README shows them
        service = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "service.py")],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   universal_newlines=True)
        try:
            assert service.stdout.readline().startswith("serving")
            args = shlex.split(codegen_command())
            assert args[0] == "nolka"
            subprocess.run([sys.executable, "-m", "nolka"] + args[1:], env=env, check=True,
                           cwd=str(tmp_path), timeout=60)
        except BaseException:
            stop(service)
            raise
    try:
        out = run_python(code, env, str(tmp_path))
    finally:
        if service is not None:
            stop(service)
    assert_prints(code, out)


def _readline(stream, timeout=20):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no output within %s seconds" % timeout
    return stream.readline()


def test_command_session(tmp_path):
    """The shell session of "The command", run command by command from its `nolka bus &`."""
    nolka = [sys.executable, "-m", "nolka"]
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    entries = console()
    started = []
    emit = None
    try:
        for command, comment, output in entries:
            if command == "nolka bus &":
                bus = subprocess.Popen(nolka + ["bus"], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, universal_newlines=True)
                started.append(bus)
                address = _readline(bus.stdout).strip()
                assert re.match(shown(comment.replace("prints ", "", 1)) + r"\Z", address), \
                    address
                continue
            if command.startswith("export "):
                name, _, value = command[len("export "):].partition("=")
                real = address.split(",guid=")[0]
                assert re.match(shown(value) + r"\Z", real), (value, real)
                env[name] = real
                continue
            args = shlex.split(command)
            assert args[0] == "nolka", command
            if args[1] == "emit":
                emit = args
            if "monitor" in args:
                # until interrupted: start it, make traffic, see it, interrupt it
                monitor = subprocess.Popen(nolka + args[1:], cwd=str(tmp_path),
                                           env=env,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           universal_newlines=True)
                started.append(monitor)
                assert "monitoring" in _readline(monitor.stderr)
                subprocess.run(nolka + emit[1:], env=env, check=True, timeout=60)
                seen = b""
                while b"org.example.Demo" not in seen:
                    # the fd itself: a text wrapper may hold what select() no longer sees
                    ready, _, _ = select.select([monitor.stdout], [], [], 20)
                    assert ready, "the monitor showed nothing: %r" % seen
                    seen += os.read(monitor.stdout.fileno(), 65536)
                monitor.send_signal(signal.SIGINT)
                monitor.wait(10)
                assert "Traceback" not in monitor.stderr.read()
                continue
            proc = subprocess.run(nolka + args[1:], env=env, cwd=str(tmp_path),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=60)
            assert (proc.returncode, proc.stderr) == (0, ""), command
            if output:
                want = "\n".join(shown(l) for l in output) + r"\n\Z"
                assert re.match(want, proc.stdout), (command, proc.stdout)
            elif args[1] == "decode":
                assert "org.example.Demo" in proc.stdout
    finally:
        for proc in reversed(started):
            stop(proc)
    assert emit is not None and os.path.getsize(str(tmp_path / "capture.pcap")) > 0
