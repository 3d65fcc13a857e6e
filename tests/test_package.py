"""The installed package: its type stubs match its modules, and its source distribution is complete."""

import ast
import enum
import importlib
import inspect
import os
import re
import shutil
import subprocess
import sys
import tarfile

import pytest

import nolka

SOURCE_ROOT = os.environ.get(
    "NOLKA_SOURCE_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_DIR = os.path.dirname(os.path.abspath(nolka.__file__))
STUBBED = ["nolka_struct", "_wire", "message", "types"]

# Names every module or class carries that a stub need not repeat.
_MODULE_NOISE = {"__builtins__", "__cached__", "__doc__", "__file__", "__loader__", "__name__",
                 "__package__", "__spec__", "__path__", "__all__", "__test__"}
# Special methods that a stub must declare when the class defines them itself.
_DUNDERS_KEPT = {"__init__", "__enter__", "__exit__", "__eq__", "__ne__", "__reduce__",
                 "__getstate__", "__setstate__"}


def _stub_names(path):
    """Top-level names of a stub, and for each class the names declared in its body."""
    tree = ast.parse(open(path).read(), path)
    names, classes = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only re-exports ("import x as x") are names of the module.
            names.update(a.asname for a in node.names if a.asname and a.asname == a.name)
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
                elif isinstance(item, ast.Assign):
                    members.update(t.id for t in item.targets)
            classes[node.name] = members
    return {n for n in names if not n.startswith("_") or n in _DUNDERS_KEPT}, classes


def _class_names(cls):
    """The names a class defines itself: public ones, and the special methods a stub declares."""
    if issubclass(cls, enum.Enum):
        return set(cls.__members__)
    return {n for n in vars(cls)
            if n in _DUNDERS_KEPT or not n.startswith("_") or n in getattr(cls, "__slots__", ())}


@pytest.mark.parametrize("name", STUBBED)
def test_stub_matches_module(name):
    module = importlib.import_module("nolka." + name)
    stub = os.path.join(PACKAGE_DIR, name + ".pyi")
    assert os.path.exists(stub), "no stub installed for nolka.%s" % name
    stub_names, stub_classes = _stub_names(stub)
    real = {n for n in vars(module) if n not in _MODULE_NOISE and not n.startswith("_")}
    # Modules a module imports for its own use need not be re-exported by its stub.
    needed = {n for n in real if not inspect.ismodule(getattr(module, n))}
    assert sorted(needed - stub_names) == [], "missing from the stub"
    assert sorted(stub_names - real) == [], "in the stub but not in the module"
    for cls_name, declared in stub_classes.items():
        cls = getattr(module, cls_name)
        assert inspect.isclass(cls)
        assert sorted(_class_names(cls) - declared) == [], "%s: missing from the stub" % cls_name
        assert sorted(n for n in declared if not hasattr(cls, n)) == [], \
            "%s: in the stub but not in the class" % cls_name


def test_message_types_agree_with_the_constants():
    # nolka.message stands alone beside the compiled module, so it states the numbers itself.
    import nolka.bus
    from nolka import constants, message
    assert {t.value: t.name for t in message.MessageType} == {
        getattr(constants, name.upper()): name.upper() for name in constants.TYPE_NAMES.values()}
    assert {code: name.upper() for code, name in constants.TYPE_NAMES.items()} == {
        t.value: t.name for t in message.MessageType}
    assert nolka.bus.MessageType is message.MessageType


def test_marked_typed():
    assert os.path.exists(os.path.join(PACKAGE_DIR, "py.typed"))


USE = '''
from typing import Optional

from nolka import nolka_struct
from nolka.message import HeaderField, Message, MessageType
from nolka.types import ObjectPath, Signature, Variant, guess_signature

msg = Message()
msg.message_type = MessageType.METHOD_CALL
msg.serial = 1
msg.headers = {HeaderField.PATH: ObjectPath(b"/a"), HeaderField.SIGNATURE: Signature(b"s")}
msg.payload = ["x"]
data: bytes = nolka_struct.serialize_message(msg)
first: Message = nolka_struct.InputBuffer().feed_data(data)[0]
wire: bytearray = nolka_struct.dump_struct(b"i", 1)
parts = nolka_struct.split_signature(b"ii") + [guess_signature(1)]
text: str = Variant("s", "x").signature
with nolka_struct.RecursiveLogger(None) as log:
    log.warning("x")

from nolka import _wire
call = _wire.Message(message_type=1, serial=1, path="/a", member="Ping")
raw: bytes = _wire.serialize(call)
for item in _wire.Reader().feed(raw):
    if isinstance(item, _wire.Message):
        member: Optional[str] = item.member
body: bytes = _wire.encode("s", ["x"])
'''

BAD_USE = '''
from nolka import nolka_struct
count: int = nolka_struct.serialize_message(None)
nolka_struct.load_struct(b"i")
'''


def test_mypy_accepts_stubs_and_rejects_misuse(tmp_path):
    pytest.importorskip("mypy")
    good, bad = tmp_path / "good.py", tmp_path / "bad.py"
    good.write_text(USE)
    bad.write_text(BAD_USE)
    # A copy of the stubs, so that mypy reads the same files wherever the package is installed
    # (it refuses site-packages on its search path).
    copy = tmp_path / "stubs" / "nolka"
    copy.mkdir(parents=True)
    for name in STUBBED:
        shutil.copy(os.path.join(PACKAGE_DIR, name + ".pyi"), str(copy))
    for name in ("__init__.py", "py.typed"):
        shutil.copy(os.path.join(PACKAGE_DIR, name), str(copy))
    base = [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
            "--cache-dir", str(tmp_path / "cache")]
    stubs = [str(copy / (n + ".pyi")) for n in STUBBED]
    env = dict(os.environ, MYPYPATH=str(copy.parent))
    ok = subprocess.run(base + stubs, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        universal_newlines=True, cwd=str(tmp_path), env=env)
    assert ok.returncode == 0, ok.stdout
    ok = subprocess.run(base + [str(good)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        universal_newlines=True, cwd=str(tmp_path), env=env)
    assert ok.returncode == 0, ok.stdout
    wrong = subprocess.run(base + [str(bad)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, cwd=str(tmp_path), env=env)
    assert wrong.returncode == 1
    assert "bad.py:3: error: Incompatible types in assignment" in wrong.stdout
    assert "bad.py:4: error: Missing positional argument" in wrong.stdout


# Tracked files an sdist leaves out on purpose.
NOT_SHIPPED = (".gitignore", "bench/results/")
# What is run from the unpacked sdist: the tests that read the tree's own files (the fuzz
# targets and their cases, the kept interface files, the examples, the README).
FROM_SDIST = ["test_fuzz_cases.py", "test_hostile.py",
              "test_codegen.py::test_kept_modules_are_what_the_command_writes",
              "test_codegen.py::test_output_file_is_written_whole",
              "test_service_bus.py::test_walk_the_example_tree", "test_readme.py"]


def _tracked_files():
    """The files git tracks in the source tree, or None where it is no git checkout."""
    if shutil.which("git") is None:
        return None
    # A copy inside another checkout (the test runner's, under its ignored .venvs/) is no
    # checkout of its own: git would answer for the outer one, with nothing tracked here.
    top = subprocess.run(["git", "-C", SOURCE_ROOT, "rev-parse", "--show-toplevel"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if top.returncode != 0 or os.path.realpath(top.stdout.decode().strip()) != \
            os.path.realpath(SOURCE_ROOT):
        return None
    proc = subprocess.run(["git", "-C", SOURCE_ROOT, "ls-files", "-z"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    if proc.returncode != 0:
        return None
    return {n for n in proc.stdout.decode().split("\0") if n}


@pytest.mark.skipif(not os.path.exists(os.path.join(SOURCE_ROOT, "setup.py")),
                    reason="needs the source tree")
def test_sdist_is_complete_and_the_suite_runs_from_it(tmp_path):
    pytest.importorskip("setuptools")
    # From a clean copy: setuptools also ships whatever an old egg-info's SOURCES.txt lists,
    # which would hide a gap in MANIFEST.in.
    clean = str(tmp_path / "clean")
    shutil.copytree(SOURCE_ROOT, clean, ignore=shutil.ignore_patterns(
        ".git", ".venvs", "build", "dist", "*.egg-info", "__pycache__", "*.so", ".*_cache"))
    proc = subprocess.run([sys.executable, "setup.py", "-q", "sdist", "-d", str(tmp_path)],
                          cwd=clean, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    assert proc.returncode == 0, proc.stdout
    (archive,) = [p for p in os.listdir(str(tmp_path)) if p.endswith(".tar.gz")]
    with tarfile.open(str(tmp_path / archive)) as tar:
        inside = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
        tar.extractall(str(tmp_path / "unpacked"))
    wanted = _tracked_files()
    if wanted is None:
        wanted = set()
        for folder in ("tests", "examples", "src", "nolka", "fuzz", "tools"):
            for dirpath, dirnames, filenames in os.walk(os.path.join(SOURCE_ROOT, folder)):
                dirnames[:] = [d for d in dirnames if d not in ("__pycache__", ".mypy_cache")]
                wanted.update(os.path.relpath(os.path.join(dirpath, f), SOURCE_ROOT)
                              for f in filenames if not f.endswith((".so", ".pyc")))
    wanted = {n for n in wanted if not n.startswith(NOT_SHIPPED)}
    assert {"tests/conftest.py", "fuzz/targets.py", "nolka/interfaces/peer.xml"} <= wanted
    assert any(n.startswith("tests/fuzz_cases/") for n in wanted)
    assert sorted(wanted - inside) == []

    # The suite, run from the unpacked tree against the installed package: nothing fails
    # to collect, and the tests that read the tree's files pass.
    root = str(tmp_path / "unpacked" / archive[:-len(".tar.gz")])
    env = dict(os.environ, NOLKA_SOURCE_ROOT=root)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    base = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    collected = subprocess.run(base + ["--collect-only"], cwd=os.path.join(root, "tests"),
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True, timeout=600)
    summary = collected.stdout.strip().splitlines()[-1]
    assert collected.returncode == 0 and re.match(r"\d+ tests collected in", summary), \
        collected.stdout[-3000:]
    ran = subprocess.run(base + FROM_SDIST, cwd=os.path.join(root, "tests"), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, timeout=900)
    assert ran.returncode == 0, ran.stdout[-3000:]
    assert " passed" in ran.stdout and "skipped" not in ran.stdout, ran.stdout[-3000:]
