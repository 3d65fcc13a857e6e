import glob
import io
import os

from setuptools import Extension, find_packages, setup

HERE = os.path.dirname(os.path.abspath(__file__))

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

def folder(name):
    """The C++ sources of one folder under src/."""
    return sorted(glob.glob(os.path.join("src", name, "*.cpp")))


# The shared engine: plans, the table of type codes, the decoder and encoder
# engines, the header-field reader. Both codec modules compile it.
engine_sources = folder("engine")
# The specified module: its subsystems and the engine.
sources = (folder("core") + folder("companions") + folder("gate") + folder("decode")
           + folder("encode") + folder("messages") + engine_sources)
# The bytes types of nolka.types.
values_sources = folder("values")
# The library layer's codec: its own files and the engine.
wire_sources = folder("wire") + engine_sources
headers = sorted(glob.glob(os.path.join("src", "*", "*.h")))
# Extra flags for instrumented builds (sanitizers, fuzzing coverage); they
# come after the usual ones, so an optimisation level given here wins.
extra_cflags = os.environ.get("NOLKA_CFLAGS", "").split()
extra_ldflags = os.environ.get("NOLKA_LDFLAGS", "").split()
compile_args = ["-std=c++17", "-Wall", "-Wextra", "-O2"] + extra_cflags

with io.open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
    long_description = f.read()

setup(
    name="nolka",
    version="0.1.0",
    description="Fast and exact D-Bus wire format, bus connections and a command for Python",
    long_description=long_description,
    long_description_content_type="text/markdown",
    license="MIT",
    packages=find_packages(include=["nolka", "nolka.*"]),
    package_data={"nolka": ["py.typed", "*.pyi", "interfaces/*.xml"]},
    python_requires=">=3.6",
    # The trio/anyio connection (nolka.bus.trio), where those libraries run.
    extras_require={
        "trio": ["trio>=0.22; python_version >= '3.9'", "anyio>=3.7; python_version >= '3.9'"],
        "anyio": ["anyio>=3.7; python_version >= '3.9'"],
    },
    entry_points={"console_scripts": ["nolka = nolka.cli:main"]},
    ext_modules=[
        Extension(
            "nolka._values",
            sources=values_sources,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=extra_ldflags,
        ),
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
    classifiers=[
        "Development Status :: 4 - Beta",
        "Intended Audience :: Developers",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3 :: Only",
        "Programming Language :: Python :: 3.6",
        "Programming Language :: Python :: 3.7",
        "Programming Language :: Python :: 3.8",
        "Programming Language :: Python :: 3.9",
        "Programming Language :: Python :: 3.10",
        "Programming Language :: Python :: 3.11",
        "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
        "Topic :: Software Development :: Libraries :: Python Modules",
        "Topic :: System :: Networking",
        "Typing :: Typed",
    ],
    zip_safe=False,
)
