// The nine fixed-size types in: the reader that makes the Python value from
// little-endian bytes, by the code's row in codes.h.
#include <cstring>

#include "../gate/gate.h"
#include "decode_internal.h"

namespace nolka {
namespace in {

namespace {

// Turns the bytes of fixed-size values into Python objects. Each reader expects its full width at
// the pointer and returns a new reference, or null with an exception set. A table built at compile
// time joins code, width and reader; pop_primitive looks up a row for a single value and traces
// it, while pop_primitive_run is handed a row and reads consecutive values without tracing.
// pop_int32_impl bypasses the table and yields a C integer. All three take their bytes through
// pop_view, which also advances the position.
PyObject* read_byte(const unsigned char* p) { return PyLong_FromLong(p[0]); }

PyObject* read_bool(const unsigned char* p) {
    const uint32_t v = bytes::ld32<false>(p);
    // A boolean fills four bytes, of which only 0 and 1 are valid. A value of 2 raises while
    // assertions are enabled and otherwise reads as True.
    if (v > 1 && assertions_enabled()) {
        raise_assertion();
        return nullptr;
    }
    return PyBool_FromLong(v != 0);
}

PyObject* read_int16(const unsigned char* p) {
    // The cast restores the sign: bytes FF FF load as 65535 and become -1.
    return PyLong_FromLong(static_cast<int16_t>(bytes::ld16<false>(p)));
}

PyObject* read_uint16(const unsigned char* p) { return PyLong_FromLong(bytes::ld16<false>(p)); }

PyObject* read_int32(const unsigned char* p) {
    return PyLong_FromLong(static_cast<int32_t>(bytes::ld32<false>(p)));
}

PyObject* read_uint32(const unsigned char* p) { return PyLong_FromUnsignedLong(bytes::ld32<false>(p)); }

PyObject* read_int64(const unsigned char* p) {
    return PyLong_FromLongLong(static_cast<long long>(static_cast<int64_t>(bytes::ld64<false>(p))));
}

PyObject* read_uint64(const unsigned char* p) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(bytes::ld64<false>(p)));
}

PyObject* read_double(const unsigned char* p) {
    const uint64_t bits = bytes::ld64<false>(p);
    double v;
    // Copies the bit pattern; a numeric conversion would change the value, and a pointer cast
    // would break the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return PyFloat_FromDouble(v);
}

template <char C>
constexpr PrimitiveRow row_of(PyObject* (*read)(const unsigned char*)) {
    return {C, codes::width(C), read};
}

// By codes::Row::primitive.
constexpr PrimitiveRow rows[codes::kPrimitives] = {
    row_of<'y'>(read_byte),   row_of<'b'>(read_bool),   row_of<'n'>(read_int16),
    row_of<'q'>(read_uint16), row_of<'i'>(read_int32),  row_of<'u'>(read_uint32),
    row_of<'x'>(read_int64),  row_of<'t'>(read_uint64), row_of<'d'>(read_double),
};

constexpr bool in_table_order() {
    for (int i = 0; i < codes::kPrimitives; i++)
        if (codes::row(rows[i].code).primitive != i) return false;
    return true;
}
// primitive_row indexes `rows` without comparing codes, so swapping two entries would pair a code
// with the wrong reader. This makes such a swap fail the build.
static_assert(in_table_order(), "rows by codes::Row::primitive");

}  // namespace

const PrimitiveRow* primitive_row(int code) noexcept {
    const codes::Row* r = codes::primitive_row(code);
    return r ? &rows[r->primitive] : nullptr;
}

Ref pop_primitive(InputBuffer* self, int code) {
    return with_log(self->log, [&]() -> Ref {
        const int32_t size = alignments[static_cast<uint8_t>(code)];
        const char* p;
        if (!pop_view(self, static_cast<uint32_t>(size), size, &p)) return Ref();
        const PrimitiveRow* row = primitive_row(code);
        // Comes after pop_view, so an unsupported code is reported only once its bytes have been
        // taken, and a failed read is reported first. It must stay ahead of the copy, as it limits
        // `size` to a row's width and `raw` holds eight bytes.
        if (!row || row->width != size) {
            PyErr_Format(PyExc_ValueError, "Primitive signature not supported: %d", code);
            return Ref();
        }
        // Copied out at once: the trace below may run Python code.
        unsigned char raw[8];
        std::memcpy(raw, p, static_cast<size_t>(size));
        Ref value = Ref::steal(row->read(raw));
        if (!value) return Ref();
        if (!quiet(self)) {
            Ref table = Ref::steal(PyList_New(256));
            if (!table) return Ref();
            for (Py_ssize_t i = 0; i < 256; i++) {
                PyObject* n = PyLong_FromLong(alignments[i]);
                if (!n) return Ref();
                // Hands the reference to the list. After an early return the slots still null are
                // harmless to the list's deallocation.
                PyList_SET_ITEM(table.get(), i, n);
            }
            Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(raw), size));
            if (!data) return Ref();
            Ref hex = hexlify(data.get());
            if (!hex) return Ref();
            const char ch = static_cast<char>(code);
            if (!IN_TRACE(self, "(ss#iOOO)", "Reading primitive %s (size %d): %r -> %s %s", &ch,
                          static_cast<Py_ssize_t>(1), size, hex.get(), value.get(), table.get()))
                return Ref();
        } else if (!gate::own_hexlify()) {
            // The trace's arguments are made though the log drops them: a
            // replaced hexlify is called.
            Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(raw), size));
            // The hex text is discarded; only an exception from making it matters, and that fails
            // the read.
            if (!data || !hexlify(data.get())) return Ref();
        }
        return value;
    });
}

// `end` is an offset in the buffer, not a count: from offset 16 with width 4 and end 24, values
// are read at 16 and 20. If a read fails, the values already appended stay in `list`.
bool pop_primitive_run(InputBuffer* self, const PrimitiveRow* row, int64_t end, PyObject* list) {
    const int width = row->width;
    while (self->offset < end) {
        const char* p;
        if (!pop_view(self, static_cast<uint32_t>(width), width, &p)) return false;
        // The value is made straight from the buffer, before anything else can move the bytes. The
        // append takes its own reference, so `value` releases only this one.
        Ref value = Ref::steal(row->read(reinterpret_cast<const unsigned char*>(p)));
        if (!value || PyList_Append(list, value.get()) < 0) return false;
    }
    return true;
}

// The result is signed even where the wire value is a length: bytes FF FF FF FF give -1, which
// pop_string_as casts back to 4294967295.
bool pop_int32_impl(InputBuffer* self, int32_t* out) {
    return with_log(self->log, [&]() -> bool {
        if (!align(self, 4)) return false;
        const char* p;
        if (!pop_view(self, 4, 4, &p)) return false;
        *out = static_cast<int32_t>(bytes::ld32<false>(reinterpret_cast<const unsigned char*>(p)));
        return true;
    });
}

}  // namespace in
}  // namespace nolka
