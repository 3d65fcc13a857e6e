// The encode engine (see encode.h).
#include "encode.h"

#include <cstdarg>

#include "pages.h"

namespace nolka {
namespace enc {

using plan::Node;

// The fixed width of a basic code's value, 0 for any other node.
static inline unsigned basic_width(const Node* n) noexcept {
    return static_cast<unsigned>(plan::width_of(static_cast<unsigned char>(n->code)));
}

// Deepest nesting of containers and variants taken by either mode.
static constexpr int kDepthLimit = 64;
// The D-Bus limit on an array's byte length.
static constexpr Py_ssize_t kMaxArrayLength = 67108864;

bool Sink::grow(size_t extra) {
    size_t cap = cap_;
    while (cap - size_ < extra) {
        if (cap > (static_cast<size_t>(PY_SSIZE_T_MAX) >> 1)) return false;
        cap *= 2;
    }
    if (!bytes_) {
        PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
        if (!b) {
            PyErr_Clear();
            return false;
        }
        std::memcpy(PyBytes_AS_STRING(b), inline_, size_);
        bytes_ = b;
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(cap)) < 0) {
        // The old storage is gone with it.
        PyErr_Clear();
        reset();
        return false;
    }
    data_ = PyBytes_AS_STRING(bytes_);
    cap_ = cap;
    pages::prefault(data_ + size_, extra);  // what is about to be written
    return true;
}

void Sink::reset() noexcept {
    Py_CLEAR(bytes_);
    Py_CLEAR(tail_);
    data_ = inline_;
    size_ = 0;
    cap_ = sizeof(inline_);
}

bool Sink::put_tail(PyObject* bytes) {
    if (tail_ && !place_tail()) return false;
    Py_INCREF(bytes);
    tail_ = bytes;
    size_ += static_cast<size_t>(PyBytes_GET_SIZE(bytes));
    return true;
}

// Copies the pending tail into its place.
bool Sink::place_tail() {
    PyObject* t = tail_;
    tail_ = nullptr;
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(t));
    size_ -= n;
    char* p = put(1, n);
    if (p) std::memcpy(p, PyBytes_AS_STRING(t), n);
    Py_DECREF(t);
    return p != nullptr;
}

Ref Sink::take_pieces() {
    if (!tail_) return take_bytes();
    Ref tail = Ref::steal(tail_);
    tail_ = nullptr;
    size_ -= static_cast<size_t>(PyBytes_GET_SIZE(tail.get()));
    Ref head = take_bytes();
    if (!head) return Ref();
    return Ref::steal(PyTuple_Pack(2, head.get(), tail.get()));
}

Ref Sink::take_bytes() {
    if (tail_ && !place_tail()) {
        reset();
        return Ref::steal(PyErr_NoMemory());
    }
    if (!bytes_) {
        Ref out = Ref::steal(PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(size_)));
        reset();
        return out;
    }
    PyObject* b = bytes_;
    const Py_ssize_t n = static_cast<Py_ssize_t>(size_);
    bytes_ = nullptr;
    reset();
    // Shrinking keeps the bytes in place (the allocator gives back the tail).
    if (_PyBytes_Resize(&b, n) < 0) return Ref();
    return Ref::steal(b);
}

// ---------------------------------------------------------------------------
// Byte order

template <class U>
static inline void store(char* p, U v, bool big) noexcept {
    unsigned char* o = reinterpret_cast<unsigned char*>(p);
    if (big) {
        for (unsigned i = 0; i < sizeof(U); i++)
            o[sizeof(U) - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
    } else {
        for (unsigned i = 0; i < sizeof(U); i++) o[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// ---------------------------------------------------------------------------
// Failures

Status Encoder::fail_or_skip(PyObject* exc, const char* fmt, ...) {
    if (ctx_.strict) {
        PyErr_Clear();
        return kNotCovered;
    }
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(exc, fmt, ap);
    va_end(ap);
    return kFailed;
}

// A failure already raised by the interpreter: strict mode forgets it.
#define NOLKA_PASS_ON() (ctx_.strict ? (PyErr_Clear(), kNotCovered) : kFailed)
#define NOLKA_NO_MEMORY() (ctx_.strict ? kNotCovered : (PyErr_NoMemory(), kFailed))

// ---------------------------------------------------------------------------
// Validators

bool plain_object_path(const char* s, Py_ssize_t n) noexcept {
    if (n == 0 || s[0] != '/') return false;
    for (Py_ssize_t i = 0; i + 1 < n; i++)
        if (s[i] == '/' && s[i + 1] == '/') return false;
    return n == 1 || s[n - 1] != '/';
}

bool valid_object_path(const char* s, Py_ssize_t n) noexcept {
    if (!plain_object_path(s, n)) return false;
    for (Py_ssize_t i = 1; i < n; i++) {
        const char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '/'))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Primitive values

Status Encoder::put_u32(uint32_t v) {
    char* p = sink_.put(codes::align('u'), codes::width('u'));
    if (!p) return NOLKA_NO_MEMORY();
    store<uint32_t>(p, v, ctx_.big_endian);
    return kDone;
}

Status Encoder::put_u8(uint8_t v) {
    char* p = sink_.put(codes::align('y'), codes::width('y'));
    if (!p) return NOLKA_NO_MEMORY();
    *p = static_cast<char>(v);
    return kDone;
}

void Encoder::put_u32_at(Py_ssize_t pos, uint32_t v) noexcept {
    store<uint32_t>(sink_.data() + pos, v, ctx_.big_endian);
}

// The numeric value of an int (any subclass: its value is read directly).
// 1 with *out, 0 when it does not fit 64 bits (then *big says whether it is
// positive), -1 when `v` is not an int.
static inline int int_value(PyObject* v, long long* out, int* big) {
    if (!PyLong_Check(v)) return -1;
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(v, &overflow);
    *big = overflow;
    return overflow ? 0 : 1;
}

Status Encoder::primitive(const Node* n, PyObject* v) {
    const int c = n->code;
    if (ctx_.strict && !ctx_.is_primitive(c)) return kNotCovered;
    const bool big = ctx_.big_endian;
    if (c == 'd') {
        double d;
        if (PyFloat_CheckExact(v) || (!ctx_.strict && PyFloat_Check(v))) {
            d = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_CheckExact(v) || PyBool_Check(v) || (!ctx_.strict && PyLong_Check(v))) {
            d = PyLong_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) return NOLKA_PASS_ON();
        } else {
            return fail_or_skip(PyExc_TypeError, "a float is required for 'd', not %.200s",
                                Py_TYPE(v)->tp_name);
        }
        char* p = sink_.put(codes::align('d'), codes::width('d'));
        if (!p) return NOLKA_NO_MEMORY();
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof(bits));
        store<uint64_t>(p, bits, big);
        return kDone;
    }
    if (c == 'b') {
        uint32_t t;
        if (v == Py_True) {
            t = 1;
        } else if (v == Py_False || (ctx_.strict && v == Py_None)) {
            t = 0;
        } else if (PyLong_CheckExact(v)) {
            t = PyObject_IsTrue(v) == 1;  // an exact int: no Python code
        } else if (ctx_.strict && PyFloat_CheckExact(v)) {
            t = PyFloat_AS_DOUBLE(v) != 0.0;
        } else {
            return fail_or_skip(PyExc_TypeError, "a bool is required for 'b', not %.200s",
                                Py_TYPE(v)->tp_name);
        }
        char* p = sink_.put(codes::align('b'), codes::width('b'));
        if (!p) return NOLKA_NO_MEMORY();
        store<uint32_t>(p, t, big);
        return kDone;
    }
    long long x;
    int overflow = 0;
    const int got = int_value(v, &x, &overflow);
    if (got < 0) {
        return fail_or_skip(PyExc_TypeError, "an integer is required for '%c', not %.200s", c,
                            Py_TYPE(v)->tp_name);
    }
    const codes::Row& row = codes::row(static_cast<char>(c));
    if (!row.integer) return fail_or_skip(PyExc_NotImplementedError, "no writer for '%c'", c);
    const long long lo = row.min, hi = row.max;
    unsigned long long ux = static_cast<unsigned long long>(x);
    if (!got || x < lo || x > hi) {
        if (c == 't' && (got ? x >= 0 : overflow > 0)) {
            // Above 2**63 - 1: the unsigned conversion decides.
            ux = PyLong_AsUnsignedLongLong(v);
            if (ux == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                if (ctx_.strict) return NOLKA_PASS_ON();
                PyErr_Clear();
                return fail_or_skip(PyExc_OverflowError, "%R is out of range for 't'", v);
            }
        } else {
            return fail_or_skip(PyExc_OverflowError, "%R is out of range for '%c'", v, c);
        }
    }
    const unsigned w = basic_width(n);
    char* p = sink_.put(w, w);
    if (!p) return NOLKA_NO_MEMORY();
    switch (w) {
        case 1: *p = static_cast<char>(ux); break;
        case 2: store<uint16_t>(p, static_cast<uint16_t>(ux), big); break;
        case 4: store<uint32_t>(p, static_cast<uint32_t>(ux), big); break;
        default: store<uint64_t>(p, static_cast<uint64_t>(ux), big); break;
    }
    return kDone;
}

// ---------------------------------------------------------------------------
// Strings, object paths, signatures

Status Encoder::put_string_bytes(const char* data, Py_ssize_t n, bool is_signature) {
    char* p;
    if (is_signature) {
        p = sink_.put(codes::align('g'), static_cast<size_t>(n) + 2);
        if (!p) return NOLKA_NO_MEMORY();
        *p++ = static_cast<char>(n);
    } else {
        if (static_cast<unsigned long long>(n) > 0xffffffffULL)
            return fail_or_skip(PyExc_ValueError, "string of %zd bytes is too long", n);
        p = sink_.put(codes::align('s'), static_cast<size_t>(n) + 5);
        if (!p) return NOLKA_NO_MEMORY();
        store<uint32_t>(p, static_cast<uint32_t>(n), ctx_.big_endian);
        p += 4;
    }
    if (n) std::memcpy(p, data, static_cast<size_t>(n));
    p[n] = '\0';
    return kDone;
}

// The bytes of a value for "o" or "g": a str in ASCII, or the content of a
// bytes object. False when the value is not covered (strict) or failed.
static inline bool text_of(const Context& ctx, PyObject* v, const char** s, Py_ssize_t* n,
                           bool* ascii_error) {
    *ascii_error = false;
    if (PyUnicode_CheckExact(v) || (!ctx.strict && PyUnicode_Check(v))) {
        if (PyUnicode_READY(v) < 0) return false;
        if (!PyUnicode_IS_ASCII(v)) {
            *ascii_error = true;
            return false;
        }
        *s = static_cast<const char*>(PyUnicode_DATA(v));
        *n = PyUnicode_GET_LENGTH(v);
        return true;
    }
    PyTypeObject* t = Py_TYPE(v);
    const bool taken = ctx.strict
        ? (t == &PyBytes_Type || (ctx.object_path && t == reinterpret_cast<PyTypeObject*>(ctx.object_path)) ||
           (ctx.signature && t == reinterpret_cast<PyTypeObject*>(ctx.signature)))
        : PyBytes_Check(v);
    if (!taken) return false;
    *s = PyBytes_AS_STRING(v);
    *n = PyBytes_GET_SIZE(v);
    return true;
}

Status Encoder::string_value(const Node* n, PyObject* v) {
    const int c = n->code;
    if (c == 's') {
        if (PyUnicode_CheckExact(v) || (!ctx_.strict && PyUnicode_Check(v))) {
            Py_ssize_t len;
            const char* s = PyUnicode_AsUTF8AndSize(v, &len);
            if (!s) return NOLKA_PASS_ON();
            if (!ctx_.strict && std::memchr(s, 0, static_cast<size_t>(len)))
                return fail_or_skip(PyExc_ValueError, "a string may not contain a NUL character");
            return put_string_bytes(s, len, false);
        }
        if (ctx_.strict && PyBytes_CheckExact(v))
            return put_string_bytes(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), false);
        return fail_or_skip(PyExc_TypeError, "a str is required for 's', not %.200s",
                            Py_TYPE(v)->tp_name);
    }
    const char* s = nullptr;
    Py_ssize_t len = 0;
    bool ascii_error;
    if (!text_of(ctx_, v, &s, &len, &ascii_error)) {
        if (PyErr_Occurred()) return NOLKA_PASS_ON();
        if (ascii_error)
            return fail_or_skip(PyExc_ValueError, "invalid %s: %R",
                                c == 'o' ? "object path" : "signature", v);
        return fail_or_skip(PyExc_TypeError, "a str is required for '%c', not %.200s", c,
                            Py_TYPE(v)->tp_name);
    }
    if (c == 'o') {
        if (!(ctx_.strict ? plain_object_path(s, len) : valid_object_path(s, len)))
            return fail_or_skip(PyExc_ValueError, "invalid object path: %R", v);
        return put_string_bytes(s, len, false);
    }
    // 'g'
    if (len > (ctx_.strict ? 254 : 255) || !signature_plan(s, len, nullptr))
        return fail_or_skip(PyExc_ValueError, "invalid signature: %R", v);
    return put_string_bytes(s, len, true);
}

// ---------------------------------------------------------------------------
// Containers

// An exact list or tuple as an item array (borrowed) and its size.
static inline bool exact_items(PyObject* v, PyObject*** items, Py_ssize_t* n) noexcept {
    if (PyList_CheckExact(v)) {
        *items = &PyList_GET_ITEM(v, 0);
        *n = PyList_GET_SIZE(v);
        return true;
    }
    if (PyTuple_CheckExact(v)) {
        *items = &PyTuple_GET_ITEM(v, 0);
        *n = PyTuple_GET_SIZE(v);
        return true;
    }
    return false;
}

// Complete mode: a sequence for a container's items (strings and mappings
// refused: their iteration is never what was meant).
static Ref as_sequence(PyObject* v, const char* what) {
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v)) {
        PyErr_Format(PyExc_TypeError, "a sequence is required for %s, not %.200s", what,
                     Py_TYPE(v)->tp_name);
        return Ref();
    }
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return Ref::borrow(v);
    Ref seq = Ref::steal(PySequence_Fast(v, ""));
    if (!seq) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "a sequence is required for %s, not %.200s", what,
                         Py_TYPE(v)->tp_name);
        }
        return Ref();
    }
    return seq;
}

Status Encoder::fields(const Node* first, Py_ssize_t count, PyObject* v, const char* what) {
    PyObject** items;
    Py_ssize_t n;
    Ref keep;
    if (!exact_items(v, &items, &n)) {
        if (ctx_.strict) return kNotCovered;
        keep = as_sequence(v, what);
        if (!keep) return kFailed;
        items = PySequence_Fast_ITEMS(keep.get());
        n = PySequence_Fast_GET_SIZE(keep.get());
    }
    if (n != count)
        return fail_or_skip(PyExc_ValueError, "%s needs %zd values, got %zd", what, count, n);
    if (!ctx_.strict && !keep) keep = Ref::borrow(v);  // items run Python code
    const Node* f = first;
    for (Py_ssize_t i = 0; i < count; i++, f = next(f)) {
        if (!ctx_.strict) {
            // Python code run by an item may change a list under us.
            if (PyList_CheckExact(keep.get())) {
                if (i >= PyList_GET_SIZE(keep.get()))
                    return fail_or_skip(PyExc_RuntimeError, "%s changed size while written", what);
                items = &PyList_GET_ITEM(keep.get(), 0);
            }
            Ref item = Ref::borrow(items[i]);
            const Status s = value(f, item.get());
            if (s != kDone) return s;
        } else {
            const Status s = value(f, items[i]);
            if (s != kDone) return s;
        }
    }
    return kDone;
}

Status Encoder::structure(const Node* n, PyObject* v) {
    if (!sink_.put(codes::align('('), 0)) return NOLKA_NO_MEMORY();
    const bool braces = braces_ok_;
    braces_ok_ = true;
    const Status s = fields(n + 1, n->count, v, n->code == '{' ? "a dict entry" : "a structure");
    braces_ok_ = braces;
    return s;
}

Status Encoder::body(const plan::Plan* p, PyObject* args) {
    const Node* base = base_;
    base_ = plan::nodes(p);
    const Status s = fields(base_, static_cast<Py_ssize_t>(p->ntop), args, "the body");
    base_ = base;
    return s;
}

Status Encoder::top(const plan::Plan* p, PyObject* v) {
    const Node* base = base_;
    base_ = plan::nodes(p);
    const Status s = value(base_, v);
    base_ = base;
    return s;
}

const plan::Plan* Encoder::signature_plan(const char* s, Py_ssize_t n, Ref* keep) {
    Ref key;
    Ref p = plan::get_raw(s, n, &key);
    if (!p) {
        PyErr_Clear();
        return nullptr;
    }
    const plan::Plan* plan = plan::as_plan(p);
    // The D-Bus limits, which the plan leaves to its callers.
    if (plan->max_arrays > 32 || plan->max_structs > 32) return nullptr;
    if (keep) *keep = std::move(p);
    return plan;  // held by the cache when not kept (validation only)
}

// Items of fixed-size values, written in one pass; no Python code runs.
Status Encoder::fixed_array(const Node* e, PyObject** items, Py_ssize_t n) {
    const unsigned w = basic_width(e);
    if (n > kMaxArrayLength / static_cast<Py_ssize_t>(w) + 1 && !ctx_.strict)
        return fail_or_skip(PyExc_ValueError, "array of %zd items is too long", n);
    if (ctx_.strict && !ctx_.is_primitive(e->code)) return kNotCovered;
    const int c = e->code;
    if (c == 'b' || c == 't' || c == 'd') {
        for (Py_ssize_t i = 0; i < n; i++) {
            const Status s = primitive(e, items[i]);
            if (s != kDone) return s;
        }
        return kDone;
    }
    const Py_ssize_t start = sink_.size();
    char* p = sink_.put(1, static_cast<size_t>(n) * w);
    if (!p) return NOLKA_NO_MEMORY();
    const bool big = ctx_.big_endian;
    const long long lo = codes::row(static_cast<char>(c)).min, hi = codes::row(static_cast<char>(c)).max;
    for (Py_ssize_t i = 0; i < n; i++, p += w) {
        PyObject* item = items[i];
        long long x;
        int overflow = 0;
        if (int_value(item, &x, &overflow) != 1 || x < lo || x > hi) {
            // The one-value writer knows every other rule and error.
            sink_.truncate(start + i * w);
            for (Py_ssize_t j = i; j < n; j++) {
                const Status s = primitive(e, items[j]);
                if (s != kDone) return s;
            }
            return kDone;
        }
        switch (w) {
            case 1: *p = static_cast<char>(x); break;
            case 2: store<uint16_t>(p, static_cast<uint16_t>(x), big); break;
            case 4: store<uint32_t>(p, static_cast<uint32_t>(x), big); break;
            default: store<uint64_t>(p, static_cast<uint64_t>(x), big); break;
        }
    }
    return kDone;
}

Status Encoder::put_raw(const char* data, Py_ssize_t n) {
    char* p = sink_.put(1, static_cast<size_t>(n));
    if (!p) return NOLKA_NO_MEMORY();
    if (n) std::memcpy(p, data, static_cast<size_t>(n));
    return kDone;
}

// Complete mode: a mapping's items, or a sequence of pairs, as dict entries.
Status Encoder::dict(const Node* e, PyObject* v) {
    if (PyDict_CheckExact(v)) {  // a subclass may order or filter its items
        Ref keep = Ref::borrow(v);
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        const Py_ssize_t size = PyDict_Size(v);
        while (PyDict_Next(v, &pos, &k, &val)) {
            Ref key = Ref::borrow(k);
            Ref item = Ref::borrow(val);
            if (!sink_.put(codes::align('{'), 0)) return NOLKA_NO_MEMORY();
            Status s = value(e + 1, key.get());
            if (s == kDone) s = value(next(e + 1), item.get());
            if (s != kDone) return s;
            if (PyDict_Size(v) != size)
                return fail_or_skip(PyExc_RuntimeError, "dictionary changed size while written");
        }
        return kDone;
    }
    Ref pairs;
    if (PyMapping_Check(v) && !PyList_Check(v) && !PyTuple_Check(v) &&
        PyObject_HasAttrString(v, "items")) {
        pairs = Ref::steal(PyMapping_Items(v));
    } else {
        pairs = as_sequence(v, "a dict");
    }
    if (!pairs) return kFailed;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pairs.get()); i++) {
        Ref pair = Ref::borrow(PySequence_Fast_GET_ITEM(pairs.get(), i));
        const Status s = structure(e, pair.get());
        if (s != kDone) return s;
    }
    return kDone;
}

Status Encoder::array_items(const Node* e, PyObject* v) {
    if (e->code == 'y') {
        if (PyBytes_CheckExact(v) || (!ctx_.strict && PyBytes_Check(v))) {
            if (ctx_.strict && !ctx_.is_primitive('y')) return kNotCovered;
            // Immutable: taken by reference, copied only if more follows.
            if (PyBytes_CheckExact(v) && sink_.takes_tail(PyBytes_GET_SIZE(v)))
                return sink_.put_tail(v) ? kDone : NOLKA_NO_MEMORY();
            return put_raw(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
        }
        if (PyByteArray_CheckExact(v) || (!ctx_.strict && PyByteArray_Check(v))) {
            if (ctx_.strict && (!ctx_.is_primitive('y') || v == ctx_.own_buffer)) return kNotCovered;
            return put_raw(PyByteArray_AS_STRING(v), PyByteArray_GET_SIZE(v));
        }
        if (!ctx_.strict && PyMemoryView_Check(v)) {
            Py_buffer view;
            if (PyObject_GetBuffer(v, &view, PyBUF_CONTIG_RO) < 0) return kFailed;
            const Status s = put_raw(static_cast<const char*>(view.buf), view.len);
            PyBuffer_Release(&view);
            return s;
        }
    }
    PyObject** items;
    Py_ssize_t n;
    Ref keep;
    if (!exact_items(v, &items, &n)) {
        if (ctx_.strict) return kNotCovered;
        if (e->code == '{') return dict(e, v);
        keep = as_sequence(v, "an array");
        if (!keep) return kFailed;
        items = PySequence_Fast_ITEMS(keep.get());
        n = PySequence_Fast_GET_SIZE(keep.get());
    }
    if (basic_width(e)) return fixed_array(e, items, n);
    if (ctx_.strict) {
        for (Py_ssize_t i = 0; i < n; i++) {
            const Status s = value(e, items[i]);
            if (s != kDone) return s;
        }
        return kDone;
    }
    if (!keep) keep = Ref::borrow(v);
    PyObject* seq = keep.get();
    for (Py_ssize_t i = 0;; i++) {
        // An item's own Python code may change a list under us.
        if (i >= (PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : n)) break;
        Ref item = Ref::borrow(PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i)
                                                      : PySequence_Fast_GET_ITEM(seq, i));
        const Status s = value(e, item.get());
        if (s != kDone) return s;
    }
    return kDone;
}

Status Encoder::array(const Node* n, PyObject* v) {
    const Node* e = n + 1;
    if (ctx_.strict) {
        // The exact writer has no alignment for these element codes.
        if (e->code == 'o' || e->code == 'g' || (e->code == '{' && !braces_ok_) ||
            (basic_width(e) && !ctx_.is_primitive(e->code)))
            return kNotCovered;
    }
    char* p = sink_.put(codes::align('a'), codes::width('u'));
    if (!p) return NOLKA_NO_MEMORY();
    const Py_ssize_t length_at = p - sink_.data();
    if (!sink_.put(e->align, 0)) return NOLKA_NO_MEMORY();
    const Py_ssize_t start = sink_.size();
    const Status s = array_items(e, v);
    if (s != kDone) return s;
    const Py_ssize_t length = sink_.size() - start;
    if (length > (ctx_.strict ? static_cast<Py_ssize_t>(0xffffffffLL) : kMaxArrayLength))
        return fail_or_skip(PyExc_ValueError, "array of %zd bytes is too long", length);
    put_u32_at(length_at, static_cast<uint32_t>(length));
    return kDone;
}

// ---------------------------------------------------------------------------
// Variants

// 1 when `v` carries its own signature (set into *sig and *value, owned),
// 0 when its signature is to be guessed, -1 failed (complete mode) or not
// covered (strict mode, no error).
int Encoder::enforced(PyObject* v, Ref* sig, Ref* value) {
    PyTypeObject* t = Py_TYPE(v);
    if (ctx_.strict || (ctx_.signature_offset &&
                        (t == reinterpret_cast<PyTypeObject*>(ctx_.enforce_type) ||
                         t == reinterpret_cast<PyTypeObject*>(ctx_.variant_type)))) {
        // The classes' own slots, read directly.
        if (!ctx_.enforce_type) return -1;
        if (t != reinterpret_cast<PyTypeObject*>(ctx_.enforce_type) &&
            t != reinterpret_cast<PyTypeObject*>(ctx_.variant_type))
            return 0;
        PyObject* s =
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(v) + ctx_.signature_offset);
        PyObject* x = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(v) + ctx_.value_offset);
        if (!s || !x || !PyBytes_CheckExact(s)) {
            if (!ctx_.strict)
                PyErr_SetString(PyExc_TypeError, "a variant without its signature and value");
            return -1;
        }
        *sig = Ref::borrow(s);
        *value = Ref::borrow(x);
        return 1;
    }
    const int is = PyObject_IsInstance(v, ctx_.enforce_type);
    if (is <= 0) return is;
    *sig = Ref::steal(PyObject_GetAttrString(v, "_signature"));
    if (!*sig) return -1;
    *value = Ref::steal(PyObject_GetAttrString(v, "_value"));
    if (!*value) return -1;
    return 1;
}

// Appends `text` to the guess buffer.
static inline bool append(char* out, size_t* len, size_t cap, const char* text, size_t n) {
    if (*len + n > cap) return false;
    std::memcpy(out + *len, text, n);
    *len += n;
    return true;
}

Status Encoder::guess(PyObject* v, char* out, size_t* len, size_t cap, int depth) {
    if (depth > kDepthLimit)
        return fail_or_skip(PyExc_ValueError, "value nested too deeply to guess its signature");
    PyTypeObject* t = Py_TYPE(v);
    const bool strict = ctx_.strict;
    if (strict && !ctx_.guess_ok) return kNotCovered;
    const char* text = nullptr;
    if (t == &PyBool_Type) {
        text = "b";
    } else if (t == &PyLong_Type || (!strict && PyLong_Check(v))) {
        long long x;
        int overflow = 0;
        if (int_value(v, &x, &overflow) == 1) {
            text = (x >= INT32_MIN && x <= INT32_MAX) ? "i" : "x";
        } else if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(v);
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                return fail_or_skip(PyExc_OverflowError,
                                    "%R is out of range for every D-Bus integer", v);
            }
            text = "t";
        } else {
            return fail_or_skip(PyExc_OverflowError, "%R is out of range for every D-Bus integer",
                                v);
        }
    } else if (t == &PyFloat_Type || (!strict && PyFloat_Check(v))) {
        text = "d";
    } else if (t == &PyUnicode_Type || (!strict && PyUnicode_Check(v))) {
        text = "s";
    } else if (ctx_.object_path &&
               PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(ctx_.object_path))) {
        text = "o";
    } else if (ctx_.signature &&
               PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(ctx_.signature))) {
        text = "g";
    } else if (t == &PyBytes_Type || (!strict && (PyBytes_Check(v) || PyByteArray_Check(v)))) {
        text = "ay";
    }
    if (text) {
        if (!append(out, len, cap, text, std::strlen(text)))
            return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
        return kDone;
    }
    if (strict && t != &PyList_Type && t != &PyTuple_Type &&
        (depth == 0 || (t != reinterpret_cast<PyTypeObject*>(ctx_.enforce_type) &&
                        t != reinterpret_cast<PyTypeObject*>(ctx_.variant_type))))
        return kNotCovered;
    if (depth > 0) {
        // Inside a list or structure: a value that carries its own signature
        // (the package's guess gives that signature; the complete codec
        // writes such items as variants).
        Ref sig, inner;
        const int e = enforced(v, &sig, &inner);
        if (e < 0) return NOLKA_PASS_ON();
        if (e > 0 && !strict) {
            if (!append(out, len, cap, "v", 1))
                return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
            return kDone;
        }
        if (e > 0) {
            const char* s;
            Py_ssize_t n;
            if (PyBytes_Check(sig.get())) {
                s = PyBytes_AS_STRING(sig.get());
                n = PyBytes_GET_SIZE(sig.get());
            } else if (!strict && PyUnicode_Check(sig.get())) {
                s = PyUnicode_AsUTF8AndSize(sig.get(), &n);
                if (!s) return kFailed;
            } else {
                return fail_or_skip(PyExc_TypeError, "a variant's signature must be bytes or str");
            }
            if (!append(out, len, cap, s, static_cast<size_t>(n)))
                return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
            return kDone;
        }
    }
    if (PyList_Check(v) && (!strict || t == &PyList_Type)) {
        if (PyList_GET_SIZE(v) == 0)
            return fail_or_skip(PyExc_TypeError, "cannot guess the signature of an empty list");
        if (!append(out, len, cap, "a", 1))
            return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
        Ref first = Ref::borrow(PyList_GET_ITEM(v, 0));
        return guess(first.get(), out, len, cap, depth + 1);
    }
    if (PyTuple_Check(v) && (!strict || t == &PyTuple_Type)) {
        if (PyTuple_GET_SIZE(v) == 0)
            return fail_or_skip(PyExc_TypeError, "cannot guess the signature of an empty tuple");
        if (!append(out, len, cap, "(", 1))
            return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); i++) {
            const Status s = guess(PyTuple_GET_ITEM(v, i), out, len, cap, depth + 1);
            if (s != kDone) return s;
        }
        if (!append(out, len, cap, ")", 1))
            return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
        return kDone;
    }
    if (!strict && PyDict_Check(v)) {
        if (!append(out, len, cap, "a{sv}", 5))
            return fail_or_skip(PyExc_ValueError, "guessed signature is too long");
        return kDone;
    }
    return fail_or_skip(PyExc_TypeError, "cannot guess a D-Bus signature for %.200s", t->tp_name);
}

Status Encoder::variant_of(const char* s, Py_ssize_t n, PyObject* v) {
    Ref keep;
    const plan::Plan* p = n <= (ctx_.strict ? 254 : 255) ? signature_plan(s, n, &keep) : nullptr;
    if (!p || p->ntop != 1) {
        if (ctx_.strict) return kNotCovered;
        Ref text = Ref::steal(PyUnicode_DecodeASCII(s, n, "replace"));
        if (!text) return kFailed;
        PyErr_Format(PyExc_ValueError,
                     "a variant's signature must be one valid complete type, not %R", text.get());
        return kFailed;
    }
    const Status st = put_string_bytes(s, n, true);
    if (st != kDone) return st;
    const bool braces = braces_ok_;
    braces_ok_ = true;
    const Status r = top(p, v);
    braces_ok_ = braces;
    return r;
}

Status Encoder::variant(PyObject* v) {
    Ref sig, inner;
    const int e = enforced(v, &sig, &inner);
    if (e < 0) return NOLKA_PASS_ON();
    if (e > 0) {
        if (PyBytes_Check(sig.get()))
            return variant_of(PyBytes_AS_STRING(sig.get()), PyBytes_GET_SIZE(sig.get()),
                              inner.get());
        if (!ctx_.strict && PyUnicode_Check(sig.get())) {
            Py_ssize_t n;
            const char* s = PyUnicode_AsUTF8AndSize(sig.get(), &n);
            if (!s) return kFailed;
            return variant_of(s, n, inner.get());
        }
        return fail_or_skip(PyExc_TypeError,
                            "a variant's signature must be bytes or str, not %.200s",
                            Py_TYPE(sig.get())->tp_name);
    }
    char text[256];
    size_t len = 0;
    const Status s = guess(v, text, &len, 255);
    if (s != kDone) return s;
    return variant_of(text, static_cast<Py_ssize_t>(len), v);
}

// ---------------------------------------------------------------------------
// The dispatcher

Status Encoder::value(const Node* n, PyObject* v) {
    switch (n->code) {
        case 's':
        case 'o':
        case 'g':
            return string_value(n, v);
        case 'a':
        case '(':
        case '{':
        case 'v': {
            if (depth_ >= kDepthLimit)
                return fail_or_skip(PyExc_ValueError, "value nested more than %d levels deep",
                                    kDepthLimit);
            depth_++;
            const Status s = n->code == 'a'   ? array(n, v)
                             : n->code == 'v' ? variant(v)
                                              : structure(n, v);
            depth_--;
            return s;
        }
        default:
            return primitive(n, v);
    }
}

}  // namespace enc

}  // namespace nolka
