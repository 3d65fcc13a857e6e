// Strings, object paths, signatures and variants in.
#include "../gate/gate.h"
#include "decode_internal.h"

namespace nolka {
namespace in {

namespace {

// Length, bytes and terminator of a string. With `text` the result is the
// decoded str, else the bytes. The bytes object is made only where a caller
// or a trace needs it; otherwise the text is decoded in place.
Ref pop_string_as(InputBuffer* self, bool text) {
    return with_log(self->log, [&]() -> Ref {
        PyObject* me = as_object(self);
        if (!IN_TRACE(self, "(sO)", "Pop string, buffer: %s", me)) return Ref();
        int32_t raw;
        if (!pop_int32(self, &raw)) return Ref();
        const uint32_t length = static_cast<uint32_t>(raw);
        if (!IN_TRACE(self, "(skO)", "Reading string of len %d, %s",
                      static_cast<unsigned long>(length), me))
            return Ref();
        const char* p = "";
        int64_t start = 0;
        if (length != 0) {
            if (!pop_view(self, length, 1, &p)) return Ref();
            start = static_cast<int64_t>(self->offset) - length;
        }
        Ref data;
        // Copied before anything that could run Python code or move the bytes.
        if (!text || !quiet(self)) {
            data = Ref::steal(PyBytes_FromStringAndSize(p, length));
            if (!data) return Ref();
        }
        const char* terminator;
        if (!pop_view(self, 1, 1, &terminator)) return Ref();
        if (*terminator != 0 && assertions_enabled()) {
            raise_assertion();
            return Ref();
        }
        if (data && !IN_TRACE(self, "(sO)", "Popped string %s", data.get())) return Ref();
        if (!text) return data;
        if (data)
            return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()), length, nullptr));
        if (length == 0) return Ref::steal(PyUnicode_FromStringAndSize("", 0));
        // An export pins the bytes while the decoder reads them (an error
        // object it creates could set off a collection that runs Python code).
        Py_buffer view;
        if (PyObject_GetBuffer(self->buffer, &view, PyBUF_SIMPLE) < 0) return Ref();
        Ref result;
        if (start + length <= view.len) {
            result = Ref::steal(
                PyUnicode_DecodeUTF8(static_cast<const char*>(view.buf) + start, length, nullptr));
        } else {
            PyErr_SetString(PyExc_RuntimeError, "input buffer changed while reading a string");
        }
        PyBuffer_Release(&view);
        return result;
    });
}

// True when `signature` holds exactly one complete type; measures as
// split_signature does, so its errors and log calls are the same.
bool check_single_type(PyObject* signature) {
    const Py_ssize_t n = PyBytes_GET_SIZE(signature);
    Py_ssize_t pos = 0;
    int count = 0;
    while (pos < n) {
        const Py_ssize_t m = get_next_item_length(signature, pos);
        if (m < 0) return false;
        pos += m;
        count++;
    }
    if (count == 1) return true;
    return raise_assertion("Variant 'will have the signature of a single complete type'");
}

}  // namespace

Ref pop_string(InputBuffer* self) { return pop_string_as(self, false); }

Ref pop_string_text(InputBuffer* self) { return pop_string_as(self, true); }

Ref pop_signature(InputBuffer* self) {
    return with_log(self->log, [&]() -> Ref {
        if (!IN_TRACE(self, "(sO)", "Popping signature from %s", as_object(self))) return Ref();
        const char* p;
        if (!pop_view(self, 1, 1, &p)) return Ref();
        const uint32_t n = static_cast<unsigned char>(*p);
        Ref sig = pop(self, n, 1);
        if (!sig) return Ref();
        if (!pop_view(self, 1, 1, &p)) return Ref();  // terminator, not looked at
        if (!IN_TRACE(self, "(sO)", "Popped signature %s", sig.get())) return Ref();
        return sig;
    });
}

Ref pop_variant(InputBuffer* self) {
    return with_log(self->log, [&]() -> Ref {
        if (!IN_TRACE(self, "(sO)", "Popping variant from %s", as_object(self))) return Ref();
        Ref raw = pop_signature(self);
        if (!raw) return Ref();
        // Dictionary entries inside variants read as structures, as in
        // pop_multiple.
        Ref signature = rewrite_signature(raw.get());
        if (!signature) return Ref();
        if (assertions_enabled() && !check_single_type(signature.get())) return Ref();
        if (!IN_TRACE(self, "(sO)", "Variant signature %s", signature.get())) return Ref();
        Ref value = pop_single(self, signature.get());
        if (!value) return Ref();
        // The text is made for the trace message even though the default log
        // drops it: only with the package's own companions (whose values' str()
        // cannot fail) and nobody watching may that be skipped.
        if (!quiet(self) || !gate::module_state()) {
            Ref fmt = Ref::steal(PyUnicode_FromString("Popped variant %s: %s"));
            Ref args = Ref::steal(PyTuple_Pack(2, signature.get(), value.get()));
            if (!fmt || !args) return Ref();
            Ref text = Ref::steal(PyUnicode_Format(fmt.get(), args.get()));
            if (!text || !IN_TRACE(self, "(O)", text.get())) return Ref();
        }
        return value;
    });
}

}  // namespace in
}  // namespace nolka
