// The stream reader: feed_data, read_message and the operations behind them.
//
// State between calls (fields of InputBuffer):
//   header pending  message_length == 0, offset == 0
//   body pending    message_length == header + body length, offset on the first body byte
//   failed          message_length == 0, offset != 0 (a header failed to decode)
// A message is always cut off the front of `buffer` at header + declared body
// length; its body is decoded from exactly those bytes.
#include "messages.h"

#include "../companions/companions.h"

namespace nolka {

using messages::consume_buffer;

namespace {

// Messages and the buffer must stay below this size: offsets are 32-bit.
constexpr int64_t kLengthLimit = INT64_C(1) << 31;

// feed_data does not try to read anything while fewer bytes are buffered.
constexpr Py_ssize_t kMinAttempt = 10;

bool buffer_size(InputBuffer* self, Py_ssize_t* out) {
    if (!PyByteArray_Check(self->buffer)) {
        raise_expected("bytearray", self->buffer);
        return false;
    }
    *out = PyByteArray_GET_SIZE(self->buffer);
    return true;
}

// Raises `exc` (an exception instance) again, with its traceback.
void raise_again(Ref exc) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
    Py_INCREF(type);
    PyObject* tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
}

// Makes `inner` the cause of the pending exception.
void chain(SavedError& inner) {
    SavedError outer;
    outer.normalize();
    if (outer.value() && inner.value()) {
        Py_INCREF(inner.value());
        PyException_SetContext(outer.value(), inner.value());
        Py_INCREF(inner.value());
        PyException_SetCause(outer.value(), inner.value());
    }
    outer.restore();
}

// logger.exception("") for the pending exception, which stays pending. If the
// logging call fails, its error replaces the pending one.
bool log_exception() {
    SavedError err;
    err.normalize();
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    Py_XINCREF(err.type());
    Py_XINCREF(err.value());
    Py_XINCREF(err.traceback());
    PyErr_SetExcInfo(err.type(), err.value(), err.traceback());
    Ref result;
    Ref logger = module_global(names::logger);
    if (logger) result = Ref::steal(PyObject_CallMethod(logger.get(), "exception", "s", ""));
    PyErr_SetExcInfo(old_type, old_value, old_tb);
    if (!result) {
        SavedError failure;
        failure.normalize();
        if (failure.value() && err.value()) {
            Py_INCREF(err.value());
            PyException_SetContext(failure.value(), err.value());
        }
        failure.restore();
        return false;
    }
    err.restore();
    return true;
}

// The bound override of `name` when the object's class has one (*overridden
// set); otherwise None. Null with the error set on failure.
Ref find_override(InputBuffer* self, PyObject* name, PyCFunction own, bool* overridden) {
    *overridden = false;
    if (Py_TYPE(self) == &InputBuffer_Type) return Ref::none();
    Ref attr = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), name));
    if (!attr) return Ref();
    if (PyCFunction_Check(attr.get()) && PyCFunction_GET_FUNCTION(attr.get()) == own &&
        PyCFunction_GET_SELF(attr.get()) == reinterpret_cast<PyObject*>(self))
        return Ref::none();
    *overridden = true;
    return attr;
}

bool small_uint(PyObject* value, unsigned long long* out) {
    *out = PyLong_AsUnsignedLongLong(value);
    return !(*out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

// The code and value of one header field.
bool unpack_field(PyObject* item, Ref* code, Ref* value) {
    Ref seq = Ref::steal(PySequence_Fast(item, "header field is not a sequence"));
    if (!seq) return false;
    if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "header field has %zd items, expected 2 (code, value)",
                     PySequence_Fast_GET_SIZE(seq.get()));
        return false;
    }
    *code = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
    *value = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
    return true;
}

// Decodes the header at the front of `buffer` into current_message.
// Returns 1 when the message has no body (and has been consumed), 0 when a
// body follows, -1 on failure.
int read_header(InputBuffer* self) {
    if (self->offset != 0) {
        if (assertions_enabled()) return raise_assertion(), -1;
        PyErr_Format(PyExc_ValueError,
                     "Can't read a message header at offset %d: an earlier header could not be "
                     "read and the stream has lost its framing; use a new InputBuffer",
                     static_cast<int>(self->offset));
        return -1;
    }
    int result = -1;
    Ref log = Ref::borrow(self->log);
    bool ok = with_log(log.get(), [&]() -> bool {
        Ref values = in::pop_multiple(self, header_signature);
        if (!values) return false;
        if (!PyList_CheckExact(values.get()) || PyList_GET_SIZE(values.get()) != 7) {
            PyErr_SetString(PyExc_ValueError, "message header did not decode to seven values");
            return false;
        }
        // Held: the list can be reached (gc.get_objects()) and changed by
        // code that runs below.
        Ref held[7];
        for (int k = 0; k < 7; k++) held[k] = Ref::borrow(PyList_GET_ITEM(values.get(), k));
        PyObject* marker = held[0].get();
        PyObject* type = held[1].get();
        PyObject* flags = held[2].get();
        PyObject* version = held[3].get();
        PyObject* body_length_obj = held[4].get();
        PyObject* serial = held[5].get();
        PyObject* fields = held[6].get();
        if (!NOLKA_TRACE(self->log, "(sOO)", "E: %d, MT: %d", marker, type)) return false;
        {
            // Without assertions the same tests refuse the header all the same:
            // a message of another byte order or version must not be misread.
            unsigned long long v;
            if (!small_uint(version, &v)) return false;
            if (v != 1) {
                if (assertions_enabled()) return raise_assertion();
                PyErr_Format(PyExc_ValueError,
                             "Message header has protocol version %llu; only version 1 is read",
                             v);
                return false;
            }
            if (!small_uint(marker, &v)) return false;
            if (v != 'l') {
                if (assertions_enabled())
                    return raise_assertion("Sorry, can't read big endian messages yet");
                PyErr_Format(PyExc_ValueError,
                             "Message header has endianness marker %llu; only little-endian "
                             "messages (marker 108, 'l') are read",
                             v);
                return false;
            }
        }
        Ref message = Ref::borrow(self->current_message);
        if (PyObject_SetAttr(message.get(), names::serial, serial) < 0) return false;
        Ref message_type = companions::message_type(type);
        if (!message_type) return false;
        if (PyObject_SetAttr(message.get(), names::message_type, message_type.get()) < 0)
            return false;
        if (PyObject_SetAttr(message.get(), names::flags, flags) < 0) return false;

        Ref iter = Ref::steal(PyObject_GetIter(fields));
        if (!iter) return false;
        Ref headers;  // the last field's
        while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
            Ref code, value;
            if (!unpack_field(item.get(), &code, &value)) return false;
            Ref key = companions::header_field(code.get());
            if (!key) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
                PyErr_Clear();  // a field this model does not know: skipped
                continue;
            }
            headers = Ref::steal(PyObject_GetAttr(message.get(), names::headers));
            if (!headers || PyObject_SetItem(headers.get(), key.get(), value.get()) < 0)
                return false;
        }
        if (PyErr_Occurred()) return false;
        // Out of the collector's sight when they can hold no cycle, as the
        // direct reader leaves them.
        if (headers) companions::untrack_headers(headers.get());

        if (!in::align(self, 8)) return false;
        Py_ssize_t size;
        if (!buffer_size(self, &size)) return false;
        if (self->offset > size) {
            if (self->offset < self->short_stop) self->short_stop = self->offset;
            PyErr_Format(BufferIsTooShort, "Header fill runs to %d, buffer len: %zd",
                         static_cast<int>(self->offset), size);
            return false;
        }
        unsigned long long body_length;
        if (!small_uint(body_length_obj, &body_length)) return false;
        int64_t total = static_cast<int64_t>(self->offset) + static_cast<int64_t>(body_length);
        if (body_length > UINT32_MAX || total >= kLengthLimit) {
            PyErr_Format(PyExc_ValueError,
                         "Message too long: header %d + body %llu bytes is 2**31 bytes or more",
                         static_cast<int>(self->offset), body_length);
            return false;
        }
        if (body_length != 0) {
            if (!NOLKA_TRACE(self->log, "(sO)", "Header read successfully, body: %d",
                             body_length_obj))
                return false;
            self->message_length = static_cast<int32_t>(total);
            result = 0;
            return true;
        }
        if (!consume_buffer(self)) return false;
        result = 1;
        return true;
    });
    return ok ? result : -1;
}

// Decodes the body of `message` from bytes [offset, end) of `buffer`, which
// holds at least `end` bytes. The readers take only the message's own bytes;
// the buffer itself stays whole.
Ref decode_body(InputBuffer* self, PyObject* message, int32_t end) {
    Ref headers = Ref::steal(PyObject_GetAttr(message, names::headers));
    if (!headers) return Ref();
    Ref key = companions::signature_field();
    if (!key) return Ref();
    Ref signature = Ref::steal(PyObject_GetItem(headers.get(), key.get()));
    if (!signature) return Ref();

    int32_t body_length = end - self->offset;
    Ref whole = Ref::borrow(self->buffer);
    if (!PyByteArray_Check(whole.get()) || PyByteArray_GET_SIZE(whole.get()) < end) {
        PyErr_SetString(PyExc_ValueError, "Input buffer changed while its message was read");
        return Ref();
    }
    const int32_t outer_end = self->read_end;
    self->read_end = end;
    Ref payload = in::pop_multiple(self, signature.get());
    self->read_end = outer_end;
    if (!payload) {
        if (PyErr_ExceptionMatches(BufferIsTooShort)) {
            SavedError short_read;
            short_read.normalize();
            PyErr_Format(PyExc_ValueError,
                         "Message body needs more bytes than its declared length of %d",
                         static_cast<int>(body_length));
            chain(short_read);
        }
        return Ref();
    }
    if (self->offset > end) {
        PyErr_Format(PyExc_ValueError,
                     "Message body runs %d bytes past its declared length of %d",
                     static_cast<int>(self->offset - end), static_cast<int>(body_length));
        return Ref();
    }
    return payload;
}

// Stores the next complete message in *out (null when none can be completed
// yet). False with the error set on failure.
bool try_reading_message(InputBuffer* self, Ref* out) {
    *out = Ref();
    if (self->message_length == 0) {
        // An attempt now would stop exactly where the last one did.
        if (in::header_wait(self)) return true;
        in::begin_header(self);
        int r = read_header(self);
        const bool short_read = r < 0 && PyErr_ExceptionMatches(BufferIsTooShort);
        in::end_header(self, short_read);
        if (r < 0) {
            if (!short_read) {
                log_exception();
                return false;
            }
            PyErr_Clear();
            Py_ssize_t size;
            if (!buffer_size(self, &size)) return false;
            if (!NOLKA_TRACE(self->log, "(sn)", "Can't read header (yet), len: %d", size))
                return false;
            self->offset = 0;
            r = 0;
        }
        if (r == 1) {
            Ref fresh = companions::new_message();
            if (!fresh) return false;
            *out = Ref::borrow(self->current_message);
            set_field(self->current_message, fresh.get());
        }
        if (self->message_length == 0) return true;
    }

    // Body pending.
    int32_t end = self->message_length;
    int32_t body_start = self->offset;
    if (end < 0 || body_start < 0 || body_start > end) {
        PyErr_Format(PyExc_ValueError,
                     "Inconsistent input buffer state: offset %d, message length %d",
                     static_cast<int>(body_start), static_cast<int>(end));
        return false;
    }
    Py_ssize_t size;
    if (!buffer_size(self, &size)) return false;
    if (size < end) return NOLKA_TRACE(self->log, "(s)", "Haven't received the whole message yet");

    Ref message = Ref::borrow(self->current_message);
    Ref payload = decode_body(self, message.get(), end);
    if (!payload || PyObject_SetAttr(message.get(), names::payload, payload.get()) < 0) {
        self->offset = body_start;  // the next attempt decodes the body from its start
        return false;
    }
    self->offset = end;  // surplus body bytes go with the message
    if (!consume_buffer(self)) return false;
    Ref fresh = companions::new_message();
    if (!fresh) return false;
    set_field(self->current_message, fresh.get());
    *out = std::move(message);
    return true;
}

// Appends `data` to `buffer`.
bool append(InputBuffer* self, PyObject* data) {
    if (!PyByteArray_Check(self->buffer)) {
        raise_expected("bytearray", self->buffer);
        return false;
    }
    Ref buffer = Ref::borrow(self->buffer);
    if (PyBytes_Check(data) &&
        PyByteArray_GET_SIZE(buffer.get()) + static_cast<int64_t>(PyBytes_GET_SIZE(data)) >=
            kLengthLimit) {
        PyErr_Format(PyExc_ValueError,
                     "Input buffer would hold %zd bytes; it must stay below 2**31 bytes",
                     PyByteArray_GET_SIZE(buffer.get()) + PyBytes_GET_SIZE(data));
        return false;
    }
    Ref joined = Ref::steal(PySequence_InPlaceConcat(buffer.get(), data));
    if (!joined) return false;
    if (joined.get() != self->buffer) set_field(self->buffer, joined.get());
    return true;
}

// Marks the buffer as reading for the life of one feed_data call.
class Reading {
public:
    explicit Reading(InputBuffer* self) noexcept : self_(self) { self_->reading = true; }
    ~Reading() { self_->reading = false; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

private:
    InputBuffer* self_;
};

Ref feed_data_impl(InputBuffer* self, PyObject* data) {
    if (self->reading) {
        refuse_while_reading(self, "feed_data");
        return Ref();
    }
    Reading reading(self);
    // No reference to `buffer` may be held across the reading loop: consuming
    // drops bytes in place only when the input buffer is the sole holder.
    if (!append(self, data)) return Ref();
    if (self->pending_error) {
        // A failure held back by the previous call, which returned the messages
        // it had completed first.
        Ref exc = Ref::steal(self->pending_error);
        self->pending_error = nullptr;
        raise_again(std::move(exc));
        return Ref();
    }

    Ref list = Ref::steal(PyList_New(0));
    if (!list) return Ref();
    Py_ssize_t size;
    if (!buffer_size(self, &size)) return Ref();
    if (size < kMinAttempt) return list;
    for (;;) {
        const int direct = messages::read_direct(self, list.get());
        if (direct == 1) return list;
        Ref message;
        if (direct < 0 || !try_reading_message(self, &message)) {
            if (PyList_GET_SIZE(list.get()) == 0) return Ref();
            SavedError err;
            err.normalize();
            PyObject* old = self->pending_error;
            self->pending_error = err.value();
            Py_XINCREF(self->pending_error);
            Py_XDECREF(old);
            return list;
        }
        if (!message) return list;
        if (PyList_Append(list.get(), message.get()) < 0) return Ref();
    }
}

}  // namespace

namespace messages {

bool consume_buffer(InputBuffer* self) {
    if (!NOLKA_TRACE(self->log, "(si)", "Consumed first %d bytes", static_cast<int>(self->offset)))
        return false;
    Ref buffer = Ref::borrow(self->buffer);
    if (!PyByteArray_Check(buffer.get())) {
        raise_expected("bytearray", buffer.get());
        return false;
    }
    Py_ssize_t size = PyByteArray_GET_SIZE(buffer.get());
    Py_ssize_t n = self->offset < 0 ? 0 : self->offset;
    if (n > size) n = size;
    if (n > 0) {
        if (Py_REFCNT(buffer.get()) <= 2) {
            // Ours alone: drop the prefix in place. A bytearray does that by
            // moving its start, so many messages in one piece read in linear time.
            if (PySequence_DelSlice(buffer.get(), 0, n) < 0) return false;
        } else {
            // Shared (a shallow copy of this buffer, a memoryview): leave the
            // other holders their bytes and continue on a copy of the rest.
            Ref rest = Ref::steal(PyByteArray_FromStringAndSize(
                PyByteArray_AS_STRING(buffer.get()) + n, size - n));
            if (!rest) return false;
            set_field(self->buffer, rest.get());
        }
    }
    self->offset = 0;
    self->message_length = 0;
    return true;
}

PyObject* small_int(int v) {
    static PyObject* ints[256];
    PyObject*& slot = ints[v & 255];
    if (!slot) slot = PyLong_FromLong(v & 255);  // the interpreter's shared small ints
    return slot;
}

}  // namespace messages

namespace in {

Ref feed_data(InputBuffer* self, PyObject* data) {
    static PyObject* name = PyUnicode_InternFromString("feed_data");
    bool overridden;
    Ref override_ = find_override(self, name, as_cfunc(InputBuffer_py_feed_data), &overridden);
    if (!override_) return Ref();
    if (overridden) {
        Ref r = Ref::steal(PyObject_CallFunctionObjArgs(override_.get(), data, nullptr));
        if (r && !PyList_CheckExact(r.get())) {
            raise_expected("list", r.get());
            return Ref();
        }
        return r;
    }
    return feed_data_impl(self, data);
}

}  // namespace in

PyObject* InputBuffer_py_feed_data(PyObject* self, PyObject* data) {
    if (!check_bytes_arg("data", data)) return nullptr;
    return feed_data_impl(reinterpret_cast<InputBuffer*>(self), data).release();
}

PyObject* py_read_message(PyObject*, PyObject* buffer) {
    if (!check_bytes_arg("buffer", buffer)) return nullptr;
    Ref ib = new_input_buffer();
    if (!ib) return nullptr;
    auto* self = reinterpret_cast<InputBuffer*>(ib.get());
    Ref list = in::feed_data(self, buffer);
    if (!list) return nullptr;
    if (self->pending_error) {
        Ref exc = Ref::steal(self->pending_error);
        self->pending_error = nullptr;
        raise_again(std::move(exc));
        return nullptr;
    }
    return list.release();
}

}  // namespace nolka
