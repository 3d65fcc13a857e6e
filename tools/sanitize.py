#!/usr/bin/env python3
"""Run the test suite against a build of the extension under AddressSanitizer and
UndefinedBehaviorSanitizer.

    tools/sanitize.py [--python EXE] [--opt=-O1] [pytest arguments...]

Installs nolka, built with gcc at the given optimisation level (default -O1),
every sanitizer check fatal and signed overflow not defined away (the
interpreter's own -fwrapv would hide it), into .venvs/sanitize-<label>, then
runs the suite from tests/ with the sanitizer runtime preloaded and Python's
allocator replaced by malloc, so that the sanitizer sees every object. Every
process of the run (the test subprocesses too) writes its address reports to
.venvs/sanitize-reports/; undefined-behaviour reports go to standard error,
which is scanned, and end the process that makes them. Exits non-zero if the
suite fails or if any report was made. Leak detection is left to the leak
tests: the interpreter keeps memory at exit by design.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENVS = os.path.join(ROOT, ".venvs")

SANITIZE = "-fsanitize=address,undefined,float-cast-overflow"
CFLAGS = [SANITIZE, "-fno-sanitize-recover=all", "-fno-wrapv", "-fno-omit-frame-pointer", "-g"]


def runtime(name):
    path = subprocess.check_output(["gcc", "-print-file-name=" + name],
                                   universal_newlines=True).strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        sys.exit("the %s runtime of gcc is missing (Debian: apt-get install gcc)" % name)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="interpreter to test with (default: /usr/bin/python3)")
    parser.add_argument("--opt", default="-O1",
                        help="optimisation level, given as --opt=-O2 (default: -O1)")
    args, pytest_args = parser.parse_known_args()

    label = "%s%s" % (os.path.basename(args.python), args.opt)
    venv = os.path.join(VENVS, "sanitize-" + label)
    py = os.path.join(venv, "bin", "python")
    reports = os.path.join(VENVS, "sanitize-reports")
    shutil.rmtree(reports, ignore_errors=True)
    os.makedirs(reports)

    if not os.path.exists(py):
        extra = ["--system-site-packages"] if args.python.startswith("/usr/bin/") else []
        subprocess.check_call([args.python, "-m", "venv"] + extra + [venv])
        subprocess.check_call([py, "-m", "pip", "install", "-q", "--upgrade", "pip"])
        subprocess.check_call([py, "-m", "pip", "install", "-q", "--upgrade",
                               "pytest", "setuptools", "wheel"])
    build_env = dict(os.environ, CC="gcc", CXX="g++",
                     NOLKA_CFLAGS=" ".join([args.opt] + CFLAGS), NOLKA_LDFLAGS=SANITIZE)
    src = os.path.join(venv, "src")
    shutil.rmtree(src, ignore_errors=True)
    shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns(
        ".venvs", ".git", "build", "*.so", "*.egg-info", "__pycache__", ".pytest_cache"))
    subprocess.check_call([py, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps",
                           "--no-build-isolation", "."], cwd=src, env=build_env)

    built = glob.glob(os.path.join(venv, "lib", "python*", "site-packages", "nolka",
                                   "nolka_struct*.so"))
    if len(built) != 1:
        sys.exit("the installed extension was not found: %r" % built)
    with open(built[0], "rb") as f:
        image = f.read()
    for needed in (b"__asan_report_load", b"__ubsan_handle_add_overflow"):
        if needed not in image:
            sys.exit("%s is not instrumented (%s missing)" % (built[0], needed.decode()))

    env = dict(os.environ,
               LD_PRELOAD=runtime("libasan.so"),
               ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:"
                            "detect_stack_use_after_return=1:log_path=%s/asan" % reports,
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=%s/ubsan" % reports,
               PYTHONMALLOC="malloc",
               NOLKA_SANITIZER="address,undefined",
               NOLKA_SOURCE_ROOT=src)
    live = subprocess.call([py, "-c", "import ctypes; ctypes.CDLL(None).__asan_init"], env=env)
    if live != 0:
        sys.exit("the address sanitizer runtime is not active in the test interpreter")
    # Python-level capture only: a report written to the process's standard
    # error must reach the scan even when it ends the process mid-test.
    proc = subprocess.Popen([py, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--capture=sys"]
                            + pytest_args,
                            cwd=os.path.join(ROOT, "tests"), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, errors="replace")
    flagged = []
    for line in proc.stdout:
        sys.stdout.write(line)
        if "runtime error:" in line or "Sanitizer" in line:
            flagged.append(line.rstrip())
    code = proc.wait()
    found = sorted(glob.glob(os.path.join(reports, "*")))
    for path in found:
        print("----- %s" % path)
        with open(path, errors="replace") as f:
            sys.stdout.write(f.read())
    print("sanitizer build %s %s: suite exit status %d, %d report file(s), %d report line(s)"
          % (os.path.basename(args.python), args.opt, code, len(found), len(flagged)))
    return 1 if code or found or flagged else 0


if __name__ == "__main__":
    sys.exit(main())
