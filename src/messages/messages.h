// Front door of the messages subsystem: message writing and the stream reader.
#pragma once

#include "../decode/input_buffer.h"
#include "../encode/output_buffer.h"

namespace nolka {

PyObject* py_read_message(PyObject* module, PyObject* buffer);
PyObject* py_serialize_message(PyObject* module, PyObject* message);

namespace messages {

// Cuts the bytes before `offset` off `buffer` and resets `offset` and
// `message_length` (reader.cpp).
bool consume_buffer(InputBuffer* self);

// Reads the whole messages at the front of the buffer that the direct
// reader takes (direct.cpp), appending them to `list`. Returns 1 when the
// rest must wait for more bytes, 0 when the step-by-step reader takes the
// next message, -1 with the error set on failure.
int read_direct(InputBuffer* self, PyObject* list);

// A small int (0 to 255), borrowed.
PyObject* small_int(int v);

}  // namespace messages

}  // namespace nolka
