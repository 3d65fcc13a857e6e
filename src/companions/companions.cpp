#include "companions.h"

#include "../core/type_tables.h"

namespace nolka {
namespace companions {

static Ref call1(PyObject* module_name, PyObject* attr, PyObject* arg) {
    Ref fn = module_attr(module_name, attr);
    if (!fn) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), arg, nullptr));
}

Ref new_message() {
    Ref cls = module_attr(names::message, names::Message);
    if (!cls) return Ref();
    return Ref::steal(PyObject_CallObject(cls.get(), nullptr));
}

// Calling an enumeration with a value it has returns the member found in its
// `_value2member_map_`, with no other effect. For a plain enumeration class
// (the standard metaclass and Enum's own __new__) that lookup is done here
// directly; anything else, and every value it lacks, goes through the call.
static Ref enum_member(PyObject* cls, PyObject* code) {
    static PyObject* meta = nullptr;
    static PyObject* enum_new = nullptr;
    static PyObject* new_name = nullptr;
    static PyObject* map_name = nullptr;
    if (!meta) {
        Ref enum_module = Ref::steal(PyImport_ImportModule("enum"));
        if (!enum_module) return Ref();
        Ref m = Ref::steal(PyObject_GetAttrString(enum_module.get(), "EnumMeta"));
        Ref e = Ref::steal(PyObject_GetAttrString(enum_module.get(), "Enum"));
        if (!m || !e) return Ref();
        new_name = PyUnicode_InternFromString("__new__");
        map_name = PyUnicode_InternFromString("_value2member_map_");
        if (!new_name || !map_name) return Ref();
        // The function each enumeration class stores as its own __new__.
        enum_new = PyObject_GetAttr(e.get(), new_name);
        if (!enum_new) return Ref();
        meta = m.release();
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(cls)) == meta && PyLong_CheckExact(code) &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), new_name) == enum_new) {
        Ref map = Ref::steal(PyObject_GetAttr(cls, map_name));
        if (!map) return Ref();
        if (PyDict_CheckExact(map.get())) {
            PyObject* member = PyDict_GetItemWithError(map.get(), code);
            if (member) return Ref::borrow(member);
            if (PyErr_Occurred()) return Ref();
        }
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(cls, code, nullptr));
}

Ref message_type(PyObject* code) {
    Ref cls = module_attr(names::message, names::MessageType);
    if (!cls) return Ref();
    return enum_member(cls.get(), code);
}

Ref header_field(PyObject* code) {
    Ref cls = module_attr(names::message, names::HeaderField);
    if (!cls) return Ref();
    return enum_member(cls.get(), code);
}

Ref signature_field() {
    Ref cls = module_attr(names::message, names::HeaderField);
    if (!cls) return Ref();
    return Ref::steal(PyObject_GetAttr(cls.get(), names::SIGNATURE));
}

int is_enforce_type(PyObject* value) {
    Ref cls = module_attr(names::types, names::enforce_type);
    if (!cls) return -1;
    return PyObject_IsInstance(value, cls.get());
}

Ref guess_signature(PyObject* value) {
    return call1(names::types, names::guess_signature, value);
}

Ref object_path(PyObject* raw) { return call1(names::types, names::ObjectPath, raw); }

Ref signature(PyObject* raw) { return call1(names::types, names::Signature, raw); }

}  // namespace companions
}  // namespace nolka
