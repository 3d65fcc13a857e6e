#!/usr/bin/env python3
"""Fuzz the extension's entry points with atheris.

    tools/fuzz.py TARGET|all SECONDS [--python EXE] [--coverage]

TARGET is one of the targets in fuzz/targets.py (feed, read, load, dump,
state, wire); "all" fuzzes each in turn for SECONDS. Installs atheris and nolka into
.venvs/fuzz-<interpreter>, nolka built by clang with coverage hooks for the
fuzzer (by gcc without them when clang is missing: then only the Python side
guides the fuzzer). Each target starts from its seed corpus (fuzz/corpus/TARGET)
and the inputs kept from earlier runs (.venvs/fuzz-corpus/TARGET).

A target fails on an exception that is not one of the documented ones
(SystemError among them), on a MemoryError for a small input, on a crash and
on an input that takes more than a second. Every failing input is copied to
tests/fuzz_cases/TARGET/, where the suite replays it. With --coverage the
corpus is replayed through a build with line coverage and the share of the
extension's lines reached is printed per target. Exits non-zero if any target
failed.
"""

import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENVS = os.path.join(ROOT, ".venvs")
FUZZ = os.path.join(ROOT, "fuzz")
CASES = os.path.join(ROOT, "tests", "fuzz_cases")
sys.path.insert(0, FUZZ)
TARGETS = ["feed", "read", "load", "dump", "state", "wire"]


def log(text):
    print(text)
    sys.stdout.flush()


def copy_source(dest):
    shutil.rmtree(dest, ignore_errors=True)
    shutil.copytree(ROOT, dest, ignore=shutil.ignore_patterns(
        ".venvs", ".git", "build", "*.so", "*.egg-info", "__pycache__", ".pytest_cache"))


def prepare(python):
    """The fuzzing interpreter of a venv with atheris and an instrumented nolka."""
    label = os.path.basename(python)
    venv = os.path.join(VENVS, "fuzz-" + label)
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(os.path.join(venv, ".ready")):
        shutil.rmtree(venv, ignore_errors=True)
        subprocess.check_call([python, "-m", "venv", venv])
        subprocess.check_call([py, "-m", "pip", "install", "-q", "--upgrade", "pip"])
        subprocess.check_call([py, "-m", "pip", "install", "-q", "atheris", "setuptools", "wheel"])
        open(os.path.join(venv, ".ready"), "w").close()
    src = os.path.join(venv, "src")
    copy_source(src)
    env = dict(os.environ)
    if shutil.which("clang") and shutil.which("clang++"):
        env.update(CC="clang", CXX="clang++", NOLKA_CFLAGS="-fsanitize=fuzzer-no-link -O1 -g",
                   NOLKA_LDFLAGS="-fsanitize=fuzzer-no-link")
        log("building nolka with clang and coverage hooks for the fuzzer")
    else:
        log("clang not found: building nolka without native coverage hooks")
    subprocess.check_call([py, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps",
                           "--no-build-isolation", "."], cwd=src, env=env)
    return venv, py


def fuzz_one(py, venv, target, seconds, seed=None):
    corpus = os.path.join(VENVS, "fuzz-corpus", target)
    seeds = os.path.join(FUZZ, "corpus", target)
    artifacts = os.path.join(VENVS, "fuzz-artifacts", target)
    os.makedirs(corpus, exist_ok=True)
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    cmd = [py, os.path.join(FUZZ, "run.py"), target,
           "-max_total_time=%d" % seconds, "-timeout=1", "-rss_limit_mb=2048",
           "-max_len=4096", "-print_final_stats=1", "-artifact_prefix=%s/" % artifacts] + (
               ["-seed=%d" % seed] if seed is not None else []) + [
           corpus] + ([seeds] if os.path.isdir(seeds) else [])
    out_path = os.path.join(VENVS, "fuzz-%s.log" % target)
    with open(out_path, "w") as out:
        code = subprocess.call(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=venv)
    with open(out_path, errors="replace") as f:
        text = f.read()
    runs = re.findall(r"stat::number_of_executed_units: (\d+)", text)
    cov = re.findall(r"cov: (\d+) ft: (\d+)", text)
    summary = "%s: %s executions in %d s, %s edges, %d inputs in the corpus" % (
        target, runs[-1] if runs else "?", seconds, cov[-1][0] if cov else "?",
        len(os.listdir(corpus)))
    failed = []
    for path in sorted(glob.glob(os.path.join(artifacts, "*"))):
        with open(path, "rb") as f:
            data = f.read()
        kind = os.path.basename(path).split("-")[0]
        keep = os.path.join(CASES, target)
        os.makedirs(keep, exist_ok=True)
        dest = os.path.join(keep, "%s-%s" % (kind, hashlib.sha1(data).hexdigest()[:16]))
        shutil.copyfile(path, dest)
        failed.append(dest)
    if code != 0 or failed:
        log("FAIL " + summary)
        tail = text[-6000:]
        sys.stdout.write(tail)
        for dest in failed:
            log("kept failing input: %s" % os.path.relpath(dest, ROOT))
        return False, summary
    log("ok   " + summary)
    return True, summary


def tool(name):
    for candidate in (name, name + "-14"):
        if shutil.which(candidate):
            return candidate
    return None


def coverage(py, venv, targets):
    """Replays each target's corpus through a build with line coverage."""
    profdata, cov = tool("llvm-profdata"), tool("llvm-cov")
    if not (shutil.which("clang++") and profdata and cov):
        log("coverage needs clang, llvm-profdata and llvm-cov")
        return
    lib = os.path.join(venv, "coverage-lib")
    src = os.path.join(venv, "coverage-src")
    copy_source(src)
    shutil.rmtree(lib, ignore_errors=True)
    env = dict(os.environ, CC="clang", CXX="clang++",
               NOLKA_CFLAGS="-fprofile-instr-generate -fcoverage-mapping -O1 -g",
               NOLKA_LDFLAGS="-fprofile-instr-generate")
    subprocess.check_call([py, "setup.py", "-q", "build_ext", "--build-lib", lib,
                           "--build-temp", os.path.join(src, "build")], cwd=src, env=env)
    for f in glob.glob(os.path.join(ROOT, "nolka", "*.py")):
        shutil.copy(f, os.path.join(lib, "nolka"))
    objects = sorted(glob.glob(os.path.join(lib, "nolka", "*.so")))
    prof = os.path.join(venv, "coverage-prof")
    shutil.rmtree(prof, ignore_errors=True)
    os.makedirs(prof)
    merged_all = []
    for target in targets:
        dirs = [d for d in (os.path.join(VENVS, "fuzz-corpus", target),
                            os.path.join(FUZZ, "corpus", target),
                            os.path.join(CASES, target)) if os.path.isdir(d)]
        raw = os.path.join(prof, target + "-%p.profraw")
        subprocess.call([py, os.path.join(FUZZ, "targets.py"), target] + dirs,
                        env=dict(os.environ, PYTHONPATH=lib, LLVM_PROFILE_FILE=raw))
        raws = glob.glob(os.path.join(prof, target + "-*.profraw"))
        if not raws:
            log("coverage %s: no profile written" % target)
            continue
        data = os.path.join(prof, target + ".profdata")
        subprocess.check_call([profdata, "merge", "-sparse", "-o", data] + raws)
        merged_all += raws
        log("coverage %s: %s" % (target, shares(cov, objects, data, os.path.join(src, "src"))))
    if merged_all:
        data = os.path.join(prof, "all.profdata")
        subprocess.check_call([profdata, "merge", "-sparse", "-o", data] + merged_all)
        log("coverage all targets: %s" % shares(cov, objects, data, os.path.join(src, "src")))


def shares(cov, objects, data, sources):
    return "; ".join("%s %s" % (os.path.basename(so).split(".")[0],
                                line_share(cov, so, data, sources)) for so in objects)


def line_share(cov, so, data, sources):
    """The lines of the extension's own sources (not the interpreter's headers) reached."""
    out = subprocess.check_output([cov, "report", so, "-instr-profile=" + data, sources],
                                  universal_newlines=True)
    for line in out.splitlines():
        if line.startswith("TOTAL"):
            cols = line.split()
            # TOTAL regions missed cover functions missed executed lines missed cover ...
            lines, missed = int(cols[7]), int(cols[8])
            return "%d of %d lines of C++ (%s)" % (lines - missed, lines, cols[9])
    return "no total in the report"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("target", choices=TARGETS + ["all"])
    parser.add_argument("seconds", type=int)
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="interpreter to fuzz with (default: /usr/bin/python3)")
    parser.add_argument("--seed", type=int, default=None,
                        help="the fuzzer's random seed, for a run that repeats (CI)")
    parser.add_argument("--coverage", action="store_true",
                        help="report the C++ lines the corpus reaches")
    args = parser.parse_args()
    targets = TARGETS if args.target == "all" else [args.target]
    venv, py = prepare(args.python)
    results = [fuzz_one(py, venv, t, args.seconds, args.seed) for t in targets]
    if args.coverage:
        coverage(py, venv, targets)
    bad = [s for ok, s in results if not ok]
    log("%d target(s) fuzzed, %d failed" % (len(results), len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
