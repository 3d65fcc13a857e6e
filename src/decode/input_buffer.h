// Front door of the decoder: the InputBuffer type and its internal
// operations. Every byte leaves `buffer` through pop and align.
#pragma once

#include <cstdint>

#include "../core/recursive_logger.h"
#include "../core/type_tables.h"

namespace nolka {

constexpr int kInnerCache = 4;

struct HeaderProgress;  // see resume.cpp
class PendingList;      // see core/pending_list.h

struct InputBuffer {
    PyObject_HEAD
    PyObject* buffer;           // bytearray or None
    int32_t offset;             // read position in buffer
    int32_t message_length;     // end of the message being read, 0 until its header is read
    PyObject* log;              // RecursiveLogger (or subclass) or None
    PyObject* current_message;  // message being filled
    // Not part of the pickled state:
    int depth;                  // current nesting of pop_single
    int32_t read_end;           // while a message body is read, where reading stops; else -1
    PyObject* pending_error;    // failure held back so a feed_data call could return its messages
    // Inner signatures of recently read containers (signature[1:] of an
    // array, signature[1:-1] of a structure), keyed by the exact bytes
    // signature they were cut from; both sides are owned.
    PyObject* inner_key[kInnerCache];
    PyObject* inner_value[kInnerCache];
    // What the last attempt at the pending header had read when it ran out
    // of bytes (null when there is nothing to continue), and the least buffer
    // size at which that attempt could have gone further (its failing read,
    // or one more byte of fill that ran past the end).
    HeaderProgress* progress;
    int64_t short_stop;
    // The end of fill stepped over past the end of the buffer (0 if none):
    // those bytes are checked once they arrive.
    int64_t unchecked_fill;
    // Set while feed_data runs: code that a collection or a finalizer runs
    // meanwhile may not feed this buffer again (it may replace its state).
    bool reading;
};

// RuntimeError for an operation on `self` while its feed_data runs; false.
bool refuse_while_reading(InputBuffer* self, const char* operation);

extern PyTypeObject InputBuffer_Type;

bool init_input_buffer(PyObject* module);

// Drops the cached inner signatures.
void clear_inner_cache(InputBuffer* self);

// A new InputBuffer, initialised as InputBuffer() does.
Ref new_input_buffer();

namespace in {

bool align(InputBuffer* self, int32_t alignment);
// Takes `count` bytes after aligning; returns them as a new bytes object.
Ref pop(InputBuffer* self, uint32_t count, int32_t alignment);
// Same checks and effects as pop, but points into `buffer` instead of
// copying. The pointer is valid until the buffer is next changed.
bool pop_view(InputBuffer* self, uint32_t count, int32_t alignment, const char** data);

Ref to_str(InputBuffer* self);                // honours a Python override
Ref pop_primitive(InputBuffer* self, int code);
bool pop_int32(InputBuffer* self, int32_t* out);  // honours a Python override
Ref pop_string(InputBuffer* self);
Ref pop_signature(InputBuffer* self);
Ref pop_variant(InputBuffer* self);
Ref pop_single(InputBuffer* self, PyObject* signature);
Ref pop_multiple(InputBuffer* self, PyObject* signature);
Ref pop_array(InputBuffer* self, PyObject* signature);  // honours a Python override

// The module's own implementations, without the override dispatch.
Ref to_str_impl(InputBuffer* self);
bool pop_int32_impl(InputBuffer* self, int32_t* out);
Ref pop_array_impl(InputBuffer* self, PyObject* signature);

// Messages subsystem.
Ref feed_data(InputBuffer* self, PyObject* data);  // honours a Python override

// A header that arrives in small pieces is decoded once, not again from its
// first byte at every piece. When an attempt runs out of bytes, every
// structure and array it was inside leaves a frame: the values read so far and
// the offset after the last complete one. The next attempt continues from the
// frames. Decoding depends only on the bytes, their offsets and the nesting,
// so the values are the ones a fresh decode would give. The trace messages,
// logger calls and companion calls of what the frames hold are not repeated,
// and an attempt that would stop where the last one did is not made, so the
// frames are kept only where the gate says nothing could see that
// (gate::header_progress) and the byte array is not shared; elsewhere each
// attempt decodes the header from its first byte.
//
// Frees the frames (at a new header, a new state, deallocation).
void drop_progress(InputBuffer* self);
// True when the attempt would stop for want of bytes again, exactly where the
// last one stopped: the buffer is still shorter than its failing read asked.
bool header_wait(InputBuffer* self);
// Brackets one attempt at the header; `short_read` tells whether it ran out
// of bytes (then its frames are kept for the next attempt).
void begin_header(InputBuffer* self);
void end_header(InputBuffer* self, bool short_read);
// True while an attempt records frames.
bool header_recording(InputBuffer* self) noexcept;
// The values of the frame left at `entry` by a structure (array false) or
// an array, taken out of the record; false when there is none.
bool take_frame(InputBuffer* self, bool array, PyObject* signature, int64_t entry, int64_t end,
                PendingList* values, int64_t* offset);
// Records a frame when the pending error is BufferIsTooShort; keeps the error.
void keep_frame(InputBuffer* self, bool array, PyObject* signature, int64_t entry, int64_t end,
                PendingList&& values, int64_t offset);

}  // namespace in

// Python-visible entry points.
PyObject* py_load_struct(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* InputBuffer_py_feed_data(PyObject* self, PyObject* data);  // messages

}  // namespace nolka
