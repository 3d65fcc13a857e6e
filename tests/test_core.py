import copy
import logging
import os
import pickle
import shutil
import subprocess
import sys

import pytest

from conftest import TraceLogger, build_copy, run_python
from nolka import _values, message, nolka_struct, types

SOURCE_ROOT = os.environ.get(
    "NOLKA_SOURCE_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# ---------------------------------------------------------------- start-up

def test_module_attributes(ns):
    assert ns.primitives == {98, 100, 105, 110, 113, 116, 117, 120, 121}
    assert list(ns.p_alignments.items()) == [
        (121, 1), (98, 4), (110, 2), (113, 2), (105, 4), (117, 4), (120, 8), (116, 8), (100, 8)]
    assert ns.i == 100
    assert ns.__test__ == {}
    assert ns.__doc__ is None
    assert ns.logger is logging.getLogger("nolka.nolka_struct")
    assert ns.logger.level == logging.ERROR
    assert ns.message is message and ns.types is types
    import binascii
    assert ns.binascii is binascii and ns.logging is logging
    for name in ("dump_struct", "load_struct", "read_message", "serialize_message",
                 "split_signature", "assert_valid_path"):
        assert getattr(ns, name).__doc__ is None


def test_buffer_is_too_short_class(ns):
    cls = ns.BufferIsTooShort
    assert cls.__bases__ == (IndexError,)
    assert cls.__module__ == "nolka.nolka_struct"
    assert cls.__qualname__ == "BufferIsTooShort"
    assert cls.__doc__ is None
    with pytest.raises(IndexError):
        raise cls("x")


@pytest.mark.parametrize("func, arg, name", [
    ("split_signature", "s", "signature"),
    ("split_signature", bytearray(b"s"), "signature"),
    ("assert_valid_path", "/a", "path"),
    ("read_message", memoryview(b""), "buffer"),
])
def test_argument_must_be_exact_bytes(ns, func, arg, name):
    with pytest.raises(TypeError) as e:
        getattr(ns, func)(arg)
    assert str(e.value) == "Argument '%s' has incorrect type (expected bytes, got %s)" % (
        name, type(arg).__name__)


def test_bytes_subclass_is_rejected(ns):
    class B(bytes):
        pass
    with pytest.raises(TypeError, match=r"^Argument 'signature' has incorrect type "
                                        r"\(expected bytes, got B\)$"):
        ns.split_signature(B(b"i"))


@pytest.mark.parametrize("call, text", [
    (lambda ns: ns.dump_struct(b"i"), "dump_struct() takes exactly 2 positional arguments (1 given)"),
    (lambda ns: ns.dump_struct(b"i", 1, 2),
     "dump_struct() takes exactly 2 positional arguments (3 given)"),
    (lambda ns: ns.load_struct(), "load_struct() takes exactly 2 positional arguments (0 given)"),
    (lambda ns: ns.dump_struct(b"i", 1, x=2),
     "dump_struct() got an unexpected keyword argument 'x'"),
    (lambda ns: ns.load_struct(b"i", signature=b"i"),
     "load_struct() got multiple values for keyword argument 'signature'"),
])
def test_two_argument_functions_count_arguments(ns, call, text):
    with pytest.raises(TypeError) as e:
        call(ns)
    assert str(e.value) == text


def test_keyword_arguments(ns):
    assert ns.dump_struct(args=7, signature=b"y") == bytearray(b"\x07")
    assert ns.load_struct(data=b"\x07", signature=b"y") == 7


@pytest.mark.parametrize("code, padded", [
    (b"y", 4), (b"v", 4), (b"n", 4), (b"q", 4), (b"b", 4), (b"i", 4), (b"u", 4),
    (b"ai", 4), (b"s", 4), (b"x", 8), (b"t", 8), (b"d", 8), (b"(i)", 8),
])
def test_alignment_of_array_elements(ns, code, padded):
    # An empty array is its length and the padding up to its element alignment.
    assert ns.dump_struct(b"a" + code, []) == bytearray(padded)


@pytest.mark.parametrize("code", [b"o", b"g", b"{", b")", b"z"])
def test_alignment_unknown(ns, code):
    with pytest.raises(NotImplementedError) as e:
        ns.dump_struct(b"a" + code, [])
    assert str(e.value) == "Don't know alignment for " + code.decode()


def test_primitives_is_looked_up_at_every_use(ns, monkeypatch):
    monkeypatch.setattr(ns, "primitives", ns.primitives | {ord("z"), 1000, -5})
    # "z" now counts as primitive but has no alignment row and no writer.
    with pytest.raises(NotImplementedError, match="^Unknown primitive signature 122$"):
        ns.dump_struct(b"z", 1)
    monkeypatch.delattr(ns, "primitives")
    with pytest.raises(NameError, match="^name 'primitives' is not defined$"):
        ns.dump_struct(b"i", 1)


def _build_copy(tmp_path, claimed):
    """Builds the module claiming another interpreter version; returns its package root."""
    return build_copy(tmp_path, NOLKA_BUILT_PY_VERSION=claimed)


@pytest.mark.skipif(not os.path.exists(os.path.join(SOURCE_ROOT, "setup.py")),
                    reason="needs the source tree")
def test_version_mismatch_warns(tmp_path):
    major, minor = sys.version_info[:2]
    # A claimed version whose first and third characters match the running
    # interpreter's, so that only an exact major.minor comparison tells them apart.
    claimed = "%d.%d" % (major, minor // 10) if minor >= 10 else "%d.%d0" % (major, minor)
    root = _build_copy(tmp_path, claimed)
    env = dict(os.environ, PYTHONPATH=root)
    out = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import nolka.nolka_struct as m
        print(m.__file__)
        for w in caught:
            print(w.category.__name__, w.message)
        """, env=env)
    lines = out.splitlines()
    assert lines[0].startswith(root)
    assert lines[1:] == ["RuntimeWarning compiletime version %s of module 'nolka.nolka_struct' "
                         "does not match runtime version %s" % (claimed[:3], sys.version[:3])]
    failed = subprocess.run([sys.executable, "-W", "error", "-c", "import nolka.nolka_struct"],
                            env=env, stderr=subprocess.PIPE, universal_newlines=True,
                            cwd=str(tmp_path))
    assert failed.returncode != 0
    assert "RuntimeWarning: compiletime version" in failed.stderr


def test_matching_version_does_not_warn():
    out = run_python("import nolka.nolka_struct; print('ok')", env=dict(
        os.environ, PYTHONWARNINGS="error"))
    assert out == "ok\n"


# ---------------------------------------------------------------- signatures

@pytest.mark.parametrize("signature, parts", [
    (b"", []), (b"v", [b"v"]), (b"ii", [b"i", b"i"]),
    (b"(ii)", [b"(ii)"]), (b"()", [b"()"]), (b"(a(ii)v)", [b"(a(ii)v)"]),
    (b"aai", [b"aai"]), (b"a(ii)s", [b"a(ii)", b"s"]),
    (b"a{sv}", [b"a{", b"s", b"v", b"}"]), (b"{sv}", [b"{", b"s", b"v", b"}"]),
    (b"z", [b"z"]), (b"\xff", [b"\xff"]), (b"a\xff", [b"a\xff"]),
    (b"yyyyuua(yv)", [b"y", b"y", b"y", b"y", b"u", b"u", b"a(yv)"]),
])
def test_split(ns, signature, parts):
    assert ns.split_signature(signature) == parts


@pytest.mark.parametrize("signature, error, text", [
    (b")", ValueError, "Invalid signature b')': mismatched ')' at position 0"),
    (b"ia)", ValueError, "Invalid signature b'ia)': mismatched ')' at position 2"),
    (b"(i))", ValueError, "Invalid signature b'(i))': mismatched ')' at position 3"),
    (b"(i", ValueError, "Invalid signature b'(i': one or more ')' missing"),
    (b"a(i", ValueError, "Invalid signature b'a(i': one or more ')' missing"),
    (b"a", IndexError, "string index out of range"),
    (b"ia", IndexError, "string index out of range"),
    (b"(\xff)", OverflowError, "value too large to convert to char"),
    (None, TypeError, "object of type 'NoneType' has no len()"),
])
def test_split_errors(ns, signature, error, text):
    with pytest.raises(error) as e:
        ns.split_signature(signature)
    assert type(e.value) is error
    assert str(e.value) == text


def test_split_logs_each_structure(ns, records):
    ns.logger.setLevel(logging.WARNING)
    try:
        ns.split_signature(b"(i)(i)")
        ns.split_signature(b"aa(i)")
    finally:
        ns.logger.setLevel(logging.ERROR)
    assert [(r.levelno, r.msg, r.args) for r in records] == [
        (logging.WARNING, "struct len %s %d", (b"(i)(i)", 0)),
        (logging.WARNING, "struct len %s %d", (b"(i)(i)", 3)),
        (logging.WARNING, "struct len %s %d", (b"aa(i)", 2)),
    ]


def test_split_warning_suppressed_at_default_level(ns, records):
    ns.split_signature(b"(i)")
    assert records == []


def test_split_long_runs_do_not_exhaust_the_stack(ns):
    sig = b"a" * 1000000 + b"i"
    assert ns.split_signature(sig) == [sig]
    with pytest.raises(IndexError):
        ns.split_signature(b"a" * 1000000)
    deep = b"(" * 100000 + b")" * 100000
    assert ns.split_signature(deep) == [deep]


# ---------------------------------------------------------------- object paths

@pytest.mark.parametrize("path", [b"/", b"/a/b_c", b"/a b", b"/\xff"])
def test_valid_paths(ns, path):
    assert ns.assert_valid_path(path) is None


@pytest.mark.parametrize("path, error, text", [
    (b"a/b", ValueError, "Object path does not start with '/': b'a/b' (97)"),
    (b"//", AssertionError, "Object path contains empty element ('//')"),
    (b"/a//b", AssertionError, "Object path contains empty element ('//')"),
    (b"/a/", AssertionError, "Object path ends with '/'"),
    (b"", IndexError, "index out of range"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
])
def test_invalid_paths(ns, path, error, text):
    with pytest.raises(error) as e:
        ns.assert_valid_path(path)
    assert str(e.value) == text


def test_path_checks_under_optimisation():
    out = run_python("""
        from nolka import nolka_struct as ns
        print(ns.assert_valid_path(b"/a//b"), ns.assert_valid_path(b"/a/"))
        try:
            ns.assert_valid_path(b"a")
        except ValueError as e:
            print(e)
        """, optimize=True)
    assert out == "None None\nObject path does not start with '/': b'a' (97)\n"


# ---------------------------------------------------------------- nesting logger

def level_of(log):
    reduced = log.__reduce__()
    return (reduced[2] if len(reduced) == 3 else reduced[1][2])[0]


def test_logger_nesting_counts(ns):
    r = ns.RecursiveLogger(None)
    with r as x:
        assert x is None
        with r:
            with r:
                assert level_of(r) == 3
    assert level_of(r) == 0


def test_logger_exception_propagates_and_level_returns(ns):
    r = ns.RecursiveLogger(None)
    err = KeyError("k")
    with pytest.raises(KeyError) as e:
        with r:
            raise err
    assert e.value is err
    assert level_of(r) == 0


def test_logger_warning_arguments(ns):
    r = ns.RecursiveLogger(None)
    assert r.warning("x %s", 1, 2, key=3) is None
    assert r.warning(None) is None
    assert r.warning(msg="x") is None
    with pytest.raises(TypeError, match=r"^Argument 'msg' has incorrect type "
                                        r"\(expected str, got bytes\)$"):
        r.warning(b"x")

    class S(str):
        pass
    with pytest.raises(TypeError, match="got S"):
        r.warning(S("x"))
    with pytest.raises(TypeError, match=r"^warning\(\) takes at least 1 positional argument "
                                        r"\(0 given\)$"):
        r.warning()


@pytest.mark.parametrize("call, text", [
    (lambda ns: ns.RecursiveLogger(), "__init__() takes exactly 1 positional argument (0 given)"),
    (lambda ns: ns.RecursiveLogger(1, 2), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda ns: ns.RecursiveLogger(foo=1), "__init__() got an unexpected keyword argument 'foo'"),
    (lambda ns: ns.RecursiveLogger(1, logger=2),
     "__init__() got multiple values for keyword argument 'logger'"),
    (lambda ns: ns.RecursiveLogger(None).__exit__(None, None),
     "__exit__() takes exactly 3 positional arguments (2 given)"),
])
def test_logger_argument_errors(ns, call, text):
    with pytest.raises(TypeError) as e:
        call(ns)
    assert str(e.value) == text


def test_logger_fields_are_hidden(ns):
    r = ns.RecursiveLogger("x")
    for name in ("level", "logger"):
        with pytest.raises(AttributeError):
            getattr(r, name)
    assert not hasattr(r, "__dict__")
    assert r.__exit__(exc_type=None, exc_val=None, exc_tb=None) is None
    assert level_of(r) == -1
    r.__init__(logger="y")
    assert r.__reduce__()[2] == (0, "y")


def test_logger_takes_part_in_gc(ns):
    import gc
    import weakref

    class Holder:
        pass
    h = Holder()
    h.log = ns.RecursiveLogger(h)
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- pickling

def test_pickle_logger(ns):
    r = ns.RecursiveLogger("x")
    assert r.__reduce__() == (ns.unpickle_RecursiveLogger, (ns.RecursiveLogger, 110700103, None),
                              (0, "x"))
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(r, proto)).__reduce__()[2] == (0, "x")


def test_pickle_copy_shares_fields(ns):
    b = ns.OutputBuffer()
    c = copy.copy(b)
    assert type(c) is ns.OutputBuffer and c is not b
    sb, sc = b.__reduce__()[2], c.__reduce__()[2]
    assert sb[0] is sc[0] and sb[1] is sc[1]
    d = copy.deepcopy(b)
    assert d.__reduce__()[2][0] is not sb[0]


def test_reduce_without_fields(ns):
    assert ns.OutputBuffer.__new__(ns.OutputBuffer).__reduce__() == (
        ns.unpickle_OutputBuffer, (ns.OutputBuffer, 75044700, (None, None)))
    fresh = ns.InputBuffer.__new__(ns.InputBuffer)
    assert fresh.__reduce__() == (ns.unpickle_InputBuffer,
                                  (ns.InputBuffer, 96635793, (None, None, None, 0, 0)))


@pytest.mark.parametrize("recon, cls, text", [
    ("unpickle_OutputBuffer", "OutputBuffer", "Incompatible checksums (1 vs 0x479175c = (buffer, log))"),
    ("unpickle_InputBuffer", "InputBuffer",
     "Incompatible checksums (1 vs 0x5c28b91 = (buffer, current_message, log, message_length, offset))"),
    ("unpickle_RecursiveLogger", "RecursiveLogger",
     "Incompatible checksums (1 vs 0x6992647 = (level, logger))"),
])
def test_checksum_mismatch(ns, recon, cls, text):
    with pytest.raises(pickle.PickleError) as e:
        getattr(ns, recon)(getattr(ns, cls), 1, None)
    assert str(e.value) == text


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_checksum_is_converted_like_any_integer(ns):
    ib = ns.unpickle_InputBuffer(ns.InputBuffer, Index(0x5c28b91), None)
    assert type(ib) is ns.InputBuffer
    with pytest.raises(pickle.PickleError) as e:
        ns.unpickle_OutputBuffer(ns.OutputBuffer, Index(-5), None)
    assert str(e.value) == "Incompatible checksums (-5 vs 0x479175c = (buffer, log))"
    with pytest.raises(OverflowError):
        ns.unpickle_OutputBuffer(ns.OutputBuffer, Index(2 ** 63), None)
    for wrong in (1.0, "1", None):
        with pytest.raises(TypeError):
            ns.unpickle_OutputBuffer(ns.OutputBuffer, wrong, None)


def test_reconstructor_does_not_run_init(ns):
    ib = ns.unpickle_InputBuffer(ns.InputBuffer, 0x5c28b91, None)
    assert type(ib) is ns.InputBuffer
    assert ib.__reduce__()[1][2] == (None, None, None, 0, 0)
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        ns.unpickle_InputBuffer(ns.InputBuffer, 0x5c28b91, [])
    with pytest.raises(TypeError):
        ns.unpickle_InputBuffer(int, 0x5c28b91, None)


def test_setstate_checks_fields(ns):
    b = ns.OutputBuffer()
    with pytest.raises(TypeError) as e:
        b.__setstate__((bytearray(b"x"), "not a logger"))
    assert str(e.value) == "Cannot convert str to nolka.nolka_struct.RecursiveLogger"
    assert b.__reduce__()[2][0] == bytearray(b"x")
    with pytest.raises(TypeError, match="^Expected bytearray, got bytes$"):
        b.__setstate__((b"x", None))
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        b.__setstate__([])
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        b.__setstate__(None)
    with pytest.raises(IndexError):
        b.__setstate__((bytearray(),))
    ib = ns.InputBuffer()
    with pytest.raises(OverflowError):
        ib.__setstate__((bytearray(), None, None, 2 ** 31, 0))
    with pytest.raises(TypeError):
        ib.__setstate__((bytearray(), None, None, "0", 0))
    b.__setstate__((None, TraceLogger()))
    assert isinstance(b.__reduce__()[2][1], TraceLogger)


def test_subclass_dict_is_pickled(ns):
    class Sub(ns.InputBuffer):
        pass
    s = Sub()
    s.tag = "t"
    state = s.__reduce__()[2]
    assert state[-1] == {"tag": "t"}
    t = copy.copy(s)
    assert type(t) is Sub and t.tag == "t"


def test_logger_none_fails_scope(ns):
    ob = ns.OutputBuffer()
    ob.__setstate__((bytearray(), None))
    msg = message.Message()
    msg.message_type, msg.serial = 1, 1
    with pytest.raises(AttributeError, match="^__exit__$"):
        ob.put_message(msg)


class PickledSub(nolka_struct.OutputBuffer):
    pass


def test_module_level_subclass_round_trip(ns):
    p = PickledSub()
    p.x = [1]
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is PickledSub and q.x == [1]


def test_buffers_with_their_default_log_pickle(ns):
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        ob = pickle.loads(pickle.dumps(ns.OutputBuffer(), proto))
        log = ob.__reduce__()[2][1]
        assert log.__reduce__()[2] == (0, ns.logger)


def test_a_log_replaced_while_its_scope_is_entered_stays_alive():
    # Looking up __exit__ runs Python code that drops the buffer's log; the
    # scope must go on with the log it started with.
    out = run_python("""
        from nolka import nolka_struct as ns

        class Exit:
            def __get__(self, obj, owner):
                s = ib.__reduce__()[2]
                ib.__setstate__((s[0], s[1], ns.RecursiveLogger(None), s[3], s[4]))
                return lambda *a: None

        class Log(ns.RecursiveLogger):
            __exit__ = Exit()

        ib = ns.InputBuffer()
        s = ib.__reduce__()[2]
        ib.__setstate__((bytearray(b"\\x07\\x00\\x00\\x00"), s[1], Log(None), 0, 0))
        print(ib.pop_int32())
        """)
    assert out == "7\n"


def test_setstate_drops_a_held_back_failure(ns):
    good = ns.serialize_message(_small_message())
    big_endian = b"B" + good[1:]
    ib = ns.InputBuffer()
    assert len(ib.feed_data(good + big_endian)) == 1  # the failure is held for the next call
    ib.__setstate__((bytearray(), message.Message(), ns.RecursiveLogger(None), 0, 0))
    assert len(ib.feed_data(good)) == 1


def _small_message():
    m = message.Message()
    m.message_type, m.serial = 1, 5
    return m


def test_failed_start_up_leaves_no_half_built_module(tmp_path):
    pkg = tmp_path / "nolka"
    pkg.mkdir()
    for name in ("__init__.py", "types.py"):
        shutil.copy(os.path.join(os.path.dirname(nolka_struct.__file__), name), str(pkg / name))
    for ext in (nolka_struct, _values):
        shutil.copy(ext.__file__, str(pkg / os.path.basename(ext.__file__)))
    real = open(os.path.join(os.path.dirname(nolka_struct.__file__), "message.py")).read()
    (pkg / "message.py").write_text(
        "import builtins, os, sys\n"
        "builtins.kept = sys.modules['nolka.nolka_struct'].dump_struct\n"
        "if os.environ.get('NOLKA_FAIL'):\n"
        "    raise ImportError('sibling failed')\n" + real)
    out = run_python("""
        import os, sys
        os.environ["NOLKA_FAIL"] = "1"
        for attempt in range(2):
            try:
                import nolka.nolka_struct
            except ImportError as e:
                print(e, "nolka.nolka_struct" in sys.modules)
        try:
            kept(b"i", 1)
        except ImportError as e:
            print(e)
        del os.environ["NOLKA_FAIL"]
        import nolka.nolka_struct as ns
        print(ns.dump_struct(b"i", 1))
        """, env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert out.splitlines() == [
        "sibling failed False", "sibling failed False",
        "nolka.nolka_struct failed to initialise", "bytearray(b'\\x01\\x00\\x00\\x00')"]
