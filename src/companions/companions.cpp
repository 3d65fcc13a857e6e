#include "companions.h"

#include "../core/type_tables.h"
#include "../gate/observed.h"

#include <structmember.h>

namespace nolka {
namespace companions {

static Ref call1(PyObject* module_name, PyObject* attr, PyObject* arg) {
    Ref fn = module_attr(module_name, attr);
    if (!fn) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), arg, nullptr));
}

// The package's own message.Message, as imported: its __init__ and the slot
// descriptors of the five attributes that __init__ sets, in its order.
static PyObject* own_message = nullptr;
static PyObject* own_init = nullptr;
static PyObject* own_init_code = nullptr;
static PyObject* init_name = nullptr;
static PyObject* slot_names[5];
static PyObject* own_slots[5];

static PyObject* own_field_class = nullptr;  // message.HeaderField at import

static bool record_own_message() {
    Ref field_class = module_attr(names::message, names::HeaderField);
    if (field_class && PyType_Check(field_class.get()))
        own_field_class = field_class.release();
    else
        PyErr_Clear();
    Ref cls = module_attr(names::message, names::Message);
    if (!cls || !PyType_Check(cls.get())) {
        PyErr_Clear();
        return true;  // no fast construction
    }
    init_name = PyUnicode_InternFromString("__init__");
    if (!init_name) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
    PyObject* init = _PyType_Lookup(t, init_name);
    // A Python __init__, or the slot of the C class's own.
    if (!init || (!PyFunction_Check(init) && Py_TYPE(init) != &PyWrapperDescr_Type)) return true;
    const char* const fields[5] = {"message_type", "serial", "flags", "headers", "payload"};
    for (int i = 0; i < 5; i++) {
        slot_names[i] = PyUnicode_InternFromString(fields[i]);
        if (!slot_names[i]) return false;
        PyObject* d = _PyType_Lookup(t, slot_names[i]);
        if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return true;
        PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
        if (m->type != T_OBJECT_EX || (m->flags & READONLY)) return true;
        own_slots[i] = d;
        Py_INCREF(d);
    }
    Py_INCREF(init);
    own_init = init;
    if (PyFunction_Check(init)) {
        own_init_code = PyFunction_GET_CODE(init);
        Py_INCREF(own_init_code);
    }
    own_message = cls.release();
    return true;
}

// Whether `cls` is the package's own Message with its own __init__, slots
// and attribute protocol unchanged, and no trace or profile function would
// see the call.
static bool own_message_class(PyObject* cls) {
    if (cls != own_message || !own_message) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls) != &PyType_Type || t->tp_new != PyBaseObject_Type.tp_new ||
        t->tp_setattro != PyObject_GenericSetAttr || t->tp_getattro != PyObject_GenericGetAttr ||
        t->tp_alloc != PyType_GenericAlloc)
        return false;
    PyObject* init = _PyType_Lookup(t, init_name);
    if (init != own_init || (own_init_code && PyFunction_GET_CODE(init) != own_init_code)) return false;
    for (int i = 0; i < 5; i++)
        if (_PyType_Lookup(t, slot_names[i]) != own_slots[i]) return false;
    return gate::companion_shortcut();
}

// What the own __init__ makes: the same five attributes in the same state.
static Ref alloc_message(PyTypeObject* t) {
    Ref headers = Ref::steal(PyDict_New());
    if (!headers) return Ref();
    Ref payload = Ref::steal(PyList_New(0));
    if (!payload) return Ref();
    Ref flags = Ref::steal(PyLong_FromLong(0));
    if (!flags) return Ref();
    Ref obj = Ref::steal(t->tp_alloc(t, 0));
    if (!obj) return Ref();
    PyObject* values[5] = {Py_None, Py_None, flags.get(), headers.get(), payload.get()};
    char* base = reinterpret_cast<char*>(obj.get());
    for (int i = 0; i < 5; i++) {
        PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(own_slots[i])->d_member;
        auto** slot = reinterpret_cast<PyObject**>(base + m->offset);
        Py_INCREF(values[i]);
        Py_XSETREF(*slot, values[i]);
    }
    return obj;
}

// message.Message() made directly when it is the package's own class with its
// own __init__ unchanged. Null (no error) when the call must make it.
static Ref plain_new_message(PyObject* cls) {
    if (!own_message_class(cls)) return Ref();
    Ref made = alloc_message(reinterpret_cast<PyTypeObject*>(cls));
    if (!made) PyErr_Clear();  // the call then fails or succeeds on its own
    return made;
}

Ref new_message() {
    Ref cls = module_attr(names::message, names::Message);
    if (!cls) return Ref();
    if (Ref made = plain_new_message(cls.get())) return made;
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyObject_CallObject(cls.get(), nullptr));
}

// getattr(cls, name) answered from the class's own lookup, without the
// attribute protocol, when that gives the same answer: a class whose
// metaclass keeps type's own __getattribute__ and has no attribute of that
// name, and a plain value (not a descriptor) found along the class's MRO. A
// metaclass __getattr__ is only consulted when that lookup fails. Null (no
// error) when the call must decide.
static PyObject* plain_class_attr(PyObject* cls, PyObject* name) {
    static PyObject* getattribute_name = nullptr;
    static PyObject* type_getattribute = nullptr;
    if (!getattribute_name) {
        getattribute_name = PyUnicode_InternFromString("__getattribute__");
        if (!getattribute_name) {
            PyErr_Clear();
            return nullptr;
        }
        type_getattribute = _PyType_Lookup(&PyType_Type, getattribute_name);
    }
    if (!PyType_Check(cls) || !type_getattribute) return nullptr;
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta != &PyType_Type && _PyType_Lookup(meta, getattribute_name) != type_getattribute)
        return nullptr;
    if (_PyType_Lookup(meta, name)) return nullptr;
    PyObject* v = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    if (!v || Py_TYPE(v)->tp_descr_get) return nullptr;
    return v;
}

// Calling an enumeration with a value it has returns the member found in its
// `_value2member_map_`, with no other effect. For a plain enumeration class
// (the standard metaclass and Enum's own __new__) that lookup is done here
// directly; anything else, and every value it lacks, goes through the call.
static PyObject* enum_meta = nullptr;
static PyObject* enum_new = nullptr;
static PyObject* enum_new_name = nullptr;
static PyObject* enum_map_name = nullptr;

static bool enum_member_ready() {
    if (enum_meta) return true;
    Ref enum_module = Ref::steal(PyImport_ImportModule("enum"));
    if (!enum_module) return false;
    Ref m = Ref::steal(PyObject_GetAttrString(enum_module.get(), "EnumMeta"));
    Ref e = Ref::steal(PyObject_GetAttrString(enum_module.get(), "Enum"));
    if (!m || !e) return false;
    enum_new_name = PyUnicode_InternFromString("__new__");
    enum_map_name = PyUnicode_InternFromString("_value2member_map_");
    if (!enum_new_name || !enum_map_name) return false;
    // The function each enumeration class stores as its own __new__.
    enum_new = PyObject_GetAttr(e.get(), enum_new_name);
    if (!enum_new) return false;
    enum_meta = m.release();
    return true;
}

static Ref enum_member(PyObject* cls, PyObject* code) {
    if (!enum_member_ready()) return Ref();
    if (gate::companion_shortcut() && reinterpret_cast<PyObject*>(Py_TYPE(cls)) == enum_meta &&
        PyLong_CheckExact(code) &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), enum_new_name) == enum_new) {
        PyObject* plain = plain_class_attr(cls, enum_map_name);
        Ref map = plain ? Ref::borrow(plain) : Ref::steal(PyObject_GetAttr(cls, enum_map_name));
        if (!map) return Ref();
        if (PyDict_CheckExact(map.get())) {
            PyObject* member = PyDict_GetItemWithError(map.get(), code);
            if (member) return Ref::borrow(member);
            if (PyErr_Occurred()) return Ref();
        }
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(cls, code, nullptr));
}

// The value map of a plain enumeration class (the standard metaclass and
// Enum's own __new__), whose call with a value it holds returns the member
// stored there and does nothing else; null (no error) otherwise.
static PyObject* enum_map(PyObject* cls) {
    if (!enum_member_ready()) {
        PyErr_Clear();
        return nullptr;
    }
    if (!gate::companion_shortcut() || reinterpret_cast<PyObject*>(Py_TYPE(cls)) != enum_meta ||
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), enum_new_name) != enum_new)
        return nullptr;
    PyObject* map = plain_class_attr(cls, enum_map_name);
    return map && PyDict_CheckExact(map) ? map : nullptr;
}

bool own_model(Model* model) {
    Ref cls = module_attr(names::message, names::Message);
    Ref types = cls ? module_attr(names::message, names::MessageType) : Ref();
    Ref fields = types ? module_attr(names::message, names::HeaderField) : Ref();
    if (!fields) {
        PyErr_Clear();
        return false;
    }
    if (!own_message_class(cls.get())) return false;
    model->type_map = enum_map(types.get());
    model->field_map = enum_map(fields.get());
    model->signature_field = plain_class_attr(fields.get(), names::SIGNATURE);
    if (!model->type_map || !model->field_map || !model->signature_field) return false;
    // Members go into the headers dict: hashing and comparing them must run
    // no Python code.
    auto* field_type = reinterpret_cast<PyTypeObject*>(fields.get());
    if (field_type->tp_hash != PyLong_Type.tp_hash ||
        field_type->tp_richcompare != PyLong_Type.tp_richcompare)
        return false;
    model->message = reinterpret_cast<PyTypeObject*>(cls.get());
    for (int i = 0; i < 5; i++)
        model->slot[i] = reinterpret_cast<PyMemberDescrObject*>(own_slots[i])->d_member->offset;
    return true;
}

Ref new_own_message(const Model& model) { return alloc_message(model.message); }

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
    if (PyObject* member = plain_class_attr(cls.get(), names::SIGNATURE)) return Ref::borrow(member);
    return Ref::steal(PyObject_GetAttr(cls.get(), names::SIGNATURE));
}

int is_enforce_type(PyObject* value) {
    Ref cls = module_attr(names::types, names::enforce_type);
    if (!cls) return -1;
    return PyObject_IsInstance(value, cls.get());
}

Ref enforce_type(PyObject* signature, PyObject* value) {
    Ref cls = module_attr(names::types, names::enforce_type);
    if (!cls) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), signature, value, nullptr));
}

// The package's own guess_signature and wrapper types, as imported. While
// types.guess_signature is still that function, its answer for a value of an
// exact built-in type (or of ObjectPath or Signature exactly) is known
// without the call, as long as the names it reads are still bound as they
// were; any other value, or a replaced function, is called.
static PyObject* own_guess = nullptr;
static PyObject* own_code = nullptr;
static PyObject* guess_globals = nullptr;
static PyObject* own_object_path = nullptr;
static PyObject* own_signature = nullptr;
static PyObject* sig_b = nullptr;
static PyObject* sig_i = nullptr;
static PyObject* sig_x = nullptr;
static PyObject* sig_t = nullptr;
static PyObject* sig_d = nullptr;
static PyObject* sig_s = nullptr;
static PyObject* sig_o = nullptr;
static PyObject* sig_g = nullptr;
static PyObject* sig_ay = nullptr;
// The integer ranges guess_signature reads from its globals, as imported.
static PyObject* own_ranges[3];
static const char* const kRangeNames[3] = {"_INT32", "_INT64", "_UINT64_MAX"};
static PyObject* range_names[3];

bool init(PyObject*) {
    if (!record_own_message()) return false;
    Ref guess = module_attr(names::types, names::guess_signature);
    Ref path = module_attr(names::types, names::ObjectPath);
    Ref sig = module_attr(names::types, names::Signature);
    if (!guess || !path || !sig) {
        // A package whose types module lacks them fails at use, not here.
        PyErr_Clear();
        return true;
    }
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {{&sig_b, "b"}, {&sig_i, "i"}, {&sig_x, "x"},
                             {&sig_t, "t"}, {&sig_d, "d"}, {&sig_s, "s"},
                             {&sig_o, "o"}, {&sig_g, "g"}, {&sig_ay, "ay"}};
    for (const Entry& e : entries) {
        *e.slot = PyBytes_FromString(e.text);
        if (!*e.slot) return false;
    }
    if (PyFunction_Check(guess.get())) {
        PyObject* globals = PyFunction_GET_GLOBALS(guess.get());
        bool ranges = PyDict_CheckExact(globals);
        for (int i = 0; i < 3 && ranges; i++) {
            range_names[i] = PyUnicode_InternFromString(kRangeNames[i]);
            if (!range_names[i]) return false;
            own_ranges[i] = PyDict_GetItem(globals, range_names[i]);
            if (!own_ranges[i]) ranges = false;
            Py_XINCREF(own_ranges[i]);
        }
        if (ranges) {  // otherwise every guess is the call's
            own_code = PyFunction_GET_CODE(guess.get());
            guess_globals = globals;
            Py_INCREF(own_code);
            Py_INCREF(guess_globals);
        }
    }
    own_guess = guess.release();
    own_object_path = path.release();
    own_signature = sig.release();
    return true;
}

// Whether the names guess_signature reads (the wrapper types it tests bytes
// against, the integer ranges) are still bound as it was imported with;
// memoised on the version of its globals.
bool own_globals() {
    static bool known = false, same = false;
    static uint64_t version = 0;
    if (!guess_globals) return false;
    const uint64_t now = dict_version(guess_globals);
    if (known && now == version) return same;
    same = PyDict_GetItem(guess_globals, names::ObjectPath) == own_object_path &&
           PyDict_GetItem(guess_globals, names::Signature) == own_signature;
    for (int i = 0; i < 3 && same; i++)
        same = PyDict_GetItem(guess_globals, range_names[i]) == own_ranges[i];
    known = true;
    version = now;
    return same;
}

// The known guess for `value`, or null (no error) when the call must decide.
static PyObject* known_guess(PyObject* value) {
    PyTypeObject* t = Py_TYPE(value);
    if (t == &PyBool_Type) return sig_b;
    if (t == &PyLong_Type) {
        if (!own_globals()) return nullptr;  // rebound ranges: the call decides
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) {
            if (v >= INT32_MIN && v <= INT32_MAX) return sig_i;
            return sig_x;
        }
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(value);
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                return nullptr;  // beyond every range: the call raises
            }
            return sig_t;
        }
        return nullptr;
    }
    if (t == &PyFloat_Type) return sig_d;
    if (t == &PyUnicode_Type) return sig_s;
    PyObject* type = reinterpret_cast<PyObject*>(t);
    if (t != &PyBytes_Type && type != own_object_path && type != own_signature) return nullptr;
    if (!own_globals()) return nullptr;
    if (t == &PyBytes_Type) return sig_ay;
    return type == own_object_path ? sig_o : sig_g;
}

Ref guess_signature(PyObject* value) {
    Ref fn = module_attr(names::types, names::guess_signature);
    if (!fn) return Ref();
    if (fn.get() == own_guess && own_code && PyFunction_GET_CODE(fn.get()) == own_code &&
        gate::companion_shortcut()) {
        PyObject* known = known_guess(value);
        if (known) return Ref::borrow(known);
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), value, nullptr));
}

bool untrackable_field(PyObject* key, PyObject* value) noexcept {
    if (!own_field_class || reinterpret_cast<PyObject*>(Py_TYPE(key)) != own_field_class) return false;
    PyTypeObject* t = Py_TYPE(value);
    return t == &PyUnicode_Type || t == &PyLong_Type ||
           (own_object_path && reinterpret_cast<PyObject*>(t) == own_object_path) ||
           (own_signature && reinterpret_cast<PyObject*>(t) == own_signature);
}

void untrack_headers(PyObject* headers) {
    if (!PyDict_CheckExact(headers)) return;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(headers, &pos, &key, &value))
        if (!untrackable_field(key, value)) return;
    PyObject_GC_UnTrack(headers);
}

Ref object_path(PyObject* raw) { return call1(names::types, names::ObjectPath, raw); }

Ref signature(PyObject* raw) { return call1(names::types, names::Signature, raw); }

}  // namespace companions
}  // namespace nolka
