// Values by signature out: the dispatcher put_single, arrays, structures and
// dump_struct. Signatures travel as views into bytes objects, so walking a
// container allocates nothing for its element and field types.
#include <cstring>
#include <initializer_list>

#include "../companions/companions.h"
#include "../core/pending_list.h"
#include "../engine/engine.h"
#include "../gate/gate.h"
#include "../core/small_vector.h"
#include "output_buffer.h"

namespace nolka {
namespace out {

// ---------------------------------------------------------------------------
// Signature helpers

static inline bool has_byte(const SigView& s, char c) noexcept {
    // The size is tested first because an empty view may carry a null pointer, which memchr must
    // not be given.
    return s.size > 0 && std::memchr(s.data, c, static_cast<size_t>(s.size)) != nullptr;
}

// Returns `sig` itself, with `keep` untouched, when there is no brace; otherwise a view into a new
// bytes object owned by `keep`, which must then outlive the view. "a{sv}" becomes "a(sv)", so
// offsets and length stay the same. A view with null data means the allocation failed and the
// error is set.
SigView rewrite_braces_view(const SigView& sig, Ref& keep) {
    if (!has_byte(sig, '{') && !has_byte(sig, '}')) return sig;
    keep = Ref::steal(PyBytes_FromStringAndSize(sig.data, sig.size));
    if (!keep) return SigView{nullptr, 0, nullptr};
    // Writing into a bytes object is allowed here only because it was just made and nothing else
    // can see it yet.
    char* p = PyBytes_AS_STRING(keep.get());
    for (Py_ssize_t i = 0; i < sig.size; i++) {
        if (p[i] == '{') p[i] = '(';
        else if (p[i] == '}') p[i] = ')';
    }
    return view_of(keep.get());
}

// The complete types of a signature. A signature without parentheses is cut
// here (each type is a run of "a" and one more code); one with parentheses
// goes through split_signature, whose structure measuring is observable.
class TypeList {
public:
    TypeList() = default;
    TypeList(const TypeList&) = delete;
    TypeList& operator=(const TypeList&) = delete;

    // Earlier spans are not cleared, so one TypeList serves one split. Without parentheses the
    // spans point into the caller's bytes, which must outlive this object: "asu" gives {0, 2} and
    // {2, 1}. An empty signature gives no types and succeeds.
    bool split(const SigView& sig) {
        sig_ = sig;
        // A lone ")" takes this way too, so split_signature decides about unbalanced parentheses.
        if (has_byte(sig, '(') || has_byte(sig, ')')) {
            Ref whole = materialize(sig);
            if (!whole) return false;
            list_ = split_signature(whole.get());
            if (!list_) return false;
            return true;
        }
        Py_ssize_t pos = 0;
        while (pos < sig.size) {
            const Py_ssize_t start = pos;
            while (pos < sig.size && sig.data[pos] == 'a') pos++;
            // A run of "a" with no element code after it, such as "aa", ends here with the error
            // Python gives for indexing past the end.
            if (pos >= sig.size) {
                PyErr_SetString(PyExc_IndexError, "string index out of range");
                return false;
            }
            pos++;
            if (!spans_.push(Span{start, pos - start})) return false;
        }
        return true;
    }

    // A set `list_` marks a signature cut by split_signature; otherwise the spans hold the types.
    // The two are never filled together.
    Py_ssize_t size() const noexcept {
        return list_ ? PyList_GET_SIZE(list_.get()) : spans_.size();
    }

    // The view owns nothing. It stays good while this object and the signature given to split()
    // live; `i` must be below size(), as no bound is checked.
    SigView at(Py_ssize_t i) const noexcept {
        if (list_) return view_of(PyList_GET_ITEM(list_.get(), i));
        return subview(sig_, spans_[i].start, spans_[i].size);
    }

    Ref item(Py_ssize_t i) const { return materialize(at(i)); }

    // The list of complete types, as split_signature gives it.
    Ref as_list() const {
        if (list_) return Ref::borrow(list_.get());
        PendingList list(spans_.size());
        for (Py_ssize_t i = 0; i < spans_.size(); i++) {
            Ref t = item(i);
            if (!t || !list.put(t.release())) return Ref();
        }
        return list.take_list();
    }

private:
    // Offsets into `sig_`, not pointers of their own.
    struct Span {
        Py_ssize_t start, size;
    };

    SigView sig_{nullptr, 0, nullptr};
    Ref list_;
    SmallVector<Span, 16> spans_;
};

// Only the error matters; the types are thrown away. Without parentheses this proves just that the
// string can be cut into types, not that the codes are known: "zz" passes.
bool validate_signature(PyObject* signature) {
    TypeList types;
    return types.split(view_of(signature));
}

// ---------------------------------------------------------------------------
// Records on the module logger

// Calls logger.error(fmt, *args) with the pending exception saved; then the
// exception is raised again. If the record itself fails, its error is raised
// instead, with the saved one as its context.
static bool record_error(const char* fmt, std::initializer_list<PyObject*> args) {
    // The exception is put aside first because the lookups and the call below must not run with
    // one pending.
    SavedError saved;
    saved.normalize();
    bool ok = false;
    {
        Ref logger = module_global(names::logger);
        Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 1));
        Ref text = Ref::steal(PyUnicode_FromString(fmt));
        // If one of the three could not be made, `ok` stays false and the error of that step is
        // the one raised below.
        if (logger && tuple && text) {
            PyTuple_SET_ITEM(tuple.get(), 0, text.release());
            Py_ssize_t i = 1;
            // PyTuple_SET_ITEM takes over a reference while `args` only lends its objects, so a
            // new reference is made for each. Slot 0 holds the format, so the arguments start at
            // 1.
            for (PyObject* a : args) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(a).release());
            Ref error = Ref::steal(PyObject_GetAttr(logger.get(), names::error));
            if (error) ok = static_cast<bool>(Ref::steal(PyObject_Call(error.get(), tuple.get(), nullptr)));
        }
    }
    // The block has ended by now, so the logger, tuple and text are released before the exception
    // is put back. Both ways out return false, which lets callers write "return
    // record_error(...)".
    if (ok) {
        saved.restore();
        return false;
    }
    SavedError raised;
    raised.normalize();
    if (raised.value() && saved.value()) {
        // PyException_SetContext takes over a reference to the context, and `saved` still needs
        // its own.
        Py_INCREF(saved.value());
        PyException_SetContext(raised.value(), saved.value());
    }
    raised.restore();
    return false;
}

static bool raise_depth() {
    PyErr_Format(PyExc_ValueError,
                 "Value nested too deeply: more than %d levels of arrays, structures and variants",
                 kMaxDepth);
    return false;
}

// ---------------------------------------------------------------------------
// Text and bytes for "s", "o" and "g"

static PyObject* bytes_dunder() {
    static PyObject* name = nullptr;
    // A failed interning leaves the name null, so the next call tries again.
    if (!name) name = PyUnicode_InternFromString("__bytes__");
    return name;
}

// bytes(value); a bytes subclass that keeps bytes' own conversion is copied
// without the call.
static Ref to_bytes(PyObject* value) {
    if (PyBytes_CheckExact(value)) return Ref::borrow(value);
    if (PyBytes_Check(value)) {
        PyObject* name = bytes_dunder();
        if (!name) return Ref();
        // Comparing what the two types find catches an override anywhere in the subclass's bases.
        // Where bytes has no __bytes__ of its own, both lookups give null and still match.
        if (_PyType_Lookup(Py_TYPE(value), name) == _PyType_Lookup(&PyBytes_Type, name))
            return Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(value),
                                                        PyBytes_GET_SIZE(value)));
    }
    // This is Python's bytes(value) with all its meanings: 3 gives three zero bytes, and an
    // iterable of ints gives those bytes. It may run the value's own code.
    return Ref::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyBytes_Type), value, nullptr));
}

// A str in ASCII, anything else through bytes().
static Ref ascii_or_bytes(PyObject* value) {
    // A str with a character outside ASCII fails here with UnicodeEncodeError.
    if (PyUnicode_Check(value)) return Ref::steal(PyUnicode_AsASCIIString(value));
    return to_bytes(value);
}

static bool put_text(OutputBuffer* self, PyObject* value) {
    if (PyUnicode_Check(value)) {
        // A compact ASCII str stores exactly its UTF-8 form, so it is written from its own storage
        // with no bytes object in between.
        if (PyUnicode_IS_COMPACT_ASCII(value)) {
            return put_string_data(self, static_cast<const char*>(PyUnicode_DATA(value)),
                                   PyUnicode_GET_LENGTH(value));
        }
        // A str holding a lone surrogate has no UTF-8 form and fails here, before anything is
        // written.
        Ref encoded = Ref::steal(PyUnicode_AsUTF8String(value));
        if (!encoded) return false;
        return put_string(self, encoded.get());
    }
    if (!check_bytes_internal(value)) return false;
    return put_string(self, value);
}

static bool put_path(OutputBuffer* self, PyObject* value) {
    Ref raw = ascii_or_bytes(value);
    // The path is checked before the write, so a refused one leaves no bytes in the buffer.
    if (!raw || !assert_valid_path(raw.get())) return false;
    return put_string(self, raw.get());
}

static bool put_signature_value(OutputBuffer* self, PyObject* value) {
    if (PyLong_CheckExact(value)) {
        // bytes(n) is n zero bytes: refused by its length before they exist.
        int overflow = 0;
        // `overflow` is 1 above the range of long long and -1 below it, with no exception set in
        // either case. A negative value passes the tests below and is refused by bytes() itself,
        // while 0 to 255 goes on to become that many zero bytes.
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (n == -1 && PyErr_Occurred()) return false;
        if (overflow > 0 || n > 255) {
            if (overflow > 0 || n > PY_SSIZE_T_MAX) {
                PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
                return false;
            }
            return !signature_too_long(static_cast<Py_ssize_t>(n));
        }
    }
    Ref raw = ascii_or_bytes(value);
    if (!raw) return false;
    // A signature too long to write is refused before it is measured.
    if (PyBytes_GET_SIZE(raw.get()) > 255) return put_signature(self, raw.get());
    // Checked before writing, so a signature that cannot be cut into types adds nothing to the
    // buffer.
    if (!validate_signature(raw.get())) return false;
    return put_signature(self, raw.get());
}

static bool put_variant_value(OutputBuffer* self, PyObject* value) {
    // Three answers: negative for an error, zero for a plain value whose signature must be
    // guessed, positive for a value that carries its own signature and inner value.
    int enforced = companions::is_enforce_type(value);
    if (enforced < 0) return false;
    Ref signature;
    Ref inner;
    if (enforced) {
        signature = Ref::steal(PyObject_GetAttr(value, names::_signature));
        if (!signature) return false;
        inner = Ref::steal(PyObject_GetAttr(value, names::_value));
        if (!inner) return false;
    } else {
        signature = companions::guess_signature(value);
        if (!signature) return false;
        inner = Ref::borrow(value);
        // A failing trace fails the write, and it comes before put_variant, so no part of the
        // variant is in the buffer then.
        if (!NOLKA_TRACE(self->log, "(sOO)", "Guessed variant signature for %r: %s", value,
                         signature.get()))
            return false;
    }
    return put_variant(self, signature.get(), inner.get());
}

// ---------------------------------------------------------------------------
// The dispatcher

bool put_single(OutputBuffer* self, PyObject* signature, PyObject* value) {
    // None gets the error Python gives for subscripting it, before view_of would treat it as
    // bytes.
    if (signature == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    return put_single(self, view_of(signature), value);
}

// Membership of the code in the module attribute `primitives`, looked up now.
static int primitive_member(int code) {
    // Nothing is cached, so a change to `primitives`, even one made while a container is being
    // written, holds from the next lookup.
    Ref prims = module_global(names::primitives);
    if (!prims) return -1;
    Ref key = Ref::steal(PyLong_FromLong(code));
    if (!key) return -1;
    // An exact set is asked directly; another container goes through the general protocol, which
    // may run its own __contains__.
    if (PyAnySet_CheckExact(prims.get())) return PySet_Contains(prims.get(), key.get());
    return PySequence_Contains(prims.get(), key.get());
}

static bool put_primitive(OutputBuffer* self, int code, const SigView& sig, PyObject* value) {
    // `primitives` decides before the row does: a code taken out of it is refused although a row
    // exists, and a code added to it without a row ends in the "Unknown primitive" error.
    int member = primitive_member(code);
    if (member < 0) return false;
    if (!member) {
        Ref whole = materialize(sig);
        if (whole) PyErr_Format(PyExc_NotImplementedError, "Don't know what to do with %S", whole.get());
        return false;
    }
    const PrimitiveRow* row = primitive_row(code);
    bool ok;
    if (row) {
        ok = row->write(self, value);
    } else {
        PyErr_Format(PyExc_NotImplementedError, "Unknown primitive signature %d", code);
        ok = false;
    }
    // Only a TypeError is recorded on the logger. Other errors of the writer, such as a number out
    // of range, go up without a record from here.
    if (!ok && PyErr_ExceptionMatches(PyExc_TypeError)) {
        Ref number = Ref::steal(PyLong_FromLong(code));
        if (!number) return false;
        return record_error("Invalid value for primitive %s: %r", {number.get(), value});
    }
    return ok;
}

// Runs a container's body one level deeper.
template <class Body>
static bool nested(OutputBuffer* self, Body&& body) {
    // The test comes before the increment, so exactly kMaxDepth levels may be open at once. It
    // also bounds the C stack, since each level is a recursive call of put_single. The depth is
    // put back on failure too, leaving the buffer object's count balanced.
    if (self->depth >= kMaxDepth) return raise_depth();
    self->depth++;
    bool ok = body();
    self->depth--;
    return ok;
}

bool put_single(OutputBuffer* self, const SigView& sig, PyObject* value) {
    if (sig.size == 0) {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return false;
    }
    // Read as signed so that a byte above 127 turns negative and is refused below: 0xff becomes
    // -1.
    const int code = static_cast<int8_t>(sig.data[0]);
    return with_log(self->log, [&]() -> bool {
        if (code < 0) {
            // chr() of the code for the trace below
            PyErr_SetString(PyExc_ValueError, "chr() arg not in range(0x110000)");
            return false;
        }
        // The trace comes before the switch, so a value that then fails has already been traced.
        if (!NOLKA_TRACE(self->log, "(sCO)", "Putting single: %r, %r", code, value)) return false;
        switch (code) {
            case '(':
                return nested(self, [&]() {
                    // The call with no data only pads to 8, the alignment of a structure. The view
                    // then drops both parentheses: "(su)" has size 4, so 2 bytes from offset 1
                    // give "su". A lone "(" gives an empty view instead of a negative size.
                    return put_aligned(self, nullptr, 0, 8) &&
                           put_multiple(self, subview(sig, 1, sig.size >= 2 ? sig.size - 2 : 0),
                                        value);
                });
            case dbus_array:
                return nested(self, [&]() {
                    // Only the leading "a" is dropped: "aau" passes "au" on as the element type. A
                    // bare "a" passes an empty view, which put_array refuses.
                    return put_array(self, subview(sig, 1, sig.size - 1), value);
                });
            case dbus_string:
                return put_text(self, value);
            case dbus_path:
                return put_path(self, value);
            case dbus_signature:
                return put_signature_value(self, value);
            case dbus_variant:
                // A variant counts as a level because its value may hold another variant, which
                // the signature alone does not bound.
                return nested(self, [&]() { return put_variant_value(self, value); });
            default:
                return put_primitive(self, code, sig, value);
        }
    });
}

// ---------------------------------------------------------------------------
// Arrays

static bool finish_array(OutputBuffer* self, PyObject* buffer, Py_ssize_t after_length,
                         Py_ssize_t start);

// The element code when the items can be written as one run with no Python
// code run in between, so that a single look at `primitives` holds for all
// of them: a plain logger, an exact list or tuple (or bytes for "y") and a
// fixed-size code found in an exact set. 0 otherwise, -1 with an error.
static int fixed_run_code(OutputBuffer* self, const SigView& sig, PyObject* value) {
    // An exported buffer cannot grow: the general path reports that per item.
    if (!gate::writer(self->log, self->buffer)) return 0;
    const int code = static_cast<unsigned char>(sig.data[0]);
    const PrimitiveRow* row = primitive_row(code);
    if (!row) return 0;
    const bool bytes = PyBytes_CheckExact(value) || PyByteArray_CheckExact(value);
    if (bytes ? code != dbus_char : !(PyList_CheckExact(value) || PyTuple_CheckExact(value)))
        return 0;
    // The gate: `primitives` a plain set holding the code, nobody watching.
    const gate::Module* m = gate::module_state();
    return m && (m->primitive_bits & plan::code_bit(static_cast<char>(code))) ? code : 0;
}

bool put_array(OutputBuffer* self, const SigView& sig, PyObject* value) {
    if (sig.size == 0) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return false;
    }
    const unsigned char first = static_cast<unsigned char>(sig.data[0]);
    // Tested here and not left to put_single, because an empty array never reaches put_single.
    if (first > 127) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to char");
        return false;
    }
    const int alignment = get_alignment(static_cast<int8_t>(first));
    if (alignment < 0) return false;
    if (!trace(self->log, [&]() {
            Ref s = materialize(sig);
            if (!s) return Ref();
            return Ref::steal(Py_BuildValue("(sOO)", "Array of %s: %s", s.get(), value));
        }))
        return false;
    // A placeholder for the length, which is known only after the items are written; finish_array
    // patches it.
    if (!serialize_uint32(self, 0)) return false;
    // Measured after the write, so the length field starts at after_length - 4 however much
    // padding went before it.
    const Py_ssize_t after_length = buffer_length(self);
    if (after_length < 0) return false;
    Ref buffer = Ref::borrow(self->buffer);  // the length is patched into this one
    // Padding to the element's alignment follows the length even when the array is empty, and is
    // not counted in it. For two "t" items from offset 0: length at 0 to 4, padding to 8, `start`
    // 8, end 24, and 16 is patched in at 0.
    if (!put_aligned(self, nullptr, 0, alignment)) return false;
    const Py_ssize_t start = buffer_length(self);
    if (start < 0) return false;

    // The buffer's own array, as the value, is taken as it stands now rather
    // than iterated while it grows.
    Ref snapshot;
    if (value == self->buffer) {
        snapshot = Ref::steal(PyBytes_FromObject(value));
        if (!snapshot) return false;
        value = snapshot.get();
    }
    Py_ssize_t done = 0;
    const int run = fixed_run_code(self, sig, value);
    if (run < 0) return false;
    if (run) {
        if (PyBytes_CheckExact(value) || PyByteArray_CheckExact(value)) {
            const bool ok = PyBytes_CheckExact(value)
                ? put_aligned(self, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value))
                : put_aligned(self, PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value));
            if (!ok) return false;
            return finish_array(self, buffer.get(), after_length, start);
        }
        // `done` is where the loops below take up the items the run did not write. It is above
        // zero only for an exact list or tuple, so the iterator branch never has items to skip.
        done = put_fixed_run(self, *primitive_row(run), value, 0);
        if (done < 0) return false;
    }

    if (PyList_CheckExact(value)) {
        // By index, re-reading the size: an item's conversion may change the list.
        for (Py_ssize_t i = done; i < PyList_GET_SIZE(value); i++) {
            // Held because the conversion may remove the item from the list and drop its last
            // reference. A tuple keeps its items, so its loop needs no such hold.
            Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
            if (!put_single(self, sig, item.get())) return false;
        }
    } else if (PyTuple_CheckExact(value)) {
        for (Py_ssize_t i = done; i < PyTuple_GET_SIZE(value); i++) {
            if (!put_single(self, sig, PyTuple_GET_ITEM(value, i))) return false;
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(value));
        if (!it) return false;
        for (;;) {
            Ref item = Ref::steal(PyIter_Next(it.get()));
            // PyIter_Next gives null both at the end and on failure; only the error indicator
            // tells them apart.
            if (!item) {
                if (PyErr_Occurred()) return false;
                break;
            }
            if (!put_single(self, sig, item.get())) return false;
        }
    }
    return finish_array(self, buffer.get(), after_length, start);
}

// Steps 8 to 10 of an array: its length, the trace, the patch.
static bool finish_array(OutputBuffer* self, PyObject* buffer, Py_ssize_t after_length,
                         Py_ssize_t start) {
    const Py_ssize_t end = buffer_length(self);
    if (end < 0) return false;
    // Counted from `start`, so the padding between the length and the first item stays out.
    const Py_ssize_t length = end - start;
    if (length > static_cast<Py_ssize_t>(0xffffffffLL)) {
        PyErr_Format(PyExc_ValueError, "Array of %zd bytes is too long for its 32-bit length",
                     length);
        return false;
    }
    // The trace runs before the patch, so if it fails the length in the buffer is still 0.
    if (!NOLKA_TRACE(self->log, "(snnnn)", "Array items recorded, len=%d [%d:%d], length offset: %d",
                     length, start, end, after_length - 4))
        return false;
    // Negative when code run by an item's conversion has cut the buffer below `start`. After this
    // test and the one above, the cast to 32 bits loses nothing.
    if (length < 0) return raise_buffer_changed();
    return patch_uint32(self, buffer, after_length - 4, static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------------------
// Structures

static bool raise_mismatch(PyObject* args, const TypeList& types) {
    // If the list for the message cannot be made, that error is raised instead of the mismatch.
    Ref list = types.as_list();
    if (!list) return false;
    PyErr_Format(PyExc_ValueError, "Arguments (%R) don't match signature (%R)", args, list.get());
    return false;
}

// Steps of put_multiple inside its nesting scope; `sig` is rewritten bytes.
static bool put_fields(OutputBuffer* self, const SigView& sig, PyObject* args) {
    TypeList types;
    // All types are cut before the first field is written, so a bad signature late in the string
    // is found before any field's bytes go out.
    if (!types.split(sig)) return false;
    const Py_ssize_t count = types.size();
    const Py_ssize_t n = PyTuple_CheckExact(args) ? PyTuple_GET_SIZE(args) : PyObject_Length(args);
    if (n < 0) return false;
    // The count is settled before any field is written: "su" with three values fails here, not
    // after two writes.
    if (n != count) return raise_mismatch(args, types);

    auto put_item = [&](Py_ssize_t i, PyObject* item) -> bool {
        // record_error raises the same exception again, so each enclosing structure adds its own
        // record, innermost first. For "s(u)" with a value of the wrong type for "u",
        // put_primitive records the code, the inner fields record "u", and the outer ones record
        // "(u)".
        if (put_single(self, types.at(i), item)) return true;
        Ref t = types.item(i);
        Ref list = types.as_list();
        if (!t || !list) return false;
        return record_error("Failed to put %r as type %s while serializing args: %r as %r",
                            {item, t.get(), args, list.get()});
    };
    if (PyTuple_CheckExact(args)) {
        for (Py_ssize_t i = 0; i < count; i++) {
            if (!put_item(i, PyTuple_GET_ITEM(args, i))) return false;
        }
    } else if (PyList_CheckExact(args)) {
        for (Py_ssize_t i = 0; i < count; i++) {
            // The size is read again each time because converting an earlier item may have
            // shortened the list. Items added meanwhile are ignored, as `count` is fixed.
            if (i >= PyList_GET_SIZE(args)) return raise_mismatch(args, types);  // shrunk
            Ref item = Ref::borrow(PyList_GET_ITEM(args, i));
            if (!put_item(i, item.get())) return false;
        }
    } else {
        // Exactly one item per field: a length that lied leaves the rest unread.
        Ref it = Ref::steal(PyObject_GetIter(args));
        if (!it) return false;
        for (Py_ssize_t i = 0; i < count; i++) {
            Ref item = Ref::steal(PyIter_Next(it.get()));
            // An iterator that ends early is a mismatch, while one that raised keeps its own
            // error.
            if (!item) return PyErr_Occurred() ? false : raise_mismatch(args, types);
            if (!put_item(i, item.get())) return false;
        }
    }
    return true;
}

bool put_multiple(OutputBuffer* self, const SigView& signature, PyObject* args) {
    Ref keep;
    // `keep` is declared outside the lambda because it may own the bytes that `sig` points into
    // until put_fields returns.
    SigView sig = rewrite_braces_view(signature, keep);
    // A view that came in with null data comes back unchanged and is no failure; only data lost on
    // the way means the rewrite failed.
    if (!sig.data && signature.data) return false;
    return with_log(self->log, [&]() -> bool { return put_fields(self, sig, args); });
}

bool put_multiple(OutputBuffer* self, PyObject* signature, PyObject* args) {
    Ref sig;
    if (PyUnicode_Check(signature)) {
        sig = Ref::steal(PyUnicode_AsASCIIString(signature));
        if (!sig) return false;
    } else {
        sig = Ref::borrow(signature);
    }
    Ref rewritten;
    if (gate::has_bytes_replace(sig.get())) {
        Ref keep;
        SigView v = rewrite_braces_view(view_of(sig.get()), keep);
        if (!v.data) return false;
        if (keep) {
            rewritten = std::move(keep);
        } else if (PyBytes_CheckExact(sig.get())) {
            rewritten = std::move(sig);
        } else {
            // bytes.replace of a subclass gives exact bytes
            rewritten = Ref::steal(PyBytes_FromStringAndSize(v.data, v.size));
        }
    } else {
        rewritten = rewrite_braces(sig.get());
    }
    if (!rewritten) return false;
    return with_log(self->log, [&]() -> bool {
        if (!PyBytes_CheckExact(rewritten.get())) {
            raise_expected("bytes", rewritten.get());
            return false;
        }
        return put_fields(self, view_of(rewritten.get()), args);
    });
}

}  // namespace out

// ---------------------------------------------------------------------------

PyObject* py_dump_struct(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const kw[] = {"signature", "args"};
    PyObject* values[2];
    if (!parse_args("dump_struct", args, kwargs, kw, 2, 2, values)) return nullptr;
    Ref fast = out::fast_dump(values[0], values[1]);
    if (fast) return fast.release();
    Ref ob = new_output_buffer();
    if (!ob) return nullptr;
    if (!check_bytes_internal(values[0])) return nullptr;
    auto* self = reinterpret_cast<OutputBuffer*>(ob.get());
    if (!out::put_single(self, values[0], values[1])) return nullptr;
    return Ref::borrow(self->buffer).release();
}

}  // namespace nolka
