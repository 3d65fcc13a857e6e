// May an instance of a class be made without calling it? A class whose
// __init__ only stores its arguments in slots (types.Variant: the signature
// and the value) is made directly while the class, its __init__ (function
// and code), its slot descriptors and its allocation slots are the ones
// recorded at start-up, and nothing traces the call skipped (unobserved()).
// A subclass, a patched __init__ or slot, a new metaclass or a profiler: the
// class is called.
//
// The one memo is the class's version tag: CPython gives a class a new one
// whenever the class or one of its bases changes (an attribute set or
// deleted, __bases__ replaced), so while the tag is the one seen at the last
// full check the look-ups would give the same answer. A function's __code__
// can be replaced without touching any class, so it is compared at every use.
// Header only: the library layer's codec (nolka._wire) asks it without the
// core's gate module.
#pragma once

#include "../core/ref.h"
#include "observed.h"

#include <structmember.h>

namespace nolka {
namespace gate {

template <int N>
class OwnClass {
public:
    // Records `cls` as it is now, its `__init__` and its N slots named
    // `slots` (interned str). A class that does not qualify is recorded as
    // never taking the direct path. False with the error set only when
    // memory runs out.
    bool record(PyObject* cls, const char* const (&slots)[N]) {
        init_name_ = PyUnicode_InternFromString("__init__");
        if (!init_name_) return false;
        for (int i = 0; i < N; i++) {
            slot_names_[i] = PyUnicode_InternFromString(slots[i]);
            if (!slot_names_[i]) return false;
        }
        if (!cls || !PyType_Check(cls)) return true;
        auto* t = reinterpret_cast<PyTypeObject*>(cls);
        if (Py_TYPE(cls) != &PyType_Type || t->tp_new != PyBaseObject_Type.tp_new ||
            t->tp_setattro != PyObject_GenericSetAttr || t->tp_alloc != PyType_GenericAlloc)
            return true;
        PyObject* init = _PyType_Lookup(t, init_name_);
        if (!init || !PyFunction_Check(init)) return true;
        for (int i = 0; i < N; i++) {
            PyObject* d = _PyType_Lookup(t, slot_names_[i]);
            if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return true;
            PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
            if (m->type != T_OBJECT_EX || (m->flags & READONLY)) return true;
            Py_INCREF(d);
            descrs_[i] = d;
            offsets_[i] = m->offset;
        }
        Py_INCREF(init);
        init_ = init;
        code_ = PyFunction_GET_CODE(init);
        Py_INCREF(code_);
        Py_INCREF(cls);
        type_ = t;
        return true;
    }

    // The recorded class when an instance may be made directly now, else null.
    PyTypeObject* direct() noexcept {
        PyTypeObject* t = type_;
        if (!t || !unobserved() || PyFunction_GET_CODE(init_) != code_) return nullptr;
        if (tagged(t) && t->tp_version_tag == tag_) return t;
        tag_ = 0;
        if (Py_TYPE(t) != &PyType_Type || t->tp_new != PyBaseObject_Type.tp_new ||
            t->tp_setattro != PyObject_GenericSetAttr || t->tp_alloc != PyType_GenericAlloc ||
            _PyType_Lookup(t, init_name_) != init_)
            return nullptr;
        for (int i = 0; i < N; i++)
            if (_PyType_Lookup(t, slot_names_[i]) != descrs_[i]) return nullptr;
        // The look-ups give the class a valid tag when it can have one.
        if (tagged(t)) tag_ = t->tp_version_tag;
        return t;
    }

    // An instance of direct()'s class with its slots set to `values`
    // (borrowed): filled before the collector can see it. Null with the error
    // set when memory runs out.
    PyObject* make(PyTypeObject* t, PyObject* const (&values)[N]) const {
        PyObject* obj = t->tp_alloc(t, 0);
        if (!obj) return nullptr;
        const bool gc = PyType_IS_GC(t);
        if (gc) PyObject_GC_UnTrack(obj);
        char* base = reinterpret_cast<char*>(obj);
        for (int i = 0; i < N; i++) {
            auto** slot = reinterpret_cast<PyObject**>(base + offsets_[i]);
            Py_INCREF(values[i]);
            *slot = values[i];  // fresh from tp_alloc: empty
        }
        if (gc) PyObject_GC_Track(obj);
        return obj;
    }

private:
    // The class has a version tag that a change would replace (3.13 marks an
    // invalid tag by 0 alone, no longer by the flag).
    static bool tagged(PyTypeObject* t) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
        return t->tp_version_tag != 0;
#else
        return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag != 0;
#endif
    }

    PyTypeObject* type_ = nullptr;  // null: never direct
    PyObject* init_ = nullptr;
    PyObject* code_ = nullptr;
    PyObject* init_name_ = nullptr;
    PyObject* slot_names_[N] = {};
    PyObject* descrs_[N] = {};
    Py_ssize_t offsets_[N] = {};
    unsigned int tag_ = 0;  // 0: no memo
};

}  // namespace gate
}  // namespace nolka
