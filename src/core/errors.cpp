/*
 * Turns rejected calls into Python exceptions and unpacks a call's tuple and dict into a flat
 * array of borrowed pointers. The checking functions return false with an exception set, so a
 * caller only has to pass the failure on. Positional-count errors from both argument parsers go
 * through one static helper, which keeps their wording alike. The assertion switch is a
 * process-wide flag that is read from the interpreter once and then consulted through the inline
 * accessor.
 */
#include "errors.h"

#include <cstring>

namespace nolka {

bool g_assertions_enabled = true;

bool init_assertion_mode() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.flags");
        return false;
    }
    Ref optimize = Ref::steal(PyObject_GetAttrString(flags, "optimize"));
    if (!optimize) return false;
    long level = PyLong_AsLong(optimize.get());
    // PyLong_AsLong also returns -1 on failure, so only a pending exception tells an error from a
    // real -1.
    if (level == -1 && PyErr_Occurred()) return false;
    // Level 0 keeps assertions on; -O (1) and -OO (2) both turn them off.
    g_assertions_enabled = level == 0;
    return true;
}

void raise_argument_type(const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got)->tp_name);
}

void raise_expected(const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", expected,
                 Py_TYPE(got)->tp_name);
}

bool check_bytes_arg(const char* name, PyObject* obj) {
    // Subclasses of bytes are refused, while None passes, so a caller must deal with None before
    // it uses the unchecked PyBytes macros.
    if (obj == Py_None || PyBytes_CheckExact(obj)) return true;
    raise_argument_type(name, "bytes", obj);
    return false;
}

bool check_bytes_internal(PyObject* obj) {
    if (obj == Py_None || PyBytes_CheckExact(obj)) return true;
    raise_expected("bytes", obj);
    return false;
}

// With min 1, max 3 and found 0 this reads "takes at least 1 positional argument (0 given)"; with
// found 4 it reads "at most 3 positional arguments". When exact is set, min equals max and only
// the wording changes.
static void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t min,
                                   Py_ssize_t max, Py_ssize_t found) {
    Py_ssize_t expected;
    const char* more_or_less;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
                 more_or_less, expected, (expected == 1) ? "" : "s", found);
}

bool parse_args(const char* func, PyObject* args, PyObject* kwargs,
                const char* const* names, Py_ssize_t nparams, Py_ssize_t nrequired,
                PyObject** out, bool star_args, bool star_kwargs) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    const bool exact = (nrequired == nparams) && !star_args;
    for (Py_ssize_t i = 0; i < nparams; i++) out[i] = nullptr;
    if (npos > nparams && !star_args) {
        raise_argtuple_invalid(func, exact, nrequired, nparams, npos);
        return false;
    }
    // Number of parameters filled by position. With star_args, three positionals for two
    // parameters give 2, and the third stays in args for the caller.
    const Py_ssize_t bound = npos < nparams ? npos : nparams;
    for (Py_ssize_t i = 0; i < bound; i++) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs && PyDict_Size(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
                return false;
            }
            Py_ssize_t match = -1;
            for (Py_ssize_t i = 0; i < nparams; i++) {
                if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                    match = i;
                    break;
                }
            }
            if (match < 0) {
                // The unknown keyword is left in kwargs for the caller to pick up.
                if (star_kwargs) continue;
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             func, key);
                return false;
            }
            // Slots below bound already hold a positional value, so f(1, a=2) with a as the first
            // parameter ends here.
            if (match < bound) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", func, key);
                return false;
            }
            out[match] = value;
        }
    }
    for (Py_ssize_t i = 0; i < nrequired; i++) {
        if (!out[i]) {
            // The count given is the index of the first gap, not the number of arguments passed:
            // for required a, b, c called as f(1, c=3), the gap is at 1 and the text says "1
            // given".
            raise_argtuple_invalid(func, exact, nrequired, nparams, i < npos ? npos : i);
            return false;
        }
    }
    return true;
}

bool parse_no_args(const char* func, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos > 0) {
        raise_argtuple_invalid(func, true, 0, 0, npos);
        return false;
    }
    if (kwargs && PyDict_Size(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // The dict is known to be non-empty, so this sets key; only the first entry is reported.
        PyDict_Next(kwargs, &pos, &key, &value);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func,
                         key);
        }
        return false;
    }
    return true;
}

bool raise_assertion(const char* text) {
    if (text) {
        PyErr_SetString(PyExc_AssertionError, text);
    } else {
        PyErr_SetNone(PyExc_AssertionError);
    }
    // Lets a bool function raise and fail in one return statement.
    return false;
}

}  // namespace nolka
