// Pickling of RecursiveLogger, InputBuffer and OutputBuffer. Each pickles its
// fields as a tuple in alphabetical order of their names, followed by the
// instance __dict__ of a Python subclass. A checksum identifies the field
// layout and is compared on unpickling.
#include "pickle.h"

#include <cstddef>

#include "../decode/input_buffer.h"
#include "../encode/output_buffer.h"
#include "recursive_logger.h"
#include "type_tables.h"

namespace nolka {
namespace {

// How a slot is checked on unpickling. ByteArray takes an exact bytearray or None, Log takes a
// RecursiveLogger (subclasses included) or None, and Object takes whatever it is given.
enum class Kind { Int32, Object, ByteArray, Log };

struct Field {
    const char* name;
    Kind kind;
    size_t offset;  // of the member inside the object struct
};

// Drives the generic code below, so a class differs from the others by data and not by code.
// `reconstructor` must equal a name in `reconstructors`, because reduce() finds the function by
// that name. `nfields` must match the length of `fields`; it is also the tuple index of the
// instance dictionary.
struct Layout {
    const char* class_name;
    PyTypeObject* type;
    const char* reconstructor;
    long long checksum;
    const char* mismatch;  // tail of the checksum error text
    const Field* fields;
    Py_ssize_t nfields;
};

// The order of these rows is the order of the state tuple. Adding, removing or moving a row
// changes the pickled form, so the checksum and its text in the layout have to change with it.
const Field logger_fields[] = {
    {"level", Kind::Int32, offsetof(RecursiveLogger, level)},
    {"logger", Kind::Object, offsetof(RecursiveLogger, logger)},
};
const Field input_fields[] = {
    {"buffer", Kind::ByteArray, offsetof(InputBuffer, buffer)},
    {"current_message", Kind::Object, offsetof(InputBuffer, current_message)},
    {"log", Kind::Log, offsetof(InputBuffer, log)},
    {"message_length", Kind::Int32, offsetof(InputBuffer, message_length)},
    {"offset", Kind::Int32, offsetof(InputBuffer, offset)},
};
const Field output_fields[] = {
    {"buffer", Kind::ByteArray, offsetof(OutputBuffer, buffer)},
    {"log", Kind::Log, offsetof(OutputBuffer, log)},
};

const Layout logger_layout = {"RecursiveLogger", &RecursiveLogger_Type,
                              "unpickle_RecursiveLogger", 0x6992647,
                              "0x6992647 = (level, logger)", logger_fields, 2};
const Layout input_layout = {
    "InputBuffer", &InputBuffer_Type, "unpickle_InputBuffer", 0x5c28b91,
    "0x5c28b91 = (buffer, current_message, log, message_length, offset)", input_fields, 5};
const Layout output_layout = {"OutputBuffer", &OutputBuffer_Type, "unpickle_OutputBuffer",
                              0x479175c, "0x479175c = (buffer, log)", output_fields, 2};

// Valid only when `self` really has the struct that the field's offset was taken from. The result
// is a reference to the member, so set_field can replace the object in place.
PyObject*& object_slot(PyObject* self, const Field& f) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + f.offset);
}
int32_t& int_slot(PyObject* self, const Field& f) {
    return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(self) + f.offset);
}

// Converts to a signed 32-bit integer as an integer field assignment does.
bool to_int32(PyObject* value, int32_t* out) {
    Ref number;
    if (PyLong_Check(value)) {
        // True and False also pass PyLong_Check and convert to 1 and 0.
        number = Ref::borrow(value);
    } else if (Py_TYPE(value)->tp_as_number && Py_TYPE(value)->tp_as_number->nb_int &&
               !PyFloat_Check(value)) {
        // Floats are kept out although they have nb_int, so 3.0 raises TypeError and is not
        // truncated. The slot is called directly, which is why its result type is checked here.
        number = Ref::steal(Py_TYPE(value)->tp_as_number->nb_int(value));
        if (!number) return false;
        if (!PyLong_Check(number.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(number.get())->tp_name);
            return false;
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    // An int beyond long long, such as 2**70, comes back as -1 with `overflow` set and no Python
    // error. It therefore passes the next check and is caught by the range test.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v > INT32_MAX || v < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int32_t");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The instance __dict__, or a null Ref with no error when there is none.
Ref instance_dict(PyObject* self) {
    Ref d = Ref::steal(PyObject_GetAttr(self, names::dict));
    // Other errors stay set, so callers tell "no dictionary" from a failure with PyErr_Occurred().
    if (!d && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return d;
}

// Builds the __reduce__ result in one of two forms. With an instance dictionary or a field other
// than None, the state travels as a third element, applied by __setstate__. Otherwise it is an
// argument of the reconstructor.
PyObject* reduce(const Layout& layout, PyObject* self) {
    Ref recon = module_global(Ref::steal(PyUnicode_InternFromString(layout.reconstructor)).get());
    if (!recon) return nullptr;
    Ref d = instance_dict(self);
    if (!d && PyErr_Occurred()) return nullptr;
    Ref state = Ref::steal(PyTuple_New(layout.nfields + (d ? 1 : 0)));
    if (!state) return nullptr;
    bool any_object = false;
    for (Py_ssize_t i = 0; i < layout.nfields; i++) {
        const Field& f = layout.fields[i];
        PyObject* item;
        if (f.kind == Kind::Int32) {
            item = PyLong_FromLong(int_slot(self, f));
            // The half-filled tuple can be dropped here: `state` releases it, and tuple
            // deallocation accepts null items.
            if (!item) return nullptr;
        } else {
            item = object_slot(self, f);
            if (item != Py_None) any_object = true;
            // PyTuple_SET_ITEM steals a reference, so the one owned by the field needs a second
            // one.
            Py_INCREF(item);
        }
        PyTuple_SET_ITEM(state.get(), i, item);
    }
    // The dictionary itself goes into the tuple, not a copy. The extra reference is for the tuple
    // to steal, since `d` keeps its own.
    if (d) PyTuple_SET_ITEM(state.get(), layout.nfields, Ref::borrow(d.get()).release());
    Ref checksum = Ref::steal(PyLong_FromLongLong(layout.checksum));
    if (!checksum) return nullptr;
    // The actual class and not layout.type, so an instance of a Python subclass comes back as that
    // subclass.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // Pickle records the new object before it handles a separate state, so an object graph that
    // leads back to `self` can be pickled. Integers and None cannot form such a cycle.
    if (d || any_object) {
        return Py_BuildValue("(O(OOO)O)", recon.get(), type, checksum.get(), Py_None,
                             state.get());
    }
    // A logger with level 3, logger None and no __dict__ gives (unpickle_RecursiveLogger, (type,
    // 0x6992647, (3, None))).
    return Py_BuildValue("(O(OOO))", recon.get(), type, checksum.get(), state.get());
}

// Shared by setstate() and unpickle(), which both make sure first that `state` is a tuple; the
// macros used here do not check. Each value is type-checked before it is stored. On failure a
// Python error is set and the result is false.
bool apply_state(const Layout& layout, PyObject* self, PyObject* state) {
    const Py_ssize_t size = PyTuple_GET_SIZE(state);
    // The test is on the layout and not on Py_TYPE(self), so it holds for Python subclasses of
    // InputBuffer too.
    if (layout.type == &InputBuffer_Type) {
        // A failure held back for the next feed_data belongs to the stream
        // position being replaced.
        Py_CLEAR(reinterpret_cast<InputBuffer*>(self)->pending_error);
        in::drop_progress(reinterpret_cast<InputBuffer*>(self));
    }
    for (Py_ssize_t i = 0; i < layout.nfields; i++) {
        const Field& f = layout.fields[i];
        // A short tuple fails at the first missing field: (1,) for a logger sets `level`, then
        // raises IndexError for `logger`.
        if (i >= size) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        PyObject* value = PyTuple_GET_ITEM(state, i);
        switch (f.kind) {
            case Kind::Int32: {
                int32_t v;
                if (!to_int32(value, &v)) return false;
                int_slot(self, f) = v;
                break;
            }
            case Kind::ByteArray:
                // Subclasses of bytearray are refused here, while the Log case below admits
                // subclasses.
                if (value != Py_None && !PyByteArray_CheckExact(value)) {
                    raise_expected("bytearray", value);
                    return false;
                }
                set_field(object_slot(self, f), value);
                break;
            case Kind::Log:
                if (value != Py_None && !PyObject_TypeCheck(value, &RecursiveLogger_Type)) {
                    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
                                 Py_TYPE(value)->tp_name, RecursiveLogger_Type.tp_name);
                    return false;
                }
                set_field(object_slot(self, f), value);
                break;
            case Kind::Object:
                set_field(object_slot(self, f), value);
                break;
        }
    }
    // For OutputBuffer, with two fields, a third item at index 2 is the saved dictionary. Items
    // after it are ignored.
    if (size > layout.nfields) {
        Ref d = Ref::steal(PyObject_GetAttr(self, names::dict));
        if (!d) {
            // An object without a __dict__ has nowhere to put the extra item, so it is dropped and
            // the call still succeeds.
            PyErr_Clear();
            return true;
        }
        // Merges into the existing dictionary: attributes absent from the saved state keep their
        // present values.
        Ref r = Ref::steal(PyObject_CallMethodObjArgs(
            d.get(), names::update, PyTuple_GET_ITEM(state, layout.nfields), nullptr));
        if (!r) return false;
    }
    return true;
}

// None is an error here, unlike in unpickle(), where it means that the state follows separately.
PyObject* setstate(const Layout& layout, PyObject* self, PyObject* state) {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    if (!PyTuple_Check(state)) {
        raise_expected("tuple", state);
        return nullptr;
    }
    if (!apply_state(layout, self, state)) return nullptr;
    Py_RETURN_NONE;
}

// Body of the three module-level reconstructors. It compares the checksum before creating
// anything, so a state with another field layout does not reach apply_state().
PyObject* unpickle(const Layout& layout, PyObject* args, PyObject* kwargs) {
    static const char* const kw[] = {"cls", "checksum", "state"};
    PyObject* values[3];
    if (!parse_args(layout.reconstructor, args, kwargs, kw, 3, 3, values)) return nullptr;
    PyObject* cls = values[0];
    PyObject* state = values[2];
    Ref number = Ref::steal(PyNumber_Index(values[1]));
    if (!number) return nullptr;
    long long checksum = PyLong_AsLongLong(number.get());
    if (checksum == -1 && PyErr_Occurred()) return nullptr;
    if (checksum != layout.checksum) {
        Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
        if (!pickle) return nullptr;
        Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
        if (!error) return nullptr;
        PyErr_Format(error.get(), "Incompatible checksums (%lld vs %s)", checksum,
                     layout.mismatch);
        return nullptr;
    }
    // Calls __new__ of the base type with `cls` as argument. A subclass instance is thus created
    // without running its __init__ or its own __new__.
    Ref obj = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(layout.type),
                                             "__new__", "O", cls));
    if (!obj) return nullptr;
    // None comes from the three-element form of reduce(); pickle then passes the state to
    // __setstate__.
    if (state != Py_None) {
        if (!PyTuple_Check(state)) {
            raise_expected("tuple", state);
            return nullptr;
        }
        if (!apply_state(layout, obj.get(), state)) return nullptr;
    }
    return obj.release();
}

PyObject* unpickle_logger(PyObject*, PyObject* args, PyObject* kwargs) {
    return unpickle(logger_layout, args, kwargs);
}
PyObject* unpickle_input(PyObject*, PyObject* args, PyObject* kwargs) {
    return unpickle(input_layout, args, kwargs);
}
PyObject* unpickle_output(PyObject*, PyObject* args, PyObject* kwargs) {
    return unpickle(output_layout, args, kwargs);
}

// The function objects keep pointers to these entries, so the table must outlive them. It needs no
// null terminator because init_pickle() walks it with a range-for.
PyMethodDef reconstructors[] = {
    {"unpickle_RecursiveLogger", as_cfunc(unpickle_logger), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"unpickle_InputBuffer", as_cfunc(unpickle_input), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"unpickle_OutputBuffer", as_cfunc(unpickle_output), METH_VARARGS | METH_KEYWORDS, nullptr},
};

}  // namespace

PyObject* RecursiveLogger_reduce(PyObject* self, PyObject*) { return reduce(logger_layout, self); }
PyObject* RecursiveLogger_setstate(PyObject* self, PyObject* state) {
    return setstate(logger_layout, self, state);
}
PyObject* InputBuffer_reduce(PyObject* self, PyObject*) {
    // The state hands out the byte array, whose holder could change it.
    in::drop_progress(reinterpret_cast<InputBuffer*>(self));
    return reduce(input_layout, self);
}
PyObject* InputBuffer_setstate(PyObject* self, PyObject* state) {
    return setstate(input_layout, self, state);
}
PyObject* OutputBuffer_reduce(PyObject* self, PyObject*) { return reduce(output_layout, self); }
PyObject* OutputBuffer_setstate(PyObject* self, PyObject* state) {
    return setstate(output_layout, self, state);
}

bool init_pickle(PyObject* module) {
    for (PyMethodDef& def : reconstructors) {
        // Created without a module name, so __module__ is None and pickle finds the function by
        // searching the loaded modules.
        PyObject* f = PyCFunction_NewEx(&def, nullptr, nullptr);
        if (!f) return false;
        // PyModule_AddObject takes over the reference only on success, hence the release on
        // failure.
        if (PyModule_AddObject(module, def.ml_name, f) < 0) {
            Py_DECREF(f);
            return false;
        }
    }
    return true;
}

}  // namespace nolka
