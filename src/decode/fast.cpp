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
PyObject* name_parent = nullptr;
PyObject* name__disable = nullptr;
PyObject* manager_disable = nullptr;  // logging.Manager.disable, a property since 3.7
PyObject* name_isEnabledFor = nullptr;
PyObject* name_getEffectiveLevel = nullptr;
PyObject* warning_level = nullptr;   // 30
PyObject* code_keys[9];              // the nine primitive codes as ints
const char kPrimitiveCodes[] = "ybnqiuxtd";
uint32_t all_primitive_bits = 0;
uintptr_t codes_sum = 0, codes_sum2 = 0;

// An attribute from an object's own __dict__ (borrowed), or null (no error).
PyObject* own_attr(PyObject* obj, PyObject* name) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr || !PyDict_CheckExact(*dictptr)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(*dictptr, name);
    if (!v) PyErr_Clear();
    return v;
}

// The version tag of a dict: any change of the dict gives it a new one that
// no other dict state has had.
inline uint64_t dict_version(PyObject* d) noexcept {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// What the last gate found, with the dict versions it depended on; each
// pointer is kept alive by the unchanged dict that binds it.
struct Memo {
    bool bindings = false;  // module dict: logger, primitives, types
    uint64_t module_version = 0;
    PyObject* logger = nullptr;
    PyObject* primitives = nullptr;
    PyObject* types = nullptr;
    bool classes = false;  // types module dict: ObjectPath, Signature
    PyObject* types_seen = nullptr;
    uint64_t types_version = 0;
    PyObject* path = nullptr;
    PyObject* signature = nullptr;
    bool level = false;  // the logger's own dict and its level cache
    PyObject* logger_seen = nullptr;
    uint64_t logger_version = 0;
    PyObject* cache = nullptr;
    uint64_t cache_version = 0;
    bool discards = false;
};
Memo memo;

// Whether logger.warning(...) would do nothing at all: the standard method
// and level test, and a level that discards WARNING.
// What the level test of logger.warning would answer when it computes it
// (isEnabledFor without a cached answer): manager.disable, then the first
// level set along the parents. 1 discards, 0 does not, -1 not known here
// (an attribute outside the objects' own dicts).
int computed_level_test(PyObject* logger) {
    PyObject* manager = own_attr(logger, name_manager);
    if (!manager) {
        manager = _PyType_Lookup(Py_TYPE(logger), name_manager);
        if (!manager || Py_TYPE(manager)->tp_descr_get) return -1;
    }
    // Since 3.7 Manager.disable is a property over `_disable`.
    PyObject* prop = _PyType_Lookup(Py_TYPE(manager), name_disable);
    PyObject* disable;
    if (!prop)
        disable = own_attr(manager, name_disable);
    else if (prop == manager_disable)
        disable = own_attr(manager, name__disable);
    else
        return -1;
    if (!disable || !PyLong_CheckExact(disable)) return -1;
    const long off = PyLong_AsLong(disable);
    if (off == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    if (off >= 30) return 1;
    PyObject* current = logger;
    for (int steps = 0; steps < 1000; steps++) {
        if (current == Py_None) return 0;  // NOTSET everywhere: WARNING passes
        PyObject* level = own_attr(current, name_level);
        if (!level || !PyLong_CheckExact(level)) return -1;
        const long v = PyLong_AsLong(level);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        if (v) return v > 30 ? 1 : 0;
        current = own_attr(current, name_parent);
        if (!current) return -1;
    }
    return -1;
}

// The level test of logger.warning from the logger's own attributes: 1
// discards, 0 does not, -1 not known. `*cached` tells whether the answer
// came from the logger's level cache (and so stays while it is unchanged).
int level_test(PyObject* logger, bool* cached) {
    *cached = false;
    if (own_attr(logger, names::warning) || own_attr(logger, name_isEnabledFor)) return -1;
#if PY_VERSION_HEX >= 0x03070000
    // isEnabledFor: `disabled` first, then the level cache, which the first
    // call after each change of levels fills with the computed answer.
    PyObject* disabled = own_attr(logger, name_disabled);
    if (disabled == Py_True) {
        *cached = true;
        return 1;
    }
    if (disabled != Py_False) return -1;
    PyObject* cache = own_attr(logger, name_cache);
    if (!cache || !PyDict_CheckExact(cache)) return -1;
    PyObject* hit = PyDict_GetItemWithError(cache, warning_level);
    if (hit) {
        *cached = true;
        return hit == Py_False ? 1 : 0;
    }
    PyErr_Clear();
#endif
    return computed_level_test(logger);
}

bool logger_discards_warning(PyObject* logger) {
    if (!logger) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(logger)) != logger_class) return false;
    auto* cls = reinterpret_cast<PyTypeObject*>(logger_class);
    if (_PyType_Lookup(cls, names::warning) != logger_warning ||
        _PyType_Lookup(cls, name_isEnabledFor) != logger_enabled ||
        _PyType_Lookup(cls, name_getEffectiveLevel) != logger_effective)
        return false;
    PyObject** dictptr = _PyObject_GetDictPtr(logger);
    if (!dictptr || !*dictptr || !PyDict_CheckExact(*dictptr)) return false;
    PyObject* ldict = *dictptr;
    if (memo.level && memo.logger_seen == logger && memo.logger_version == dict_version(ldict) &&
        (!memo.cache || memo.cache_version == dict_version(memo.cache)))
        return memo.discards;
    memo.level = false;
    bool cached;
    const int test = level_test(logger, &cached);
    if (cached) {
        // Kept while neither the logger's dict nor its cache changes.
        PyObject* cache = own_attr(logger, name_cache);
        memo.logger_seen = logger;
        memo.logger_version = dict_version(ldict);
        memo.cache = cache && PyDict_CheckExact(cache) ? cache : nullptr;
        memo.cache_version = memo.cache ? dict_version(memo.cache) : 0;
        memo.discards = test == 1;
        memo.level = true;
    }
    return test == 1;
}

// The nine primitive codes that `primitives` (exactly a set) holds, as
// plan::code_bit bits; false when it is not exactly a set. A set holding
// exactly the nine codes as the interpreter's shared small ints is
// recognised by one pass over its entries.
bool primitive_bits(PyObject* prims, uint32_t* bits) {
    if (!prims || Py_TYPE(prims) != &PySet_Type) return false;  // no PySet_CheckExact before 3.10
    const uint32_t all = all_primitive_bits;
    if (PySet_GET_SIZE(prims) == 9) {
        // Nine keys that are the nine code objects, told by the sum and the
        // sum of squares of their addresses (other keys agreeing on both would
        // need addresses chosen for it); anything else is tested key by key.
        auto* set = reinterpret_cast<PySetObject*>(prims);
        uintptr_t sum = 0, sum2 = 0;
        int count = 0;
        for (Py_ssize_t slot = 0; slot <= set->mask; slot++) {
            const uintptr_t key = reinterpret_cast<uintptr_t>(set->table[slot].key);
            if (!key) continue;
            sum += key;
            sum2 += key * key;
            count++;
        }
        if (count == 9 && sum == codes_sum && sum2 == codes_sum2) {
            *bits = all;
            return true;
        }
    }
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
bool own_types(PyObject* types, PyTypeObject** path, PyTypeObject** signature) {
    if (!types || !PyModule_CheckExact(types)) return false;
    PyObject* tdict = PyModule_GetDict(types);
    PyObject* p;
    PyObject* s;
    if (memo.classes && memo.types_seen == types && memo.types_version == dict_version(tdict)) {
        p = memo.path;
        s = memo.signature;
    } else {
        memo.classes = false;
        p = PyDict_GetItemWithError(tdict, names::ObjectPath);
        s = p ? PyDict_GetItemWithError(tdict, names::Signature) : nullptr;
        if (!p || !s) {
            PyErr_Clear();
            return false;
        }
        memo.types_seen = types;
        memo.types_version = dict_version(tdict);
        memo.path = p;
        memo.signature = s;
        memo.classes = true;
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
    PyObject* dict = PyModule_GetDict(module_object);
    if (!memo.bindings || memo.module_version != dict_version(dict)) {
        memo.bindings = false;
        memo.logger = PyDict_GetItemWithError(dict, names::logger);
        if (!memo.logger) PyErr_Clear();
        memo.primitives = PyDict_GetItemWithError(dict, names::primitives);
        if (!memo.primitives) PyErr_Clear();
        memo.types = PyDict_GetItemWithError(dict, names::types);
        if (!memo.types) PyErr_Clear();
        memo.module_version = dict_version(dict);
        memo.bindings = true;
    }
    uint32_t prims;
    if (!primitive_bits(memo.primitives, &prims) ||
        !own_types(memo.types, &cx->path_type, &cx->signature_type) ||
        !logger_discards_warning(memo.logger))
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
    cx->share_text = true;
    cx->max_depth = kMaxDepth;
    return true;
}

// Runs the engine over `buffer` from `offset`; commits the new position on
// success. Null (no error) when it fails.
template <class Run>
Ref run(InputBuffer* self, Run&& body) {
    PyObject* buffer = self->buffer;
    if (self->offset < 0 || self->offset > PyByteArray_GET_SIZE(buffer) ||
        (self->read_end >= 0 && self->offset > self->read_end))
        return Ref();
    // The export keeps the bytes in place while objects are made (a
    // collection could run a finalizer that touches the buffer).
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return Ref();
    }
    Ref hold = Ref::borrow(buffer);
    // While a message body is read, reading stops at its end.
    Py_ssize_t length = view.len;
    if (self->read_end >= 0 && self->read_end < length) length = self->read_end;
    engine::Cursor c{static_cast<const unsigned char*>(view.buf), length, self->offset};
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
    name_parent = PyUnicode_InternFromString("parent");
    name__disable = PyUnicode_InternFromString("_disable");
    if (!name_parent || !name__disable) return false;
    {
        Ref manager = Ref::steal(PyObject_GetAttrString(logging.get(), "Manager"));
        if (!manager) return false;
        if (PyType_Check(manager.get())) {
            manager_disable = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(manager.get()),
                                             name_disable);
            Py_XINCREF(manager_disable);
        }
    }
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
        all_primitive_bits |= plan::code_bit(kPrimitiveCodes[i]);
        const uintptr_t key = reinterpret_cast<uintptr_t>(code_keys[i]);
        codes_sum += key;
        codes_sum2 += key * key;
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

bool context(InputBuffer* self, engine::Context* cx) { return gate(self, cx); }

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
