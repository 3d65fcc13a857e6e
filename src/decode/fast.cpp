// The specified decoder's door to the engine. A read goes through the engine
// only when the exact path would have no effect but its result: the buffer is
// exactly an InputBuffer (no overrides), its log exactly a RecursiveLogger
// (traces go nowhere), `primitives` exactly a set, the module logger a plain
// logging.Logger that discards WARNING (so its "struct len" calls do
// nothing), and ObjectPath and Signature the package's own classes. The
// engine runs without side effects; when it fails, or meets anything it does
// not cover, the caller runs the exact path from the same state, which gives
// the exact result, error and position.
#include <cstring>

#include "../companions/companions.h"
#include "engine.h"
#include "fast.h"

namespace nolka {
namespace in {
namespace fast {
namespace {

PyObject* logger_class = nullptr;    // logging.Logger
PyObject* logger_warning = nullptr;  // Logger.warning, as defined by logging
PyObject* logger_enabled = nullptr;  // Logger.isEnabledFor
PyObject* logger_effective = nullptr;  // Logger.getEffectiveLevel
PyObject* own_path = nullptr;        // types.ObjectPath at start-up
PyObject* own_signature = nullptr;   // types.Signature at start-up
PyObject* name_cache = nullptr;      // "_cache"
PyObject* name_disabled = nullptr;
PyObject* name_manager = nullptr;
PyObject* name_disable = nullptr;
PyObject* name_level = nullptr;
PyObject* name_isEnabledFor = nullptr;
PyObject* name_getEffectiveLevel = nullptr;
PyObject* warning_level = nullptr;   // 30
PyObject* code_keys[9];              // the nine primitive codes as ints
const char kPrimitiveCodes[] = "ybnqiuxtd";

// An attribute from an object's own __dict__ (borrowed), or null (no error).
PyObject* own_attr(PyObject* obj, PyObject* name) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr || !PyDict_CheckExact(*dictptr)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(*dictptr, name);
    if (!v) PyErr_Clear();
    return v;
}

// Whether logger.warning(...) would do nothing at all: the standard method
// and level test, and a level that discards WARNING.
bool logger_discards_warning() {
    PyObject* dict = PyModule_GetDict(module_object);
    PyObject* logger = PyDict_GetItemWithError(dict, names::logger);
    if (!logger) {
        PyErr_Clear();
        return false;
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(logger)) != logger_class) return false;
    auto* cls = reinterpret_cast<PyTypeObject*>(logger_class);
    if (_PyType_Lookup(cls, names::warning) != logger_warning ||
        _PyType_Lookup(cls, name_isEnabledFor) != logger_enabled ||
        _PyType_Lookup(cls, name_getEffectiveLevel) != logger_effective)
        return false;
    if (own_attr(logger, names::warning) || own_attr(logger, name_isEnabledFor)) return false;
#if PY_VERSION_HEX >= 0x03070000
    // isEnabledFor: `disabled` first, then the level cache, filled by the
    // first call after each change of levels.
    PyObject* disabled = own_attr(logger, name_disabled);
    if (disabled == Py_True) return true;
    if (disabled != Py_False) return false;
    PyObject* cache = own_attr(logger, name_cache);
    if (!cache || !PyDict_CheckExact(cache)) return false;
    PyObject* hit = PyDict_GetItemWithError(cache, warning_level);
    if (!hit) PyErr_Clear();
    return hit == Py_False;
#else
    // isEnabledFor: manager.disable >= level, then the effective level.
    PyObject* level = own_attr(logger, name_level);
    if (!level || !PyLong_CheckExact(level)) return false;
    const long v = PyLong_AsLong(level);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return v > 30;  // a level of its own above WARNING; 0 would defer to the parent
#endif
}

// The nine primitive codes that `primitives` (exactly a set) holds, as
// plan::code_bit bits; false when it is not exactly a set.
bool primitive_bits(uint32_t* bits) {
    PyObject* dict = PyModule_GetDict(module_object);
    PyObject* prims = PyDict_GetItemWithError(dict, names::primitives);
    if (!prims) {
        PyErr_Clear();
        return false;
    }
    if (Py_TYPE(prims) != &PySet_Type) return false;
    uint32_t out = 0;
    for (int i = 0; i < 9; i++) {
        const int member = PySet_Contains(prims, code_keys[i]);
        if (member < 0) {
            PyErr_Clear();
            return false;
        }
        if (member) out |= plan::code_bit(kPrimitiveCodes[i]);
    }
    *bits = out;
    return true;
}

// The types module's ObjectPath and Signature, when both are the package's
// own plain bytes subclasses.
bool own_types(PyTypeObject** path, PyTypeObject** signature) {
    PyObject* dict = PyModule_GetDict(module_object);
    PyObject* types = PyDict_GetItemWithError(dict, names::types);
    if (!types || !PyModule_CheckExact(types)) {
        PyErr_Clear();
        return false;
    }
    PyObject* tdict = PyModule_GetDict(types);
    PyObject* p = PyDict_GetItemWithError(tdict, names::ObjectPath);
    PyObject* s = p ? PyDict_GetItemWithError(tdict, names::Signature) : nullptr;
    if (!p || !s) {
        PyErr_Clear();
        return false;
    }
    if (p != own_path || s != own_signature || !engine::is_plain_bytes_subtype(p) ||
        !engine::is_plain_bytes_subtype(s))
        return false;
    *path = reinterpret_cast<PyTypeObject*>(p);
    *signature = reinterpret_cast<PyTypeObject*>(s);
    return true;
}

// The engine context for `self`, or false when the exact path must run.
bool gate(InputBuffer* self, engine::Context* cx) {
    if (!module_object || Py_TYPE(self) != &InputBuffer_Type || self->depth != 0 ||
        Py_TYPE(self->log) != &RecursiveLogger_Type || !PyByteArray_CheckExact(self->buffer))
        return false;
    uint32_t prims;
    if (!primitive_bits(&prims) || !own_types(&cx->path_type, &cx->signature_type) ||
        !logger_discards_warning())
        return false;
    cx->big_endian = false;
    cx->tuples = false;
    cx->dicts = false;
    cx->strict = false;
    cx->byte_arrays = false;
    // Codes that pop_single reads before it consults `primitives`, and the
    // primitives that the set holds; never "h" or a dictionary entry.
    const uint32_t containers = plan::code_bit('s') | plan::code_bit('o') | plan::code_bit('g') |
                                plan::code_bit('v') | plan::code_bit('a') | plan::code_bit('(');
    cx->allowed = containers | prims;
    // Array elements need an alignment from get_alignment, which knows the
    // primitives and "(", "a", "s" and "v" only.
    cx->array_elements = prims | plan::code_bit('(') | plan::code_bit('a') | plan::code_bit('s') |
                         plan::code_bit('v');
    cx->variant_type = nullptr;
    cx->max_depth = kMaxDepth;
    return true;
}

// Runs the engine over `buffer` from `offset`; commits the new position on
// success. Null (no error) when it fails.
template <class Run>
Ref run(InputBuffer* self, Run&& body) {
    PyObject* buffer = self->buffer;
    if (self->offset < 0 || self->offset > PyByteArray_GET_SIZE(buffer)) return Ref();
    // The export keeps the bytes in place while objects are made (a
    // collection could run a finalizer that touches the buffer).
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return Ref();
    }
    Ref hold = Ref::borrow(buffer);
    // While a message body is read, reading stops at its end.
    const Py_ssize_t limit =
        self->read_end >= 0 && self->read_end < view.len ? self->read_end : view.len;
    engine::Cursor c{static_cast<const unsigned char*>(view.buf), limit, self->offset};
    Ref result = body(c);
    PyBuffer_Release(&view);
    if (!result) {
        PyErr_Clear();
        return Ref();
    }
    self->offset = static_cast<int32_t>(c.pos);
    return result;
}

}  // namespace

bool init() {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    Ref cls = Ref::steal(PyObject_GetAttrString(logging.get(), "Logger"));
    if (!cls || !PyType_Check(cls.get())) return false;
    name_cache = PyUnicode_InternFromString("_cache");
    name_disabled = PyUnicode_InternFromString("disabled");
    name_manager = PyUnicode_InternFromString("manager");
    name_disable = PyUnicode_InternFromString("disable");
    name_level = PyUnicode_InternFromString("level");
    name_isEnabledFor = PyUnicode_InternFromString("isEnabledFor");
    name_getEffectiveLevel = PyUnicode_InternFromString("getEffectiveLevel");
    warning_level = PyLong_FromLong(30);
    if (!name_cache || !name_disabled || !name_manager || !name_disable || !name_level ||
        !name_isEnabledFor || !name_getEffectiveLevel || !warning_level)
        return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
    logger_warning = _PyType_Lookup(t, names::warning);
    logger_enabled = _PyType_Lookup(t, name_isEnabledFor);
    logger_effective = _PyType_Lookup(t, name_getEffectiveLevel);
    Py_XINCREF(logger_warning);
    Py_XINCREF(logger_enabled);
    Py_XINCREF(logger_effective);
    logger_class = cls.release();
    for (int i = 0; i < 9; i++) {
        code_keys[i] = PyLong_FromLong(kPrimitiveCodes[i]);
        if (!code_keys[i]) return false;
    }
    Ref path = module_attr(names::types, names::ObjectPath);
    Ref sig = module_attr(names::types, names::Signature);
    if (!path || !sig) {
        PyErr_Clear();  // a package without them takes the exact path
        return true;
    }
    own_path = path.release();
    own_signature = sig.release();
    return true;
}

Ref pop_multiple(InputBuffer* self, PyObject* signature) {
    engine::Context cx;
    if (!PyBytes_CheckExact(signature) || !gate(self, &cx)) return Ref();
    Ref p = plan::get(signature);
    if (!p) {
        PyErr_Clear();
        return Ref();
    }
    return run(self, [&](engine::Cursor& c) { return engine::decode_all(cx, plan::as_plan(p), c); });
}

Ref pop_single(InputBuffer* self, PyObject* signature) {
    engine::Context cx;
    if (!PyBytes_CheckExact(signature) || !gate(self, &cx)) return Ref();
    Ref p = plan::get(signature);
    if (!p) {
        PyErr_Clear();
        return Ref();
    }
    if (plan::as_plan(p)->ntop != 1) return Ref();
    return run(self, [&](engine::Cursor& c) { return engine::decode_node(cx, plan::as_plan(p), 0, c); });
}

Ref pop_array(InputBuffer* self, PyObject* element) {
    if (!PyBytes_CheckExact(element)) return Ref();
    const Py_ssize_t n = PyBytes_GET_SIZE(element);
    if (n < 1 || n > plan::kMaxCachedSignature - 1) return Ref();
    engine::Context cx;
    if (!gate(self, &cx)) return Ref();
    char whole[plan::kMaxCachedSignature];
    whole[0] = 'a';
    std::memcpy(whole + 1, PyBytes_AS_STRING(element), static_cast<size_t>(n));
    Ref key;
    Ref p = plan::get_raw(whole, n + 1, &key);
    if (!p) {
        PyErr_Clear();
        return Ref();
    }
    if (plan::as_plan(p)->ntop != 1) return Ref();
    return run(self, [&](engine::Cursor& c) { return engine::decode_node(cx, plan::as_plan(p), 0, c); });
}

}  // namespace fast
}  // namespace in
}  // namespace nolka
