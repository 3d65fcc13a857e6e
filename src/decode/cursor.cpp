// The read cursor of InputBuffer: align steps over zero fill, pop and
// pop_view take bytes. Every byte the decoder reads passes through here, and
// every access is bounded by the byte array's current size.
#include <cstdio>

#include "../gate/gate.h"
#include "decode_internal.h"

namespace nolka {
namespace in {

// Goes through module_attr, so a `binascii` or `hexlify` rebound from Python takes effect. The
// call may therefore run arbitrary Python code, and callers must not keep raw buffer pointers
// across it.
Ref hexlify(PyObject* data) {
    Ref fn = module_attr(names::binascii, names::hexlify);
    if (!fn) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), data, nullptr));
}

namespace {

// The bytes of `buf` the readers may take: all of them, or those before the
// end of the message body being read.
int64_t readable(InputBuffer* self, PyObject* buf) {
    // A negative read_end means no body limit. With 100 bytes held, a read_end of 40 gives 40, and
    // one of 120 gives 100.
    const int64_t len = PyByteArray_GET_SIZE(buf);
    return self->read_end >= 0 && self->read_end < len ? self->read_end : len;
}

// A read position set below 0 (only __setstate__ can do that) is refused by
// every operation.
bool check_position(InputBuffer* self) {
    if (self->offset >= 0) return true;
    PyErr_Format(PyExc_ValueError, "Invalid read position %d: negative", self->offset);
    return false;
}

// Returns false like the other raise helpers, so callers can return its result directly. `len` is
// the limit from readable, which can be smaller than the byte array.
bool raise_too_short(int64_t start, int64_t stop, Py_ssize_t len) {
    char text[120];
    std::snprintf(text, sizeof text, "Tried to pop [%lld:%lld], buffer len: %lld",
                  static_cast<long long>(start), static_cast<long long>(stop),
                  static_cast<long long>(len));
    PyErr_SetString(BufferIsTooShort, text);
    return false;
}

bool raise_position_overflow(int64_t position) {
    char text[80];
    std::snprintf(text, sizeof text, "Read position %lld beyond 2**31 - 1",
                  static_cast<long long>(position));
    PyErr_SetString(PyExc_OverflowError, text);
    return false;
}

bool raise_non_zero(PyObject* taken) {
    // If hexlify itself fails, its error is the one reported.
    Ref hex = hexlify(taken);
    if (!hex) return false;
    PyErr_Format(PyExc_ValueError, "Tried to drop non-zero bytes: %S", hex.get());
    return false;
}

bool all_zero(const char* p, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Steps `offset` over `gap` bytes of fill, inside the nesting scope.
bool drop_gap(InputBuffer* self, int32_t alignment, int64_t gap) {
    // Entering the scope can run Python code when the log is not a plain RecursiveLogger, so the
    // position and the buffer are read only inside the body.
    return with_log(self->log, [&]() -> bool {
        if (!check_position(self)) return false;
        PyObject* buf = self->buffer;
        if (buf == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
            return false;
        }
        // The bytes taken stop where the buffer ends.
        const int64_t len = readable(self, buf);
        const int64_t start = self->offset;
        // Both ends are clamped, so a position already past the end yields an empty range. With
        // start 5, gap 3 and 6 readable bytes, one byte is examined and the offset still moves to
        // 8.
        const int64_t from = start < len ? start : len;
        const int64_t to = start + gap < len ? start + gap : len;
        // Tested before any field changes, because the offset is stored in 32 bits.
        if (start + gap > INT32_MAX) return raise_position_overflow(start + gap);
        // Fill that runs past the end is checked again once more bytes arrive.
        if (start + gap > len) {
            // short_stop keeps the lowest stop that ran out of data, unchecked_fill the farthest
            // end of fill not fully seen. In the example above they are offered 7 and 8.
            if (len + 1 < self->short_stop) self->short_stop = len + 1;
            if (start + gap > self->unchecked_fill) self->unchecked_fill = start + gap;
        }
        const char* p = PyByteArray_AS_STRING(buf) + from;
        const Py_ssize_t n = static_cast<Py_ssize_t>(to - from);
        // Nothing listens to the trace here, so a bytes object is built only for the error
        // message. As on the slower path, the offset moves before the zero test, and a failed test
        // leaves it past the fill.
        if (quiet(self) && gate::own_hexlify()) {
            self->offset = static_cast<int32_t>(start + gap);
            if (all_zero(p, n)) return true;
            Ref taken = Ref::steal(PyBytes_FromStringAndSize(p, n));
            return taken && raise_non_zero(taken.get());
        }
        // The copy is needed because hexlify and the trace may run Python code that resizes or
        // replaces the buffer, which would leave `p` dangling. The zero test below reads the copy
        // too.
        Ref taken = Ref::steal(PyBytes_FromStringAndSize(p, n));
        if (!taken) return false;
        self->offset = static_cast<int32_t>(start + gap);
        Ref hex = hexlify(taken.get());
        if (!hex) return false;
        if (!quiet(self)) {
            Ref text = Ref::steal(
                PyUnicode_FromFormat("Dropping due to alignment (%d): %S", alignment, hex.get()));
            if (!text || !IN_TRACE(self, "(O)", text.get())) return false;
        }
        if (all_zero(PyBytes_AS_STRING(taken.get()), n)) return true;
        return raise_non_zero(taken.get());
    });
}

}  // namespace

bool align(InputBuffer* self, int32_t alignment) {
    if (!check_position(self)) return false;
    // Covers 1 and also 0, the table value of a code without a width; dividing by 0 below would be
    // fatal.
    if (alignment < 2) return true;
    const int64_t off = self->offset;  // not negative here
    const int64_t q = off / alignment;
    if (q * alignment >= off) return true;
    // Distance to the next multiple: offset 9 with alignment 4 has q = 2 and gap 12 - 9 = 3, while
    // offset 8 has already returned above.
    const int64_t gap = (q + 1) * alignment - off;
    if (gap < 1) return true;
    return drop_gap(self, alignment, gap);
}

// On success `*data` points into the byte array itself, so it holds only until the buffer changes;
// use or copy the bytes before running Python code. On failure `*data` is not set.
bool pop_view(InputBuffer* self, uint32_t count, int32_t alignment, const char** data) {
    if (!align(self, alignment)) return false;
    PyObject* buf = self->buffer;
    if (buf == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    // Checked again because a log called during align may have changed the buffer's state.
    if (!check_position(self)) return false;
    const int64_t len = readable(self, buf);
    const int64_t start = self->offset;
    // The sum is 64-bit, so a large count cannot wrap around.
    const int64_t stop = start + count;
    // Only the fill stays consumed on failure. With offset 5, count 4, alignment 4 and 10 bytes,
    // align moves to 8, the error names [8:12], and the offset remains 8.
    if (stop > len) {
        if (stop < self->short_stop) self->short_stop = stop;
        return raise_too_short(start, stop, len);
    }
    if (stop > INT32_MAX) return raise_position_overflow(stop);
    *data = PyByteArray_AS_STRING(buf) + start;
    self->offset = static_cast<int32_t>(stop);
    return true;
}

Ref pop(InputBuffer* self, uint32_t count, int32_t alignment) {
    const char* p;
    if (!pop_view(self, count, alignment, &p)) return Ref();
    // Copies the bytes, so the result stays valid however the buffer changes later.
    return Ref::steal(PyBytes_FromStringAndSize(p, count));
}

Ref to_str_impl(InputBuffer* self) {
    PyObject* buf = self->buffer;
    if (buf == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return Ref();
    }
    if (!check_position(self)) return Ref();
    Ref hold = Ref::borrow(buf);
    // Takes the full array size, not readable, so the text also shows bytes beyond the body being
    // read.
    const Py_ssize_t len = PyByteArray_GET_SIZE(buf);
    // Alignment can leave the offset past the end; clamping then gives an empty tail instead of a
    // negative length.
    const Py_ssize_t from = self->offset < len ? self->offset : len;
    Ref tail = Ref::steal(PyByteArray_FromStringAndSize(PyByteArray_AS_STRING(buf) + from,
                                                        len - from));
    if (!tail) return Ref();
    Ref hex = hexlify(tail.get());
    if (!hex) return Ref();
    char head[64];
    // Offset 4 in a 10-byte buffer prints as "[+04:10] ".
    std::snprintf(head, sizeof head, "[+%02d:%lld] ", static_cast<int>(self->offset),
                  static_cast<long long>(len));
    return Ref::steal(PyUnicode_FromFormat("%s%S (%S)", head, hex.get(), tail.get()));
}

}  // namespace in
}  // namespace nolka
