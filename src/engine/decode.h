// The decoding engine: values read from a byte range by a signature plan.
//
// Both extension modules compile this file. It depends on ref.h and plan.h
// only; everything that differs between its callers is in the Context: the
// byte order, how strictly the data is held to the D-Bus rules, and which
// objects come out for structures, dictionaries, object paths, signatures
// and variants.
//
// The engine has no side effect but the objects it makes: on failure it
// returns a null Ref with an error set and the cursor wherever it stopped,
// so a caller may throw the attempt away and decode the same bytes again by
// other means.
#pragma once

#include <cstdint>

#include "plan.h"
#include "../core/ref.h"

namespace nolka {
namespace engine {

struct Context {
    bool big_endian = false;
    // Structures as tuples (else lists).
    bool tuples = true;
    // Dictionary entries in arrays give a dict (else a list of pairs).
    bool dicts = true;
    // D-Bus rules: an array's elements end exactly at its end, arrays are at
    // most 64 MiB, strings hold no NUL, object paths and signatures are
    // valid. Without it an array stops at the first element that reaches its
    // end (as the specified reader does) and strings and paths are taken as
    // they are.
    bool strict = true;
    // "ay" as bytes (else a list of ints).
    bool byte_arrays = true;
    // Codes (plan::code_bit) that may occur at all, and as array elements.
    uint32_t allowed = ~0u;
    uint32_t array_elements = ~0u;
    // Object paths and signatures: built as this bytes subclass (exactly as
    // its constructor would, which the caller has checked is the plain
    // bytes constructor); null gives str.
    PyTypeObject* path_type = nullptr;
    PyTypeObject* signature_type = nullptr;
    // Variants: variant_type(signature_bytes, value), made by make_variant
    // when that is set; null gives the value.
    PyObject* variant_type = nullptr;
    Ref (*make_variant)(PyObject* signature, PyObject* value) = nullptr;
    // Short ASCII strings, object paths and signatures may be shared
    // objects made earlier from the same bytes (text_cache.h).
    bool share_text = false;
    // Deepest nesting of arrays, structures and variants in the data.
    int max_depth = 64;
};

struct Cursor {
    const unsigned char* data;
    Py_ssize_t length;
    Py_ssize_t pos;  // alignment is reckoned from data[0]
};

// One complete type, the plan's node `index`.
Ref decode_node(const Context& cx, const plan::Plan* p, uint32_t index, Cursor& c);

// Every top-level complete type of the plan, as a new list.
Ref decode_all(const Context& cx, const plan::Plan* p, Cursor& c);

// Every top-level complete type of the plan into items[0, ntop), as new
// references; false with the error set (and nothing left in items) on
// failure.
bool decode_items(const Context& cx, const plan::Plan* p, Cursor& c, PyObject** items);

// A variant at the cursor: its value, with its signature in `*signature`
// (exact bytes) when that is not null. The value is not wrapped.
Ref decode_variant(const Context& cx, Cursor& c, Ref* signature);

// An exact bytes subclass instance holding `n` bytes, made as bytes' own
// constructor makes one.
Ref make_bytes_subtype(PyTypeObject* type, const char* data, Py_ssize_t n);

// Whether `type` is a bytes subclass whose instances its plain constructor
// makes (no __new__ or __init__ of its own, an ordinary metaclass).
bool is_plain_bytes_subtype(PyObject* type);

// Validity of a D-Bus object path.
bool valid_object_path(const char* s, Py_ssize_t n) noexcept;

bool init();

}  // namespace engine
}  // namespace nolka
