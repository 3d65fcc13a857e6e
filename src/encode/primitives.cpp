// put_aligned, the one way into the buffer, and the fixed-size values: the
// eight forms of serialize_primitive and the conversion of Python values.
#include <cstring>

#include "../engine/codes.h"
#include "output_buffer.h"

namespace nolka {
namespace out {

// Appends bytes to the output bytearray and turns Python numbers into aligned, little-endian
// values of fixed size. A single value goes through the write function of its row, which converts
// and range-checks it, then through serialize_bits to put_aligned. Runs of plain built-in values
// can use put_fixed_run, which encodes them into a stack chunk and appends a chunk at a time. The
// encode functions decline a value without an error, which leaves raising to the write functions.
// A trace can run Python code, so the buffer length is read again after one.
Ref materialize(const SigView& v) {
    if (v.whole) return Ref::borrow(v.whole);
    return Ref::steal(PyBytes_FromStringAndSize(v.data, v.size));
}

static void raise_no_len(PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(obj)->tp_name);
}

// Subclasses of bytearray count as well. For anything else, such as the None left by OB_new, the
// result is -1 with TypeError set, so callers must test for a negative length.
Py_ssize_t buffer_length(OutputBuffer* self) {
    if (!PyByteArray_Check(self->buffer)) {
        raise_no_len(self->buffer);
        return -1;
    }
    return PyByteArray_GET_SIZE(self->buffer);
}

// Zero bytes from `pos` (relative to the origin) up to a multiple of `a`.
static inline Py_ssize_t padding(Py_ssize_t pos, int32_t a) noexcept {
    if (a < 2) return 0;
    // In two's complement the mask yields the distance to the next multiple: position 13 with
    // alignment 8 gives -13 & 7 = 3, and 13 + 3 = 16.
    if ((a & (a - 1)) == 0) return (-pos) & (a - 1);  // the usual powers of two
    Py_ssize_t r = pos % a;
    // C++ gives the remainder the sign of the dividend, so a position before the origin needs this
    // shift into 0..a-1. With alignment 6, position -1 becomes remainder 5 and needs 1 zero, while
    // position 10 has remainder 4 and needs 2.
    if (r < 0) r += a;
    return r ? a - r : 0;
}

// Padding is reckoned from `origin`, not from the start of the buffer. With length 5, origin 0 and
// a four-byte value aligned to 4, pad is 3, the buffer grows to 12, bytes 5 to 7 become zero and
// the value fills bytes 8 to 11.
bool put_aligned(OutputBuffer* self, const char* data, Py_ssize_t size, int32_t alignment) {
    // The usual case reads the size directly; buffer_length is called here only to set the error.
    Py_ssize_t len = PyByteArray_Check(self->buffer) ? PyByteArray_GET_SIZE(self->buffer)
                                                     : buffer_length(self);
    if (len < 0) return false;
    const Py_ssize_t pad = padding(len - self->origin, alignment);
    if (pad > 0) {
        if (!NOLKA_TRACE(self->log, "(sin)", "Aligning to %d with %d zeros", alignment, pad))
            return false;
        len = buffer_length(self);  // the trace ran Python code
        if (len < 0) return false;
    }
    // With nothing to add, the buffer is not touched. A call with null data and size 0 at an
    // aligned position ends here.
    if (pad + size == 0) return true;
    PyObject* buf = self->buffer;
    // Resizing may move the storage and does not initialise the new bytes. The write pointer is
    // therefore taken afterwards, and the padding is zeroed explicitly.
    if (PyByteArray_Resize(buf, len + pad + size) < 0) return false;
    char* p = PyByteArray_AS_STRING(buf) + len;
    if (pad) std::memset(p, 0, static_cast<size_t>(pad));
    if (size) std::memcpy(p + pad, data, static_cast<size_t>(size));
    return true;
}

// Tries the cheapest route first: bytes are copied directly, objects with the buffer protocol
// through a contiguous view, and everything else through the bytearray's own extend method.
bool put_aligned_object(OutputBuffer* self, PyObject* data, int32_t alignment) {
    if (PyBytes_Check(data))
        return put_aligned(self, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), alignment);
    if (PyObject_CheckBuffer(data)) {
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) == 0) {
            bool ok = put_aligned(self, static_cast<const char*>(view.buf), view.len, alignment);
            // The view is released whether or not the append worked, since an unreleased export
            // would keep the source object locked.
            PyBuffer_Release(&view);
            return ok;
        }
        PyErr_Clear();  // not contiguous: extend() below copes with it
    }
    // A size of 0 makes this call write the padding alone, so that extend then starts at the
    // aligned position.
    if (!put_aligned(self, nullptr, 0, alignment)) return false;
    Ref r = Ref::steal(PyObject_CallMethod(self->buffer, "extend", "O", data));
    return static_cast<bool>(r);
}

bool raise_buffer_changed() {
    PyErr_SetString(PyExc_RuntimeError,
                    "OutputBuffer's buffer was replaced or shrunk while a value was written");
    return false;
}

// Fills in a value at a position that was written earlier. The buffer must still be the very same
// object and must hold all four bytes, so pos + 4 may equal its size but not exceed it. All checks
// come before the first store.
bool patch_uint32(OutputBuffer* self, PyObject* expected, Py_ssize_t pos, uint32_t value) {
    PyObject* buf = self->buffer;
    if (buf != expected || !PyByteArray_Check(buf) || pos < 0 ||
        PyByteArray_GET_SIZE(buf) < pos + 4)
        return raise_buffer_changed();
    unsigned char* p = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(buf)) + pos;
    // Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(value >> (8 * i));
    return true;
}

// ---------------------------------------------------------------------------
// serialize_primitive

template <class U>
static bool serialize_bits(OutputBuffer* self, U bits) {
    // The width serves as both size and alignment, so a four-byte value also starts at a multiple
    // of four from the origin.
    constexpr int width = sizeof(U);
    char bytes[width];
    for (int i = 0; i < width; i++) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    return with_log(self->log, [&]() -> bool { return put_aligned(self, bytes, width, width); });
}

bool serialize_uint8(OutputBuffer* self, uint8_t v) { return serialize_bits<uint8_t>(self, v); }
// The signed forms go through the unsigned type of the same width, which keeps the two's
// complement bits: -2 becomes 0xFFFE and is written as FE FF.
bool serialize_int16(OutputBuffer* self, int16_t v) {
    return serialize_bits<uint16_t>(self, static_cast<uint16_t>(v));
}
bool serialize_uint16(OutputBuffer* self, uint16_t v) { return serialize_bits<uint16_t>(self, v); }
bool serialize_int32(OutputBuffer* self, int32_t v) {
    return serialize_bits<uint32_t>(self, static_cast<uint32_t>(v));
}
bool serialize_uint32(OutputBuffer* self, uint32_t v) { return serialize_bits<uint32_t>(self, v); }
bool serialize_int64(OutputBuffer* self, int64_t v) {
    return serialize_bits<uint64_t>(self, static_cast<uint64_t>(v));
}
bool serialize_uint64(OutputBuffer* self, uint64_t v) { return serialize_bits<uint64_t>(self, v); }
bool serialize_double(OutputBuffer* self, double v) {
    uint64_t bits;
    static_assert(sizeof(bits) == sizeof(v), "binary64");
    // Copying the bytes gives the bit pattern without a numeric conversion: 1.0 becomes
    // 0x3FF0000000000000, whose last two bytes on the wire are F0 3F.
    std::memcpy(&bits, &v, sizeof(bits));
    return serialize_bits<uint64_t>(self, bits);
}

// ---------------------------------------------------------------------------
// Conversion of Python values

// An int (or subclass) as it is; any other object through its __int__.
static Ref integer_from_int(PyObject* value);

// Keeps the common exact int on an inline path that makes no Python call.
static inline Ref as_integer(PyObject* value) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    return integer_from_int(value);
}

static Ref integer_from_int(PyObject* value) {
    // A subclass of int is used by its stored value, and its own __int__ is not called.
    if (PyLong_Check(value)) return Ref::borrow(value);
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return Ref();
    }
    // This accepts floats too, which lose their fraction: 3.9 is written as 3. A str has no such
    // slot and was refused above.
    Ref result = Ref::steal(nb->nb_int(value));
    if (!result || PyLong_CheckExact(result.get())) return result;
    if (PyLong_Check(result.get())) {
        // A result that is a strict subclass of int is still accepted, unless the warning filter
        // turns the deprecation into an exception; then the conversion fails.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0)
            return Ref();
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                 Py_TYPE(result.get())->tp_name);
    return Ref();
}

// Unsigned of at most 32 bits: value in [0, max].
static bool to_unsigned(PyObject* value, long long max, const char* cname, long long* out) {
    // On failure `*out` is left unwritten, so callers may use it only after true.
    Ref n = as_integer(value);
    if (!n) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    // -1 is also what an overflow and a genuine -1 return, so only a pending exception marks a
    // failed conversion.
    if (v == -1 && PyErr_Occurred()) return false;
    // The value is looked at only when overflow is 0. For 2**70 the call returns -1 with overflow
    // 1, and testing v < 0 alone would report a negative value instead of one too large.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", cname);
        return false;
    }
    if (overflow > 0 || v > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", cname);
        return false;
    }
    *out = v;
    return true;
}

// Signed of at most 32 bits: value in [min, max].
static bool to_signed(PyObject* value, long long min, long long max, const char* cname,
                      long long* out) {
    Ref n = as_integer(value);
    if (!n) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // Both directions share one message: for int16_t, 40000 and -40000 are each reported as too
    // large.
    if (overflow || v < min || v > max) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", cname);
        return false;
    }
    *out = v;
    return true;
}

static bool write_y(OutputBuffer* self, PyObject* value) {
    long long v;
    if (!to_unsigned(value, codes::row('y').max, "uint8_t", &v)) return false;
    return serialize_uint8(self, static_cast<uint8_t>(v));
}

// Takes the truth of any object instead of demanding a bool, and writes it as four bytes holding 0
// or 1. The three singletons skip PyObject_IsTrue, which may run Python code and fail.
static bool write_b(OutputBuffer* self, PyObject* value) {
    int truth;
    if (value == Py_True) {
        truth = 1;
    } else if (value == Py_False || value == Py_None) {
        truth = 0;
    } else {
        truth = PyObject_IsTrue(value);
        if (truth < 0) return false;
    }
    return serialize_uint32(self, truth ? 1u : 0u);
}

static bool write_n(OutputBuffer* self, PyObject* value) {
    long long v;
    if (!to_signed(value, codes::row('n').min, codes::row('n').max, "int16_t", &v)) return false;
    return serialize_int16(self, static_cast<int16_t>(v));
}

static bool write_q(OutputBuffer* self, PyObject* value) {
    long long v;
    if (!to_unsigned(value, codes::row('q').max, "uint16_t", &v)) return false;
    return serialize_uint16(self, static_cast<uint16_t>(v));
}

static bool write_i(OutputBuffer* self, PyObject* value) {
    long long v;
    if (!to_signed(value, codes::row('i').min, codes::row('i').max, "int32_t", &v)) return false;
    return serialize_int32(self, static_cast<int32_t>(v));
}

static bool write_u(OutputBuffer* self, PyObject* value) {
    long long v;
    if (!to_unsigned(value, codes::row('u').max, "uint32_t", &v)) return false;
    return serialize_uint32(self, static_cast<uint32_t>(v));
}

// The interpreter's own signed 64-bit conversion (and its OverflowError).
static bool write_x(OutputBuffer* self, PyObject* value) {
    Ref n = as_integer(value);
    if (!n) return false;
    int64_t v;
    // Picks the call whose C result type has 64 bits, since long has only 32 on some platforms,
    // such as 64-bit Windows.
    if constexpr (sizeof(long) == 8) {
        v = PyLong_AsLong(n.get());
    } else {
        v = PyLong_AsLongLong(n.get());
    }
    if (v == -1 && PyErr_Occurred()) return false;
    return serialize_int64(self, v);
}

// The signed conversion runs first because it tells negative values from large ones. Only values
// from 2**63 upwards need the unsigned conversion below.
static bool write_t(OutputBuffer* self, PyObject* value) {
    Ref n = as_integer(value);
    if (!n) return false;
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (small == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return false;
    }
    uint64_t v;
    if (overflow == 0) {
        v = static_cast<uint64_t>(small);
    } else {
        if constexpr (sizeof(unsigned long) == 8) {
            v = PyLong_AsUnsignedLong(n.get());
        } else {
            v = PyLong_AsUnsignedLongLong(n.get());
        }
        // 2**64 - 1 is a valid value with the same bits as the error marker, so the pending
        // exception decides. From 2**64 on, the conversion raises OverflowError.
        if (v == static_cast<uint64_t>(-1) && PyErr_Occurred()) return false;
    }
    return serialize_uint64(self, v);
}

static bool write_d(OutputBuffer* self, PyObject* value) {
    double v;
    if (PyFloat_CheckExact(value)) {
        v = PyFloat_AS_DOUBLE(value);
    } else if (PyFloat_Check(value)) {
        // A subclass may convert itself otherwise than by its stored value.
        Ref converted = Ref::steal(PyNumber_Float(value));
        if (!converted) return false;
        v = PyFloat_AS_DOUBLE(converted.get());
    } else {
        // Handles ints and objects with __float__. A real -1.0 equals the error marker, hence the
        // second test.
        v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return false;
    }
    return serialize_double(self, v);
}

// ---------------------------------------------------------------------------
// Encoding of exact built-in values without Python calls (array runs)

template <class U>
static inline void store_le(unsigned char* out, U bits) noexcept {
    for (unsigned i = 0; i < sizeof(U); i++) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// An integer of code C in the range of its row.
template <char C, class U>
static bool encode_int(PyObject* value, unsigned char* out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || v < codes::row(C).min || v > codes::row(C).max) return false;
    store_le<U>(out, static_cast<U>(v));
    return true;
}

static bool encode_t(PyObject* value, unsigned char* out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Values from 2**63 to 2**64 - 1 are valid but set overflow here, so write_t deals with them.
    if (overflow || v < 0) return false;  // the rest takes the general path
    store_le<uint64_t>(out, static_cast<uint64_t>(v));
    return true;
}

// Other objects, even the int 1, need a truth test that could run Python code, so they are left to
// write_b.
static bool encode_b(PyObject* value, unsigned char* out) {
    if (value == Py_True) {
        store_le<uint32_t>(out, 1);
    } else if (value == Py_False || value == Py_None) {
        store_le<uint32_t>(out, 0);
    } else {
        return false;
    }
    return true;
}

static bool encode_d(PyObject* value, unsigned char* out) {
    double v;
    if (PyFloat_CheckExact(value)) {
        v = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_CheckExact(value)) {
        // An exact int converts without Python code, but one beyond the range of a double raises
        // OverflowError.
        v = PyLong_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // the general path raises it
            return false;
        }
    } else {
        return false;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    store_le<uint64_t>(out, bits);
    return true;
}

template <char C>
static constexpr PrimitiveRow row_of(bool (*write)(OutputBuffer*, PyObject*),
                                     bool (*encode)(PyObject*, unsigned char*)) {
    return {C, codes::width(C), codes::align(C), write, encode};
}

// By codes::Row::primitive.
static constexpr PrimitiveRow rows[codes::kPrimitives] = {
    row_of<'y'>(write_y, encode_int<'y', uint8_t>),
    row_of<'b'>(write_b, encode_b),
    row_of<'n'>(write_n, encode_int<'n', uint16_t>),
    row_of<'q'>(write_q, encode_int<'q', uint16_t>),
    row_of<'i'>(write_i, encode_int<'i', uint32_t>),
    row_of<'u'>(write_u, encode_int<'u', uint32_t>),
    row_of<'x'>(write_x, encode_int<'x', uint64_t>),
    row_of<'t'>(write_t, encode_t),
    row_of<'d'>(write_d, encode_d),
};

static constexpr bool in_table_order() {
    for (int i = 0; i < codes::kPrimitives; i++)
        if (codes::row(rows[i].code).primitive != i) return false;
    return true;
}
static_assert(in_table_order(), "rows by codes::Row::primitive");

Py_ssize_t put_fixed_run(OutputBuffer* self, const PrimitiveRow& row, PyObject* seq,
                         Py_ssize_t start) {
    // Items go through a chunk on the stack and enter the buffer by put_aligned.
    constexpr Py_ssize_t kChunk = 4096;
    unsigned char chunk[kChunk];
    // Every width in the table divides 4096, so a full chunk holds whole items, for example 512 of
    // width 8, and leaves the buffer aligned for the next chunk.
    const Py_ssize_t per_chunk = kChunk / row.width;
    // The item pointer and the count are read once. That holds because the encoders run no Python
    // code, and an aligned buffer needs no padding and so no trace.
    PyObject** items = PySequence_Fast_ITEMS(seq);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    Py_ssize_t i = start;
    while (i < n) {
        Py_ssize_t filled = 0;
        while (i < n && filled < per_chunk && row.encode(items[i], chunk + filled * row.width)) {
            filled++;
            i++;
        }
        // Items encoded before a declined one are written first, so the returned index matches
        // what is in the buffer.
        if (filled && !put_aligned(self, reinterpret_cast<const char*>(chunk),
                                   filled * row.width, row.alignment))
            return -1;
        // A short chunk means the end of the sequence or a declined item. The index returned is n
        // in the first case and the declined item's position in the second; if the first item is
        // declined, it equals `start`.
        if (filled < per_chunk) break;  // an item for the general path
    }
    return i;
}

const PrimitiveRow* primitive_row(int code) noexcept {
    const codes::Row* r = codes::primitive_row(code);
    return r ? &rows[r->primitive] : nullptr;
}

}  // namespace out
}  // namespace nolka
