// Placeholder bodies until the encoder lands.
#include "output_buffer.h"

namespace nolka {
// Sets the exception and gives false in one expression, so each body below can report failure with
// a single return.
static bool todo() {
    PyErr_SetString(PyExc_NotImplementedError, "encoding is not built yet");
    return false;
}
namespace out {
bool put_aligned(OutputBuffer*, const char*, Py_ssize_t, int32_t) { return todo(); }
bool put_aligned_object(OutputBuffer*, PyObject*, int32_t) { return todo(); }
bool put_multiple(OutputBuffer*, PyObject*, PyObject*) { return todo(); }
}  // namespace out
PyObject* py_dump_struct(PyObject*, PyObject*, PyObject*) { return todo(), nullptr; }
}  // namespace nolka
