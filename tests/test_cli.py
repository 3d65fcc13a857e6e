"""The nolka command, run as a user runs it, against a dbus-daemon of its own and GDBus peers."""

import contextlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from nolka import __version__ as nolka_version, nolka_struct
from nolka.cli.signature import parse
from nolka.message import HeaderField, Message, MessageType
from nolka.cli.values import PLAIN, Style, convert_args, format_body
from nolka.types import ObjectPath, Variant

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "gdbus_cli_service.py")
SYSTEM_PYTHON = "/usr/bin/python3"

needs_daemon = pytest.mark.skipif(shutil.which("dbus-daemon") is None and not os.environ.get("CI"),
                                  reason="dbus-daemon is not installed")
needs_dbus_monitor = pytest.mark.skipif(
    shutil.which("dbus-monitor") is None and not os.environ.get("CI"),
    reason="dbus-monitor is not installed")


def _has_gi():
    try:
        return subprocess.call([SYSTEM_PYTHON, "-c", "import gi"], stderr=subprocess.DEVNULL) == 0
    except OSError:
        return False


needs_gi = pytest.mark.skipif(not _has_gi() and not os.environ.get("CI"),
                              reason="GLib's Python bindings are not installed")
needs_busctl = pytest.mark.skipif(shutil.which("busctl") is None,
                                  reason="busctl is not installed")

TREE_OBJECTS = 120   # below /org/nolka/Tree of the test service, 25 to a group

@pytest.fixture(scope="module")
def bus(bus_address):
    """The address of the tests' private dbus-daemon."""
    return bus_address


@pytest.fixture(scope="module")
def service(bus):
    """GDBus's org.nolka.TestService on the bus; its process."""
    proc = start([SYSTEM_PYTHON, SERVICE, bus, str(TREE_OBJECTS)], stdin=subprocess.PIPE,
                 stdout=subprocess.PIPE, universal_newlines=True)
    assert _readline(proc.stdout) == "ready\n"
    try:
        yield proc
    finally:
        proc.stdin.close()
        proc.wait(10)
        proc.stdout.close()


def default_signals():
    """For each child: the stop signals at their defaults, whatever the suite inherited (a
    background job of a non-interactive shell starts with SIGINT ignored)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def start(args, **kwargs):
    """Popen of a child with the stop signals at their defaults."""
    return subprocess.Popen(args, preexec_fn=default_signals, **kwargs)


def nolka_env(address=None):
    env = dict(os.environ)
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    return env


def nolka(*args, address=None, env=None, timeout=60, input=None):
    """Runs the command; returns the finished process (text output)."""
    return subprocess.run([sys.executable, "-m", "nolka"] + list(args),
                          env=env if env is not None else nolka_env(address), cwd=HERE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          input=input, universal_newlines=input is None or isinstance(input, str),
                          preexec_fn=default_signals)


def start_nolka(*args, address=None, env=None, **kwargs):
    """The command started in the background (text pipes unless given)."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return start([sys.executable, "-m", "nolka"] + list(args), cwd=HERE,
                 env=env if env is not None else nolka_env(address), universal_newlines=True,
                 **kwargs)


def _readline(stream, timeout=30):
    """The next line a child writes, or a failure after `timeout` seconds instead of a hang."""
    if not select.select([stream], [], [], timeout)[0]:
        raise AssertionError("no output within %ds" % timeout)
    return stream.readline()


def one_line_error(proc, code=1):
    assert proc.returncode == code, (proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("nolka: "), proc.stderr
    return proc.stderr[len("nolka: "):].rstrip("\n")


# Values, signatures and arguments, in the process -------------------------------------------

@pytest.mark.parametrize("signature, body, text", [
    ("as", [["a", "b"]], ['as ["a", "b"]']),
    ("a{sv}", [{"k": Variant("i", 1)}], ['a{sv} {"k": <i 1>}']),
    ("ya{sv}", [255, [("k", 1)]], ['y 255', 'a{sv} {"k": <i 1>}']),  # the wire module's shapes
    ("(ob)ay", [("/a", False), b"\x00\x01"], ['(ob) ("/a", false)', "ay [0, 1]"]),
    ("(ob)", [[b"/a", True]], ['(ob) ("/a", true)']),
    ("vvv", [Variant("(su)", ("z", 9)), ["z", 9], []], ['v <(su) ("z", 9)>', 'v <(si) ("z", 9)>',
                                                        "v <? []>"]),
    ("d", [float("nan")], ["d nan"]),
    ("s", ['q"\u00e9'], ['s "q\\"\u00e9"']),
])
def test_compact_typed_form(signature, body, text):
    assert format_body(signature, body, PLAIN) == text


def test_colour_marks_types_and_values():
    (line,) = format_body("as", [["a"]], Style(True))
    assert line == '\033[36mas\033[0m [\033[32m"a"\033[0m]'


@pytest.mark.parametrize("signature, error", [
    ("a{vs}", "a dictionary key must be a basic type"),
    ("a{sss}", "a dictionary entry holds exactly two types"),
    ("()", "a structure must hold at least one type"),
    ("(ii", "a structure is not closed"),
    ("{ss}", "a dictionary entry may only be an array's element"),
    ("a", "ends inside a type"),
    ("ij", "unknown type code 'j'"),
    ("a" * 33 + "i", "nests arrays more than 32 deep"),
    ("(" * 33 + "i" + ")" * 33, "nests structures more than 32 deep"),
    ("i" * 256, "longer than 255"),
])
def test_bad_signatures(signature, error):
    with pytest.raises(ValueError) as info:
        parse(signature)
    assert error in str(info.value)


@pytest.mark.parametrize("signature, words, body", [
    ("s", ["123"], ["123"]),
    ("s", ['"quoted"'], ['"quoted"']),   # s, o and g words are never JSON
    ("s", ["[1]"], ["[1]"]),
    ("o", ["/a/b"], ["/a/b"]),
    ("si", ["hello", "0x10"], ["hello", 16]),
    ("bbd", ["true", "no", "2"], [True, False, 2.0]),
    ("ay", ["abc"], [b"abc"]),
    ("ay", ["[0, 255]"], [b"\x00\xff"]),
    ("a{is}", ['{"1": "one"}'], [{1: "one"}]),
    ("a{sv}", ['{"n": 1, "s": "x", "l": [true], "m": [1, "a"], "e": [], "d": {"k": [[1]]},'
               ' "t": {"signature": "t", "value": 5}}'],
     [{"n": Variant("i", 1), "s": Variant("s", "x"), "l": Variant("ab", [True]),
       "m": Variant("av", [Variant("i", 1), Variant("s", "a")]), "e": Variant("av", []),
       "d": Variant("a{sv}", {"k": Variant("aai", [[1]])}), "t": Variant("t", 5)}]),
    ("(oas)", ['["/p/q", ["a"]]'], [("/p/q", ["a"])]),
    ("v", ["plain words"], [Variant("s", "plain words")]),
])
def test_arguments_from_words(signature, words, body):
    assert convert_args(signature, words) == body


@pytest.mark.parametrize("signature, words, error", [
    ("ii", ["1"], "signature 'ii' takes 2 arguments, 1 given"),
    ("y", ["256"], "256 is out of range for 'y' (0..255) at argument 1"),
    ("n", ["-32769"], "out of range for 'n'"),
    ("u", ["1.5"], "expected an integer for 'u' at argument 1"),
    ("i", ["true"], "expected an integer for 'i'"),
    ("o", ["/a/"], "'/a/' is not a valid object path"),
    ("o", ["a"], "'a' is not a valid object path"),
    ("g", ["a{"], "signature 'a{'"),
    ("as", ['["a", 1]'], "expected a string at argument 1[1], got 1"),
    ("(is)", ["[1]"], "expected a list of 2 values for (is)"),
    ("a{ss}", ["[1, 2]"], "expected a JSON object for a{ss}"),
    ("h", ["3"], "file descriptors ('h') cannot be given on the command line"),
    ("s", ["a\u0000b"], "NUL"),
    ("ai", ["[1,"], "expected JSON for ai"),
])
def test_bad_arguments(signature, words, error):
    with pytest.raises(ValueError) as info:
        convert_args(signature, words)
    assert error in str(info.value)


# The command ----------------------------------------------------------------------------------

# name: (takes the bus options, takes the output options)
SUBCOMMANDS = {"list": (True, True), "call": (True, True), "get-property": (True, True),
               "set-property": (True, True), "emit": (True, True), "wait": (True, True),
               "introspect": (True, True), "tree": (True, True), "monitor": (True, True),
               "decode": (False, True), "bus": (False, False), "codegen": (True, True),
               "serve": (False, False), "completion": (False, False), "man": (False, False)}


@pytest.mark.parametrize("command", sorted(SUBCOMMANDS))
def test_help_on_every_subcommand(command):
    proc = nolka(command, "--help")
    assert proc.returncode == 0
    assert proc.stdout.startswith("usage: nolka %s" % command)
    bus_options, output_options = SUBCOMMANDS[command]
    for option in ("--timeout", "--address", "--system"):
        assert (option in proc.stdout) == bus_options, option
    assert ("--json" in proc.stdout) == output_options
    assert "\nexamples:\n  nolka " in proc.stdout or "\nexamples:\n  dbus-monitor" in proc.stdout


def test_help_explains_arguments_and_names_positionals():
    text = nolka("call", "--help").stdout
    for piece in ("s o g              the word itself, as it is: it is never read as JSON",
                  "'{\"signature\": \"t\", \"value\": 5}'", "ay                 a text",
                  "taken from the object's introspection"):
        assert piece in text
    introspect = nolka("introspect", "--help").stdout
    assert "  DEST  " in introspect and "the bus name of the service" in introspect
    assert "  PATH  " in introspect and "the object path (/ for the root" in introspect


def test_top_level_help_names_every_subcommand():
    proc = nolka("--help")
    assert proc.returncode == 0
    for command in SUBCOMMANDS:
        assert "\n  %s " % command in proc.stdout
    assert "2 a mistake in the command line" in proc.stdout
    assert "\n  --timeout SECONDS   how long to wait for each reply" in proc.stdout
    # The same text whether argparse makes it (an option before it) or not.
    assert nolka("--json", "--help").stdout == proc.stdout
    bare = nolka()
    assert (bare.returncode, bare.stderr) == (2, proc.stdout)
    # --version alone is written without argparse, as argparse writes it after an option.
    version = nolka("--version")
    assert (version.returncode, version.stdout) == (0, "nolka %s\n" % nolka_version)
    assert nolka("--json", "--version").stdout == version.stdout


@pytest.mark.parametrize("args, code, error", [
    (["call", "not a name", "/", "a.b.C"], 2, "bus name 'not a name'"),
    (["call", "org.x", "nopath", "a.b.C"], 2, "object path 'nopath'"),
    (["call", "org.x", "/", "Member"], 2, "'Member' is not INTERFACE.MEMBER"),
    (["call", "org.x", "/", "a.b.C", "ii", "1"], 2, "signature 'ii' takes 2 arguments, 1 given"),
    (["call", "org.x", "/", "a.b.C", "", "1"], 2, "arguments given without a signature"),
    (["call", "org.x", "/", "a.b.C", "ai", "[1,"], 2, "expected JSON for ai, got '[1,'"),
    (["call", "org.x", "/", "a.b.C", "a{sv}", "{}", "x"], 2, "signature 'a{sv}' takes 1"),
    (["call"], 2, "the following arguments are required: DEST, PATH, INTERFACE.MEMBER ("),
    (["call", "org.x"], 2, "the following arguments are required: PATH, INTERFACE.MEMBER ("),
    (["emit", "/", "a.b.C", "y", "300"], 2, "300 is out of range for 'y' (0..255) at argument 1"),
    (["emit", "/", "a.b.9C"], 2, "member name '9C'"),
    (["emit", "/", "a.b.C", "a{", "1"], 2, "signature 'a{'"),
    (["set-property", "org.x", "/", "a.b.P", "i", "1", "2"], 2, "takes [SIGNATURE] VALUE"),
    (["set-property", "org.x", "/", "a.b.P", "ii", "1"], 2, "'ii' is not a single complete type"),
    (["get-property", "org.x", "/", "NoDot"], 2, "'NoDot' is not INTERFACE.PROPERTY"),
    (["wait", "not a name"], 2, "bus name 'not a name'"),
    (["--timeout", "0", "list"], 2, "the timeout must be a positive number of seconds"),
    (["--timeout", "soon", "list"], 2, "argument --timeout: not a number of seconds: 'soon'"),
    (["--color", "pink", "list"], 2, "argument --color: 'pink' is not auto, always or never"),
    (["frobnicate"], 2, "invalid choice"),
    (["monitor", "--count", "0"], 2, "the count must be at least 1"),
    (["decode", "--address", "x"], 2, "unrecognized arguments: --address ("),
    (["--address", "", "list"], 2, "--address needs a D-Bus address"),
    (["decode", "/nonexistent/capture"], 1, "cannot read /nonexistent/capture: No such file"),
    (["--address", "unix:path=/nonexistent/socket", "list"], 1,
     "cannot connect to unix:path=/nonexistent/socket: [Errno 2]"),
    (["--address", "nonsense:", "list"], 1, "cannot connect to nonsense:"),
])
def test_errors_are_one_line_with_their_status(args, code, error):
    text = one_line_error(nolka(*args), code)
    assert error in text
    assert text.count("cannot connect to") <= 1


@needs_daemon
@needs_gi
def test_call_converts_arguments_and_prints_the_reply(bus, service):
    args = ["call", "org.nolka.TestService", "/org/nolka/Test", "org.nolka.Test.Echo",
            "sa{sv}(ias)aybdvx", "hi", '{"a": 1, "b": "x", "c": [1.5]}', '[3, ["p"]]', "[1, 2]",
            "true", "0.25", '{"signature": "(su)", "value": ["z", 9]}', "--", "-5"]
    proc = nolka("--json", *args, address=bus)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "signature": "sa{sv}(ias)aybdvx",
        "body": ["hi", {"a": 1, "b": "x", "c": [1.5]}, [3, ["p"]], [1, 2], True, 0.25, ["z", 9],
                 -5]}
    proc = nolka(*args, address=bus)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:6] == ['s "hi"', 'a{sv} {"a": <i 1>, "b": <s "x">, "c": <ad [1.5]>}',
                         '(ias) (3, ["p"])', "ay [1, 2]", "b true", "d 0.25"]
    assert lines[6] == 'v <(su) ("z", 9)>'
    assert lines[7] == "x -5"
    assert "\033[" not in proc.stdout
    coloured = nolka("--color", "always", *args, address=bus)
    assert "\033[36ms\033[0m" in coloured.stdout


@needs_daemon
@needs_gi
def test_call_error_reply_and_timeout(bus, service):
    proc = nolka("call", "org.nolka.TestService", "/org/nolka/Test", "org.nolka.Test.Fail",
                 address=bus)
    assert one_line_error(proc) == "org.nolka.Test.Error.Failed: it failed on purpose"
    assert proc.stdout == ""
    start = time.monotonic()
    proc = nolka("--timeout", "0.5", "call", "org.nolka.TestService", "/org/nolka/Test",
                 "org.nolka.Test.Stall", address=bus)
    assert time.monotonic() - start < 20
    assert "reply" in one_line_error(proc)


@needs_daemon
def test_call_to_a_missing_name_fails_at_once(bus):
    start = time.monotonic()
    proc = nolka("--timeout", "10", "call", "org.nolka.Nobody", "/", "org.x.Y.Z", address=bus)
    assert one_line_error(proc).startswith("org.freedesktop.DBus.Error.ServiceUnknown: ")
    assert time.monotonic() - start < 8


@needs_daemon
@needs_gi
def test_list_names_owners_and_pids(bus, service):
    proc = nolka("--json", "list", address=bus)
    assert proc.returncode == 0, proc.stderr
    rows = {row["name"]: row for row in json.loads(proc.stdout)}
    mine = rows["org.nolka.TestService"]
    assert mine["owner"].startswith(":") and mine["pid"] == service.pid
    assert rows[mine["owner"]] == {"name": mine["owner"], "owner": mine["owner"],
                                   "pid": service.pid}
    assert "org.freedesktop.DBus" in rows
    proc = nolka("list", "--activatable", "--json", address=bus)
    rows = {row["name"]: row for row in json.loads(proc.stdout)}
    assert rows["org.freedesktop.DBus"]["activatable"] is True
    assert rows["org.nolka.TestService"]["activatable"] is False
    text = nolka("list", address=bus).stdout.splitlines()
    assert text[0].split() == ["NAME", "OWNER", "PID"]
    assert ["org.nolka.TestService", mine["owner"], str(service.pid)] in [l.split() for l in text]


@needs_daemon
@needs_gi
def test_call_takes_the_signature_from_introspection(bus, service):
    test = ["org.nolka.TestService", "/org/nolka/Test"]
    for words in (["org.nolka.Test.Add", "2", "40"], ["org.nolka.Test.Add", "-", "2", "40"]):
        proc = nolka("call", *(test + words), address=bus)
        assert (proc.returncode, proc.stdout) == (0, "i 42\n"), proc.stderr
    # The first word is not a signature: every word is an argument, typed by introspection.
    proc = nolka("--json", "call", *(test + ["org.nolka.Test.Echo", "hello", '{"k": 1}',
                                             '[1, ["a"]]', "xyz", "yes", "2", "[1]", "--", "-3"]),
                 address=bus)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"signature": "sa{sv}(ias)aybdvx",
                                       "body": ["hello", {"k": 1}, [1, ["a"]], [120, 121, 122],
                                                True, 2.0, [1], -3]}
    assert "signature 'ii' takes 2 arguments, 1 given" in one_line_error(
        nolka("call", *(test + ["org.nolka.Test.Add", "-", "2"]), address=bus), 2)
    assert one_line_error(nolka("call", *(test + ["org.nolka.Test.Nope", "hello"]), address=bus)) \
        == "org.nolka.TestService /org/nolka/Test has no method org.nolka.Test.Nope"
    assert one_line_error(nolka("call", *(test + ["org.nolka.Other.Add", "hello"]), address=bus)) \
        == "org.nolka.TestService /org/nolka/Test has no interface org.nolka.Other"


@needs_daemon
@needs_gi
def test_get_and_set_property(bus, service):
    test = ["org.nolka.TestService", "/org/nolka/Test"]
    proc = nolka("get-property", *(test + ["org.nolka.Test.Sizes"]), address=bus)
    assert (proc.returncode, proc.stdout) == (0, 'a{si} {"small": 1, "large": 3}\n'), proc.stderr
    proc = nolka("--json", "get-property", *(test + ["org.nolka.Test.Count"]), address=bus)
    assert json.loads(proc.stdout) == {"signature": "u", "value": 7}
    try:
        for words, label in ((["s", "[two words]"], "[two words]"), (["plain"], "plain")):
            proc = nolka("set-property", *(test + ["org.nolka.Test.Label"] + words), address=bus)
            assert (proc.returncode, proc.stdout) == (0, ""), proc.stderr
            got = nolka("get-property", *(test + ["org.nolka.Test.Label"]), address=bus)
            assert got.stdout == "s %s\n" % json.dumps(label)
    finally:
        nolka("set-property", *(test + ["org.nolka.Test.Label", "hello"]), address=bus)
    error = one_line_error(nolka("get-property", *(test + ["org.nolka.Test.Nope"]), address=bus))
    assert error.startswith("org.freedesktop.DBus.Error.InvalidArgs: ")
    assert "has no property org.nolka.Test.Nope" in one_line_error(
        nolka("set-property", *(test + ["org.nolka.Test.Nope", "1"]), address=bus))
    assert "expected an integer for 'u'" in one_line_error(
        nolka("set-property", *(test + ["org.nolka.Test.Count", "many"]), address=bus), 2)


@needs_daemon
def test_wait_for_a_name_and_its_timeout(bus):
    name = "org.nolka.Waited"
    proc = nolka("--timeout", "0.5", "wait", name, address=bus)
    assert one_line_error(proc) == "org.nolka.Waited did not appear within 0.5s"
    assert nolka("wait", "--gone", name, address=bus).returncode == 0
    waiter = start_nolka("wait", name, address=bus)
    owner = None
    try:
        time.sleep(0.3)
        assert waiter.poll() is None  # no timeout given: it waits
        owner = start([sys.executable, "-c", OWNER, bus, name], stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, universal_newlines=True)
        assert _readline(owner.stdout) == "owned\n"
        assert waiter.wait(20) == 0
        assert nolka("--timeout", "5", "wait", name, address=bus).returncode == 0
        gone = start_nolka("--timeout", "20", "wait", "--gone", name, address=bus)
        owner.stdin.close()
        assert gone.wait(20) == 0
        gone.communicate()
    finally:
        for proc in (waiter, owner):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        waiter.communicate()
        if owner is not None:
            owner.stdout.close()


OWNER = """
import sys
from nolka.bus import Connection
with Connection(sys.argv[1]) as conn:
    conn.request_name(sys.argv[2])
    print("owned", flush=True)
    sys.stdin.read()
"""


@needs_daemon
@needs_gi
def test_introspect_shows_members_and_property_values(bus, service):
    proc = nolka("introspect", "--json", "org.nolka.TestService", "/org/nolka/Test", address=bus)
    assert proc.returncode == 0, proc.stderr
    data = json.loads(proc.stdout)
    assert data["path"] == "/org/nolka/Test" and data["children"] == ["Child"]
    (iface,) = [i for i in data["interfaces"] if i["name"] == "org.nolka.Test"]
    assert [m["name"] for m in iface["methods"]] == ["Echo", "Add", "Fail", "Stall"]
    assert iface["methods"][1] == {"name": "Add", "in": [{"name": "a", "type": "i"},
                                                         {"name": "b", "type": "i"}],
                                   "out": [{"name": "sum", "type": "i"}]}
    assert iface["properties"] == [
        {"name": "Count", "type": "u", "access": "read", "value": 7},
        {"name": "Label", "type": "s", "access": "readwrite", "value": "hello"},
        {"name": "Sizes", "type": "a{si}", "access": "read", "value": {"small": 1, "large": 3}}]
    assert iface["signals"] == [{"name": "Changed", "args": [{"name": "what", "type": "s"}]}]
    text = nolka("introspect", "org.nolka.TestService", "/org/nolka/Test", address=bus).stdout
    assert "  method Add(i a, i b) -> (i sum)\n" in text
    assert "  method Echo(s arg_0, a{sv} arg_2, (ias) arg_4, " in text  # GDBus names them
    assert "  signal Changed(s what)\n" in text
    assert '  property a{si} Sizes read = {"small": 1, "large": 3}\n' in text
    assert text.endswith("node Child\n")


@needs_daemon
@needs_gi
@pytest.mark.parametrize("args, error", [
    (["org.nolka.TestService", "/org/nolka/Nowhere"], "org.nolka.TestService has no object at "
                                                      "/org/nolka/Nowhere"),
    (["org.nolka.Nobody", "/"], "org.freedesktop.DBus.Error.ServiceUnknown: "),
])
def test_introspect_of_nothing_fails(bus, service, args, error):
    proc = nolka("introspect", *args, address=bus)
    assert one_line_error(proc).startswith(error)
    assert proc.stdout == ""


def _tree_paths():
    paths = {"/", "/org", "/org/nolka", "/org/nolka/Test", "/org/nolka/Test/Child",
             "/org/nolka/Tree"}
    for i in range(TREE_OBJECTS):
        paths.add("/org/nolka/Tree/g%d" % (i // 25))
        paths.add("/org/nolka/Tree/g%d/o%d" % (i // 25, i % 25))
    return paths


@needs_daemon
@needs_gi
def test_tree_lists_object_paths(bus, service):
    proc = nolka("tree", "org.nolka.TestService", address=bus)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert set(lines) == _tree_paths() and len(lines) == len(_tree_paths())
    assert lines[:6] == ["/", "/org", "/org/nolka", "/org/nolka/Test", "/org/nolka/Test/Child",
                         "/org/nolka/Tree"]
    assert lines == sorted(lines, key=lambda p: p.split("/"))  # each parent before its children
    data = json.loads(nolka("--json", "tree", "org.nolka.TestService", "/org/nolka/Test",
                            address=bus).stdout)
    assert [d["path"] for d in data] == ["/org/nolka/Test", "/org/nolka/Test/Child"]
    assert "org.nolka.Test" in data[1]["interfaces"]
    assert "org.nolka.TestService has no object" not in proc.stderr


@needs_daemon
@needs_gi
@needs_busctl
def test_tree_agrees_with_busctl(bus, service):
    proc = subprocess.run(["busctl", "--address=" + bus, "tree", "--list",
                           "org.nolka.TestService"], stdout=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    if proc.returncode != 0:
        pytest.skip("busctl cannot walk this bus")
    ours = nolka("tree", "org.nolka.TestService", address=bus).stdout.splitlines()
    assert set(proc.stdout.split()) == set(ours)


LEAF = ("<node><interface name='org.nolka.Leaf'><method name='M'><arg type='a{sv}'/></method>"
        "</interface></node>")
HOSTILE = ('<!DOCTYPE node [<!ENTITY a "aaaaaaaaaa">'
           + "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10)
                     for i in range(9)) + ']><node name="&j;"/>')
BAD_MEMBER = "<node><interface name='org.nolka.Leaf'><method name='1x'/></interface></node>"


@pytest.fixture
def raw_tree(bus):
    """A service answering Introspect with hand-written documents: leaves that answer alike,
    and leaves whose documents are hostile or invalid (each of those twice)."""
    from nolka.bus import Connection, method_return
    children = {"/": ["a", "b", "c", "h1", "h2", "m1", "m2"]}
    docs = {"/h1": HOSTILE, "/h2": HOSTILE, "/m1": BAD_MEMBER, "/m2": BAD_MEMBER}
    conn = Connection(bus)

    def handle(msg):
        if msg.message_type != 1 or msg.member != "Introspect":
            return False
        doc = docs.get(msg.path, LEAF)
        if msg.path in children:
            doc = "<node>%s</node>" % "".join("<node name='%s'/>" % c
                                               for c in children[msg.path])
        conn.send(method_return(msg, "s", [doc]))
        return True

    conn.add_handler(handle)
    thread = threading.Thread(target=conn.run_forever, daemon=True)
    thread.start()
    yield conn.unique_name
    conn.close()
    thread.join(10)


@needs_daemon
def test_tree_leaves_out_objects_whose_documents_introspect_refuses(bus, raw_tree):
    data = json.loads(nolka("--json", "tree", raw_tree, address=bus).stdout)
    assert data == [{"path": p, "interfaces": [] if p == "/" else ["org.nolka.Leaf"]}
                    for p in ["/", "/a", "/b", "/c"]]
    for path in ["/h1", "/m2"]:
        proc = nolka("introspect", raw_tree, path, address=bus)
        assert proc.returncode != 0 and "Traceback" not in proc.stderr


def _wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


SIGNAL_ARGS = ["sa{sv}(ias)ayvd", "hello", '{"k": 1, "l": [1, 2]}', '[7, ["a", "b"]]', "abc",
               '{"signature": "(ss)", "value": ["x", "y"]}', "2.5"]
SIGNAL_BODY = ["hello", {"k": 1, "l": [1, 2]}, [7, ["a", "b"]], [97, 98, 99], ["x", "y"], 2.5]


# A method call asking for no reply and no activation, then a round trip so that it has gone.
POKE = """
import sys
from nolka.bus import NO_AUTO_START, NO_REPLY_EXPECTED, Connection, method_call
with Connection(sys.argv[1]) as conn:
    conn.send(method_call("org.freedesktop.DBus", "/org/nolka/probe", "org.nolka.Probe", "Poke",
                          flags=NO_REPLY_EXPECTED | NO_AUTO_START))
    conn.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetId"))
"""


@needs_daemon
@needs_dbus_monitor
def test_emit_monitor_and_decode(bus, tmp_path):
    match = "interface='org.nolka.Probe'"
    theirs = tmp_path / "dbus-monitor.bin"
    ours = tmp_path / "nolka.pcap"
    with open(str(theirs), "wb") as out:
        dbus_monitor = start(["dbus-monitor", "--address", bus, "--binary", match], stdout=out)
    monitor = start_nolka("monitor", "--json", "--count", "3", "--pcap", str(ours), match,
                          address=bus)
    raw = open(str(tmp_path / "nolka.bin"), "wb")
    binary = start_nolka("monitor", "--binary", "--count", "3", match, address=bus, stdout=raw)
    raw.close()
    try:
        assert _readline(binary.stderr).startswith("nolka: monitoring " + match)
        assert _readline(monitor.stderr).startswith("nolka: monitoring " + match)
        # dbus-monitor's capture starts with the messages of its own connection.
        _wait_for(lambda: theirs.stat().st_size > 0, "dbus-monitor")
        before = time.time()
        proc = nolka("emit", "/org/nolka/probe", "org.nolka.Probe.Sig", *SIGNAL_ARGS, address=bus)
        assert proc.returncode == 0 and proc.stdout == "", proc.stderr
        subprocess.check_call(["dbus-send", "--address=" + bus, "--type=signal",
                               "/org/nolka/probe", "org.nolka.Probe.Other", "string:from-peer",
                               "array:int32:1,2"])
        subprocess.check_call([sys.executable, "-c", POKE, bus], cwd=HERE)
        out, err = monitor.communicate(timeout=30)
        binary.wait(30)
        after = time.time()
    finally:
        for proc in (monitor, binary):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for stream in (monitor.stdout, monitor.stderr, binary.stderr):
            if not stream.closed:
                stream.close()
    assert monitor.returncode == 0, err
    assert binary.returncode == 0
    seen = [json.loads(line) for line in out.splitlines()]
    assert [m["member"] for m in seen] == ["Sig", "Other", "Poke"]
    assert seen[0]["type"] == "signal" and seen[0]["path"] == "/org/nolka/probe"
    assert seen[0]["signature"] == "sa{sv}(ias)ayvd" and seen[0]["body"] == SIGNAL_BODY
    assert seen[1]["signature"] == "sai" and seen[1]["body"] == ["from-peer", [1, 2]]
    assert "flags" not in seen[0] and seen[2]["flags"] == ["NO_REPLY_EXPECTED", "NO_AUTO_START"]
    assert all(before - 1 <= m["time"] <= after + 1 for m in seen)
    assert seen[0]["time"] <= seen[1]["time"] <= seen[2]["time"]

    _wait_for(lambda: b"Poke" in theirs.read_bytes(), "dbus-monitor to write the messages")
    dbus_monitor.send_signal(signal.SIGINT)
    assert dbus_monitor.wait(10) is not None
    untimed = [{k: v for k, v in m.items() if k != "time"} for m in seen]
    for capture, timed in ((theirs, False), (ours, True), (tmp_path / "nolka.bin", False)):
        proc = nolka("--json", "decode", str(capture))
        assert proc.returncode == 0, proc.stderr
        decoded = [json.loads(line) for line in proc.stdout.splitlines()]
        probes = [m for m in decoded if m.get("interface") == "org.nolka.Probe"]
        # A pcap keeps the time each message came, to the microsecond.
        assert probes == (seen if timed else untimed)
    # Standard input, and text blocks.
    proc = nolka("decode", input=ours.read_bytes())
    assert proc.returncode == 0
    text = proc.stdout.decode()
    assert ('member=Sig\n  s "hello"\n  a{sv} {"k": <i 1>, "l": <ai [1, 2]>}\n'
            '  (ias) (7, ["a", "b"])\n  ay [97, 98, 99]\n') in text
    assert ("method_call time=%.6f flags=NO_REPLY_EXPECTED|NO_AUTO_START serial="
            % seen[2]["time"]) in text


@needs_daemon
def test_monitor_with_a_bad_match_rule(bus):
    proc = nolka("monitor", "type='nonsense'", address=bus)
    error = one_line_error(proc)
    assert error.startswith("org.freedesktop.DBus.Error.MatchRuleInvalid: ")
    assert proc.stdout == ""


def test_decode_refuses_broken_captures(tmp_path):
    capture = tmp_path / "c.bin"
    msg = Message()
    msg.message_type = MessageType.SIGNAL
    msg.serial = 1
    msg.headers = {HeaderField.PATH: ObjectPath(b"/"), HeaderField.INTERFACE: "a.b",
                   HeaderField.MEMBER: "c"}
    message = nolka_struct.serialize_message(msg)
    capture.write_bytes(message)
    ok = nolka("--json", "decode", str(capture))
    assert ok.returncode == 0, ok.stderr
    assert json.loads(ok.stdout)["path"] == "/"
    for data, error in [(message[:-3], "the capture ends inside the message at byte 0"),
                        (message + b"x" * 20, "no D-Bus message at byte %d" % len(message)),
                        (message + b"l\x01", "the capture ends inside a message header"),
                        (b"\xd4\xc3\xb2\xa1" + bytes(16) + b"\x01\x00\x00\x00",
                         "link type 1, not D-Bus")]:
        capture.write_bytes(data)
        assert error in one_line_error(nolka("decode", str(capture)))


@needs_daemon
def test_embedded_private_bus(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["TMPDIR"] = str(tmp_path)
    proc = nolka("--json", "list", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.startswith("nolka: DBUS_SESSION_BUS_ADDRESS is not set: started a "
                                  "private dbus-daemon at unix:path=%s" % tmp_path)
    rows = {row["name"]: row for row in json.loads(proc.stdout)}
    daemon_pid = rows["org.freedesktop.DBus"]["pid"]
    # Only the daemon and the command itself were on it; both are gone, and so is its folder.
    assert len(rows) == 2
    with pytest.raises(ProcessLookupError):
        os.kill(daemon_pid, 0)
    assert os.listdir(str(tmp_path)) == []
    proc = nolka("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "s", "org.freedesktop.DBus", env=env)
    assert proc.returncode == 0 and proc.stdout == "b true\n"


def test_no_bus_and_no_daemon_to_start(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["PATH"] = str(tmp_path)  # no dbus-daemon on it
    error = one_line_error(nolka("list", env=env))
    assert error == ("no bus given, DBUS_SESSION_BUS_ADDRESS is not set, and dbus-daemon is not "
                     "installed to start a private one")
    error = one_line_error(nolka("--system", "list", env=dict(
        env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/none" % tmp_path)))
    assert error.startswith("cannot connect to unix:path=%s/none" % tmp_path)


@needs_daemon
def test_bus_keeps_a_daemon_until_stopped(tmp_path):
    proc = start_nolka("bus", env=dict(os.environ, TMPDIR=str(tmp_path)))
    try:
        address = _readline(proc.stdout).strip()
        assert address.startswith("unix:path=%s" % tmp_path)
        for _ in range(2):  # the daemon outlives each client
            got = nolka("--address", address, "call", "org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId")
            assert got.returncode == 0 and got.stdout.startswith('s "'), got.stderr
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    assert proc.returncode == 128 + signal.SIGTERM
    assert os.listdir(str(tmp_path)) == []


def test_console_script():
    script = os.path.join(os.path.dirname(sys.executable), "nolka")
    if not os.path.exists(script):
        pytest.skip("the package is not installed in this interpreter's environment")
    proc = subprocess.run([script, "--version"], stdout=subprocess.PIPE,
                          universal_newlines=True)
    assert proc.returncode == 0 and proc.stdout.startswith("nolka ")


def test_decoding_mutated_messages_ends_in_a_message_or_value_error():
    import random

    from nolka.cli import capture
    from nolka.cli.connection import decode
    from nolka.cli.values import body_to_json, format_body

    msg = Message()
    msg.message_type = MessageType.SIGNAL
    msg.serial = 7
    msg.headers = {HeaderField.PATH: ObjectPath(b"/a/b"), HeaderField.INTERFACE: "a.b",
                   HeaderField.MEMBER: "c", HeaderField.SIGNATURE: nolka_struct.types.Signature(
                       b"sa{sv}(ay)vd")}
    msg.payload = ["x", [("k", 1), ("l", [1, 2])], (b"yz",), ("s", "t"), 1.5]
    good = nolka_struct.serialize_message(msg)
    assert decode(good).body[3].signature == "(ss)"
    rng = random.Random(5)
    outcomes = set()
    for _ in range(2000):
        data = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        try:
            for raw in capture.messages(bytes(data)):
                got = decode(raw)
                format_body(got.signature, got.body)
                body_to_json(got.signature, got.body)
            outcomes.add("message")
        except ValueError:
            outcomes.add("error")
    assert outcomes == {"message", "error"}


# Starting fast ----------------------------------------------------------------------------------

def _imported(*args, address=None):
    # As the installed script starts it: `-m` would add runpy's own imports (typing on 3.9).
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c",
                           "import sys; from nolka.cli import main; sys.exit(main())"] + list(args),
                          env=nolka_env(address), cwd=HERE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60,
                          preexec_fn=default_signals)
    assert proc.returncode == 0, proc.stderr
    return {line.split("|")[-1].strip() for line in proc.stderr.splitlines()
            if line.startswith("import time:")}


needs_importtime = pytest.mark.skipif(sys.version_info < (3, 7),
                                     reason="-X importtime came with Python 3.7")

HEAVY = {"asyncio", "xml.sax.saxutils", "urllib.request", "http.client", "nolka.service",
         "nolka.codegen", "subprocess", "tempfile"}


def _imported_by(code):
    proc = subprocess.run([sys.executable, "-X", "importtime", "-c", code], cwd=HERE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return {line.split("|")[-1].strip() for line in proc.stderr.splitlines()
            if line.startswith("import time:")}


@needs_importtime
@needs_daemon
def test_help_and_call_import_only_what_they_use(bus):
    assert not _imported("--help") & (HEAVY | {"nolka.bus", "json", "argparse"})
    assert not _imported("call", "--help") & (HEAVY | {"nolka.bus"})
    modules = _imported("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "s", "org.freedesktop.DBus",
                        address=bus)
    assert "nolka.bus" in modules and "nolka.cli.calls" in modules
    # Nothing heavy beyond what the bus layer itself brings.
    assert not modules & HEAVY - _imported_by("import nolka.bus")


D, P, M = "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"


@pytest.mark.parametrize("argv, quick", [
    (["call", D, P, M], True),
    (["call", D, P, M, "s", "x"], True),
    (["call", D, P, M, "-", "a", "b"], True),
    (["call", D, P, M, ""], True),
    (["--json", "--address", "unix:path=/x", "call", D, P, M, "i", "5"], True),
    (["call", "--timeout", "2.5", "--color=never", D, P, M], True),
    (["--session", "call", D, P, M, "s", "x", "--json", "--peer", "unix:path=/p"], False),
    (["call", D, P, M, "s", "x", "--json", "--timeout=3"], True),
    (["--system", "call", D, P, M, "--session"], False),   # two of the exclusive group
    (["call", D, P, M, "s", "--json", "x"], False),        # a word after a later option
    (["call", D, "--json", P, M], False),
    (["call", D, P, M, "x", "-5"], False),
    (["call", D, P, M, "x", "--", "-5"], False),
    (["call", D, P, M, "--jso"], False),                   # argparse takes abbreviations
    (["call", D, P, M, "--json", "--json"], False),
    (["call", D, P, M, "--json=1"], False),
    (["call", D, P, M, "--timeout"], False),
    (["call", D, P, M, "--timeout", "-1"], False),
    (["call", D, P, M, "--timeout", "soon"], False),
    (["call", D, P, M, "--color", "pink"], False),
    (["call", D, P], False),
    (["call", D, P, M, "-h"], False),
    (["list"], True),
    (["--system", "list", "--activatable", "--json"], True),
    (["--activatable", "list"], False),                   # list's own flag, before list
    (["list", "--activatable", "--activatable"], False),
    (["list", "x"], False),
    (["--json", "list", "call"], False),
    (["get-property", D, P, "org.freedesktop.DBus.Features", "--json"], True),
    (["get-property", D, P], False),
    (["get-property", D, P, "a.b.C", "x"], False),
    (["get-property", D, P, "a.b.C", "--activatable"], False),
    (["emit", P, "a.b.C"], False),
])
def test_the_quick_parser_agrees_with_argparse(argv, quick, capsys):
    """A common call, get-property or list line is parsed without argparse, to what argparse
    makes of it; every other line is left to argparse (whose errors and help stay as they are)."""
    from nolka.cli.main import build_parser, quick_parse
    got = quick_parse(argv)
    assert (got is not None) == quick
    try:
        expected = vars(build_parser().parse_args(argv))
    except SystemExit:
        expected = None
    if got is not None:
        assert vars(got) == expected


@needs_daemon
@pytest.mark.skipif(sys.version_info < (3, 7), reason="without a module __getattr__ (Python "
                    "3.7), nolka.bus imports all its layers at once")
def test_a_call_imports_no_logging_typing_argparse_asyncio_or_json(bus):
    """What the interpreter holds after `nolka call` with its signature given or taken from
    introspection (and after get-property and list): the command's start pays for none of
    these."""
    code = ("import sys; from nolka.cli import main; status = main(sys.argv[1:]); "
            "sys.stdout.flush(); print(' '.join(sorted(sys.modules))); sys.exit(status)")
    has_owner = "org.freedesktop.DBus.NameHasOwner"
    for argv, reply in [(["call", D, P, M], "s "),
                        (["call", D, P, has_owner, "s", D], "b true"),
                        (["call", D, P, has_owner, D], "b true"),     # signature introspected
                        (["call", D, P, M, "--json"], '{"signature": "s"'),
                        (["get-property", D, P, "org.freedesktop.DBus.Features"], "as ["),
                        (["list"], "NAME ")]:
        proc = subprocess.run([sys.executable, "-c", code, "--address", bus] + argv,
                              cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        lines = proc.stdout.splitlines()
        assert lines[0].startswith(reply), lines
        modules = set(lines[-1].split())
        assert "nolka.cli.link" in modules
        # Only the introspected call reads XML, and it needs the parser alone.
        assert ("nolka.service.xmlnodes" in modules) == (argv == ["call", D, P, has_owner, D])
        heavy = {"logging", "typing", "argparse", "asyncio", "threading", "nolka.bus.connection",
                 "nolka.service.proxy", "xml.sax"}
        assert not modules & (heavy if "--json" in argv else heavy | {"json"}), argv


@needs_importtime
@needs_daemon
@needs_gi
def test_calls_by_introspection_and_tree_import_no_service_machinery(bus, service):
    test = ["org.nolka.TestService", "/org/nolka/Test"]
    modules = _imported("call", *test, "org.nolka.Test.Add", "2", "3", address=bus)
    assert "nolka.service.xmlnodes" in modules
    # Parsing and calling need neither the export side nor the proxies nor asyncio.
    assert not modules & {"asyncio", "inspect", "logging", "typing", "xml.sax.saxutils",
                          "urllib.request", "nolka.service.connection", "nolka.service.dispatch",
                          "nolka.service.proxy"}
    assert not _imported("tree", test[0], address=bus) & {"asyncio", "inspect",
                                                          "xml.sax.saxutils",
                                                          "nolka.service.proxy"}


@needs_importtime
@pytest.mark.parametrize("code, present, absent", [
    ("import nolka.bus", {"nolka.bus"}, {"nolka.bus.connection", "asyncio"}),
    ("from nolka.bus import Connection", {"nolka.bus.connection"}, {"asyncio"}),
    ("import nolka.service", {"nolka.service"},
     {"asyncio", "inspect", "xml.sax.saxutils", "nolka.service.xmlnodes"}),
    ("import nolka.service; nolka.service.Node().to_xml()", {"nolka.service.xmlnodes"},
     {"asyncio", "inspect", "xml.sax.saxutils", "urllib.request"}),
    ("from nolka.service import Service", {"nolka.service.connection"}, {"asyncio"}),
    ("from nolka.bus import AsyncConnection", {"asyncio"}, set()),
])
def test_layers_import_asyncio_only_when_asked(code, present, absent):
    modules = _imported_by(code)
    assert present <= modules
    assert not modules & absent


def test_every_public_service_name_resolves():
    import nolka.service
    code = "import nolka.service as s; print(sorted(n for n in s.__all__ if getattr(s, n)))"
    out = subprocess.run([sys.executable, "-c", code], cwd=HERE, stdout=subprocess.PIPE,
                         universal_newlines=True, timeout=60).stdout
    assert out.strip() == repr(sorted(nolka.service.__all__))
    assert set(nolka.service.__all__) <= set(dir(nolka.service))


# Stopping by signal -----------------------------------------------------------------------------

@contextlib.contextmanager
def ignoring_sigint():
    """SIGINT ignored in the suite, as in a background job of a non-interactive shell."""
    before = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


def _unique_names(bus):
    return {n["name"] for n in json.loads(nolka("--json", "list", address=bus).stdout)
            if n["name"].startswith(":")}


@needs_daemon
@needs_gi
@pytest.mark.parametrize("command", ["call", "monitor", "bus"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_stop_signals_exit_128_plus_the_signal(bus, service, tmp_path, command, signum):
    args = {"call": ["call", "org.nolka.TestService", "/org/nolka/Test", "org.nolka.Test.Stall"],
            "monitor": ["monitor", "interface='org.nolka.Nothing'"], "bus": ["bus"]}[command]
    before = _unique_names(bus)
    with ignoring_sigint():  # what the suite inherited does not reach the command
        proc = start_nolka(*args, address=bus, env=dict(nolka_env(bus), TMPDIR=str(tmp_path)))
    try:
        if command == "monitor":
            assert _readline(proc.stderr).startswith("nolka: monitoring")
        elif command == "bus":
            assert _readline(proc.stdout).startswith("unix:path=%s" % tmp_path)
        else:
            _wait_for(lambda: len(_unique_names(bus)) > len(before), "the call's connection")
            time.sleep(0.2)
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 128 + signum, err
    assert "Traceback" not in err and "error" not in err
    assert os.listdir(str(tmp_path)) == []  # the private bus of `bus` is gone with its folder


# Completion and the manual page ------------------------------------------------------------------

COMPLETE = r"""
set -e
source <(nolka completion bash)
complete -p nolka
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_nolka
printf '%s\n' "${COMPREPLY[@]}"
"""


@pytest.fixture(scope="module")
def on_path(tmp_path_factory):
    """A folder holding a `nolka` that runs this interpreter's nolka, for the shells."""
    folder = tmp_path_factory.mktemp("bin")
    script = folder / "nolka"
    script.write_text('#!/bin/sh\nexec "%s" -m nolka "$@"\n' % sys.executable)
    script.chmod(0o755)
    return str(folder)


def bash_complete(line, on_path, address=None):
    env = nolka_env(address)
    if address is None:
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["PATH"] = on_path + os.pathsep + env.get("PATH", "")
    proc = subprocess.run(["bash", "-c", COMPLETE, "bash", line], env=env, cwd=HERE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    head, _, rest = proc.stdout.partition("\n")
    assert head == "complete -F _nolka nolka"
    return [w for w in rest.split("\n") if w]


@pytest.mark.parametrize("line, expected", [
    ("nolka ", ["list", "call", "get-property", "set-property", "emit", "wait", "introspect",
                "tree", "monitor", "decode", "bus", "codegen", "serve", "completion", "man"]),
    ("nolka get", ["get-property"]),
    ("nolka call --ti", ["--timeout"]),
    ("nolka --json tree --", ["--address", "--color", "--help", "--json", "--peer",
                              "--session", "--system", "--timeout"]),
    ("nolka decode --", ["--color", "--help", "--json"]),
    ("nolka --color ", ["auto", "always", "never"]),
    ("nolka list --color=al", ["always"]),
    ("nolka completion ", ["bash", "zsh"]),
    ("nolka decode /etc/host", ["/etc/hostname", "/etc/hosts"]),
    ("nolka decode %s/gl" % HERE, ["%s/gl*b [x]" % HERE]),   # bash's own: quoted, not globbed
    ("nolka call org.x", []),   # no bus: nothing to offer, and no error
])
def test_bash_completion_of_words_and_options(on_path, line, expected, tmp_path):
    if line.startswith("nolka decode /etc/") and not os.path.exists("/etc/hosts"):
        pytest.skip("no /etc/hosts")
    if "/gl" in line:
        odd = tmp_path / "gl*b [x]"
        odd.write_text("")
        line, expected = line.replace(HERE, str(tmp_path)), [str(odd)]
    got = bash_complete(line, on_path)
    if line.startswith("nolka decode /etc/"):
        assert set(expected) <= set(got)
    else:
        assert got == expected


@needs_daemon
@needs_gi
def test_bash_completion_from_the_bus(bus, service, on_path):
    test = "org.nolka.TestService /org/nolka/Test "
    assert bash_complete("nolka call org.nolka.Test", on_path, bus) == ["org.nolka.TestService"]
    assert bash_complete("nolka tree org.nolka.TestService /org/nolka/T", on_path, bus) == [
        "/org/nolka/Test", "/org/nolka/Tree"]
    assert bash_complete("nolka introspect org.nolka.TestService /org/nolka/Test/", on_path,
                         bus) == ["/org/nolka/Test/", "/org/nolka/Test/Child"]
    assert bash_complete("nolka call " + test + "org.nolka.Test.", on_path, bus) == [
        "org.nolka.Test.Add", "org.nolka.Test.Echo", "org.nolka.Test.Fail",
        "org.nolka.Test.Stall"]
    assert bash_complete("nolka get-property " + test + "org.nolka.Test.", on_path, bus) == [
        "org.nolka.Test.Count", "org.nolka.Test.Label", "org.nolka.Test.Sizes"]
    # The bus named on the line, not the environment's; ':' breaks bash words, so only what
    # follows it is given back.
    unique = bash_complete("nolka --address %s call :" % bus, on_path)
    assert unique and all(name.startswith("1.") for name in unique)
    # All but the completer's own connection (gone by now) are still there.
    offered = {":" + name for name in unique}
    assert len(offered - _unique_names(bus)) <= 1 and offered & _unique_names(bus)


def test_zsh_completion_script(on_path):
    script = nolka("completion", "zsh").stdout
    assert script.startswith("#compdef nolka\n")
    if shutil.which("zsh"):
        proc = subprocess.run(["zsh", "-n"], input=script, universal_newlines=True,
                              stderr=subprocess.PIPE)
        assert proc.returncode == 0, proc.stderr
    # What it asks, word by word (zsh gives the words unquoted).
    got = nolka("__complete", "words", "--json", "intro")
    assert (got.returncode, got.stdout) == (0, "introspect\n")


def test_man_page_from_the_help_texts():
    proc = nolka("man")
    assert proc.returncode == 0
    page = proc.stdout
    assert page.startswith(".TH NOLKA 1 ")
    for command in SUBCOMMANDS:
        assert "\n.SS %s\n" % command.replace("-", "\\-") in page
    for piece in ("\n.SH EXIT STATUS\n", "the word itself, as it is: it is never read as JSON",
                  "\\fB\\-\\-timeout\\fR \\fISECONDS\\fR", "DBUS_SESSION_BUS_ADDRESS"):
        assert piece in page
    assert not [line for line in page.splitlines()
                if line.startswith(("'", ".")) and line.split()[0] not in
                (".TH", ".SH", ".SS", ".TP", ".PP", ".B", ".nf", ".fi")]
    if shutil.which("groff"):
        # groff is no part of nolka: it runs without a sanitizer runtime the suite may preload
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        check = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page, env=env,
                               universal_newlines=True, stderr=subprocess.PIPE)
        assert check.returncode == 0 and check.stderr == "", check.stderr
