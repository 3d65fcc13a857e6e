// Strings, object paths, signatures and variants out.
#include <cstring>

#include "output_buffer.h"

namespace nolka {
namespace out {

// Writes strings, signatures and variants by combining the primitive writers. A string is a
// four-byte length, the data and one closing byte; a signature has the same layout with a one-byte
// length. A variant is its signature followed by its value, so put_variant checks the signature,
// writes it and then passes the value to put_single. The steps stop at the first failure, and
// bytes appended before it stay in the buffer.
bool put_string(OutputBuffer* self, PyObject* value) {
    if (value == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    return put_string_data(self, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
}

bool put_string_data(OutputBuffer* self, const char* data, Py_ssize_t size) {
    return with_log(self->log, [&]() -> bool {
        // The cast also turns a negative size into a huge one, so it is refused here too.
        if (static_cast<unsigned long long>(size) > 0xffffffffULL) {
            PyErr_Format(PyExc_ValueError,
                         "String of %zd bytes is too long for its 32-bit length", size);
            return false;
        }
        // The length leaves out the closing byte: three bytes of data store 3 and take 4 + 3 + 1 =
        // 8 bytes, plus any padding before the length.
        return serialize_uint32(self, static_cast<uint32_t>(size)) &&
               put_aligned(self, data, size) && put_aligned(self, "", 1);
    });
}

bool signature_too_long(Py_ssize_t n) {
    if (assertions_enabled()) {
        // The limit depends on the assertion setting: a signature of exactly 255 bytes is refused
        // here but passes the other branch, as 255 still fits the length byte.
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
        // Objects other than exact bytes are measured with len(), so None fails here with
        // TypeError before anything is written.
        const Py_ssize_t n =
            PyBytes_CheckExact(signature) ? PyBytes_GET_SIZE(signature) : PyObject_Length(signature);
        if (n < 0) return false;
        if (signature_too_long(n)) return false;
        return serialize_uint8(self, static_cast<uint8_t>(n)) &&
               put_aligned_object(self, signature) && put_aligned(self, "", 1);
    });
}

// Whether `sig` (its braces read as parentheses) is exactly one complete
// type, measured as split_signature measures, without its log calls.
static bool one_complete_type(const SigView& sig) {
    Py_ssize_t pos = 0;
    while (pos < sig.size && sig.data[pos] == 'a') pos++;
    if (pos >= sig.size || sig.data[pos] == ')') return false;
    if (sig.data[pos] != '(') return pos + 1 == sig.size;
    Py_ssize_t depth = 0;
    // The first pass consumes the opening parenthesis and raises depth to 1, so the test has to
    // come after the body.
    do {
        if (pos >= sig.size) return false;
        const unsigned char c = static_cast<unsigned char>(sig.data[pos++]);
        if (c > 127) return false;
        if (c == '(') depth++;
        if (c == ')') depth--;
    } while (depth > 0);
    return pos == sig.size;
}

bool put_variant(OutputBuffer* self, PyObject* signature, PyObject* value) {
    return with_log(self->log, [&]() -> bool {
        // The value is written as its structure when the signature holds
        // dictionary entries; the wire keeps the braces.
        Ref keep;
        SigView sig{nullptr, 0, nullptr};
        if (PyBytes_CheckExact(signature)) {
            // `keep` must outlive `sig`, because the view may point into the new bytes object it
            // holds.
            sig = rewrite_braces_view(view_of(signature), keep);
            if (!sig.data) return false;
            // A signature too long for its length byte is refused by put_signature.
            const bool fits = sig.size < 255 || (sig.size == 255 && !assertions_enabled());
            if (fits && !one_complete_type(sig)) {
                PyErr_Format(PyExc_ValueError,
                             "Variant signature %R is not exactly one complete type", signature);
                return false;
            }
        }
        // The original signature is written, while the value below follows the rewritten one:
        // "a{sv}" reaches the wire as it is, and its value is laid out as "a(sv)".
        if (!put_signature(self, signature)) return false;
        if (!check_bytes_internal(signature)) return false;
        if (signature == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
            return false;
        }
        return put_single(self, sig, value);
    });
}

}  // namespace out
}  // namespace nolka
