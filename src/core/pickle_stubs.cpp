// Placeholder bodies until pickling lands.
#include "pickle.h"

namespace nolka {
// Sets the error and returns null, which the interpreter treats as a raised exception. The class
// methods and reconstructors here all end in this call.
static PyObject* todo() {
    PyErr_SetString(PyExc_NotImplementedError, "pickling is not built yet");
    return nullptr;
}
PyObject* RecursiveLogger_reduce(PyObject*, PyObject*) { return todo(); }
PyObject* RecursiveLogger_setstate(PyObject*, PyObject*) { return todo(); }
PyObject* InputBuffer_reduce(PyObject*, PyObject*) { return todo(); }
PyObject* InputBuffer_setstate(PyObject*, PyObject*) { return todo(); }
PyObject* OutputBuffer_reduce(PyObject*, PyObject*) { return todo(); }
PyObject* OutputBuffer_setstate(PyObject*, PyObject*) { return todo(); }
static PyObject* unpickle(PyObject*, PyObject*) { return todo(); }
// The same three names that pickle.cpp binds, so they can be looked up and fail only when called.
static PyMethodDef functions[] = {
    {"unpickle_RecursiveLogger", unpickle, METH_VARARGS, nullptr},
    {"unpickle_InputBuffer", unpickle, METH_VARARGS, nullptr},
    {"unpickle_OutputBuffer", unpickle, METH_VARARGS, nullptr},
};
// pickle.cpp defines this function and the six methods too, so a binary can link just one of the
// two sources.
bool init_pickle(PyObject* module) {
    for (PyMethodDef& def : functions) {
        PyObject* f = PyCFunction_NewEx(&def, nullptr, nullptr);
        if (!f || PyModule_AddObject(module, def.ml_name, f) < 0) return false;
    }
    return true;
}
}  // namespace nolka
