// Front door of the messages subsystem: message writing and the stream reader.
#pragma once

#include "../decode/input_buffer.h"
#include "../encode/output_buffer.h"

namespace nolka {

PyObject* py_read_message(PyObject* module, PyObject* buffer);
PyObject* py_serialize_message(PyObject* module, PyObject* message);

}  // namespace nolka
