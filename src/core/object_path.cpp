// Shape check of object paths: a leading slash always; no empty element and
// no trailing slash while assertions are enabled.
#include <cstring>

#include "type_tables.h"

namespace nolka {

// Expects exact bytes or None, because the macros below do not check the type.
bool assert_valid_path(PyObject* path) {
    if (path == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    const char* s = PyBytes_AS_STRING(path);
    const Py_ssize_t len = PyBytes_GET_SIZE(path);
    if (len == 0) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return false;
    }
    if (s[0] != '/') {
        Ref text = Ref::steal(PyObject_Repr(path));
        if (!text) return false;
        // The cast to unsigned char prints bytes from 0x80 up as 128 to 255 instead of negative
        // numbers; b'abc' ends in (97).
        PyErr_Format(PyExc_ValueError, "Object path does not start with '/': %U (%d)",
                     text.get(), static_cast<int>(static_cast<unsigned char>(s[0])));
        return false;
    }
    if (assertions_enabled()) {
        // Stopping one short keeps s[i + 1] within the path; "/a//b" fails at i = 2.
        for (Py_ssize_t i = 0; i + 1 < len; i++) {
            if (s[i] == '/' && s[i + 1] == '/')
                return raise_assertion("Object path contains empty element ('//')");
        }
        // The length test lets the root path "/" through.
        if (len >= 2 && s[len - 1] == '/') return raise_assertion("Object path ends with '/'");
    }
    return true;
}

PyObject* py_assert_valid_path(PyObject*, PyObject* path) {
    // None passes this check and gets its TypeError from assert_valid_path.
    if (!check_bytes_arg("path", path)) return nullptr;
    if (!assert_valid_path(path)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace nolka
