#include "gate.h"

#include "../companions/companions.h"
#include "../engine/engine.h"
#include "../core/recursive_logger.h"
#include "../core/type_tables.h"

namespace nolka {
namespace gate {
namespace {

PyObject* logger_class = nullptr;      // logging.Logger
PyObject* logger_warning = nullptr;    // Logger.warning, as defined by logging
PyObject* logger_enabled = nullptr;    // Logger.isEnabledFor
PyObject* logger_effective = nullptr;  // Logger.getEffectiveLevel
PyObject* manager_disable = nullptr;   // logging.Manager.disable, a property since 3.7
PyObject* own_path = nullptr;          // types.ObjectPath at start-up
PyObject* own_signature = nullptr;     // types.Signature at start-up
PyObject* own_binascii = nullptr;      // the binascii module at start-up
PyObject* own_hexlify_fn = nullptr;    // binascii.hexlify at start-up
PyObject* name_cache = nullptr;
PyObject* name_disabled = nullptr;
PyObject* name_manager = nullptr;
PyObject* name_disable = nullptr;
PyObject* name__disable = nullptr;
PyObject* name_level = nullptr;
PyObject* name_parent = nullptr;
PyObject* name_isEnabledFor = nullptr;
PyObject* name_getEffectiveLevel = nullptr;
PyObject* name_bytes = nullptr;
PyObject* warning_level = nullptr;  // 30
PyObject* code_keys[codes::kPrimitives];  // the primitive codes as ints

// The i-th primitive code (codes.h).
constexpr char primitive_code(int i) noexcept { return codes::kRows[i].code; }
uint32_t all_primitive_bits = 0;
uintptr_t codes_sum = 0, codes_sum2 = 0;

// The one memo: what the last question found, with the dict versions it
// depended on; each pointer is kept alive by the unchanged dict that binds it.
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
    PyObject* path_seen = nullptr;  // the classes' verdicts and version tags
    unsigned int path_tag = 0;
    bool path_plain = false;
    PyObject* signature_seen = nullptr;
    unsigned int signature_tag = 0;
    bool signature_plain = false;
    bool level = false;  // the logger's own dict and its level cache
    PyObject* logger_seen = nullptr;
    uint64_t logger_version = 0;
    PyObject* cache = nullptr;
    uint64_t cache_version = 0;
    bool discards = false;
    bool hexlify = false;  // binascii's dict: hexlify
    PyObject* binascii_seen = nullptr;
    uint64_t binascii_version = 0;
    bool hexlify_own = false;
    Module state{};
};
Memo memo;

// An attribute from an object's own __dict__ (borrowed), or null (no error).
PyObject* own_attr(PyObject* obj, PyObject* name) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr || !PyDict_CheckExact(*dictptr)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(*dictptr, name);
    if (!v) PyErr_Clear();
    return v;
}

// What isEnabledFor(WARNING) computes when its cache has no answer (and what
// it answers on 3.6, which has no cache): manager.disable, then the first
// level set along the parents. 1 discards, 0 does not, -1 not known here (an
// attribute outside the objects' own dicts).
#if PY_VERSION_HEX < 0x03070000
int computed_level_test(PyObject* logger) {
    PyObject* manager = own_attr(logger, name_manager);
    if (!manager) {
        manager = _PyType_Lookup(Py_TYPE(logger), name_manager);
        if (!manager || Py_TYPE(manager)->tp_descr_get) return -1;
    }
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
#endif

// Whether logger.warning(...) would discard its record with no effect at
// all: 1 yes, 0 no, -1 not known. `*cached` tells whether the answer stays
// while the logger's dict and its level cache are unchanged.
int level_test(PyObject* logger, bool* cached) {
    *cached = false;
    if (own_attr(logger, names::warning) || own_attr(logger, name_isEnabledFor)) return -1;
#if PY_VERSION_HEX >= 0x03070000
    PyObject* disabled = own_attr(logger, name_disabled);
    if (disabled != Py_True && disabled != Py_False) return -1;
#if PY_VERSION_HEX >= 0x030C0000
    // isEnabledFor answers False for a disabled logger before its cache.
    if (disabled == Py_True) {
        *cached = true;
        return 1;
    }
#endif
    PyObject* cache = own_attr(logger, name_cache);
    if (!cache || !PyDict_CheckExact(cache)) return -1;
    PyObject* hit = PyDict_GetItemWithError(cache, warning_level);
    if (!hit) {
        // The call would fill the cache: only the exact path may make it.
        PyErr_Clear();
        return -1;
    }
    *cached = true;
    // Before 3.12 a disabled logger drops the record after the level test.
    return hit == Py_False || disabled == Py_True ? 1 : 0;
#else
    return computed_level_test(logger);
#endif
}

bool discards_warning(PyObject* logger) {
    if (!logger || reinterpret_cast<PyObject*>(Py_TYPE(logger)) != logger_class) return false;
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

// The bits of the nine primitive codes that `primitives` holds; false when it
// is not exactly a set of some of them (an extra member changes what the
// exact path reads: the alignment of "(" is then looked up, and is 0).
bool primitive_bits(PyObject* prims, uint32_t* bits) {
    if (!prims || Py_TYPE(prims) != &PySet_Type) return false;  // no PySet_CheckExact before 3.10
    auto* set = reinterpret_cast<PySetObject*>(prims);
    const Py_ssize_t size = PySet_GET_SIZE(prims);
    if (size == codes::kPrimitives) {
        // Nine keys that are the nine code objects, told by the sum and the
        // sum of squares of their addresses (other keys agreeing on both would
        // need addresses chosen for it); anything else is tested key by key.
        uintptr_t sum = 0, sum2 = 0;
        int count = 0;
        for (Py_ssize_t slot = 0; slot <= set->mask; slot++) {
            const uintptr_t key = reinterpret_cast<uintptr_t>(set->table[slot].key);
            if (!key) continue;
            sum += key;
            sum2 += key * key;
            count++;
        }
        if (count == codes::kPrimitives && sum == codes_sum && sum2 == codes_sum2) {
            *bits = all_primitive_bits;
            return true;
        }
    }
    uint32_t out = 0;
    int members = 0;
    for (int i = 0; i < codes::kPrimitives; i++) {
        const int member = PySet_Contains(prims, code_keys[i]);
        if (member < 0) {
            PyErr_Clear();
            return false;
        }
        if (member) {
            out |= plan::code_bit(primitive_code(i));
            members++;
        }
    }
    if (members != size) return false;
    *bits = out;
    return true;
}

// The type keeps bytes' own replace().
bool keeps_bytes_replace(PyTypeObject* t) {
    return _PyType_Lookup(t, names::replace) == _PyType_Lookup(&PyBytes_Type, names::replace);
}

// A bytes subclass whose instances behave as bytes do for everything the
// readers and writers ask of them.
bool plain_bytes_class(PyObject* cls) {
    if (!engine::is_plain_bytes_subtype(cls)) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    return _PyType_Lookup(t, name_bytes) == _PyType_Lookup(&PyBytes_Type, name_bytes) &&
           keeps_bytes_replace(t);
}

// plain_bytes_class, memoised on the class's version tag (which any change
// of the class or its bases replaces).
bool plain_bytes_class_memo(PyObject* cls, PyObject** seen, unsigned int* tag, bool* verdict) {
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    const bool tagged = PyType_Check(cls) && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
    if (tagged && *seen == cls && *tag == t->tp_version_tag) return *verdict;
    const bool plain = plain_bytes_class(cls);
    // The look-ups above give the class a valid tag when it can have one.
    if (PyType_Check(cls) && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
        *seen = cls;
        *tag = t->tp_version_tag;
        *verdict = plain;
    } else {
        *seen = nullptr;
    }
    return plain;
}

// types.ObjectPath and types.Signature when both are the package's own.
bool own_types(PyObject* types, PyTypeObject** path, PyTypeObject** signature) {
    if (!types || !PyModule_CheckExact(types)) return false;
    PyObject* tdict = PyModule_GetDict(types);
    if (!memo.classes || memo.types_seen != types || memo.types_version != dict_version(tdict)) {
        memo.classes = false;
        PyObject* p = PyDict_GetItemWithError(tdict, names::ObjectPath);
        PyObject* s = p ? PyDict_GetItemWithError(tdict, names::Signature) : nullptr;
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
    if (memo.path != own_path || memo.signature != own_signature ||
        !plain_bytes_class_memo(memo.path, &memo.path_seen, &memo.path_tag, &memo.path_plain) ||
        !plain_bytes_class_memo(memo.signature, &memo.signature_seen, &memo.signature_tag,
                                &memo.signature_plain))
        return false;
    *path = reinterpret_cast<PyTypeObject*>(memo.path);
    *signature = reinterpret_cast<PyTypeObject*>(memo.signature);
    return true;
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
    name__disable = PyUnicode_InternFromString("_disable");
    name_level = PyUnicode_InternFromString("level");
    name_parent = PyUnicode_InternFromString("parent");
    name_isEnabledFor = PyUnicode_InternFromString("isEnabledFor");
    name_getEffectiveLevel = PyUnicode_InternFromString("getEffectiveLevel");
    name_bytes = PyUnicode_InternFromString("__bytes__");
    warning_level = PyLong_FromLong(30);
    if (!name_cache || !name_disabled || !name_manager || !name_disable || !name__disable ||
        !name_level || !name_parent || !name_isEnabledFor || !name_getEffectiveLevel ||
        !name_bytes || !warning_level)
        return false;
    {
        Ref manager = Ref::steal(PyObject_GetAttrString(logging.get(), "Manager"));
        if (!manager) return false;
        if (PyType_Check(manager.get())) {
            manager_disable =
                _PyType_Lookup(reinterpret_cast<PyTypeObject*>(manager.get()), name_disable);
            Py_XINCREF(manager_disable);
        }
    }
    auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
    logger_warning = _PyType_Lookup(t, names::warning);
    logger_enabled = _PyType_Lookup(t, name_isEnabledFor);
    logger_effective = _PyType_Lookup(t, name_getEffectiveLevel);
    Py_XINCREF(logger_warning);
    Py_XINCREF(logger_enabled);
    Py_XINCREF(logger_effective);
    logger_class = cls.release();
    for (int i = 0; i < codes::kPrimitives; i++) {
        code_keys[i] = PyLong_FromLong(primitive_code(i));
        if (!code_keys[i]) return false;
        all_primitive_bits |= plan::code_bit(primitive_code(i));
        const uintptr_t key = reinterpret_cast<uintptr_t>(code_keys[i]);
        codes_sum += key;
        codes_sum2 += key * key;
    }
    Ref binascii = module_global(names::binascii);
    Ref hexlify = binascii ? module_attr(names::binascii, names::hexlify) : Ref();
    if (!hexlify) return false;
    own_binascii = binascii.release();
    own_hexlify_fn = hexlify.release();
    Ref path = module_attr(names::types, names::ObjectPath);
    Ref sig = module_attr(names::types, names::Signature);
    if (!path || !sig) {
        PyErr_Clear();  // a package without them takes the exact paths
        return true;
    }
    own_path = path.release();
    own_signature = sig.release();
    return true;
}

namespace {

// The module dict's bindings, memoised on its version; false when one is missing.
bool bindings() {
    if (!module_object) return false;
    PyObject* dict = PyModule_GetDict(module_object);
    if (memo.bindings && memo.module_version == dict_version(dict)) return true;
    memo.bindings = false;
    memo.logger = PyDict_GetItemWithError(dict, names::logger);
    memo.primitives = memo.logger ? PyDict_GetItemWithError(dict, names::primitives) : nullptr;
    memo.types = memo.primitives ? PyDict_GetItemWithError(dict, names::types) : nullptr;
    PyObject* binascii = memo.types ? PyDict_GetItemWithError(dict, names::binascii) : nullptr;
    if (!binascii) {
        PyErr_Clear();
        return false;
    }
    memo.hexlify = binascii == own_binascii && PyModule_CheckExact(binascii);
    memo.module_version = dict_version(dict);
    memo.bindings = true;
    return true;
}

}  // namespace

bool own_hexlify() {
    if (!bindings() || !memo.hexlify) return false;
    PyObject* d = PyModule_GetDict(own_binascii);
    if (memo.binascii_seen != own_binascii || memo.binascii_version != dict_version(d)) {
        PyObject* fn = PyDict_GetItemWithError(d, names::hexlify);
        if (!fn) PyErr_Clear();
        memo.binascii_seen = own_binascii;
        memo.binascii_version = dict_version(d);
        memo.hexlify_own = fn == own_hexlify_fn;
    }
    return memo.hexlify_own;
}

const Module* module_state() {
    if (!unobserved() || !own_hexlify()) return nullptr;
    Module& s = memo.state;
    if (!primitive_bits(memo.primitives, &s.primitive_bits) ||
        !own_types(memo.types, &s.path_type, &s.signature_type))
        return nullptr;
    s.primitives_unchanged = s.primitive_bits == all_primitive_bits;
    s.logger_discards_warning = discards_warning(memo.logger);
    return &s;
}

const Module* decoder(PyTypeObject* type, PyTypeObject* exact, PyObject* log, PyObject* buffer,
                      bool may_log) {
    if (type != exact || !is_plain_logger(log) || !PyByteArray_CheckExact(buffer)) return nullptr;
    const Module* s = module_state();
    if (!s || (may_log && !s->logger_discards_warning)) return nullptr;
    return s;
}

bool writer(PyObject* log, PyObject* buffer) {
    return is_plain_logger(log) && PyByteArray_Check(buffer) &&
           reinterpret_cast<PyByteArrayObject*>(buffer)->ob_exports == 0;
}

bool header_progress(PyTypeObject* type, PyTypeObject* exact, PyObject* log, PyObject* buffer) {
    const Module* s = decoder(type, exact, log, buffer, true);
    return s && s->primitives_unchanged;
}

bool has_bytes_replace(PyObject* obj) {
    if (PyBytes_CheckExact(obj)) return true;
    if (!PyBytes_Check(obj) || !keeps_bytes_replace(Py_TYPE(obj))) return false;
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    return !dictptr || !*dictptr || PyDict_Size(*dictptr) == 0;
}

bool message_model(companions::Model* model) {
    return unobserved() && companions::own_model(model);
}

}  // namespace gate
}  // namespace nolka
