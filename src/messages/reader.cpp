// Placeholder bodies until the stream reader lands.
#include "messages.h"

namespace nolka {
static PyObject* todo() {
    PyErr_SetString(PyExc_NotImplementedError, "message reading is not built yet");
    return nullptr;
}
PyObject* py_read_message(PyObject*, PyObject*) { return todo(); }
PyObject* InputBuffer_py_feed_data(PyObject*, PyObject*) { return todo(); }
}  // namespace nolka
