// Values by signature in: the dispatcher pop_single, rows of values
// (pop_multiple), arrays (pop_array) and the module function load_struct.
#include <cstring>

#include "../companions/companions.h"
#include "../core/pending_list.h"
#include "../gate/gate.h"
#include "../core/small_vector.h"
#include "decode_internal.h"
#include "fast.h"

namespace nolka {
namespace in {

namespace {

// signature[0] as a signed 8-bit type code.
bool first_code(PyObject* signature, int8_t* code) {
    // Exact bytes are read directly. Any other object is indexed through its own item lookup
    // further down, so a subclass that overrides indexing is honoured.
    if (PyBytes_CheckExact(signature)) {
        if (PyBytes_GET_SIZE(signature) == 0) {
            PyErr_SetString(PyExc_IndexError, "index out of range");
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(PyBytes_AS_STRING(signature)[0]);
        // The code is stored in a signed 8-bit integer, so 127 is the largest byte that fits; 128
        // would turn negative.
        if (c > 127) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to char");
            return false;
        }
        *code = static_cast<int8_t>(c);
        return true;
    }
    Ref index = Ref::steal(PyLong_FromLong(0));
    if (!index) return false;
    Ref item = Ref::steal(PyObject_GetItem(signature, index.get()));
    return item && element_to_char(item.get(), code);
}

// len(signature) == 1, asserted while assertions are enabled.
bool assert_one_code(PyObject* signature) {
    if (!assertions_enabled()) return true;
    const Py_ssize_t n =
        PyBytes_CheckExact(signature) ? PyBytes_GET_SIZE(signature) : PyObject_Size(signature);
    // A negative size means the object's own length method failed and its error is already set.
    if (n < 0) return false;
    return n == 1 || raise_assertion();
}

// signature[-1] == ")", asserted while assertions are enabled.
bool assert_closing_paren(PyObject* signature) {
    if (!assertions_enabled()) return true;
    if (PyBytes_CheckExact(signature)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(signature);  // at least 1 here
        // "(ii)" passes, while a lone "(" fails because its only byte is also its last.
        return PyBytes_AS_STRING(signature)[n - 1] == ')' || raise_assertion();
    }
    Ref index = Ref::steal(PyLong_FromLong(-1));
    if (!index) return false;
    Ref item = Ref::steal(PyObject_GetItem(signature, index.get()));
    if (!item) return false;
    Ref paren = Ref::steal(PyLong_FromLong(')'));
    if (!paren) return false;
    const int same = PyObject_RichCompareBool(item.get(), paren.get(), Py_EQ);
    if (same < 0) return false;
    return same || raise_assertion();
}

// signature[1:] (drop_last false) or signature[1:-1] (drop_last true).
Ref cut_signature(PyObject* signature, bool drop_last) {
    if (PyBytes_CheckExact(signature)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(signature);
        // For "(ii)" n is 4 and the cut is the 2 bytes "ii"; for "ai" it is "i". A lone "(" gives
        // -1, clamped to 0, and yields empty bytes as the Python slice would.
        Py_ssize_t len = n - 1 - (drop_last ? 1 : 0);
        if (len < 0) len = 0;
        return Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(signature) + 1, len));
    }
    Ref start = Ref::steal(PyLong_FromLong(1));
    // A stop of None makes the slice run to the end, which is what an array's element signature
    // needs.
    Ref stop = drop_last ? Ref::steal(PyLong_FromLong(-1)) : Ref::none();
    if (!start || !stop) return Ref();
    Ref slice = Ref::steal(PySlice_New(start.get(), stop.get(), nullptr));
    if (!slice) return Ref();
    return Ref::steal(PyObject_GetItem(signature, slice.get()));
}

// cut_signature through the buffer's cache: the elements of an array share
// one signature object, so each is cut only once. Whether the last byte is
// dropped follows from the first ("(" or "a"), so the object alone is the key.
Ref inner_signature(InputBuffer* self, PyObject* signature, bool drop_last) {
    // Below three bytes the cut is at most one byte long, and CPython shares such small bytes
    // objects anyway, so a cache slot would gain nothing.
    if (!PyBytes_CheckExact(signature) || PyBytes_GET_SIZE(signature) < 3)
        return cut_signature(signature, drop_last);
    // The slot comes from the object's address with its low bits dropped: 0x1040 >> 5 is 130, and
    // 130 % 4 selects slot 2.
    const int slot = static_cast<int>((reinterpret_cast<uintptr_t>(signature) >> 5) %
                                      static_cast<uintptr_t>(kInnerCache));
    // Comparing addresses is enough because the slot owns its key: while it is held, no other
    // object can take that address, and bytes never change.
    if (self->inner_key[slot] == signature) return Ref::borrow(self->inner_value[slot]);
    Ref inner = cut_signature(signature, drop_last);
    if (!inner) return Ref();
    // Key and value must be replaced together. Two signatures that fall on the same slot evict
    // each other, which costs another cut but never returns the wrong one.
    set_field(self->inner_key[slot], signature);
    set_field(self->inner_value[slot], inner.get());
    return inner;
}

// The row for a tight loop over an array's elements, or null. The loop is
// equivalent to reading every element through pop_single only when nothing
// observable happens between elements: trace messages go nowhere, the element
// type is one primitive code, and the gate finds `primitives` a plain set
// holding it (its membership test then runs no Python code).
const PrimitiveRow* run_row(InputBuffer* self, PyObject* signature, int8_t code, bool* failed) {
    *failed = false;
    if (!quiet(self) || !PyBytes_CheckExact(signature) || PyBytes_GET_SIZE(signature) != 1)
        return nullptr;
    const PrimitiveRow* row = primitive_row(code);
    if (!row || row->width != alignments[static_cast<uint8_t>(code)]) return nullptr;
    const gate::Module* m = gate::module_state();
    return m && (m->primitive_bits & plan::code_bit(static_cast<char>(code))) ? row : nullptr;
}

// Gives a list grown item by item the room of its items only, as the engine
// sizes the arrays it reads, so that both paths' lists are alike to
// sys.getsizeof too.
void fit(PyObject* list) noexcept {
#ifndef Py_GIL_DISABLED
    auto* l = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0 || l->allocated <= n) return;
    auto* items = static_cast<PyObject**>(
        PyMem_Realloc(l->ob_item, sizeof(PyObject*) * static_cast<size_t>(n)));
    if (!items) return;  // the larger room stays
    l->ob_item = items;
    l->allocated = n;
#else
    (void)list;
#endif
}

// The lengths of a signature's complete types.
using Lengths = SmallVector<Py_ssize_t, 16>;

Ref format_text(const char* format, Ref args) {
    // Callers may pass the result of building the tuple unchecked: a null one comes straight back
    // with its error still set.
    if (!args) return Ref();
    Ref fmt = Ref::steal(PyUnicode_FromString(format));
    if (!fmt) return Ref();
    return Ref::steal(PyUnicode_Format(fmt.get(), args.get()));
}

}  // namespace

Ref rewrite_signature(PyObject* signature) {
    if (!PyBytes_CheckExact(signature) && gate::has_bytes_replace(signature)) {
        // bytes.replace of a subclass instance returns new exact bytes.
        const char* s = PyBytes_AS_STRING(signature);
        const Py_ssize_t n = PyBytes_GET_SIZE(signature);
        Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
        if (!out) return Ref();
        char* d = PyBytes_AS_STRING(out.get());
        for (Py_ssize_t i = 0; i < n; i++) d[i] = s[i] == '{' ? '(' : s[i] == '}' ? ')' : s[i];
        return out;
    }
    if (PyBytes_CheckExact(signature)) {
        const char* s = PyBytes_AS_STRING(signature);
        const Py_ssize_t n = PyBytes_GET_SIZE(signature);
        if (!std::memchr(s, '{', n) && !std::memchr(s, '}', n)) return Ref::borrow(signature);
        // A fresh object (never a cached one-byte bytes object).
        Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
        if (!out) return Ref();
        char* d = PyBytes_AS_STRING(out.get());
        for (Py_ssize_t i = 0; i < n; i++) d[i] = s[i] == '{' ? '(' : s[i] == '}' ? ')' : s[i];
        return out;
    }
    Ref out = rewrite_braces(signature);
    if (out && !PyBytes_CheckExact(out.get())) {
        raise_expected("bytes", out.get());
        return Ref();
    }
    return out;
}

// Only the first code selects the reader. Containers recurse through pop_multiple, pop_array or
// pop_variant and come back here for their parts, and an empty Ref travels up through every level
// with the Python error set.
Ref pop_single(InputBuffer* self, PyObject* signature) {
    int8_t code;
    if (!first_code(signature, &code)) return Ref();
    return with_log(self->log, [&]() -> Ref {
        switch (code) {
            case '(': {
                if (!assert_closing_paren(signature)) return Ref();
                DepthGuard depth(self);
                // Entering the level comes before aligning, so a refused level moves no offset.
                // The depth is also part of what take_frame matches, so a resumed attempt must
                // nest exactly as the one before it.
                if (!depth.enter() || !align(self, 8)) return Ref();
                Ref fields = inner_signature(self, signature, true);
                if (!fields) return Ref();
                return pop_multiple(self, fields.get());
            }
            case 'a': {
                DepthGuard depth(self);
                if (!depth.enter()) return Ref();
                // Nothing is aligned here, unlike for a structure: the array's length comes first,
                // and pop_array aligns to the element type after reading it. For "aai" the element
                // signature is "ai".
                Ref element = inner_signature(self, signature, false);
                if (!element) return Ref();
                return pop_array(self, element.get());
            }
            case 'v': {
                if (!assert_one_code(signature)) return Ref();
                DepthGuard depth(self);
                if (!depth.enter()) return Ref();
                return pop_variant(self);
            }
            case 's':
                if (!assert_one_code(signature)) return Ref();
                return pop_string_text(self);
            case 'o': {
                if (!assert_one_code(signature)) return Ref();
                // Object paths and signatures are fetched as raw bytes, from which the companion
                // type is built; only plain strings are decoded to str directly.
                Ref raw = pop_string(self);
                if (!raw) return Ref();
                return companions::object_path(raw.get());
            }
            case 'g': {
                if (!assert_one_code(signature)) return Ref();
                Ref raw = pop_signature(self);
                if (!raw) return Ref();
                return companions::signature(raw.get());
            }
            default:
                break;
        }
        // Membership is asked only after the codes above have been ruled out, so adding one of
        // those to the set would not change how it is read.
        const int member = is_primitive(code);
        if (member < 0) return Ref();
        if (member) {
            if (!assert_one_code(signature)) return Ref();
            return pop_primitive(self, code);
        }
        PyErr_SetNone(PyExc_NotImplementedError);
        return Ref();
    });
}

Ref pop_multiple(InputBuffer* self, PyObject* signature) {
    Ref sig = rewrite_signature(signature);
    if (!sig) return Ref();
    if (Ref fast = fast::pop_multiple(self, sig.get())) return fast;
    return with_log(self->log, [&]() -> Ref {
        PyObject* s = sig.get();
        const Py_ssize_t n = PyBytes_GET_SIZE(s);
        // Every complete type is measured before any value is read, as a
        // split would.
        Lengths lengths;
        Py_ssize_t count = 0;
        for (Py_ssize_t pos = 0; pos < n; count++) {
            const Py_ssize_t m = get_next_item_length(s, pos);
            if (m < 0 || !lengths.push(m)) return Ref();
            pos += m;
        }
        const int64_t entry = self->offset;
        const bool recording = header_recording(self);
        // The values stay in storage of their own until all are read.
        PendingList values(count);
        int64_t resume_at = 0;
        if (recording && take_frame(self, false, s, entry, 0, &values, &resume_at) &&
            values.size() < count) {
            self->offset = static_cast<int32_t>(resume_at);
        } else {
            values = PendingList(count);
        }
        const Py_ssize_t first = values.size();
        Py_ssize_t pos = 0;
        for (Py_ssize_t i = 0; i < first; i++) pos += lengths[i];
        for (Py_ssize_t i = first; i < count; i++) {
            const Py_ssize_t m = lengths[i];
            const int64_t before = self->offset;
            Ref item = m == n ? Ref::borrow(s)
                              : Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(s) + pos, m));
            if (!item) return Ref();
            Ref value = pop_single(self, item.get());
            if (!value) {
                if (recording) keep_frame(self, false, s, entry, 0, std::move(values), before);
                return Ref();
            }
            if (!values.put(value.release())) return Ref();
            pos += m;
        }
        return values.take_list();
    });
}

Ref pop_array_impl(InputBuffer* self, PyObject* signature) {
    if (Ref fast = fast::pop_array(self, signature)) return fast;
    int32_t raw;
    if (!pop_int32(self, &raw)) return Ref();
    const uint32_t length = static_cast<uint32_t>(raw);
    return with_log(self->log, [&]() -> Ref {
        PyObject* me = as_object(self);
        if (!IN_TRACE(self, "(sO)", "Popping array from %s", me)) return Ref();
        int8_t code;
        if (!first_code(signature, &code)) return Ref();
        const int alignment = get_alignment(code);
        if (alignment < 0 || !align(self, alignment)) return Ref();
        const int64_t end = static_cast<int64_t>(self->offset) + length;
        // The trace message's own look-up of the alignment: skipped with the
        // default log only while `primitives` is a plain set (its membership
        // test is then not seen).
        const gate::Module* plain = quiet(self) ? gate::module_state() : nullptr;
        if (!plain) {
            const int again = get_alignment(code);
            if (again < 0) return Ref();
            if (!quiet(self)) {
                Ref text = format_text("Reading array %s, len %d, item alignment %d",
                                       Ref::steal(Py_BuildValue("(Oki)", signature,
                                                                static_cast<unsigned long>(length),
                                                                again)));
                if (!text || !IN_TRACE(self, "(O)", text.get())) return Ref();
            }
        }
        const int64_t entry = self->offset;
        const bool recording = header_recording(self);
        Ref result;
        PendingList kept;
        int64_t resume_at = 0;
        if (recording && take_frame(self, true, signature, entry, end, &kept, &resume_at)) {
            self->offset = static_cast<int32_t>(resume_at);
            result = kept.take_list();
        } else {
            result = Ref::steal(PyList_New(0));
        }
        if (!result) return Ref();
        // What a frame keeps of the array: its elements so far, copied out.
        auto keep = [&](int64_t at) {
            if (!PyErr_ExceptionMatches(BufferIsTooShort)) return;
            SavedError short_read;
            PendingList values;
            const bool copied = values.put_all(
                reinterpret_cast<PyListObject*>(result.get())->ob_item, PyList_GET_SIZE(result.get()));
            PyErr_Clear();  // without room the array is decoded again next time
            short_read.restore();
            if (copied) keep_frame(self, true, signature, entry, end, std::move(values), at);
        };
        bool failed = false;
        const PrimitiveRow* row =
            self->offset < end ? run_row(self, signature, code, &failed) : nullptr;
        if (failed) return Ref();
        if (row) {
            if (!pop_primitive_run(self, row, end, result.get())) {
                // The run's elements are contiguous from the first one.
                if (recording) keep(entry + PyList_GET_SIZE(result.get()) * row->width);
                return Ref();
            }
        } else {
            while (self->offset < end) {
                const int64_t before = self->offset;
                if (!IN_TRACE(self, "(slL)", "Next array item, offset %d/%d",
                              static_cast<long>(before), static_cast<long long>(end)))
                    return Ref();
                Ref value = pop_single(self, signature);
                if (!value) {
                    if (recording) keep(before);
                    return Ref();
                }
                if (PyList_Append(result.get(), value.get()) < 0) return Ref();
                if (self->offset <= before) {
                    PyErr_Format(PyExc_ValueError,
                                 "Array of %R with length %lu never ends: its elements "
                                 "occupy no bytes",
                                 signature, static_cast<unsigned long>(length));
                    return Ref();
                }
            }
        }
        if (!IN_TRACE(self, "(sLO)", "End of array, expected %d, buffer %s",
                      static_cast<long long>(end), me))
            return Ref();
        fit(result.get());
        return result;
    });
}

}  // namespace in

// Decodes one value of any single type, not just a structure, from a throwaway buffer. Bytes left
// over after that value are not looked at.
PyObject* py_load_struct(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const kw[] = {"signature", "data"};
    PyObject* values[2];
    if (!parse_args("load_struct", args, kwargs, kw, 2, 2, values)) return nullptr;
    PyObject* signature = values[0];
    PyObject* data = values[1];
    if (!check_bytes_arg("data", data)) return nullptr;
    // None is turned away here because the macros below read the object as bytes without checking
    // it.
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "cannot convert 'NoneType' object to bytearray");
        return nullptr;
    }
    Ref ib = new_input_buffer();
    if (!ib) return nullptr;
    // The decoder works on its own bytearray copy, so the caller's immutable bytes stay untouched.
    Ref copy = Ref::steal(
        PyByteArray_FromStringAndSize(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)));
    if (!copy) return nullptr;
    auto* self = reinterpret_cast<InputBuffer*>(ib.get());
    set_field(self->buffer, copy.get());
    // As in pop_multiple, an empty result only means that the general reader takes its turn; its
    // own empty result becomes null with the error set.
    if (Ref fast = in::fast::pop_single(self, signature)) return fast.release();
    return in::pop_single(self, signature).release();
}

}  // namespace nolka
