// Placeholder bodies until the message writer and stream reader land.
#include "messages.h"

namespace nolka {
static bool todo() {
    PyErr_SetString(PyExc_NotImplementedError, "messages are not built yet");
    return false;
}
PyObject* py_read_message(PyObject*, PyObject*) { return todo(), nullptr; }
PyObject* py_serialize_message(PyObject*, PyObject*) { return todo(), nullptr; }
PyObject* OutputBuffer_py_put_message(PyObject*, PyObject*) { return todo(), nullptr; }
PyObject* InputBuffer_py_feed_data(PyObject*, PyObject*) { return todo(), nullptr; }
}  // namespace nolka
