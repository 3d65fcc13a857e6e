// Cutting signatures into complete types. Only parentheses are matched;
// braces and letters are one-byte types. Runs of "a" are measured
// iteratively, so no signature can exhaust the native stack.
#include "type_tables.h"

namespace nolka {

static void raise_index_out_of_range() {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
}

// Measures the structure whose '(' sits at offset, both outer parentheses included. For "a(yv)"
// with offset 1 the scan reads y, v and ')', depth drops to 0 and the result is 4. The caller must
// already have seen the '(' there, since this function does not look at it again.
static Py_ssize_t get_structure_length(PyObject* signature, Py_ssize_t offset) {
    Ref logger = module_global(names::logger);
    if (!logger) return -1;
    Ref off = Ref::steal(PyLong_FromSsize_t(offset));
    if (!off) return -1;
    // The trace is sent before the scan, so it appears even for a malformed structure, and an
    // exception from the logger ends the measurement with -1.
    Ref r = Ref::steal(PyObject_CallMethod(logger.get(), "warning", "sOO", "struct len %s %d",
                                           signature, off.get()));
    if (!r) return -1;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(signature));
    Py_ssize_t depth = 1;
    Py_ssize_t count = 1;
    for (;;) {
        // Tested before each read, so an unclosed structure such as "(yv" ends here and not past
        // the last byte.
        if (offset + count >= PyBytes_GET_SIZE(signature)) {
            Ref text = Ref::steal(PyObject_Str(signature));
            if (!text) return -1;
            PyErr_Format(PyExc_ValueError, "Invalid signature %U: one or more ')' missing",
                         text.get());
            return -1;
        }
        unsigned char c = s[offset + count];
        // Applies only between parentheses. Outside them get_next_item_length counts such a byte
        // as an ordinary one-byte type.
        if (c > 127) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to char");
            return -1;
        }
        if (c == '(') depth++;
        if (c == ')') depth--;
        count++;
        if (depth == 0) return count;
    }
}

// The result is the leading run of "a" plus the element type: "aau" gives 2 + 1, "a(yv)" gives 1 +
// 4. Since braces are single types here, "a{sv}" yields just 2, for "a{"; rewrite_braces has to
// run first for a dict entry to be measured whole.
Py_ssize_t get_next_item_length(PyObject* signature, Py_ssize_t offset) {
    const char* s = PyBytes_AS_STRING(signature);
    const Py_ssize_t len = PyBytes_GET_SIZE(signature);
    Py_ssize_t pos = offset;
    for (;;) {
        // Also reached when a run of "a" has no element type after it, as in "a" or "yaa".
        if (pos < 0 || pos >= len) {
            raise_index_out_of_range();
            return -1;
        }
        if (s[pos] != 'a') break;
        pos++;  // an array: one more code, then its element type
    }
    const Py_ssize_t arrays = pos - offset;
    if (s[pos] == ')') {
        Ref text = Ref::steal(PyObject_Str(signature));
        if (!text) return -1;
        PyErr_Format(PyExc_ValueError, "Invalid signature %U: mismatched ')' at position %zd",
                     text.get(), pos);
        return -1;
    }
    if (s[pos] == '(') {
        Py_ssize_t n = get_structure_length(signature, pos);
        if (n < 0) return -1;
        return arrays + n;
    }
    return arrays + 1;
}

// "ya(yv)u" becomes y, a(yv) and u, and an empty signature an empty list. A successful measurement
// is at least 1, so pos always advances and the loop ends. An error drops the partial list.
Ref split_signature(PyObject* signature) {
    if (signature == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return Ref();
    }
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return Ref();
    const Py_ssize_t len = PyBytes_GET_SIZE(signature);
    Py_ssize_t pos = 0;
    while (pos < len) {
        Py_ssize_t n = get_next_item_length(signature, pos);
        if (n < 0) return Ref();
        Ref item = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(signature) + pos, n));
        if (!item || PyList_Append(result.get(), item.get()) < 0) return Ref();
        pos += n;
    }
    return result;
}

// The argument check has to come first, because split_signature reads the object with unchecked
// PyBytes macros.
PyObject* py_split_signature(PyObject*, PyObject* signature) {
    if (!check_bytes_arg("signature", signature)) return nullptr;
    return split_signature(signature).release();
}

}  // namespace nolka
