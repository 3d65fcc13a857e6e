// May a fast path run here? A fast path skips work of the exact path whose
// only effects nobody could see: trace messages that go nowhere, a logger
// call that would discard its record, calls of the package's own companions,
// membership tests of a plain `primitives`. Every fast path (the decoder's
// engine door, the direct message reader, the kept progress of a header, the
// encoder's fast door, the companions' shortcuts) asks here first, and a new
// one adds its condition here: exact classes, the default log, the logger's
// enabled levels, trace and profile functions, the package's own companions,
// an unchanged `primitives`.
#pragma once

#include <cstdint>

#include "../core/ref.h"
#include "observed.h"

namespace nolka {
namespace companions {
struct Model;
}
namespace gate {

// Records the objects the answers are compared with, at start-up (after the
// companions).
bool init();

// unobserved() and companion_shortcut() are in observed.h.

// What the module's bindings allow, as far as they hold for every fast path.
struct Module {
    // The plan::code_bit bits of the nine primitive codes that `primitives`
    // holds. Only set when `primitives` is exactly a set whose members are
    // all among the nine (its membership tests then run no code and answer
    // as the bits do).
    uint32_t primitive_bits;
    // `primitives` holds exactly the nine codes.
    bool primitives_unchanged;
    // types.ObjectPath and types.Signature, the package's own plain bytes
    // subclasses (calling them makes exact copies and runs no code).
    PyTypeObject* path_type;
    PyTypeObject* signature_type;
    // The module logger: a standard logging.Logger whose warning() would
    // discard its record and change nothing (on 3.7 and later its level cache
    // already holds the answer, which the call would otherwise fill).
    bool logger_discards_warning;
};

// binascii is the interpreter's own module with its own hexlify, so that the
// hexadecimal text of a dropped trace need not be made (it cannot fail).
bool own_hexlify();

// The module's state now, or null when no fast path may run at all (a trace
// or profile function, a module without its bindings, `primitives` not a
// plain set of primitive codes, companions or binascii not the package's and
// the interpreter's own). Memoised
// on the versions of the dicts it reads. Never sets an error.
const Module* module_state();

// The decoder's fast paths on the input buffer `self` of type `type` (the
// exact class is `exact`) with log `log` and byte array `buffer`. `may_log`
// tells whether the exact path could call the module logger (a structure or
// a variant is read). Null when the exact path must run.
const Module* decoder(PyTypeObject* type, PyTypeObject* exact, PyObject* log, PyObject* buffer,
                      bool may_log);

// The encoder's fast paths on an output buffer with log `log` and byte array
// `buffer`: trace messages go nowhere (a plain logger) and the array can grow
// (it is not exported). The module's state is asked apart (module_state).
bool writer(PyObject* log, PyObject* buffer);

// A header's progress kept between feed_data calls: the decoder's gate with
// logging possible and `primitives` unchanged, so that what the frames hold
// is what a decode from the first byte would give at this attempt.
bool header_progress(PyTypeObject* type, PyTypeObject* exact, PyObject* log, PyObject* buffer);

// The message model a reader may fill without calls (companions::own_model),
// only while nothing observes the calls skipped.
bool message_model(companions::Model* model);

// `obj` is bytes whose replace() is bytes' own: exact bytes, or an instance
// of a subclass that keeps the method and has no instance attribute that
// could shadow it. Its replace then gives exact bytes with no code run, so
// the exact paths may rewrite a signature's braces natively.
bool has_bytes_replace(PyObject* obj);

}  // namespace gate
}  // namespace nolka
