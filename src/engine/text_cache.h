// Short values that repeat from message to message (names, keys, object
// paths, signatures) are kept, one per slot, so that the same bytes read
// again give back the same object instead of a new equal one. Only immutable
// objects are kept: exact str objects of ASCII text, and instances of
// immutable bytes types without instance state (a Python class's instances
// can have their __class__ reassigned). Nothing can tell a kept one from a
// new one but its identity. No kept object holds a NUL, so that bytes equal
// to one's need no check for NULs.
#pragma once

#include <cstdint>
#include <cstring>

#include "../core/ref.h"

namespace nolka {
namespace text_cache {

constexpr int kSlots = 1024;
constexpr Py_ssize_t kLongest = 64;

struct Slot {
    PyObject* value = nullptr;
    uint32_t hash = 0;
};
inline Slot slots[kSlots];

// The first and the last up to 8 bytes of s[0, n), as two words (zero-
// filled when shorter); only bytes of s are read.
inline void ends(const char* s, Py_ssize_t n, uint64_t* a, uint64_t* b) noexcept {
    if (n >= 8) {
        std::memcpy(a, s, 8);
        std::memcpy(b, s + n - 8, 8);
    } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + n - 4, 4);
        *a = lo | (static_cast<uint64_t>(hi) << 32);
        *b = 0;
    } else {
        uint64_t v = 0;
        for (Py_ssize_t i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
        *a = v;
        *b = 0;
    }
}

inline uint32_t hash(const void* type, const char* s, Py_ssize_t n) noexcept {
    uint64_t a, b;
    ends(s, n, &a, &b);
    uint64_t h = (a * UINT64_C(0x9E3779B97F4A7C15)) ^
                 (b + static_cast<uint64_t>(n) * 31 + (reinterpret_cast<uintptr_t>(type) >> 4));
    h ^= h >> 29;
    h *= UINT64_C(0xBF58476D1CE4E5B9);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Whether a[0, n) and b[0, n) are equal; up to 16 bytes without a call.
inline bool same_bytes(const char* a, const char* b, Py_ssize_t n) noexcept {
    if (n > 16) return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
    uint64_t a1, a2, b1, b2;
    ends(a, n, &a1, &a2);
    ends(b, n, &b1, &b2);
    return a1 == b1 && a2 == b2;
}

inline bool holds(PyObject* v, PyTypeObject* type, const char* s, Py_ssize_t n) noexcept {
    if (Py_TYPE(v) != type) return false;
    if (type == &PyUnicode_Type)
        return PyUnicode_GET_LENGTH(v) == n &&
               same_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), s, n);
    return PyBytes_GET_SIZE(v) == n && same_bytes(PyBytes_AS_STRING(v), s, n);
}

// Whether instances of the bytes subclass `type` may be kept: an immutable
// type (its instances' class cannot be reassigned) whose instances hold no
// state of their own.
inline bool shareable(PyTypeObject* type) noexcept {
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    return (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && !PyType_IS_GC(type) &&
           type->tp_dictoffset == 0 && type->tp_weaklistoffset == 0;
#else
    (void)type;
    return false;
#endif
}

// The kept object of exactly `type` holding s[0, n) (a new reference), or
// null; `*h` receives the hash for keep().
inline PyObject* find(PyTypeObject* type, const char* s, Py_ssize_t n, uint32_t* h) noexcept {
    *h = hash(type, s, n);
    Slot& slot = slots[*h & (kSlots - 1)];
    if (slot.value && slot.hash == *h && holds(slot.value, type, s, n)) {
        Py_INCREF(slot.value);
        return slot.value;
    }
    return nullptr;
}

// Keeps `v` under hash `h`, when it is an exact ASCII str or an instance of
// a shareable bytes type, and holds no NUL (`clean`: known to hold none).
inline void keep(PyObject* v, uint32_t h, bool clean) noexcept {
    const char* s;
    Py_ssize_t n;
    if (PyUnicode_CheckExact(v)) {
        if (!PyUnicode_IS_COMPACT_ASCII(v)) return;
        s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v));
        n = PyUnicode_GET_LENGTH(v);
    } else {
        if (!PyBytes_Check(v) || !shareable(Py_TYPE(v))) return;
        s = PyBytes_AS_STRING(v);
        n = PyBytes_GET_SIZE(v);
    }
    if (!clean && std::memchr(s, 0, static_cast<size_t>(n))) return;
    Slot& slot = slots[h & (kSlots - 1)];
    PyObject* old = slot.value;
    Py_INCREF(v);
    slot.value = v;
    slot.hash = h;
    Py_XDECREF(old);
}

// Drops every kept object.
inline void clear() noexcept {
    for (Slot& slot : slots) Py_CLEAR(slot.value);
}

}  // namespace text_cache
}  // namespace nolka
