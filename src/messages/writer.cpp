// Placeholder bodies until the message writer lands.
#include "messages.h"

namespace nolka {
static PyObject* todo() {
    PyErr_SetString(PyExc_NotImplementedError, "message writing is not built yet");
    return nullptr;
}
PyObject* py_serialize_message(PyObject*, PyObject*) { return todo(); }
PyObject* OutputBuffer_py_put_message(PyObject*, PyObject*) { return todo(); }
}  // namespace nolka
