// The OutputBuffer type: construction, get, and its Python-visible methods.
#include "output_buffer.h"

#include "../core/pickle.h"

namespace nolka {

// Creates, tears down and registers the Python type that owns the encoder's output. An object
// starts with None in both object fields, then OB_init or new_output_buffer gives it a recursive
// logger and an empty bytearray. From then on the writers append to that bytearray, and OB_get
// returns its content as bytes. The traverse and clear callbacks let the garbage collector find
// and break reference cycles that run through the two fields.
static PyObject* OB_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* ob = reinterpret_cast<OutputBuffer*>(self);
    Py_INCREF(Py_None);
    ob->buffer = Py_None;
    Py_INCREF(Py_None);
    ob->log = Py_None;
    ob->depth = 0;
    ob->origin = 0;
    return self;
}

// A second __init__ call swaps in a fresh log and an empty bytearray but leaves depth and origin
// as they were.
static int OB_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!parse_no_args("__init__", args, kwargs)) return -1;
    auto* ob = reinterpret_cast<OutputBuffer*>(self);
    Ref logger = module_global(names::logger);
    if (!logger) return -1;
    Ref log = new_recursive_logger(logger.get());
    if (!log) return -1;
    set_field(ob->log, log.get());
    Ref buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!buffer) return -1;
    set_field(ob->buffer, buffer.get());
    return 0;
}

static int OB_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* ob = reinterpret_cast<OutputBuffer*>(self);
    Py_VISIT(ob->buffer);
    Py_VISIT(ob->log);
    return 0;
}

// Stores None instead of null because the writers hand `buffer` to type checks without a null
// test, and the object may still be reached while a cycle is being broken.
static int OB_clear(PyObject* self) {
    auto* ob = reinterpret_cast<OutputBuffer*>(self);
    set_field(ob->buffer, Py_None);
    set_field(ob->log, Py_None);
    return 0;
}

static void OB_dealloc(PyObject* self) {
    // Untracking comes first so that the collector cannot traverse the object while its fields are
    // being released.
    PyObject_GC_UnTrack(self);
    auto* ob = reinterpret_cast<OutputBuffer*>(self);
    Py_CLEAR(ob->buffer);
    Py_CLEAR(ob->log);
    Py_TYPE(self)->tp_free(self);
}

// The result is a separate bytes object, so later writes do not change it. While the buffer is
// still None, the conversion raises TypeError.
static PyObject* OB_get(PyObject* self, PyObject*) {
    return PyBytes_FromObject(reinterpret_cast<OutputBuffer*>(self)->buffer);
}

static PyMethodDef OB_methods[] = {
    {"get", as_cfunc(OB_get), METH_NOARGS, nullptr},
    {"put_message", as_cfunc(OutputBuffer_py_put_message), METH_O, nullptr},
    {"__reduce__", as_cfunc(OutputBuffer_reduce), METH_NOARGS, nullptr},
    {"__setstate__", as_cfunc(OutputBuffer_setstate), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

NOLKA_STATIC_TYPE(OutputBuffer_Type)

bool init_output_buffer(PyObject* module) {
    const TypeSlots slots = {"OutputBuffer", "nolka.nolka_struct.OutputBuffer", sizeof(OutputBuffer),
                             OB_new, OB_init, OB_dealloc, OB_traverse, OB_clear,
                             OB_methods, nullptr};
    return register_type(module, OutputBuffer_Type, slots);
}

Ref new_output_buffer() {
    // What OutputBuffer() does, without the argument parsing of two calls.
    Ref logger = module_global(names::logger);
    if (!logger) return Ref();
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return Ref();
    // Only tp_new runs here, not __init__, so the logger and the level have to be filled in by
    // hand below.
    Ref log = Ref::steal(RecursiveLogger_Type.tp_new(&RecursiveLogger_Type, empty.get(), nullptr));
    if (!log) return Ref();
    auto* rl = reinterpret_cast<RecursiveLogger*>(log.get());
    set_field(rl->logger, logger.get());
    rl->level = 0;
    Ref self = Ref::steal(OB_new(&OutputBuffer_Type, empty.get(), nullptr));
    if (!self) return Ref();
    auto* ob = reinterpret_cast<OutputBuffer*>(self.get());
    set_field(ob->log, log.get());
    Ref buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!buffer) return Ref();
    set_field(ob->buffer, buffer.get());
    return self;
}

}  // namespace nolka
