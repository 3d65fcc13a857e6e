/*
 * Implements the logger type and the guard that enters and leaves a logger around a piece of
 * native code. Scope::enter() and Scope::exit() must be paired: enter() chooses between a direct
 * counter update and the Python context-manager protocol, and exit() follows that choice through
 * `plain_` and `exit_`. The type itself counts its nesting in `level`, and trace_call() sends
 * messages through whatever `warning` the log object has.
 */
#include "recursive_logger.h"

#include "pickle.h"
#include "type_tables.h"

namespace nolka {

// Special-method lookup on the type, bound to the instance (as `with` does).
static Ref lookup_special(PyObject* obj, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return Ref();
    // Skips the instance dictionary and returns a borrowed reference, without setting an error
    // when nothing is found.
    PyObject* descr = _PyType_Lookup(Py_TYPE(obj), key.get());
    if (!descr) {
        PyErr_SetString(PyExc_AttributeError, name);
        return Ref();
    }
    Ref held = Ref::borrow(descr);  // its __get__ may change the class
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (get) return Ref::steal(get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    return held;
}

bool Scope::enter() {
    // The exact type is required: a subclass may override __enter__ or __exit__ and has to go
    // through the calls below.
    if (Py_TYPE(log_.get()) == &RecursiveLogger_Type) {
        plain_ = true;
        reinterpret_cast<RecursiveLogger*>(log_.get())->level++;
        return true;
    }
    // Found before __enter__ runs, so an object lacking __exit__ is refused before it has been
    // entered.
    exit_ = lookup_special(log_.get(), "__exit__");
    if (!exit_) return false;
    Ref enter = lookup_special(log_.get(), "__enter__");
    if (!enter) {
        exit_.reset();
        return false;
    }
    Ref r = Ref::steal(PyObject_CallObject(enter.get(), nullptr));
    if (!r) {
        exit_.reset();
        return false;
    }
    return true;
}

// `ok` tells whether the guarded body succeeded; false means its error is still pending. The
// result is true only if the body succeeded and __exit__ did not raise.
bool Scope::exit(bool ok) {
    if (plain_) {
        reinterpret_cast<RecursiveLogger*>(log_.get())->level--;
        return ok;
    }
    if (ok) {
        Ref r = Ref::steal(PyObject_CallFunctionObjArgs(exit_.get(), Py_None, Py_None, Py_None,
                                                        nullptr));
        return static_cast<bool>(r);
    }
    // The pending error is set aside so that __exit__ can be called, and normalised so that it
    // receives an exception instance.
    SavedError err;
    err.normalize();
    PyObject* type = err.type() ? err.type() : Py_None;
    PyObject* value = err.value() ? err.value() : Py_None;
    PyObject* tb = err.traceback() ? err.traceback() : Py_None;
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(exit_.get(), type, value, tb, nullptr));
    if (!r) return false;  // an error in __exit__ replaces the body's error
    // The return value of __exit__ is not consulted, so a true result does not suppress the error
    // as it would in a `with` statement.
    err.restore();
    return false;
}

// Accepts a null `args`, so a caller can pass the result of a failed tuple construction straight
// in and its error stays set.
bool trace_call(PyObject* log, Ref args) {
    if (!args) return false;
    Ref warning = Ref::steal(PyObject_GetAttr(log, names::warning));
    if (!warning) return false;
    Ref r = Ref::steal(PyObject_Call(warning.get(), args.get(), nullptr));
    return static_cast<bool>(r);
}

// ---------------------------------------------------------------------------
// The type

static PyObject* RL_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* rl = reinterpret_cast<RecursiveLogger*>(self);
    rl->level = 0;
    // None instead of null, because reduce() takes a reference to the field without a null test.
    // This covers objects made by __new__ alone, as in unpickling.
    Py_INCREF(Py_None);
    rl->logger = Py_None;
    return self;
}

static int RL_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const kw[] = {"logger"};
    PyObject* values[1];
    if (!parse_args("__init__", args, kwargs, kw, 1, 1, values)) return -1;
    auto* rl = reinterpret_cast<RecursiveLogger*>(self);
    set_field(rl->logger, values[0]);
    // Calling __init__ again also resets the nesting count.
    rl->level = 0;
    return 0;
}

static int RL_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<RecursiveLogger*>(self)->logger);
    return 0;
}

static int RL_clear(PyObject* self) {
    // Breaks the cycle but leaves None behind, so the object stays usable if something still
    // reaches it.
    set_field(reinterpret_cast<RecursiveLogger*>(self)->logger, Py_None);
    return 0;
}

static void RL_dealloc(PyObject* self) {
    // Untracked first, so that a collection triggered by releasing `logger` does not visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<RecursiveLogger*>(self)->logger);
    Py_TYPE(self)->tp_free(self);
}

static PyObject* RL_enter(PyObject* self, PyObject*) {
    reinterpret_cast<RecursiveLogger*>(self)->level++;
    // Returns None and not self, so `with log as x` binds None.
    Py_RETURN_NONE;
}

static PyObject* RL_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const kw[] = {"exc_type", "exc_val", "exc_tb"};
    PyObject* values[3];
    if (!parse_args("__exit__", args, kwargs, kw, 3, 3, values)) return nullptr;
    reinterpret_cast<RecursiveLogger*>(self)->level--;
    // None is false, so an exception from the `with` body goes on propagating.
    Py_RETURN_NONE;
}

// Checks its arguments and then does nothing: neither `logger` nor `level` is touched. A message
// must be an exact str or None.
static PyObject* RL_warning(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const kw[] = {"msg"};
    PyObject* values[1];
    if (!parse_args("warning", args, kwargs, kw, 1, 1, values, true, true)) return nullptr;
    PyObject* msg = values[0];
    if (msg != Py_None && !PyUnicode_CheckExact(msg)) {
        raise_argument_type("msg", "str", msg);
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyMethodDef RL_methods[] = {
    {"__enter__", as_cfunc(RL_enter), METH_NOARGS, nullptr},
    {"__exit__", as_cfunc(RL_exit), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"warning", as_cfunc(RL_warning), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__reduce__", as_cfunc(RecursiveLogger_reduce), METH_NOARGS, nullptr},
    {"__setstate__", as_cfunc(RecursiveLogger_setstate), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

NOLKA_STATIC_TYPE(RecursiveLogger_Type)

bool init_recursive_logger(PyObject* module) {
    const TypeSlots slots = {"RecursiveLogger", "nolka.nolka_struct.RecursiveLogger", sizeof(RecursiveLogger),
                             RL_new, RL_init, RL_dealloc, RL_traverse, RL_clear,
                             RL_methods, nullptr};
    return register_type(module, RecursiveLogger_Type, slots);
}

Ref new_recursive_logger(PyObject* logger) {
    // Goes through a normal call, so __init__ runs and stores `logger`. The result is null with
    // the error set on failure.
    return Ref::steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&RecursiveLogger_Type), logger, nullptr));
}

}  // namespace nolka
