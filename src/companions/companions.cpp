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

Ref message_type(PyObject* code) { return call1(names::message, names::MessageType, code); }

Ref header_field(PyObject* code) { return call1(names::message, names::HeaderField, code); }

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
