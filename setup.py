import glob
import os

from setuptools import Extension, setup

define_macros = []
# A build may claim another interpreter version, so that the import-time
# version check can be exercised.
built_against = os.environ.get("NOLKA_BUILT_PY_VERSION")
if built_against:
    define_macros.append(("NOLKA_BUILT_PY_VERSION", '"%s"' % built_against))

sources = sorted(glob.glob(os.path.join("src", "*", "*.cpp")))

# Extra flags for instrumented builds (sanitizers, fuzzing coverage); they
# come after the usual ones, so an optimisation level given here wins.
extra_cflags = os.environ.get("NOLKA_CFLAGS", "").split()
extra_ldflags = os.environ.get("NOLKA_LDFLAGS", "").split()

setup(
    name="nolka",
    version="0.1.0",
    description="Fast and exact D-Bus wire format for Python",
    packages=["nolka"],
    python_requires=">=3.6",
    ext_modules=[
        Extension(
            "nolka.nolka_struct",
            sources=sources,
            depends=sorted(glob.glob(os.path.join("src", "*", "*.h"))),
            define_macros=define_macros,
            language="c++",
            extra_compile_args=["-std=c++17", "-Wall", "-Wextra", "-O2"] + extra_cflags,
            extra_link_args=extra_ldflags,
        )
    ],
    zip_safe=False,
)
