// Front door of the encoder: the OutputBuffer type and its internal
// operations. Every byte enters `buffer` through put_aligned.
#pragma once

#include <cstdint>

#include "../core/recursive_logger.h"
#include "../core/type_tables.h"

namespace nolka {

struct OutputBuffer {
    PyObject_HEAD
    PyObject* buffer;   // bytearray or None
    PyObject* log;      // RecursiveLogger (or subclass) or None
    int depth;          // current nesting of containers and variants (not pickled)
    Py_ssize_t origin;  // position alignment is reckoned from: the start of the
                        // message being written, else 0 (not pickled)
};

extern PyTypeObject OutputBuffer_Type;

bool init_output_buffer(PyObject* module);

// A new OutputBuffer, initialised as OutputBuffer() does.
Ref new_output_buffer();

namespace out {

// A signature or a slice of one. `data` points into a bytes object that the
// caller keeps alive; `whole` is a bytes object equal to exactly this slice
// when one exists (borrowed), so that error texts need not copy it.
struct SigView {
    const char* data;
    Py_ssize_t size;
    PyObject* whole;
};

inline SigView view_of(PyObject* bytes) noexcept {
    return SigView{PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), bytes};
}

inline SigView subview(const SigView& v, Py_ssize_t start, Py_ssize_t size) noexcept {
    if (start == 0 && size == v.size) return v;
    return SigView{v.data + start, size, nullptr};
}

// A bytes object equal to the view.
Ref materialize(const SigView& v);

// The length of `buffer`, or -1 with TypeError "object of type ... has no len()".
Py_ssize_t buffer_length(OutputBuffer* self);

// Appends zero bytes up to `alignment`, then `size` bytes of `data`.
bool put_aligned(OutputBuffer* self, const char* data, Py_ssize_t size, int32_t alignment = 1);
// Appends an arbitrary object that can extend a bytearray.
bool put_aligned_object(OutputBuffer* self, PyObject* data, int32_t alignment = 1);
// Overwrites four bytes at `pos` with `value`, little-endian. `expected` is
// the bytearray the position belongs to; RuntimeError if the buffer was
// replaced or shrunk meanwhile.
bool patch_uint32(OutputBuffer* self, PyObject* expected, Py_ssize_t pos, uint32_t value);
// RuntimeError for a buffer changed under a writer; returns false.
bool raise_buffer_changed();

// The eight forms of serialize_primitive; false with the error set when the
// value could not be appended.
[[nodiscard]] bool serialize_uint8(OutputBuffer* self, uint8_t value);
[[nodiscard]] bool serialize_int16(OutputBuffer* self, int16_t value);
[[nodiscard]] bool serialize_uint16(OutputBuffer* self, uint16_t value);
[[nodiscard]] bool serialize_int32(OutputBuffer* self, int32_t value);
[[nodiscard]] bool serialize_uint32(OutputBuffer* self, uint32_t value);
[[nodiscard]] bool serialize_int64(OutputBuffer* self, int64_t value);
[[nodiscard]] bool serialize_uint64(OutputBuffer* self, uint64_t value);
[[nodiscard]] bool serialize_double(OutputBuffer* self, double value);

// The step writer's way of writing a fixed-size code: its width and
// alignment (from codes.h) and the writer that converts a Python value and
// passes it to its serialize_primitive form.
struct PrimitiveRow {
    char code;
    int width;
    int alignment;
    bool (*write)(OutputBuffer* self, PyObject* value);
    // Encodes an exact int, float, bool or None into `width` bytes without
    // calling Python; false (no error set) for anything else.
    bool (*encode)(PyObject* value, unsigned char* out);
};
// The row of `code`, or null for a code that has none.
const PrimitiveRow* primitive_row(int code) noexcept;

// Writes items[start:] of an exact list or tuple as array elements of `row`
// for as long as each is an exact built-in value that `row.encode` takes,
// with no Python code run. The buffer must sit at the row's alignment.
// Returns the index of the first item not written, or -1 with an error.
Py_ssize_t put_fixed_run(OutputBuffer* self, const PrimitiveRow& row, PyObject* seq,
                         Py_ssize_t start);

bool put_string(OutputBuffer* self, PyObject* value);  // exact bytes or None
bool put_string_data(OutputBuffer* self, const char* data, Py_ssize_t size);
bool put_signature(OutputBuffer* self, PyObject* signature);
// True, with the error set, when a signature of `n` bytes cannot be written.
bool signature_too_long(Py_ssize_t n);
bool put_variant(OutputBuffer* self, PyObject* signature, PyObject* value);
bool put_array(OutputBuffer* self, const SigView& signature, PyObject* value);
bool put_single(OutputBuffer* self, PyObject* signature, PyObject* value);  // exact bytes or None
bool put_single(OutputBuffer* self, const SigView& signature, PyObject* value);
bool put_multiple(OutputBuffer* self, PyObject* signature, PyObject* args);
// put_multiple for a slice of a signature already in bytes (a structure's fields).
bool put_multiple(OutputBuffer* self, const SigView& signature, PyObject* args);
// Implemented by the messages subsystem.
bool put_message(OutputBuffer* self, PyObject* message);

// The engine's fast door (fast_path.cpp). Each answers only when the exact
// writer would give the same result with no other effect; otherwise it
// answers nothing (no error set) and has done nothing.
bool init_fast_paths();
Ref fast_dump(PyObject* signature, PyObject* value);      // a new bytearray
Ref fast_serialize(PyObject* message);                    // a new bytes
int fast_put_message(OutputBuffer* self, PyObject* message);  // 1 done, 0 not taken

// Signature checks shared by the writers.
// The signature with "{" and "}" replaced by "(" and ")": `sig` itself when
// it holds no brace, else a new bytes object kept in `keep`.
SigView rewrite_braces_view(const SigView& sig, Ref& keep);
// Validates that a bytes object splits into complete types.
bool validate_signature(PyObject* signature);

}  // namespace out

// Python-visible entry points.
PyObject* py_dump_struct(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* OutputBuffer_py_put_message(PyObject* self, PyObject* message);  // messages

}  // namespace nolka
