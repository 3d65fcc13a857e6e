import glob
import os

from setuptools import Extension, setup

define_macros = []
# A build may claim another interpreter version, so that the import-time
# version check can be exercised.
built_against = os.environ.get("NOLKA_BUILT_PY_VERSION")
if built_against:
    define_macros.append(("NOLKA_BUILT_PY_VERSION", '"%s"' % built_against))
# A build may lower the longest message body it writes, so that the refusal
# of a body too long for its length field can be tested without 4 GiB.
max_body = os.environ.get("NOLKA_MAX_BODY_LENGTH")
if max_body:
    define_macros.append(("NOLKA_MAX_BODY_LENGTH", str(int(max_body))))

# The specified module: every subsystem but the library layer's codec.
sources = sorted(p for p in glob.glob(os.path.join("src", "*", "*.cpp"))
                 if not p.startswith(os.path.join("src", "wire", "")))
# The library layer's codec: its own files and the shared engine.
engine_sources = [os.path.join("src", "core", "plan.cpp")] + sorted(
    glob.glob(os.path.join("src", "decode", "engine.cpp"))
    + glob.glob(os.path.join("src", "encode", "engine.cpp")))
wire_sources = sorted(glob.glob(os.path.join("src", "wire", "*.cpp"))) + engine_sources
headers = sorted(glob.glob(os.path.join("src", "*", "*.h")))
# Extra flags for instrumented builds (sanitizers, fuzzing coverage); they
# come after the usual ones, so an optimisation level given here wins.
extra_cflags = os.environ.get("NOLKA_CFLAGS", "").split()
extra_ldflags = os.environ.get("NOLKA_LDFLAGS", "").split()
compile_args = ["-std=c++17", "-Wall", "-Wextra", "-O2"] + extra_cflags

setup(
    name="nolka",
    version="0.1.0",
    description="Fast and exact D-Bus wire format for Python",
    packages=["nolka", "nolka.bus", "nolka.service"],
    python_requires=">=3.6",
    ext_modules=[
        Extension(
            "nolka.nolka_struct",
            sources=sources,
            depends=headers,
            define_macros=define_macros,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=extra_ldflags,
        ),
        Extension(
            "nolka._wire",
            sources=wire_sources,
            depends=headers,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=extra_ldflags,
        ),
    ],
    zip_safe=False,
)
