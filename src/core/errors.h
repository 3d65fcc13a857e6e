// Exact argument and type errors shared by every Python-visible entry point.
#pragma once

#include "ref.h"

namespace nolka {

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
void raise_argument_type(const char* name, const char* expected, PyObject* got);

// TypeError "Expected <expected>, got <type>" (internal call sites).
void raise_expected(const char* expected, PyObject* got);

// True when `obj` is exactly `bytes` or None; else raises the argument error.
bool check_bytes_arg(const char* name, PyObject* obj);

// True when `obj` is exactly `bytes` or None; else raises "Expected bytes, got ...".
bool check_bytes_internal(PyObject* obj);

// Binds positional and keyword arguments to `nparams` named parameters.
// `nrequired` of them are required; with `star_args`, surplus positionals are
// accepted (and `star_kwargs` accepts unknown keywords). Raises the module's
// exact TypeError texts. `out` receives borrowed references (null = absent).
bool parse_args(const char* func, PyObject* args, PyObject* kwargs,
                const char* const* names, Py_ssize_t nparams, Py_ssize_t nrequired,
                PyObject** out, bool star_args = false, bool star_kwargs = false);

// TypeError for a call that takes no arguments at all (constructors).
bool parse_no_args(const char* func, PyObject* args, PyObject* kwargs);

// Whether the interpreter runs with assertions enabled (not -O); read from
// sys.flags at start-up, since the option cannot change afterwards.
extern bool g_assertions_enabled;
inline bool assertions_enabled() noexcept { return g_assertions_enabled; }

// Reads sys.flags.optimize into g_assertions_enabled.
bool init_assertion_mode();

// AssertionError with an optional text; always returns false.
bool raise_assertion(const char* text = nullptr);

}  // namespace nolka
