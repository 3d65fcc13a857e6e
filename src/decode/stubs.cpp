// Placeholder bodies until the decoder lands.
#include "input_buffer.h"

namespace nolka {
// Gives these decoder operations bodies that read nothing: each sets NotImplementedError through
// one shared helper and returns its own failure value, which is false, an empty Ref or null.
static bool todo() {
    PyErr_SetString(PyExc_NotImplementedError, "decoding is not built yet");
    return false;
}
namespace in {
bool align(InputBuffer*, int32_t) { return todo(); }
Ref to_str_impl(InputBuffer*) { return todo(), Ref(); }
bool pop_int32_impl(InputBuffer*, int32_t*) { return todo(); }
Ref pop_array_impl(InputBuffer*, PyObject*) { return todo(), Ref(); }
Ref pop_multiple(InputBuffer*, PyObject*) { return todo(), Ref(); }
}  // namespace in
PyObject* py_load_struct(PyObject*, PyObject*, PyObject*) { return todo(), nullptr; }
}  // namespace nolka
