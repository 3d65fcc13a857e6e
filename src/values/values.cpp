// nolka._values: ObjectPath and Signature, the package's bytes types for D-Bus
// object paths and signatures, re-exported by nolka.types; and Message
// (message.cpp), re-exported by nolka.message.
//
// They are written here rather than as Python classes so that their
// instances hold nothing the garbage collector must track, and (from Python
// 3.10, where types can be immutable) so that an instance cannot have its
// class reassigned: a decoder may then hand the same instance out again for
// the same bytes.
#include <cstring>

#include "values.h"

#ifndef Py_TPFLAGS_IMMUTABLETYPE
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif

namespace {

using nolka::Ref;
using nolka::values::drops_type;

// (type(self), (bytes(self),)): a copy rebuilds the same value and class.
PyObject* values_reduce(PyObject* self, PyObject*) {
    PyObject* raw = PyBytes_FromStringAndSize(PyBytes_AS_STRING(self), PyBytes_GET_SIZE(self));
    if (!raw) return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(Py_TYPE(self)), raw);
}

PyObject* repr_as(const char* name, PyObject* self) {
    PyObject* inner = PyBytes_Type.tp_repr(self);
    if (!inner) return nullptr;
    PyObject* out = PyUnicode_FromFormat("%s(%U)", name, inner);
    Py_DECREF(inner);
    return out;
}

PyObject* path_repr(PyObject* self) { return repr_as("ObjectPath", self); }
PyObject* signature_repr(PyObject* self) { return repr_as("Signature", self); }

void value_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    const bool drop = drops_type(type, value_dealloc);
    PyBytes_Type.tp_dealloc(self);
    if (drop) Py_DECREF(type);
}

PyMethodDef value_methods[] = {
    {"__reduce__", values_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_type(const char* name, const char* doc, reprfunc repr) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc)},
        {Py_tp_alloc, reinterpret_cast<void*>(PyType_GenericAlloc)},
        {Py_tp_methods, value_methods},
        {0, nullptr},
    };
    PyType_Spec shape = {name, static_cast<int>(PyBytes_Type.tp_basicsize),
                        static_cast<int>(PyBytes_Type.tp_itemsize),
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBytes_Type)));
    if (!bases) return nullptr;
    PyObject* type = PyType_FromSpecWithBases(&shape, bases.get());
    // The C-level name is the bare one, as a Python class has it (error
    // texts show it); __module__ and __qualname__ come from the full name.
    if (type) reinterpret_cast<PyTypeObject*>(type)->tp_name = std::strrchr(name, '.') + 1;
    return type;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "nolka._values",
                          "The C types of the companion modules.", -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__values() {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref path = Ref::steal(make_type("nolka.types.ObjectPath",
                                    "A D-Bus object path (type code \"o\"), as the raw bytes read.",
                                    path_repr));
    if (!path) return nullptr;
    Ref signature = Ref::steal(make_type("nolka.types.Signature",
                                         "A D-Bus signature (type code \"g\"), as the raw bytes read.",
                                         signature_repr));
    if (!signature) return nullptr;
    if (PyModule_AddObject(module.get(), "ObjectPath", path.release()) < 0 ||
        PyModule_AddObject(module.get(), "Signature", signature.release()) < 0 ||
        !nolka::values::add_message(module.get()))
        return nullptr;
    return module.release();
}
