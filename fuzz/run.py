"""Runs one fuzz target under atheris: run.py TARGET [libFuzzer options and corpus dirs].

The extension must be built with clang's -fsanitize=fuzzer-no-link (tools/fuzz.py
does that). Its coverage hooks are resolved against the libFuzzer inside
atheris, which is therefore loaded first, with its symbols global; Setup is
told to use that same copy.
"""
import os
import sys

sys.setdlopenflags(sys.getdlopenflags() | os.RTLD_GLOBAL)

import atheris  # noqa: E402
import atheris.core_with_libfuzzer  # noqa: E402,F401

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
with atheris.instrument_imports(include=["nolka", "targets"]):
    import targets  # noqa: E402


def main():
    name = sys.argv.pop(1)
    target = targets.TARGETS[name]
    targets.quiet()
    atheris.Setup(sys.argv, target, internal_libfuzzer=True)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
