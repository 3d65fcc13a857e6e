// Message writing: put_message and serialize_message.
//
// A message written into a buffer that already holds bytes is laid out from
// its own first byte: alignment is reckoned from there and the body length
// goes into its bytes 4 to 7, so messages can be written one after another
// into one buffer.
#include "../companions/companions.h"
#include "../core/pending_list.h"
#include "messages.h"

// The longest body the 32-bit body length field holds. A build may lower it
// (tests build a copy with a small limit).
#ifndef NOLKA_MAX_BODY_LENGTH
#define NOLKA_MAX_BODY_LENGTH 0xffffffffLL
#endif

namespace nolka {

namespace {

// Sets the buffer's origin for the duration of one message.
class OriginGuard {
public:
    OriginGuard(OutputBuffer* self, Py_ssize_t origin) noexcept
        : self_(self), saved_(self->origin) {
        self->origin = origin;
    }
    OriginGuard(const OriginGuard&) = delete;
    OriginGuard& operator=(const OriginGuard&) = delete;
    ~OriginGuard() { self_->origin = saved_; }

private:
    OutputBuffer* self_;
    Py_ssize_t saved_;
};

bool assert_not_none(PyObject* message, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(message, name));
    if (!value) return false;
    if (value.get() == Py_None) return raise_assertion();
    return true;
}

// The fields whose D-Bus type is fixed, given in plain form (a str or bytes
// path or signature, an int serial or count), are written in that type
// rather than the one guessed from the value: `value` typed by
// types.enforce_type, or `value` itself.
Ref typed_field(PyObject* key, PyObject* value) {
    if (!PyLong_Check(key)) return Ref::borrow(value);
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(key, &overflow);
    if (code == -1 && PyErr_Occurred()) return Ref();
    const char* type = nullptr;
    if (code == 1 || code == 8) {  // PATH, SIGNATURE
        if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) type = code == 1 ? "o" : "g";
    } else if (code == 5 || code == 9) {  // REPLY_SERIAL, UNIX_FDS
        if (PyLong_CheckExact(value)) type = "u";
    }
    if (!type) return Ref::borrow(value);
    Ref signature = Ref::steal(PyBytes_FromString(type));
    if (!signature) return Ref();
    return companions::enforce_type(signature.get(), value);
}

// [(key, headers[key]) for key in sorted(headers)], values typed by typed_field
Ref header_fields(PyObject* headers) {
    Ref keys = Ref::steal(PyDict_CheckExact(headers) ? PyDict_Keys(headers)
                                                     : PySequence_List(headers));
    if (!keys || PyList_Sort(keys.get()) < 0) return Ref();
    const Py_ssize_t n = PyList_GET_SIZE(keys.get());
    // The look-ups and type checks run Python code: the pairs are kept apart
    // until the list can be made whole.
    PendingList fields(n);
    // (The key list is checked at each step: code run meanwhile could reach it.)
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
        Ref value = Ref::steal(PyObject_GetItem(headers, key.get()));
        if (!value) return Ref();
        value = typed_field(key.get(), value.get());
        if (!value) return Ref();
        PyObject* pair = PyTuple_Pack(2, key.get(), value.get());
        if (!pair || !fields.put(pair)) return Ref();
    }
    return fields.take_list();
}

// headers.get(message.HeaderField.SIGNATURE, b"")
Ref body_signature(PyObject* headers) {
    Ref field = companions::signature_field();
    if (!field) return Ref();
    if (PyDict_CheckExact(headers)) {
        PyObject* sig = PyDict_GetItemWithError(headers, field.get());
        if (sig) return Ref::borrow(sig);
        if (PyErr_Occurred()) return Ref();
        return Ref::borrow(names::empty_bytes);
    }
    return Ref::steal(PyObject_CallMethodObjArgs(headers, names::get, field.get(),
                                                 names::empty_bytes, nullptr));
}

}  // namespace

bool out::put_message(OutputBuffer* self, PyObject* message) {
    if (assertions_enabled()) {
        if (!assert_not_none(message, names::message_type)) return false;
        if (!assert_not_none(message, names::serial)) return false;
    }
    const Py_ssize_t origin = PyByteArray_Check(self->buffer) ? PyByteArray_GET_SIZE(self->buffer) : 0;
    OriginGuard guard(self, origin);

    Ref headers;
    bool ok = with_log(self->log, [&]() -> bool {
        if (!NOLKA_TRACE(self->log, "(s)", "Writing header")) return false;
        Ref message_type = Ref::steal(PyObject_GetAttr(message, names::message_type));
        if (!message_type) return false;
        Ref serial = Ref::steal(PyObject_GetAttr(message, names::serial));
        if (!serial) return false;
        headers = Ref::steal(PyObject_GetAttr(message, names::headers));
        if (!headers) return false;
        Ref fields = header_fields(headers.get());
        if (!fields) return false;
        Ref values = Ref::steal(Py_BuildValue("(iOiiiOO)", 'l', message_type.get(), 0, 1, 0,
                                              serial.get(), fields.get()));
        if (!values) return false;
        return out::put_multiple(self, header_signature, values.get()) &&
               out::put_aligned(self, nullptr, 0, 8);
    });
    if (!ok) return false;

    return with_log(self->log, [&]() -> bool {
        Ref signature = body_signature(headers.get());
        if (!signature) return false;
        const Py_ssize_t n = PyObject_Length(signature.get());
        if (n < 0) return false;
        if (n == 0) return NOLKA_TRACE(self->log, "(s)", "No payload");
        if (!NOLKA_TRACE(self->log, "(s)", "Writing payload")) return false;
        if (!out::put_aligned(self, nullptr, 0, 8)) return false;
        const Py_ssize_t start = out::buffer_length(self);
        if (start < 0) return false;
        Ref buffer = Ref::borrow(self->buffer);  // the body length goes into this one
        Ref payload = Ref::steal(PyObject_GetAttr(message, names::payload));
        if (!payload) return false;
        if (!out::put_multiple(self, signature.get(), payload.get())) return false;
        const Py_ssize_t end = out::buffer_length(self);
        if (end < 0) return false;
        if (end < start) return out::raise_buffer_changed();
        if (end - start > static_cast<long long>(NOLKA_MAX_BODY_LENGTH)) {
            PyErr_Format(PyExc_ValueError,
                         "Message body of %zd bytes does not fit its length field (at most %lld "
                         "bytes)",
                         end - start, static_cast<long long>(NOLKA_MAX_BODY_LENGTH));
            return false;
        }
        return out::patch_uint32(self, buffer.get(), self->origin + 4,
                                 static_cast<uint32_t>(end - start));
    });
}

PyObject* OutputBuffer_py_put_message(PyObject* self, PyObject* message) {
    if (out::fast_put_message(reinterpret_cast<OutputBuffer*>(self), message)) Py_RETURN_NONE;
    if (!out::put_message(reinterpret_cast<OutputBuffer*>(self), message)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_serialize_message(PyObject*, PyObject* message) {
    Ref fast = out::fast_serialize(message);
    if (fast) return fast.release();
    Ref ob = new_output_buffer();
    if (!ob) return nullptr;
    auto* self = reinterpret_cast<OutputBuffer*>(ob.get());
    if (!out::put_message(self, message)) return nullptr;
    return PyBytes_FromObject(self->buffer);
}

}  // namespace nolka
