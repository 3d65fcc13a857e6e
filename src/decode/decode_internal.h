// Helpers shared by the decoder's source files; not part of its interface.
#pragma once

#include <cstdint>

#include "../engine/bytes.h"
#include "../engine/codes.h"
#include "input_buffer.h"

namespace nolka {
namespace in {

// Passes a trace message to self.log.warning. `build` makes the argument
// tuple; it runs only when the log is not a plain RecursiveLogger. The log is
// held for the call, so a callback that replaces the buffer's log is harmless.
template <class Build>
inline bool trace(InputBuffer* self, Build&& build) {
    PyObject* log = self->log;
    if (Py_TYPE(log) == &RecursiveLogger_Type) return true;
    Ref hold = Ref::borrow(log);
    return trace_call(log, build());
}

#define IN_TRACE(self, fmt, ...) \
    ::nolka::in::trace((self), [&]() { return ::nolka::Ref::steal(Py_BuildValue(fmt, __VA_ARGS__)); })

// True when trace messages of this buffer go nowhere (the log is exactly a
// RecursiveLogger), so their arguments need not be built.
inline bool quiet(InputBuffer* self) noexcept { return Py_TYPE(self->log) == &RecursiveLogger_Type; }

inline PyObject* as_object(InputBuffer* self) noexcept { return reinterpret_cast<PyObject*>(self); }

// binascii.hexlify(data), looked up at every use.
Ref hexlify(PyObject* data);

// The step reader's way of reading a primitive: the code, its width (equal
// to its alignment, from codes.h) and the reader that turns `width`
// little-endian bytes into a Python value (null with the error set).
struct PrimitiveRow {
    char code;
    int width;
    PyObject* (*read)(const unsigned char* data);
};

// The row of a code, or null for a code that has none.
const PrimitiveRow* primitive_row(int code) noexcept;

// Reads the elements of an array of a fixed-size primitive straight from the
// buffer, up to `end`. Only valid where nothing observable happens between
// elements (see pop_array_impl).
bool pop_primitive_run(InputBuffer* self, const PrimitiveRow* row, int64_t end, PyObject* list);

// pop_string for the code "s": the string decoded as UTF-8, without an
// intermediate bytes object where no trace needs one.
Ref pop_string_text(InputBuffer* self);

// `signature` with every "{" replaced by "(" and every "}" by ")"; the
// result must be exactly bytes ("Expected bytes, got ..." otherwise). Exact
// bytes are rewritten natively and returned as they are without braces.
Ref rewrite_signature(PyObject* signature);

// Counts nesting of containers and variants in the buffer's `depth` field.
class DepthGuard {
public:
    explicit DepthGuard(InputBuffer* self) noexcept : self_(self) {}
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool enter() {
        if (self_->depth >= kMaxDepth) {
            PyErr_Format(PyExc_ValueError,
                         "Data nested too deeply: more than %d levels of arrays, structures "
                         "and variants",
                         kMaxDepth);
            return false;
        }
        self_->depth++;
        entered_ = true;
        return true;
    }
    ~DepthGuard() {
        if (entered_) self_->depth--;
    }

private:
    InputBuffer* self_;
    bool entered_ = false;
};

}  // namespace in
}  // namespace nolka
