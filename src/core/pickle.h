// Pickling of the three classes: __reduce__, __setstate__ and the module's
// reconstructors.
#pragma once

#include "ref.h"

namespace nolka {

PyObject* RecursiveLogger_reduce(PyObject* self, PyObject*);
PyObject* RecursiveLogger_setstate(PyObject* self, PyObject* state);
PyObject* InputBuffer_reduce(PyObject* self, PyObject*);
PyObject* InputBuffer_setstate(PyObject* self, PyObject* state);
PyObject* OutputBuffer_reduce(PyObject* self, PyObject*);
PyObject* OutputBuffer_setstate(PyObject* self, PyObject* state);

// Binds unpickle_RecursiveLogger, unpickle_InputBuffer, unpickle_OutputBuffer.
bool init_pickle(PyObject* module);

}  // namespace nolka
