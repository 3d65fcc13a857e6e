// Owned references and the error convention shared by every subsystem.
//
// A raw PyObject* in this code base is always borrowed. A Ref owns exactly one
// strong reference: it moves, never copies, and releases in its destructor, so
// an early return on an error path cannot leak. An internal operation reports
// failure by returning a null Ref, `false` or -1 with the Python error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace nolka {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Take ownership of a new reference (may be null: then the Ref is null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Add a reference to a borrowed object.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    static Ref none() noexcept { return borrow(Py_None); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hand the reference back to Python (to return it from a C entry point).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Replace an owned struct field with a new strong reference to `value`.
inline void set_field(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    Py_XINCREF(value);
    field = value;
    Py_XDECREF(old);
}

// The pending exception, fetched and restored as one unit.
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
    // Normalize so that value() is the exception instance.
    void normalize() noexcept {
        if (type_) {
            PyErr_NormalizeException(&type_, &value_, &tb_);
            if (value_ && tb_) PyException_SetTraceback(value_, tb_);
        }
    }
    PyObject* type() const noexcept { return type_; }
    PyObject* value() const noexcept { return value_; }
    PyObject* traceback() const noexcept { return tb_; }
    void restore() noexcept {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Cast a method implementation to the PyCFunction slot type without the
// function-type-cast warning.
template <class F>
inline PyCFunction as_cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace nolka

// Defines a static type object; its slots are filled at start-up.
#define NOLKA_STATIC_TYPE(name)                                           \
    _Pragma("GCC diagnostic push")                                        \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"") \
    PyTypeObject name = {PyVarObject_HEAD_INIT(nullptr, 0)};              \
    _Pragma("GCC diagnostic pop")
