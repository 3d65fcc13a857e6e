// nolka._wire start-up and its module functions: decode and the validators.
#include <cstring>

#include "../gate/observed.h"
#include "../gate/own_class.h"
#include "wire.h"

namespace nolka {
namespace wire {

// Sets up the extension module and gives Python a decoder and a set of validators. Loading runs
// start, which readies the plan and engine layers and fills variant_class before the message and
// reader set-up that follows. A decode checks the signature, fetches its plan and runs
// engine::decode_all over a cursor, with settings from decode_context, which the stream reader
// uses too. The name checks return nullptr for a valid name or a short reason, and validate_with
// turns that reason into a ValueError.
PyObject* variant_class = nullptr;

namespace {

// types.Variant made directly while the gate allows it: enforce_type's
// __init__ stores bytes(signature), which for exact bytes is the object
// itself, and the value.
gate::OwnClass<2> own_variant;

// The slot order must stay the same as that of the values array in make_variant, signature first.
// variant_class has to be set before this runs.
bool record_variant_class() {
    static const char* const slots[2] = {"_signature", "_value"};
    return own_variant.record(variant_class, slots);
}

Ref make_variant(PyObject* signature, PyObject* value) {
    // A bytes subclass, or a null from direct(), goes through the ordinary call of variant_class
    // instead, so its own constructor decides what is stored.
    PyTypeObject* t = PyBytes_CheckExact(signature) ? own_variant.direct() : nullptr;
    if (t) {
        PyObject* const values[2] = {signature, value};
        return Ref::steal(own_variant.make(t, values));
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(variant_class, signature, value, nullptr));
}

}  // namespace

engine::Context decode_context(bool big_endian, bool dicts, bool variants) {
    engine::Context cx;
    cx.big_endian = big_endian;
    cx.tuples = true;
    cx.dicts = dicts;
    cx.strict = true;
    cx.byte_arrays = true;
    // A null type stands for variants switched off, although make_variant is set either way.
    cx.variant_type = variants ? variant_class : nullptr;
    cx.make_variant = make_variant;
    cx.share_text = true;
    cx.max_depth = 64;
    return cx;
}

// ---- names -----------------------------------------------------------------

namespace {

inline bool is_alpha_(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Dot-separated elements of [A-Za-z0-9_] (plus '-' when `dash`), at least
// two, none empty, none starting with a digit unless `digits_first`.
const char* dotted_problem(const char* s, Py_ssize_t n, bool dash, bool digits_first) {
    if (n == 0) return "empty";
    if (n > 255) return "longer than 255 characters";
    int elements = 1;
    // at_start is true while the current element has no characters yet. In "a..b" the second dot
    // finds it still true, and in "a.b." the end of the text does, so both report an empty
    // element.
    bool at_start = true;
    for (Py_ssize_t i = 0; i < n; i++) {
        const char c = s[i];
        if (c == '.') {
            if (at_start) return "an empty element";
            elements++;
            at_start = true;
            continue;
        }
        if (!(is_alpha_(c) || is_digit(c) || (dash && c == '-'))) return "a character outside [A-Za-z0-9_]";
        // The digit test applies to the first character of an element: "a.1b" fails here unless
        // digits_first, while "a.b1" passes.
        if (at_start && is_digit(c) && !digits_first) return "an element starts with a digit";
        at_start = false;
    }
    if (at_start) return "an empty element";
    if (elements < 2) return "fewer than two elements";
    return nullptr;
}

}  // namespace

const char* bus_name_problem(const char* s, Py_ssize_t n) noexcept {
    if (n > 0 && s[0] == ':') {
        // The length is tested here with the colon counted, because dotted_problem sees one
        // character less: a name of 256 characters would reach it as 255 and pass.
        if (n > 255) return "longer than 255 characters";
        // After a colon, elements may start with a digit, so ":1.42" is valid while "1.42" is not.
        return dotted_problem(s + 1, n - 1, true, true);
    }
    return dotted_problem(s, n, true, false);
}

const char* interface_name_problem(const char* s, Py_ssize_t n) noexcept {
    return dotted_problem(s, n, false, false);
}

const char* member_name_problem(const char* s, Py_ssize_t n) noexcept {
    // The empty case must come first, since the digit test below reads s[0]. A member name is a
    // single element, so a dot is refused like any other character outside the set.
    if (n == 0) return "empty";
    if (n > 255) return "longer than 255 characters";
    if (is_digit(s[0])) return "starts with a digit";
    for (Py_ssize_t i = 0; i < n; i++)
        if (!(is_alpha_(s[i]) || is_digit(s[i]))) return "a character outside [A-Za-z0-9_]";
    return nullptr;
}

const char* object_path_problem(const char* s, Py_ssize_t n) noexcept {
    return engine::valid_object_path(s, n) ? nullptr : "not a valid object path";
}

// The argument must already be a str or bytes object, as the length of anything that is not bytes
// is read as that of a str. False means that an exception is set for the caller to pass on.
bool check_signature(PyObject* signature) {
    const Py_ssize_t n = PyBytes_Check(signature) ? PyBytes_GET_SIZE(signature)
                                                  : PyUnicode_GET_LENGTH(signature);
    if (n > 255) {
        PyErr_SetString(PyExc_ValueError, "Invalid signature: longer than 255 characters");
        return false;
    }
    Ref p = plan::get(signature);
    if (!p) return false;
    // Nesting is measured on the finished plan, so a signature that parses can still be refused
    // here.
    if (!plan::within_dbus_limits(plan::as_plan(p))) {
        PyErr_Format(PyExc_ValueError,
                     "Invalid signature %R: more than 32 nested arrays or structures", signature);
        return false;
    }
    return true;
}

namespace {

PyObject* validate_with(PyObject* arg, const char* what,
                        const char* (*problem)(const char*, Py_ssize_t)) {
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", what, Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    // The string must be ready before its ASCII flag and data are read.
    if (PyUnicode_READY(arg) < 0) return nullptr;
    const char* why;
    if (!PyUnicode_IS_ASCII(arg)) {
        why = "not ASCII";
    } else {
        // An ASCII str holds one byte per character, so its data and length fit the char-based
        // checks directly. Passing the length means that an embedded NUL is examined as a
        // character and does not end the name early.
        why = problem(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(arg)),
                      PyUnicode_GET_LENGTH(arg));
    }
    if (why) {
        PyErr_Format(PyExc_ValueError, "Invalid %s %R: %s", what, arg, why);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* py_validate_bus_name(PyObject*, PyObject* arg) {
    return validate_with(arg, "bus name", bus_name_problem);
}
PyObject* py_validate_interface_name(PyObject*, PyObject* arg) {
    return validate_with(arg, "interface name", interface_name_problem);
}
PyObject* py_validate_member_name(PyObject*, PyObject* arg) {
    return validate_with(arg, "member name", member_name_problem);
}
PyObject* py_validate_error_name(PyObject*, PyObject* arg) {
    // Error names follow the same rules as interface names, so they share the check.
    return validate_with(arg, "error name", interface_name_problem);
}
PyObject* py_validate_object_path(PyObject*, PyObject* arg) {
    return validate_with(arg, "object path", object_path_problem);
}
PyObject* py_validate_signature(PyObject*, PyObject* arg) {
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "signature must be a str, not %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    if (!PyUnicode_CheckExact(arg)) {
        // A str subclass is copied to an exact str first, so that the plan lookup does not meet
        // methods the subclass overrides.
        Ref exact = Ref::steal(PyUnicode_FromObject(arg));
        if (!exact || !check_signature(exact.get())) return nullptr;
        Py_RETURN_NONE;
    }
    if (!check_signature(arg)) return nullptr;
    Py_RETURN_NONE;
}

// ---- decode ------------------------------------------------------------------

PyObject* py_decode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"signature", "data", "big_endian", "dicts", "variants", nullptr};
    PyObject* signature;
    Py_buffer data;
    int big_endian = 0, dicts = 1, variants = 1;
    // On success data holds a buffer that must be released. From here on, failures therefore leave
    // result empty and fall through to the single release near the end.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oy*|ppp:decode", const_cast<char**>(kw),
                                     &signature, &data, &big_endian, &dicts, &variants))
        return nullptr;
    Ref result;
    Ref sig;
    if (PyBytes_CheckExact(signature) || PyUnicode_CheckExact(signature)) {
        sig = Ref::borrow(signature);
    } else if (PyUnicode_Check(signature)) {
        sig = Ref::steal(PyUnicode_FromObject(signature));
    } else if (PyBytes_Check(signature)) {
        // As with str, a bytes subclass is replaced by an exact copy before the lookup.
        sig = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(signature),
                                                   PyBytes_GET_SIZE(signature)));
    } else {
        PyErr_Format(PyExc_TypeError, "signature must be a str or bytes, not %.200s",
                     Py_TYPE(signature)->tp_name);
    }
    if (sig && check_signature(sig.get())) {
        Ref p = plan::get(sig.get());
        if (p) {
            engine::Context cx = decode_context(big_endian != 0, dicts != 0, variants != 0);
            // The cursor points straight into the caller's buffer, so the buffer stays held until
            // decoding is over.
            engine::Cursor c{static_cast<const unsigned char*>(data.buf), data.len, 0};
            result = engine::decode_all(cx, plan::as_plan(p), c);
            // The values must use up the data: signature "u" with 6 bytes stops at offset 4 and
            // reports 2 trailing bytes. The decoded list is then dropped, so that null is returned
            // along with the error.
            if (result && c.pos != data.len) {
                PyErr_Format(PyExc_ValueError, "%zd trailing bytes after the values at offset %zd",
                             data.len - c.pos, c.pos);
                result = Ref();
            }
        }
    }
    PyBuffer_Release(&data);
    return result.release();
}

namespace {

PyMethodDef module_functions[] = {
    {"decode", as_cfunc(py_decode), METH_VARARGS | METH_KEYWORDS,
     "decode(signature, data, big_endian=False, dicts=True, variants=True) -> list"},
    {"encode", as_cfunc(py_encode), METH_VARARGS | METH_KEYWORDS,
     "encode(signature, values, big_endian=False) -> bytes"},
    {"serialize", as_cfunc(py_serialize), METH_VARARGS | METH_KEYWORDS,
     "serialize(message, serial=None, big_endian=False) -> bytes"},
    {"validate_bus_name", as_cfunc(py_validate_bus_name), METH_O, nullptr},
    {"validate_interface_name", as_cfunc(py_validate_interface_name), METH_O, nullptr},
    {"validate_member_name", as_cfunc(py_validate_member_name), METH_O, nullptr},
    {"validate_error_name", as_cfunc(py_validate_error_name), METH_O, nullptr},
    {"validate_object_path", as_cfunc(py_validate_object_path), METH_O, nullptr},
    {"validate_signature", as_cfunc(py_validate_signature), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, such as variant_class, and does
// not support sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "nolka._wire", "The complete D-Bus codec of the library layer.", -1,
    module_functions,      nullptr,       nullptr,
    nullptr,               nullptr,
};

bool start(PyObject* module) {
    if (!plan::init() || !engine::init()) return false;
    // This import runs while _wire itself is still being initialised, so nolka.types cannot count
    // on a finished _wire at import time.
    Ref types = Ref::steal(PyImport_ImportModule("nolka.types"));
    if (!types) return false;
    // The new reference is kept in the global, since decode contexts hand out the bare pointer.
    variant_class = PyObject_GetAttrString(types.get(), "Variant");
    if (!variant_class || !record_variant_class()) return false;
    return init_message(module) && init_reader(module);
}

}  // namespace
}  // namespace wire
}  // namespace nolka

PyMODINIT_FUNC PyInit__wire(void) {
    PyObject* module = PyModule_Create(&nolka::wire::module_def);
    if (!module) return nullptr;
    // A failed start has set an exception. Dropping the module and returning null makes the import
    // raise it.
    if (!nolka::wire::start(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
