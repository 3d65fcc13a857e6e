// The encode engine: writes Python values by a compiled signature plan into a
// byte area of its own. It depends only on the core basics and on an explicit
// context (the wrapper classes to recognise, options), so that both extension
// modules can build it.
//
// Two modes:
// - strict: only values whose encoding runs no Python code and whose bytes are
//   known to equal the module's exact writer are taken; anything else answers
//   "not covered" with no error set and nothing observable done, so that the
//   caller can run its exact path from the same start.
// - complete: every D-Bus type, any sequence or mapping, validated names,
//   paths, signatures and strings; failures raise clear Python errors.
#pragma once

#include <cstdint>
#include <cstring>

#include "plan.h"
#include "../core/ref.h"

namespace nolka {
namespace enc {

// A growing byte area; inline for small values, beyond that a bytes object
// of its own, so that take_bytes() hands over a big result without a copy.
class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() {
        Py_XDECREF(bytes_);
        Py_XDECREF(tail_);
    }

    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(size_); }
    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }

    // Zero bytes up to a multiple of `align` (a power of two), then room for
    // `n` more bytes, whose start is returned. Null when memory runs out
    // (no error set: the caller decides).
    inline char* put(unsigned align, size_t n) {
        if (tail_ && !place_tail()) return nullptr;
        const size_t pad = (0 - size_) & (align - 1);
        if (size_ + pad + n > cap_ && !grow(pad + n)) return nullptr;
        char* p = data_ + size_;
        if (pad) std::memset(p, 0, pad);
        size_ += pad + n;
        return p + pad;
    }
    // Drops everything from `size` on (only after a put: no tail is pending).
    void truncate(Py_ssize_t size) noexcept { size_ = static_cast<size_t>(size); }

    // Tails: once allowed, a big bytes object may be put by reference; it is
    // copied in at the next put, so that only one that ends the output stays
    // apart, handed over by take_pieces() without a copy.
    void allow_tail() noexcept { tail_ok_ = true; }
    bool takes_tail(Py_ssize_t n) const noexcept { return tail_ok_ && n >= kTailMin; }
    bool put_tail(PyObject* bytes);
    // What was written: a bytes object, or (head, tail) when a tail ends it.
    Ref take_pieces();
    static constexpr Py_ssize_t kTailMin = 262144;
    // What was written, as a bytes object (null with the error set); the
    // sink is empty afterwards.
    Ref take_bytes();

private:
    bool grow(size_t extra);
    void reset() noexcept;
    bool place_tail();

    char inline_[2048];
    PyObject* bytes_ = nullptr;  // the storage once beyond inline_, cap_ bytes long
    PyObject* tail_ = nullptr;   // a bytes object counted in size_ but not yet copied
    bool tail_ok_ = false;
    char* data_ = inline_;
    size_t size_ = 0;
    size_t cap_ = sizeof(inline_);
};

// The classes and options one door encodes with.
struct Context {
    bool strict = true;
    bool big_endian = false;
    // The class whose instances carry their own variant signature in the
    // slots `_signature` and `_value`, and its subclasses known to keep them
    // (strict mode takes exactly these types; complete mode any instance).
    PyObject* enforce_type = nullptr;
    PyObject* variant_type = nullptr;
    Py_ssize_t signature_offset = 0;
    Py_ssize_t value_offset = 0;
    // The classes guessed as "o" and "g" (bytes subclasses), or null.
    PyObject* object_path = nullptr;
    PyObject* signature = nullptr;
    // Strict mode: the byte array being written into, which the exact
    // writer reads as it grows; not covered as a value.
    PyObject* own_buffer = nullptr;
    // Strict mode: whether the package's own guess may be answered here.
    bool guess_ok = true;
    // Strict mode: the codes found in the `primitives` set.
    uint32_t primitive_bits[8] = {};
    bool is_primitive(int code) const noexcept {
        const unsigned c = static_cast<unsigned char>(code);
        return (primitive_bits[c >> 5] >> (c & 31)) & 1u;
    }
};

// Result of a strict step: written, not covered, or (complete mode) failed
// with the Python error set.
enum Status : int { kFailed = -1, kNotCovered = 0, kDone = 1 };

class Encoder {
public:
    Encoder(const Context& ctx, Sink& sink) noexcept : ctx_(ctx), sink_(sink) {}

    // One value of one complete type.
    Status value(const plan::Node* node, PyObject* v);
    // The items of `args` against the complete types of `plan`, one each,
    // as a message body or the fields of a structure.
    Status body(const plan::Plan* plan, PyObject* args);
    // The one value of a plan of one complete type.
    Status top(const plan::Plan* plan, PyObject* v);
    // A variant: signature and value.
    Status variant(PyObject* v);
    // A variant of a chosen signature and value.
    Status variant_of(const char* sig, Py_ssize_t n, PyObject* v);

    // Appends the signature of the guessed type of `v` to `out` (complete
    // mode: the contract's guess; strict mode: the package's own guess for
    // the values it covers).
    Status guess(PyObject* v, char* out, size_t* len, size_t cap, int depth = 0);

    void put_u32_at(Py_ssize_t pos, uint32_t v) noexcept;
    Status put_u32(uint32_t v);
    Status put_u8(uint8_t v);
    Status put_string_bytes(const char* data, Py_ssize_t n, bool is_signature);

    // Strict mode: whether an array of dict entries may be written here
    // (the exact writer takes them only below a structure or a variant).
    void set_braces_allowed(bool allowed) noexcept { braces_ok_ = allowed; }

private:
    Status fail_or_skip(PyObject* exc, const char* fmt, ...);
    Status primitive(const plan::Node* node, PyObject* v);
    Status string_value(const plan::Node* node, PyObject* v);
    Status array(const plan::Node* node, PyObject* v);
    Status dict(const plan::Node* node, PyObject* v);
    Status structure(const plan::Node* node, PyObject* v);
    Status fields(const plan::Node* first, Py_ssize_t count, PyObject* v, const char* what);
    Status fixed_array(const plan::Node* elem, PyObject** items, Py_ssize_t n);
    Status array_items(const plan::Node* elem, PyObject* v);
    Status put_raw(const char* data, Py_ssize_t n);
    int enforced(PyObject* v, Ref* sig, Ref* value);

    const Context& ctx_;
    Sink& sink_;
    // The plan of a signature held as raw bytes (validated, D-Bus limits
    // included), or null with no error; `keep` holds it when given.
    const plan::Plan* signature_plan(const char* s, Py_ssize_t n, Ref* keep);
    // The node after `n`'s subtree in the plan being walked.
    const plan::Node* next(const plan::Node* n) const noexcept { return base_ + n->end; }

    const plan::Node* base_ = nullptr;
    int depth_ = 0;
    bool braces_ok_ = true;
};

// Validators shared by the complete door (ValueError with the field's name
// when `what` is given; strict callers pass null and get no error).
bool valid_object_path(const char* s, Py_ssize_t n) noexcept;
// The door's own looser test: a leading slash, no empty element, no
// trailing slash.
bool plain_object_path(const char* s, Py_ssize_t n) noexcept;

}  // namespace enc
}  // namespace nolka
