// _wire.Message: one D-Bus message, its header fields as attributes.
#include <cstring>

#include "wire.h"

namespace nolka {
namespace wire {

// Implements the Python type that holds one message as a fixed array of object slots, all of them
// driven by one table of names and kinds. Allocation fills the slots with defaults; constructor
// keywords, attribute assignment and unpickling then pass through set_field, where convert checks
// the value before it is stored. serialize in encode.cpp leans on this when it reads the signature
// as a str and the body as a list without testing their types. init_message must succeed before an
// instance is made, since it interns the names, builds the attribute table and readies the type.
NOLKA_STATIC_TYPE(Message_Type);

namespace {

// The kind of a field decides three things that must agree: what convert accepts, what
// default_value starts with and what is_default leaves out of the repr.
enum Kind {
    K_TYPE,      // None or int 1..4
    K_BYTE,      // int 0..255
    K_U32,       // None or int 0..2**32-1
    K_STR,       // None or str
    K_SIG,       // str
    K_LIST,      // list (a tuple is stored as a list)
};

struct FieldInfo {
    const char* name;
    Kind kind;
};

// Rows must stand in the order of the Field enumerators: one index serves this table, field_names,
// the getset closures and the slots of a Message.
const FieldInfo field_info[kFieldCount] = {
    {"message_type", K_TYPE}, {"flags", K_BYTE},      {"serial", K_U32},
    {"path", K_STR},          {"interface", K_STR},   {"member", K_STR},
    {"error_name", K_STR},    {"reply_serial", K_U32}, {"destination", K_STR},
    {"sender", K_STR},        {"signature", K_SIG},   {"body", K_LIST},
    {"unix_fds", K_U32},      {"fds", K_LIST},
};

// Interned by init_message and held from then on, so that keywords can be matched by pointer; also
// the keys of the pickled state.
PyObject* field_names[kFieldCount];

// The value to store for `value` in field `f` (new reference), or null with
// the error set.
PyObject* convert(int f, PyObject* value) {
    const FieldInfo& info = field_info[f];
    // Python calls a setter with null for `del m.path`. Refusing it here keeps deletion from
    // leaving an empty slot.
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", info.name);
        return nullptr;
    }
    switch (info.kind) {
        case K_TYPE:
        case K_BYTE:
        case K_U32: {
            // None marks an absent number. Flags have no absent state, so K_BYTE falls through to
            // the type error.
            if (value == Py_None && info.kind != K_BYTE) {
                Py_INCREF(value);
                return value;
            }
            // bool is a subclass of int, so without the second test True would be stored as the
            // number 1.
            if (!PyLong_Check(value) || PyBool_Check(value)) {
                PyErr_Format(PyExc_TypeError, "Message.%s must be an int%s, not %.200s", info.name,
                             info.kind == K_BYTE ? "" : " or None", Py_TYPE(value)->tp_name);
                return nullptr;
            }
            // A new reference: success hands it to the caller, the range failure below must drop
            // it.
            PyObject* exact = PyNumber_Index(value);
            if (!exact) return nullptr;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(exact, &overflow);
            long long lo = 0, hi = 4294967295LL;
            if (info.kind == K_TYPE) lo = 1, hi = 4;
            if (info.kind == K_BYTE) hi = 255;
            // A K_BYTE value of 256 exceeds hi = 255 and fails; a K_TYPE value of 0 is below lo =
            // 1. An int too large for long long is caught by `overflow`, and a failed conversion
            // by its result of -1, which is below every lo.
            if (overflow || v < lo || v > hi) {
                Py_DECREF(exact);
                // An error raised by the conversion itself is kept rather than replaced by the
                // range message.
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_ValueError, "Message.%s must be from %lld to %lld, not %R",
                                 info.name, lo, hi, value);
                return nullptr;
            }
            return exact;
        }
        // Only the type is checked here; serialize checks the text. The same object is stored, not
        // a copy, because find_prepared recognises repeated header values by identity.
        case K_STR:
            if (value == Py_None || PyUnicode_Check(value)) {
                Py_INCREF(value);
                return value;
            }
            PyErr_Format(PyExc_TypeError, "Message.%s must be a str or None, not %.200s", info.name,
                         Py_TYPE(value)->tp_name);
            return nullptr;
        case K_SIG:
            if (PyUnicode_Check(value)) {
                Py_INCREF(value);
                return value;
            }
            // None becomes the empty string, so the slot holds a str whose length can be taken
            // directly.
            if (value == Py_None) return PyUnicode_FromStringAndSize("", 0);
            PyErr_Format(PyExc_TypeError, "Message.%s must be a str, not %.200s", info.name,
                         Py_TYPE(value)->tp_name);
            return nullptr;
        case K_LIST:
            // An exact list is shared with the caller, whose later appends show in the message.
            // Tuples and list subclasses are copied into a plain list.
            if (PyList_CheckExact(value)) {
                Py_INCREF(value);
                return value;
            }
            if (PyList_Check(value) || PyTuple_Check(value)) return PySequence_List(value);
            PyErr_Format(PyExc_TypeError, "Message.%s must be a list, not %.200s", info.name,
                         Py_TYPE(value)->tp_name);
            return nullptr;
    }
    return nullptr;
}

// Returns a new reference to a value that convert would also accept. The list is made afresh each
// time, so messages don't share a body.
PyObject* default_value(int f) {
    switch (field_info[f].kind) {
        case K_BYTE:
            return PyLong_FromLong(0);
        case K_SIG:
            return PyUnicode_FromStringAndSize("", 0);
        case K_LIST:
            return PyList_New(0);
        default:
            Py_INCREF(Py_None);
            return Py_None;
    }
}

// Expects the zeroed slots of a new allocation, as it overwrites them without releasing anything.
// If it fails midway the remaining slots stay null, which traverse and clear tolerate.
bool fill_defaults(Message* m) {
    for (int f = 0; f < kFieldCount; f++) {
        PyObject* v = default_value(f);
        if (!v) return false;
        m->fields[f] = v;
    }
    return true;
}

// Ignores its arguments and leaves them to tp_init, so a subclass that skips the base __init__
// still has valid fields.
PyObject* Message_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    if (!fill_defaults(reinterpret_cast<Message*>(self.get()))) return nullptr;
    return self.release();
}

// Converts before it touches the slot, so a rejected value leaves the old one in place. The new
// reference from convert passes to put_field.
int set_field(Message* m, int f, PyObject* value) {
    PyObject* v = convert(f, value);
    if (!v) return -1;
    put_field(m, static_cast<Field>(f), v);
    return 0;
}

// Sets the field a keyword names; -1 with TypeError for a name that is no field.
int set_keyword(Message* m, PyObject* key, PyObject* value) {
    int f = 0;
    // Keywords written in a call are the interned names: found by identity first.
    while (f < kFieldCount && key != field_names[f]) f++;
    // A name built at run time, such as a key of a ** dict, may be an equal but different object,
    // so the text is compared next. In both loops f == kFieldCount means not found.
    if (f == kFieldCount) {
        for (f = 0; f < kFieldCount; f++) {
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, field_info[f].name) == 0)
                break;
        }
    }
    if (f == kFieldCount) {
        PyErr_Format(PyExc_TypeError, "Message() got an unexpected keyword argument '%S'", key);
        return -1;
    }
    return set_field(m, f, value);
}

// Sets only the fields named, so a second __init__ call keeps the others. The first bad keyword
// stops the loop, with those before it already stored.
int Message_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0) {
        PyErr_SetString(PyExc_TypeError, "Message() takes keyword arguments only");
        return -1;
    }
    if (!kwargs) return 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (set_keyword(reinterpret_cast<Message*>(self), key, value) < 0) return -1;
    }
    return 0;
}

#if PY_VERSION_HEX >= 0x03090000
// Message(...) itself (not a subclass, which goes through tp_new and tp_init):
// the same as those two, without a dict made of the keywords.
PyObject* Message_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The macro masks off the flag bit that a caller may set in nargsf beside the count.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 0) {
        PyErr_SetString(PyExc_TypeError, "Message() takes keyword arguments only");
        return nullptr;
    }
    Ref self = Ref::steal(Message_new(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr));
    if (!self) return nullptr;
    const Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; i++) {
        // With no positional arguments the keyword values start at args[0]: for Message(path=p,
        // member=m), kwnames is ("path", "member"), args[0] is p and args[1] is m.
        if (set_keyword(reinterpret_cast<Message*>(self.get()), PyTuple_GET_ITEM(kwnames, i),
                        args[i]) < 0)
            return nullptr;
    }
    return self.release();
}
#endif

// The body and fds lists can hold arbitrary objects, even this message, so the cycle collector has
// to see the slots.
int Message_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<Message*>(self);
    for (PyObject* v : m->fields) Py_VISIT(v);
    return 0;
}

int Message_clear(PyObject* self) {
    auto* m = reinterpret_cast<Message*>(self);
    // Py_CLEAR empties the slot before it drops the reference, since that drop can run Python code
    // that reaches this message again.
    for (PyObject*& v : m->fields) Py_CLEAR(v);
    return 0;
}

// Untracked first, so that a collection started while the fields are released doesn't traverse a
// half-cleared object. The type is static and is not released here.
void Message_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Message_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* Message_get(PyObject* self, void* closure) {
    // The closure is the field index cast to a pointer, as init_message stored it, and is not to
    // be dereferenced.
    const int f = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    PyObject* v = reinterpret_cast<Message*>(self)->fields[f];
    // A slot is null after Message_clear has run, so a message still reachable then raises
    // AttributeError.
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'Message' object has no attribute '%s'",
                     field_info[f].name);
        return nullptr;
    }
    Py_INCREF(v);
    return v;
}

int Message_set(PyObject* self, PyObject* value, void* closure) {
    return set_field(reinterpret_cast<Message*>(self),
                     static_cast<int>(reinterpret_cast<intptr_t>(closure)), value);
}

// Must outlive the type, whose descriptors point into this array. The extra entry is the null
// terminator.
PyGetSetDef message_getset[kFieldCount + 1];

PyObject* Message_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &Message_Type) ||
        !PyObject_TypeCheck(a, &Message_Type))
        Py_RETURN_NOTIMPLEMENTED;
    auto* x = reinterpret_cast<Message*>(a);
    auto* y = reinterpret_cast<Message*>(b);
    for (int f = 0; f < kFieldCount; f++) {
        // The fds list doesn't count: messages that differ only there compare equal.
        if (f == F_FDS) continue;
        const int eq = PyObject_RichCompareBool(x->fields[f], y->fields[f], Py_EQ);
        if (eq < 0) return nullptr;
        // The first differing field settles it: False for ==, True for !=.
        if (!eq) return PyBool_FromLong(op == Py_NE);
    }
    return PyBool_FromLong(op == Py_EQ);
}

// Mirrors default_value; a change to a default there must be made here too, or the repr shows or
// hides the wrong fields.
bool is_default(int f, PyObject* v) {
    switch (field_info[f].kind) {
        case K_BYTE:
            return PyLong_Check(v) && PyLong_AsLong(v) == 0;
        case K_SIG:
            return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0;
        case K_LIST:
            return PyList_Check(v) && PyList_GET_SIZE(v) == 0;
        default:
            return v == Py_None;
    }
}

PyObject* Message_repr(PyObject* self) {
    auto* m = reinterpret_cast<Message*>(self);
    const int status = Py_ReprEnter(self);
    // A positive status means this message is already being printed further up, as when its body
    // contains it; the short form ends the recursion.
    if (status != 0) return status > 0 ? PyUnicode_FromString("Message(...)") : nullptr;
    Ref parts = Ref::steal(PyList_New(0));
    bool ok = static_cast<bool>(parts);
    for (int f = 0; ok && f < kFieldCount; f++) {
        PyObject* v = m->fields[f];
        if (!v || is_default(f, v)) continue;
        Ref item = Ref::steal(PyUnicode_FromFormat("%s=%R", field_info[f].name, v));
        ok = item && PyList_Append(parts.get(), item.get()) == 0;
    }
    Ref result;
    if (ok) {
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        Ref joined = sep ? Ref::steal(PyUnicode_Join(sep.get(), parts.get())) : Ref();
        if (joined) result = Ref::steal(PyUnicode_FromFormat("%s(%U)", Py_TYPE(self)->tp_name, joined.get()));
    }
    // Must pair with Py_ReprEnter on failure as well, which is why errors above clear `ok` instead
    // of returning.
    Py_ReprLeave(self);
    return result.release();
}

// Yields (type, (), state): the copy is made by calling the type without arguments, then
// __setstate__ fills it. The state holds the field objects themselves, so copy.copy shares the
// body list.
PyObject* Message_reduce(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<Message*>(self);
    Ref state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    for (int f = 0; f < kFieldCount; f++) {
        if (PyDict_SetItem(state.get(), field_names[f], m->fields[f]) < 0) return nullptr;
    }
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
}

// Names absent from the state keep their present value and unknown ones are ignored. Values go
// through convert as in an assignment.
PyObject* Message_setstate(PyObject* self, PyObject* state) {
    if (!PyDict_Check(state)) {
        PyErr_SetString(PyExc_TypeError, "Message state must be a dict");
        return nullptr;
    }
    for (int f = 0; f < kFieldCount; f++) {
        PyObject* v = PyDict_GetItemWithError(state, field_names[f]);
        if (!v) {
            // Null means either a missing key or a failed lookup; only a set error tells them
            // apart.
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        if (set_field(reinterpret_cast<Message*>(self), f, v) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef message_methods[] = {
    {"__reduce__", as_cfunc(Message_reduce), METH_NOARGS, nullptr},
    {"__setstate__", as_cfunc(Message_setstate), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Makes a message with default fields from C++, without the keyword handling. The result is empty,
// with the error set, on failure. tp_alloc is there only once init_message has readied the type.
Ref new_message() {
    PyObject* obj = Message_Type.tp_alloc(&Message_Type, 0);
    if (!obj) return Ref();
    Ref self = Ref::steal(obj);
    if (!fill_defaults(reinterpret_cast<Message*>(obj))) return Ref();
    return self;
}

// The names and message_getset have to be filled before PyType_Ready, which builds the attribute
// descriptors from them.
bool init_message(PyObject* module) {
    for (int f = 0; f < kFieldCount; f++) {
        field_names[f] = PyUnicode_InternFromString(field_info[f].name);
        if (!field_names[f]) return false;
        message_getset[f] = {const_cast<char*>(field_info[f].name), Message_get, Message_set,
                             nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(f))};
    }
    message_getset[kFieldCount] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    Message_Type.tp_name = "nolka._wire.Message";
    Message_Type.tp_basicsize = sizeof(Message);
    Message_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    Message_Type.tp_doc = "A D-Bus message as the bus layer routes it: message_type, flags, serial, an attribute\n"
        "per header field (path, member, sender, ...), body and fds. nolka.message.Message,\n"
        "with headers and payload, is the model that nolka_struct reads and writes.";
    Message_Type.tp_new = Message_new;
    Message_Type.tp_init = Message_init;
#if PY_VERSION_HEX >= 0x03090000
    Message_Type.tp_vectorcall = Message_vectorcall;
#endif
    Message_Type.tp_dealloc = Message_dealloc;
    Message_Type.tp_traverse = Message_traverse;
    Message_Type.tp_clear = Message_clear;
    Message_Type.tp_getset = message_getset;
    Message_Type.tp_methods = message_methods;
    Message_Type.tp_richcompare = Message_richcompare;
    Message_Type.tp_repr = Message_repr;
    // Equality depends on fields that can change, so hash() raises TypeError and a message can't
    // be a dict key.
    Message_Type.tp_hash = PyObject_HashNotImplemented;
    if (PyType_Ready(&Message_Type) < 0) return false;
    // PyModule_AddObject takes over this reference only on success, so the failure branch gives it
    // back.
    Py_INCREF(&Message_Type);
    if (PyModule_AddObject(module, "Message", reinterpret_cast<PyObject*>(&Message_Type)) < 0) {
        Py_DECREF(&Message_Type);
        return false;
    }
    return true;
}

}  // namespace wire
}  // namespace nolka
