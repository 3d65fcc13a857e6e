#!/usr/bin/env python3
"""Build nolka and run its test suite on every CPython 3 interpreter here.

Finds the system's python3 and each of pyenv's CPython 3.x versions, makes a
virtual environment for each under .venvs/, installs the package with
`pip install .` and a pytest release that supports that interpreter, runs the
whole suite and reports how each interpreter fared. Exits non-zero if any
interpreter fails. Extra arguments are passed to pytest.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENVS = os.path.join(ROOT, ".venvs")
LOGS = os.path.join(VENVS, "logs")


def interpreter_version(exe):
    try:
        out = subprocess.check_output(
            [exe, "-c", "import sys, platform; print(platform.python_implementation(),"
                        " '%d.%d.%d' % sys.version_info[:3])"],
            stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    impl, version = out.split()
    if impl != "CPython" or not version.startswith("3."):
        return None
    return version


def find_interpreters():
    found = []
    seen = set()
    candidates = []
    for name in ("/usr/bin/python3", shutil.which("python3")):
        if name:
            candidates.append(("system", name))
    root = None
    if shutil.which("pyenv"):
        try:
            root = subprocess.check_output(["pyenv", "root"], universal_newlines=True).strip()
        except (OSError, subprocess.SubprocessError):
            root = None
    root = root or os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    versions = os.path.join(root, "versions")
    if os.path.isdir(versions):
        for entry in sorted(os.listdir(versions)):
            exe = os.path.join(versions, entry, "bin", "python3")
            if os.path.exists(exe):
                candidates.append(("pyenv", exe))
    for kind, exe in candidates:
        real = os.path.realpath(exe)
        kind = "pyenv" if real.startswith(os.path.realpath(root) + os.sep) else "system"
        if real in seen:
            continue
        # pyenv's shim resolves to whichever version is selected: skip it.
        if "/shims/" in exe:
            continue
        version = interpreter_version(exe)
        if version is None:
            continue
        seen.add(real)
        found.append(("%s-%s" % (kind, version), exe, version))
    return found


# The newest pip release that still runs on each old interpreter; a pip too old
# to see which releases support its interpreter would pick ones that do not.
PIP_FOR = {"3.6": "pip<22", "3.7": "pip<24.1", "3.8": "pip<25.1"}


def run(cmd, log, **kw):
    log.write("$ %s\n" % " ".join(cmd))
    log.flush()
    return subprocess.call(cmd, stdout=log, stderr=subprocess.STDOUT, **kw)


def test_one(label, exe, version, pytest_args):
    venv = os.path.join(VENVS, label)
    log_path = os.path.join(LOGS, label + ".log")
    py = os.path.join(venv, "bin", "python")
    with open(log_path, "w") as log:
        if not os.path.exists(py):
            # The system interpreter's venv also sees the distribution's packages
            # (GLib's bindings among them), which no pip release provides.
            extra = ["--system-site-packages"] if label.startswith("system-") else []
            if run([exe, "-m", "venv"] + extra + [venv], log) != 0:
                return label, False, "venv creation failed", log_path
        # Each interpreter builds from its own copy: builds run in parallel and
        # setuptools builds inside the source tree.
        src = os.path.join(venv, "src")
        shutil.rmtree(src, ignore_errors=True)
        shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns(
            ".venvs", ".git", "build", "*.so", "*.egg-info", "__pycache__", ".pytest_cache"))
        short = ".".join(version.split(".")[:2])
        # mypy checks the type stubs; its releases for 3.6 and 3.7 predate the stubs' checks.
        tools = ["pytest", "setuptools", "wheel"] + (["mypy"] if short not in ("3.6", "3.7") else [])
        steps = [
            [py, "-m", "pip", "install", "-q", "--upgrade", PIP_FOR.get(short, "pip")],
            [py, "-m", "pip", "install", "-q", "--upgrade"] + tools,
            [py, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", "."],
        ]
        for step in steps:
            if run(step, log, cwd=src) != 0:
                return label, False, "install failed", log_path
        env = dict(os.environ, NOLKA_SOURCE_ROOT=src)
        # Run from tests/ so that the installed package, not the source tree, is imported.
        code = run([py, "-m", "pytest", "-q", "-p", "no:cacheprovider"] + pytest_args, log,
                   cwd=os.path.join(ROOT, "tests"), env=env)
    with open(log_path) as log:
        lines = [l.strip() for l in log if l.strip()]
    summary = lines[-1] if lines else ""
    summary = re.sub(r"^=+ | =+$", "", summary)
    if code == 5:
        return label, False, "no tests ran", log_path
    return label, code == 0, summary, log_path


def main():
    pytest_args = sys.argv[1:]
    os.makedirs(LOGS, exist_ok=True)
    interpreters = find_interpreters()
    if not interpreters:
        print("no CPython 3 interpreter found")
        return 1
    print("interpreters: %s" % ", ".join("%s (%s)" % (l, e) for l, e, _ in interpreters))
    sys.stdout.flush()
    workers = max(1, min(len(interpreters), (os.cpu_count() or 2) // 2))
    results = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(test_one, label, exe, version, pytest_args)
                   for label, exe, version in interpreters]
        for f in concurrent.futures.as_completed(futures):
            label, ok, summary, log_path = f.result()
            print("%-22s %s  %s" % (label, "ok  " if ok else "FAIL", summary))
            sys.stdout.flush()
            results.append((label, ok, summary, log_path))
    passed = failed = 0
    for label, ok, summary, log_path in sorted(results):
        m = re.search(r"(\d+) passed", summary)
        passed += int(m.group(1)) if m else 0
        m = re.search(r"(\d+) failed", summary)
        failed += int(m.group(1)) if m else 0
        if not ok:
            print("\n----- %s (%s) -----" % (label, log_path))
            with open(log_path) as log:
                tail = log.readlines()[-80:]
            sys.stdout.write("".join(tail))
    bad = [r[0] for r in results if not r[1]]
    print("\n%d interpreters: %d ok, %d failed%s" % (
        len(results), len(results) - len(bad), len(bad), (": " + ", ".join(bad)) if bad else ""))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
