// Message: one D-Bus message, as a class with five slots. It behaves as a
// Python class whose __init__ sets the five attributes and whose methods read
// and write them by name, so that a subclass that overrides one sees every
// access; written here so that making, collecting and freeing one costs what
// a plain C object costs.
#include "values.h"

#include <structmember.h>

namespace nolka {
namespace values {
namespace {

struct MessageObject {
    PyObject_HEAD
    PyObject* fields[5];
};

const char* const kNames[5] = {"message_type", "serial", "flags", "headers", "payload"};
PyObject* names[5];  // interned
PyTypeObject* message_type = nullptr;

Ref field(PyObject* self, int i) { return Ref::steal(PyObject_GetAttr(self, names[i])); }

int message_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The texts of a Python __init__(self) given more.
#if PY_VERSION_HEX >= 0x030A0000
    const char* name = "Message.__init__";
#else
    const char* name = "__init__";
#endif
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        PyDict_Next(kwargs, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, key);
        return -1;
    }
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", name,
                     PyTuple_GET_SIZE(args) + 1);
        return -1;
    }
    Ref values[5];
    values[0] = Ref::none();
    values[1] = Ref::none();
    values[2] = Ref::steal(PyLong_FromLong(0));
    for (int i = 0; i < 5; i++) {
        if (i == 3) values[3] = Ref::steal(PyDict_New());
        if (i == 4) values[4] = Ref::steal(PyList_New(0));
        if (!values[i] || PyObject_SetAttr(self, names[i], values[i].get()) < 0) return -1;
    }
    return 0;
}

// Fields holding objects outside the collector (the ints of serial and
// flags, strings) are passed over: no cycle can run through them, and the
// collector would only look at their type and return.
int message_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<MessageObject*>(self);
    for (PyObject* f : m->fields)
        if (f && PyType_IS_GC(Py_TYPE(f))) Py_VISIT(f);
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));
#endif
    return 0;
}

int message_clear(PyObject* self) {
    auto* m = reinterpret_cast<MessageObject*>(self);
    for (PyObject*& f : m->fields) Py_CLEAR(f);
    return 0;
}

void message_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    const bool drop = drops_type(type, message_dealloc);
    PyObject_GC_UnTrack(self);
    // Freeing a long chain of messages (one the payload of the next) is
    // deferred level by level, as for a Python class, not recursed.
#if PY_VERSION_HEX >= 0x03080000
    Py_TRASHCAN_BEGIN(self, message_dealloc)
#else
    Py_TRASHCAN_SAFE_BEGIN(self)
#endif
    message_clear(self);
    type->tp_free(self);
    if (drop) Py_DECREF(type);
#if PY_VERSION_HEX >= 0x03080000
    Py_TRASHCAN_END
#else
    Py_TRASHCAN_SAFE_END(self)
#endif
}

// self == other: NotImplemented unless other is a Message; then each field
// of each, by name, compared in turn until one differs.
PyObject* equal(PyObject* self, PyObject* other) {
    const int is = PyObject_IsInstance(other, reinterpret_cast<PyObject*>(message_type));
    if (is < 0) return nullptr;
    if (!is) Py_RETURN_NOTIMPLEMENTED;
    for (int i = 0; i < 5; i++) {
        Ref a = field(self, i);
        if (!a) return nullptr;
        Ref b = field(other, i);
        if (!b) return nullptr;
        Ref same = Ref::steal(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
        if (!same) return nullptr;
        const int truth = PyObject_IsTrue(same.get());
        if (truth < 0) return nullptr;
        if (!truth) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

PyObject* message_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_EQ) return equal(self, other);
    if (op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // The negation of self.__eq__(other), whatever a subclass made of it.
    Ref eq = Ref::steal(PyObject_GetAttrString(self, "__eq__"));
    if (!eq) return nullptr;
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(eq.get(), other, nullptr));
    if (!result) return nullptr;
    if (result.get() == Py_NotImplemented) return result.release();
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

PyObject* message_getstate(PyObject* self, PyObject*) {
    Ref state = Ref::steal(PyTuple_New(5));
    if (!state) return nullptr;
    for (int i = 0; i < 5; i++) {
        Ref v = field(self, i);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(state.get(), i, v.release());
    }
    return state.release();
}

// Sets the fields from `state` in order, as far as both go.
PyObject* message_setstate(PyObject* self, PyObject* state) {
    static PyObject* zip = nullptr;
    static PyObject* all_names = nullptr;
    if (!zip) {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return nullptr;
        Ref z = Ref::steal(PyObject_GetAttrString(builtins.get(), "zip"));
        if (!z) return nullptr;
        Ref n = Ref::steal(PyTuple_New(5));
        if (!n) return nullptr;
        for (int i = 0; i < 5; i++) {
            Py_INCREF(names[i]);
            PyTuple_SET_ITEM(n.get(), i, names[i]);
        }
        zip = z.release();
        all_names = n.release();
    }
    // zip itself: its errors for a state that is not iterable.
    Ref pairs = Ref::steal(PyObject_CallFunctionObjArgs(zip, all_names, state, nullptr));
    if (!pairs) return nullptr;
    for (;;) {
        Ref pair = Ref::steal(PyIter_Next(pairs.get()));
        if (!pair) break;
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)) < 0)
            return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* message_reduce(PyObject* self, PyObject*) {
    Ref state = Ref::steal(PyObject_CallMethod(self, "__getstate__", nullptr));
    if (!state) return nullptr;
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
}

PyObject* message_repr(PyObject* self) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (int i = 0; i < 5; i++) {
        Ref v = field(self, i);
        if (!v) return nullptr;
        Ref text = Ref::steal(PyUnicode_FromFormat("%s=%R", kNames[i], v.get()));
        if (!text || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
    }
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) return nullptr;
    Ref inner = Ref::steal(PyUnicode_Join(comma.get(), parts.get()));
    if (!inner) return nullptr;
    return PyUnicode_FromFormat("Message(%U)", inner.get());
}

PyMethodDef message_methods[] = {
    {"__getstate__", message_getstate, METH_NOARGS, nullptr},
    {"__setstate__", message_setstate, METH_O, nullptr},
    {"__reduce__", message_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef message_members[] = {
    {const_cast<char*>("message_type"), T_OBJECT_EX, offsetof(MessageObject, fields) + 0 * sizeof(PyObject*), 0, nullptr},
    {const_cast<char*>("serial"), T_OBJECT_EX, offsetof(MessageObject, fields) + 1 * sizeof(PyObject*), 0, nullptr},
    {const_cast<char*>("flags"), T_OBJECT_EX, offsetof(MessageObject, fields) + 2 * sizeof(PyObject*), 0, nullptr},
    {const_cast<char*>("headers"), T_OBJECT_EX, offsetof(MessageObject, fields) + 3 * sizeof(PyObject*), 0, nullptr},
    {const_cast<char*>("payload"), T_OBJECT_EX, offsetof(MessageObject, fields) + 4 * sizeof(PyObject*), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

bool add_message(PyObject* module) {
    for (int i = 0; i < 5; i++) {
        names[i] = PyUnicode_InternFromString(kNames[i]);
        if (!names[i]) return false;
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("One D-Bus message as nolka_struct reads and writes it: message_type, serial, flags,\n"
                                      "headers (keyed by HeaderField) and payload. The bus layer's message,\n"
                                      "with an attribute per header field and a body, is nolka.bus.Message.")},
        {Py_tp_init, reinterpret_cast<void*>(message_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(message_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(message_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(message_clear)},
        {Py_tp_richcompare, reinterpret_cast<void*>(message_richcompare)},
        {Py_tp_repr, reinterpret_cast<void*>(message_repr)},
        {Py_tp_methods, message_methods},
        {Py_tp_members, message_members},
        {0, nullptr},
    };
    PyType_Spec shape = {"nolka.message.Message", static_cast<int>(sizeof(MessageObject)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    Ref type = Ref::steal(PyType_FromSpec(&shape));
    if (!type) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    // The C-level name is the bare one, as a Python class has it (error texts
    // show it); __module__ and __qualname__ come from the full name.
    t->tp_name = "Message";
    // A Python class with these slots lists them in __slots__.
    Ref slots_names = Ref::steal(PyTuple_New(5));
    if (!slots_names) return false;
    for (int i = 0; i < 5; i++) {
        Py_INCREF(names[i]);
        PyTuple_SET_ITEM(slots_names.get(), i, names[i]);
    }
    if (PyObject_SetAttrString(type.get(), "__slots__", slots_names.get()) < 0) return false;
    message_type = t;
    Py_INCREF(type.get());
    return PyModule_AddObject(module, "Message", type.release()) == 0;
}

}  // namespace values
}  // namespace nolka
