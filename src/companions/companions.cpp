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

bool init(PyObject*) {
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
        own_code = PyFunction_GET_CODE(guess.get());
        guess_globals = PyFunction_GET_GLOBALS(guess.get());
        Py_INCREF(own_code);
        Py_INCREF(guess_globals);
    }
    own_guess = guess.release();
    own_object_path = path.release();
    own_signature = sig.release();
    return true;
}

// Whether the wrapper types that guess_signature tests bytes against are
// still the ones it was imported with.
static bool own_wrappers() {
    return guess_globals &&
           PyDict_GetItem(guess_globals, names::ObjectPath) == own_object_path &&
           PyDict_GetItem(guess_globals, names::Signature) == own_signature;
}

// The known guess for `value`, or null (no error) when the call must decide.
static PyObject* known_guess(PyObject* value) {
    PyTypeObject* t = Py_TYPE(value);
    if (t == &PyBool_Type) return sig_b;
    if (t == &PyLong_Type) {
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
    if (!own_wrappers()) return nullptr;
    if (t == &PyBytes_Type) return sig_ay;
    return type == own_object_path ? sig_o : sig_g;
}

Ref guess_signature(PyObject* value) {
    Ref fn = module_attr(names::types, names::guess_signature);
    if (!fn) return Ref();
    if (fn.get() == own_guess && own_code && PyFunction_GET_CODE(fn.get()) == own_code) {
        PyObject* known = known_guess(value);
        if (known) return Ref::borrow(known);
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), value, nullptr));
}

Ref object_path(PyObject* raw) { return call1(names::types, names::ObjectPath, raw); }

Ref signature(PyObject* raw) { return call1(names::types, names::Signature, raw); }

}  // namespace companions
}  // namespace nolka
