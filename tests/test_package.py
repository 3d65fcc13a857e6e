"""The installed package: its type stubs match its modules, and its source distribution is complete."""

import ast
import enum
import importlib
import inspect
import os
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


@pytest.mark.skipif(not os.path.exists(os.path.join(SOURCE_ROOT, "setup.py")),
                    reason="needs the source tree")
def test_sdist_holds_what_the_tests_need(tmp_path):
    pytest.importorskip("setuptools")
    proc = subprocess.run([sys.executable, "setup.py", "-q", "sdist", "-d", str(tmp_path)],
                          cwd=SOURCE_ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    assert proc.returncode == 0, proc.stdout
    (archive,) = [p for p in os.listdir(str(tmp_path)) if p.endswith(".tar.gz")]
    with tarfile.open(str(tmp_path / archive)) as tar:
        inside = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    wanted = set()
    for folder, exts in [("tests", (".py",)), ("examples", (".py",)), ("src", (".h", ".cpp")),
                         ("nolka", (".py", ".pyi", ".typed"))]:
        for dirpath, dirnames, filenames in os.walk(os.path.join(SOURCE_ROOT, folder)):
            dirnames[:] = [d for d in dirnames if d != "__pycache__"]
            for f in filenames:
                if f.endswith(exts):
                    wanted.add(os.path.relpath(os.path.join(dirpath, f), SOURCE_ROOT))
    wanted |= {"README.md", "LICENSE", "setup.py", "pyproject.toml", "MANIFEST.in"}
    assert "tests/conftest.py" in wanted
    assert sorted(wanted - inside) == []
