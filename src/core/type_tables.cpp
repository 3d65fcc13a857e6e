/*
 * Builds the interned names, the alignment table and the module attributes that encoding and
 * decoding use, and answers lookups against them. init_names has to run before the lookups, which
 * take those names as keys, and module_global succeeds only once module_object is set.
 * init_type_tables derives both the C array `alignments` and the Python set `primitives` from one
 * dict filled out of codes.h. Afterwards the set is read back through the module, so Python code
 * can change what counts as primitive, while the alignment numbers keep coming from the C array.
 */
#include "type_tables.h"

#include "../engine/codes.h"

namespace nolka {

// Indexed by the type code as an unsigned byte. An entry of 0 means the code had no row in
// p_alignments.
int32_t alignments[256];
PyObject* header_signature = nullptr;
PyObject* BufferIsTooShort = nullptr;
PyObject* module_object = nullptr;

namespace names {
PyObject* warning;
PyObject* replace;
PyObject* logger;
PyObject* primitives;
PyObject* message;
PyObject* types;
PyObject* Message;
PyObject* MessageType;
PyObject* HeaderField;
PyObject* SIGNATURE;
PyObject* enforce_type;
PyObject* guess_signature;
PyObject* ObjectPath;
PyObject* Signature;
PyObject* _signature;
PyObject* _value;
PyObject* error;
PyObject* exception;
PyObject* hexlify;
PyObject* binascii;
PyObject* headers;
PyObject* payload;
PyObject* serial;
PyObject* message_type;
PyObject* flags;
PyObject* get;
PyObject* dict;
PyObject* update;
PyObject* open_brace;
PyObject* open_paren;
PyObject* close_brace;
PyObject* close_paren;
PyObject* empty_bytes;
PyObject* zero_byte;
}  // namespace names

// Each slot owns its reference and nothing here releases it, so other code can use the names as
// borrowed pointers. A failure returns at once with the Python error set and leaves the remaining
// slots null.
bool init_names() {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry strs[] = {
        {&names::warning, "warning"},       {&names::replace, "replace"},
        {&names::logger, "logger"},         {&names::primitives, "primitives"},
        {&names::message, "message"},       {&names::types, "types"},
        {&names::Message, "Message"},       {&names::MessageType, "MessageType"},
        {&names::HeaderField, "HeaderField"}, {&names::SIGNATURE, "SIGNATURE"},
        {&names::enforce_type, "enforce_type"}, {&names::guess_signature, "guess_signature"},
        {&names::ObjectPath, "ObjectPath"}, {&names::Signature, "Signature"},
        {&names::_signature, "_signature"}, {&names::_value, "_value"},
        {&names::error, "error"},           {&names::exception, "exception"},
        {&names::hexlify, "hexlify"},       {&names::binascii, "binascii"},
        {&names::headers, "headers"},       {&names::payload, "payload"},
        {&names::serial, "serial"},         {&names::message_type, "message_type"},
        {&names::flags, "flags"},           {&names::get, "get"},
        {&names::dict, "__dict__"},         {&names::update, "update"},
    };
    for (const Entry& e : strs) {
        *e.slot = PyUnicode_InternFromString(e.text);
        if (!*e.slot) return false;
    }
    const Entry bytes[] = {
        {&names::open_brace, "{"},  {&names::open_paren, "("},  {&names::close_brace, "}"},
        {&names::close_paren, ")"}, {&names::empty_bytes, ""},
    };
    for (const Entry& e : bytes) {
        *e.slot = PyBytes_FromString(e.text);
        if (!*e.slot) return false;
    }
    // The explicit size matters: PyBytes_FromString stops at the first NUL and would give b""
    // here.
    names::zero_byte = PyBytes_FromStringAndSize("\0", 1);
    return names::zero_byte != nullptr;
}

// Returns an owned reference, so the object survives even if Python code run by the caller rebinds
// the global.
Ref module_global(PyObject* name) {
    if (!module_object) {
        // Only code kept from an import that failed half-way gets here.
        PyErr_SetString(PyExc_ImportError, "nolka.nolka_struct failed to initialise");
        return Ref();
    }
    PyObject* dict = PyModule_GetDict(module_object);
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return Ref::borrow(v);
    // A null result means either a missing key or a failed lookup. Only a missing key may go on to
    // the builtins.
    if (PyErr_Occurred()) return Ref();
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (v) return Ref::borrow(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

namespace {

// module_attr answers for plain modules, kept with the versions of the two
// dicts they came from; each object is kept alive by the unchanged dict that
// binds it.
struct AttrMemo {
    PyObject* module_name;
    PyObject* attr;
    uint64_t outer_version;
    PyObject* module;
    uint64_t inner_version;
    PyObject* value;
};
constexpr int kAttrMemo = 16;
// Each pair of names maps to one slot, and a pair that lands on a taken slot simply overwrites it.
// The memo owns no references.
AttrMemo attr_memo[kAttrMemo];

}  // namespace

// Answers from the memo when neither dict has changed, otherwise looks both names up again. Names
// are matched by address, so an equal string held in another object just misses. The shift drops
// the low address bits, which hardly differ between objects: 0x1230 and 0x4560 give 0x123 ^ 0x456
// = 0x575, which is slot 5.
Ref module_attr(PyObject* module_name, PyObject* attr) {
    AttrMemo& memo = attr_memo[((reinterpret_cast<uintptr_t>(module_name) >> 4) ^
                                (reinterpret_cast<uintptr_t>(attr) >> 4)) %
                               kAttrMemo];
    PyObject* outer = module_object ? PyModule_GetDict(module_object) : nullptr;
    // The order of these tests matters. An unchanged outer dict proves that memo.module is still
    // bound and so alive; only then may its own dict be read for the second version.
    if (outer && memo.value && memo.module_name == module_name && memo.attr == attr &&
        memo.outer_version == dict_version(outer) &&
        memo.inner_version == dict_version(PyModule_GetDict(memo.module)))
        return Ref::borrow(memo.value);
    Ref mod = module_global(module_name);
    if (!mod) return Ref();
    // A plain module finds its attributes in its dict: the same answer as
    // getattr without the generic lookup. Anything else, or a miss (which may
    // reach a module __getattr__), takes getattr.
    if (PyModule_CheckExact(mod.get())) {
        PyObject* dict = PyModule_GetDict(mod.get());
        PyObject* v = PyDict_GetItemWithError(dict, attr);
        if (v) {
            // Only a binding found in the module's own dict is kept.
            if (PyDict_GetItemWithError(outer, module_name) == mod.get())
                memo = {module_name, attr, dict_version(outer), mod.get(), dict_version(dict), v};
            else if (PyErr_Occurred())
                PyErr_Clear();
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) return Ref();
    }
    return Ref::steal(PyObject_GetAttr(mod.get(), attr));
}

// Uses the generic containment test, so it also works if Python code rebinds `primitives` to
// another kind of container, and an error raised by that container comes back as -1.
int is_primitive(int code) {
    Ref prims = module_global(names::primitives);
    if (!prims) return -1;
    Ref key = Ref::steal(PyLong_FromLong(code));
    if (!key) return -1;
    return PySequence_Contains(prims.get(), key.get());
}

// The `primitives` lookup comes first and decides: a code removed from the set falls through to
// the cases below even though its table entry remains. For example 'u' gives 4 while it is a
// member and NotImplementedError once it is removed.
int get_alignment(int8_t code) {
    int member = is_primitive(code);
    if (member < 0) return -1;
    // Members outside 0..255 (added from Python) are not primitive here.
    if (member && code >= 0) return alignments[static_cast<uint8_t>(code)];
    // The other codes the step reader and writer know an alignment for.
    if (code == '(' || code == 'a' || code == 's' || code == 'v') return codes::align(code);
    // Negative codes need their own error because %c in the format below cannot print them.
    if (code < 0) {
        PyErr_SetString(PyExc_ValueError, "chr() arg not in range(0x110000)");
        return -1;
    }
    PyErr_Format(PyExc_NotImplementedError, "Don't know alignment for %c", code);
    return -1;
}

bool element_to_char(PyObject* item, int8_t* out) {
    int overflow = 0;
    // An int too big for long, such as 2**70, returns -1 with `overflow` set and no exception,
    // whereas a plain -1 is a valid element. Hence the separate tests for a pending error and for
    // overflow.
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v > 127 || v < -128) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to char");
        return false;
    }
    *out = static_cast<int8_t>(v);
    return true;
}

// Takes two passes, each a Python method call that may fail: b"a{sv}" becomes b"a(sv}" and then
// b"a(sv)".
Ref rewrite_braces(PyObject* signature) {
    Ref step = Ref::steal(PyObject_CallMethodObjArgs(signature, names::replace,
                                                     names::open_brace, names::open_paren,
                                                     nullptr));
    if (!step) return Ref();
    return Ref::steal(PyObject_CallMethodObjArgs(step.get(), names::replace, names::close_brace,
                                                 names::close_paren, nullptr));
}

// The slots must be in place before PyType_Ready, which completes the type from them and fills
// what is left from the base class.
bool register_type(PyObject* module, PyTypeObject& t, const TypeSlots& slots) {
    t.tp_name = slots.qualified_name;
    t.tp_basicsize = slots.basicsize;
    // With Py_TPFLAGS_HAVE_GC the collector walks instances through tp_traverse, so `slots` must
    // supply a traverse function that visits the object fields.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_new = slots.new_;
    t.tp_init = slots.init;
    t.tp_dealloc = slots.dealloc;
    t.tp_traverse = slots.traverse;
    t.tp_clear = slots.clear;
    t.tp_methods = slots.methods;
    t.tp_str = slots.str;
    if (PyType_Ready(&t) < 0) return false;
    // PyModule_AddObject takes over this reference on success only, so the failure branch has to
    // drop it.
    Py_INCREF(&t);
    if (PyModule_AddObject(module, slots.name, reinterpret_cast<PyObject*>(&t)) < 0) {
        Py_DECREF(&t);
        return false;
    }
    return true;
}

// Needs `module` ready to take attributes. The steps depend on each other: the dict is filled
// first, then the C array and the set are read from it. Any failure returns false with the error
// set.
bool init_type_tables(PyObject* module) {
    header_signature = PyBytes_FromString("yyyyuua(yv)");
    if (!header_signature) return false;
    // p_alignments: the primitives' widths, in their order in codes.h.
    Ref p_alignments = Ref::steal(PyDict_New());
    if (!p_alignments) return false;
    for (int i = 0; i < codes::kPrimitives; i++) {
        const codes::Row& row = codes::kRows[i];
        Ref k = Ref::steal(PyLong_FromLong(row.code));
        Ref v = Ref::steal(PyLong_FromLong(row.width));
        if (!k || !v || PyDict_SetItem(p_alignments.get(), k.get(), v.get()) < 0) return false;
    }
    // The module receives a reference of its own, as the call consumes one; the local Ref keeps
    // the dict alive for the two loops below.
    if (PyModule_AddObject(module, "p_alignments", Ref::borrow(p_alignments.get()).release()) < 0)
        return false;
    // alignments from p_alignments.
    for (int i = 0; i < 256; i++) alignments[i] = 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(p_alignments.get(), &pos, &key, &value)) {
        long k = PyLong_AsLong(key);
        long v = PyLong_AsLong(value);
        // One check covers both conversions, since -1 alone does not prove failure.
        if (PyErr_Occurred()) return false;
        // The mask keeps the index inside the 256 entries whatever the key is. For 'y' (121) it
        // changes nothing.
        alignments[k & 0xff] = static_cast<int32_t>(v);
    }
    // primitives from the keys, in order; `i` keeps the last key.
    Ref keys = Ref::steal(PyList_New(0));
    if (!keys) return false;
    pos = 0;
    while (PyDict_Next(p_alignments.get(), &pos, &key, &value)) {
        if (PyList_Append(keys.get(), key) < 0) return false;
        // PyDict_Next lends the key, but the module attribute needs an owned reference. Each pass
        // replaces the previous `i`.
        Py_INCREF(key);
        if (PyModule_AddObject(module, "i", key) < 0) {
            Py_DECREF(key);
            return false;
        }
    }
    // Builds a mutable set rather than a frozenset, so Python code can add or remove members, and
    // is_primitive sees the change.
    PyObject* prims = PySet_New(keys.get());
    if (!prims) return false;
    if (PyModule_AddObject(module, "primitives", prims) < 0) {
        Py_DECREF(prims);
        return false;
    }
    return true;
}

}  // namespace nolka
