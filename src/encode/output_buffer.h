// Front door of the encoder: the OutputBuffer type and its internal
// operations. Every byte enters `buffer` through put_aligned.
#pragma once

#include <cstdint>

#include "../core/recursive_logger.h"
#include "../core/type_tables.h"

namespace nolka {

struct OutputBuffer {
    PyObject_HEAD
    PyObject* buffer;  // bytearray or None
    PyObject* log;     // RecursiveLogger (or subclass) or None
    int depth;         // current nesting of put_single (not pickled)
};

extern PyTypeObject OutputBuffer_Type;

bool init_output_buffer(PyObject* module);

// A new OutputBuffer, initialised as OutputBuffer() does.
Ref new_output_buffer();

namespace out {

// Appends zero bytes up to `alignment`, then `size` bytes of `data`.
bool put_aligned(OutputBuffer* self, const char* data, Py_ssize_t size, int32_t alignment = 1);
// Appends an arbitrary object that can extend a bytearray.
bool put_aligned_object(OutputBuffer* self, PyObject* data, int32_t alignment = 1);

// The eight forms of serialize_primitive. They cannot report failure: a
// failure is reported as unraisable and cleared.
void serialize_uint8(OutputBuffer* self, uint8_t value);
void serialize_int16(OutputBuffer* self, int16_t value);
void serialize_uint16(OutputBuffer* self, uint16_t value);
void serialize_int32(OutputBuffer* self, int32_t value);
void serialize_uint32(OutputBuffer* self, uint32_t value);
void serialize_int64(OutputBuffer* self, int64_t value);
void serialize_uint64(OutputBuffer* self, uint64_t value);
void serialize_double(OutputBuffer* self, double value);

bool put_string(OutputBuffer* self, PyObject* value);
bool put_signature(OutputBuffer* self, PyObject* signature);
bool put_variant(OutputBuffer* self, PyObject* signature, PyObject* value);
bool put_array(OutputBuffer* self, PyObject* signature, PyObject* value);
bool put_single(OutputBuffer* self, PyObject* signature, PyObject* value);
bool put_multiple(OutputBuffer* self, PyObject* signature, PyObject* args);
// Implemented by the messages subsystem.
bool put_message(OutputBuffer* self, PyObject* message);

}  // namespace out

// Python-visible entry points.
PyObject* py_dump_struct(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* OutputBuffer_py_put_message(PyObject* self, PyObject* message);  // messages

}  // namespace nolka
