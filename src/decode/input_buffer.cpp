// The InputBuffer type: construction, text form and Python-visible methods.
#include "input_buffer.h"

#include "../companions/companions.h"
#include "../core/pickle.h"

namespace nolka {

// Manages the life of InputBuffer objects and decides whether a read runs a subclass's Python
// method or the module's own code. Allocation gives every field a value that traversal, clearing
// and deallocation can handle; initialisation then installs the logger, an empty byte array and a
// message. The Python-visible methods to_str, pop_int32 and pop_array go straight to the _impl
// functions, so an override that calls the base method does not come back to itself. Internal
// callers use the functions of the same names in namespace in, which look for an override first.
static PyObject* IB_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* ib = reinterpret_cast<InputBuffer*>(self);
    Py_INCREF(Py_None);
    ib->buffer = Py_None;
    ib->offset = 0;
    ib->message_length = 0;
    Py_INCREF(Py_None);
    ib->log = Py_None;
    Py_INCREF(Py_None);
    ib->current_message = Py_None;
    ib->depth = 0;
    ib->read_end = -1;
    ib->pending_error = nullptr;
    for (int i = 0; i < kInnerCache; i++) ib->inner_key[i] = ib->inner_value[i] = nullptr;
    ib->progress = nullptr;
    ib->short_stop = 0;
    ib->unchecked_fill = 0;
    ib->reading = false;
    return self;
}

static int IB_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!parse_no_args("__init__", args, kwargs)) return -1;
    auto* ib = reinterpret_cast<InputBuffer*>(self);
    Ref logger = module_global(names::logger);
    if (!logger) return -1;
    Ref log = new_recursive_logger(logger.get());
    if (!log) return -1;
    // Each field is replaced as soon as its new object exists, so a failure further down leaves
    // the earlier fields new and the later ones as they were.
    set_field(ib->log, log.get());
    Ref buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!buffer) return -1;
    set_field(ib->buffer, buffer.get());
    ib->offset = 0;
    ib->message_length = 0;
    Ref msg = companions::new_message();
    if (!msg) return -1;
    set_field(ib->current_message, msg.get());
    // __init__ can be called again on a used object: an error held back from the old data, and
    // frames that describe the old byte array, must not outlive them.
    Py_CLEAR(ib->pending_error);
    in::drop_progress(ib);
    return 0;
}

// The inner cache is left out because its keys and values are bytes objects, which cannot be part
// of a reference cycle.
static int IB_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* ib = reinterpret_cast<InputBuffer*>(self);
    Py_VISIT(ib->buffer);
    Py_VISIT(ib->log);
    Py_VISIT(ib->current_message);
    Py_VISIT(ib->pending_error);
    return 0;
}

static int IB_clear(PyObject* self) {
    auto* ib = reinterpret_cast<InputBuffer*>(self);
    // None rather than null: other objects of the cycle may still reach this one until it is
    // deallocated, and None is a state these fields may have.
    set_field(ib->buffer, Py_None);
    set_field(ib->log, Py_None);
    set_field(ib->current_message, Py_None);
    Py_CLEAR(ib->pending_error);
    clear_inner_cache(ib);
    in::drop_progress(ib);
    return 0;
}

static void IB_dealloc(PyObject* self) {
    // Untracked first, so that a collection set off by the releases below does not traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    auto* ib = reinterpret_cast<InputBuffer*>(self);
    Py_CLEAR(ib->buffer);
    Py_CLEAR(ib->log);
    Py_CLEAR(ib->current_message);
    Py_CLEAR(ib->pending_error);
    clear_inner_cache(ib);
    in::drop_progress(ib);
    Py_TYPE(self)->tp_free(self);
}

// Does not test `reading` itself: every call raises, so the caller decides when it applies. The
// constant false lets a caller raise and fail in one expression.
bool refuse_while_reading(InputBuffer*, const char* operation) {
    PyErr_Format(PyExc_RuntimeError,
                 "InputBuffer.%s called while feed_data of the same buffer runs (from a "
                 "finalizer or a collection callback?)",
                 operation);
    return false;
}

void clear_inner_cache(InputBuffer* self) {
    for (int i = 0; i < kInnerCache; i++) {
        // Py_CLEAR nulls the slot before it drops the reference, so code run by the release never
        // sees a dangling pointer, and clearing twice does no harm.
        Py_CLEAR(self->inner_key[i]);
        Py_CLEAR(self->inner_value[i]);
    }
}

static PyObject* IB_to_str(PyObject* self, PyObject*) {
    return in::to_str_impl(reinterpret_cast<InputBuffer*>(self)).release();
}

// Unlike the to_str method, str() takes the dispatching path, so a subclass that overrides only
// to_str changes its str() too.
static PyObject* IB_str(PyObject* self) {
    return in::to_str(reinterpret_cast<InputBuffer*>(self)).release();
}

static PyObject* IB_pop_int32(PyObject* self, PyObject*) {
    int32_t v;
    if (!in::pop_int32_impl(reinterpret_cast<InputBuffer*>(self), &v)) return nullptr;
    return PyLong_FromLong(v);
}

static PyObject* IB_pop_array(PyObject* self, PyObject* signature) {
    return in::pop_array_impl(reinterpret_cast<InputBuffer*>(self), signature).release();
}

// The override of `name`, bound to the object, when the object's class has
// one (an attribute of the instance is none); returns a null Ref with no
// error set when the module's own implementation applies.
static Ref find_override(InputBuffer* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (type == &InputBuffer_Type) return Ref();
    PyObject* found = _PyType_Lookup(type, name);
    // Compared by identity: a subclass that merely inherits the method finds the very object that
    // the base type holds, which does not count as an override.
    if (!found || found == _PyType_Lookup(&InputBuffer_Type, name)) return Ref();
    // The lookup result is borrowed. Binding may run Python code that alters the class, so a
    // reference is held across it.
    Ref method = Ref::borrow(found);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    // An attribute without a descriptor getter is called as it stands and does not receive the
    // object as an argument.
    if (!bind) return method;
    return Ref::steal(bind(found, reinterpret_cast<PyObject*>(self),
                           reinterpret_cast<PyObject*>(type)));
}

namespace in {

Ref to_str(InputBuffer* self) {
    static PyObject* name = PyUnicode_InternFromString("to_str");
    Ref override_ = find_override(self, name);
    if (override_) return Ref::steal(PyObject_CallObject(override_.get(), nullptr));
    // A null from find_override has two meanings, no override or a failed binding, and only the
    // error indicator separates them. Without this check the built-in version would run with an
    // exception pending.
    if (PyErr_Occurred()) return Ref();
    return to_str_impl(self);
}

bool pop_int32(InputBuffer* self, int32_t* out) {
    static PyObject* name = PyUnicode_InternFromString("pop_int32");
    Ref override_ = find_override(self, name);
    if (override_) {
        Ref r = Ref::steal(PyObject_CallObject(override_.get(), nullptr));
        if (!r) return false;
        // Accepts an int or an object with __index__; a float such as 1.0 raises TypeError instead
        // of being truncated.
        Ref n = Ref::steal(PyNumber_Index(r.get()));
        if (!n) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
        // -1 is also a legitimate result, so it counts as a failure only with an exception set.
        if (v == -1 && PyErr_Occurred()) return false;
        // Two ranges are checked: 2**70 does not fit a long long and sets `overflow`, while 2**31
        // fits but exceeds INT32_MAX. Both raise the same OverflowError, and `out` stays
        // untouched.
        if (overflow || v > INT32_MAX || v < INT32_MIN) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
            return false;
        }
        *out = static_cast<int32_t>(v);
        return true;
    }
    if (PyErr_Occurred()) return false;
    return pop_int32_impl(self, out);
}

Ref pop_array(InputBuffer* self, PyObject* signature) {
    static PyObject* name = PyUnicode_InternFromString("pop_array");
    Ref override_ = find_override(self, name);
    if (override_) {
        Ref r = Ref::steal(PyObject_CallFunctionObjArgs(override_.get(), signature, nullptr));
        // The check is exact, so an instance of a list subclass is refused, but None passes
        // through to the caller. A null result skips the check and keeps the override's own
        // exception.
        if (r && !PyList_CheckExact(r.get()) && r.get() != Py_None) {
            raise_expected("list", r.get());
            return Ref();
        }
        return r;
    }
    if (PyErr_Occurred()) return Ref();
    return pop_array_impl(self, signature);
}

}  // namespace in

static PyMethodDef IB_methods[] = {
    {"feed_data", as_cfunc(InputBuffer_py_feed_data), METH_O, nullptr},
    {"to_str", as_cfunc(IB_to_str), METH_NOARGS, nullptr},
    {"pop_int32", as_cfunc(IB_pop_int32), METH_NOARGS, nullptr},
    {"pop_array", as_cfunc(IB_pop_array), METH_O, nullptr},
    {"__reduce__", as_cfunc(InputBuffer_reduce), METH_NOARGS, nullptr},
    {"__setstate__", as_cfunc(InputBuffer_setstate), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

NOLKA_STATIC_TYPE(InputBuffer_Type)

bool init_input_buffer(PyObject* module) {
    const TypeSlots slots = {"InputBuffer", "nolka.nolka_struct.InputBuffer", sizeof(InputBuffer),
                             IB_new, IB_init, IB_dealloc, IB_traverse, IB_clear,
                             IB_methods, IB_str};
    return register_type(module, InputBuffer_Type, slots);
}

Ref new_input_buffer() {
    // Calling the type runs both IB_new and IB_init; if either fails, the Ref is null and the
    // exception stays set.
    return Ref::steal(PyObject_CallObject(reinterpret_cast<PyObject*>(&InputBuffer_Type), nullptr));
}

}  // namespace nolka
