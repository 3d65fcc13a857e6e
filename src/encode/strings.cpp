// Strings, object paths, signatures and variants out.
#include <cstring>

#include "output_buffer.h"

namespace nolka {
namespace out {

bool put_string(OutputBuffer* self, PyObject* value) {
    if (value == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    return put_string_data(self, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
}

bool put_string_data(OutputBuffer* self, const char* data, Py_ssize_t size) {
    return with_log(self->log, [&]() -> bool {
        if (static_cast<unsigned long long>(size) > 0xffffffffULL) {
            PyErr_Format(PyExc_ValueError,
                         "String of %zd bytes is too long for its 32-bit length", size);
            return false;
        }
        serialize_uint32(self, static_cast<uint32_t>(size));
        return put_aligned(self, data, size) && put_aligned(self, "", 1);
    });
}

bool signature_too_long(Py_ssize_t n) {
    if (assertions_enabled()) {
        if (n >= 255) return !raise_assertion("Your signature is too long");
    } else if (n > 255) {
        // The length byte cannot hold it.
        PyErr_Format(PyExc_ValueError,
                     "Signature of %zd bytes is too long: at most 255 fit its length byte", n);
        return true;
    }
    return false;
}

bool put_signature(OutputBuffer* self, PyObject* signature) {
    return with_log(self->log, [&]() -> bool {
        if (!NOLKA_TRACE(self->log, "(sO)", "Putting signature %s", signature)) return false;
        const Py_ssize_t n =
            PyBytes_CheckExact(signature) ? PyBytes_GET_SIZE(signature) : PyObject_Length(signature);
        if (n < 0) return false;
        if (signature_too_long(n)) return false;
        serialize_uint8(self, static_cast<uint8_t>(n));
        return put_aligned_object(self, signature) && put_aligned(self, "", 1);
    });
}

bool put_variant(OutputBuffer* self, PyObject* signature, PyObject* value) {
    return with_log(self->log, [&]() -> bool {
        if (!put_signature(self, signature)) return false;
        if (!check_bytes_internal(signature)) return false;
        if (signature == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
            return false;
        }
        // The value is written as its structure when the signature holds
        // dictionary entries; the wire keeps the braces written above.
        Ref keep;
        SigView sig = rewrite_braces_view(view_of(signature), keep);
        if (!sig.data) return false;
        return put_single(self, sig, value);
    });
}

}  // namespace out
}  // namespace nolka
