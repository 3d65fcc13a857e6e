// Front door of nolka._wire, the library layer's complete codec: every
// D-Bus type, both byte orders, whole messages and a framing stream reader.
// Values are read and written by the shared engine (src/engine/engine.h).
#pragma once

#include <cstdint>

#include "../engine/engine.h"
#include "../core/ref.h"

namespace nolka {
namespace wire {

// Message fields, in the order of their slots (and of repr and equality).
enum Field {
    F_MESSAGE_TYPE,
    F_FLAGS,
    F_SERIAL,
    F_PATH,
    F_INTERFACE,
    F_MEMBER,
    F_ERROR_NAME,
    F_REPLY_SERIAL,
    F_DESTINATION,
    F_SENDER,
    F_SIGNATURE,
    F_BODY,
    F_UNIX_FDS,
    F_FDS,
    kFieldCount
};

// Header field codes of the D-Bus message header.
enum HeaderCode {
    H_PATH = 1,
    H_INTERFACE = 2,
    H_MEMBER = 3,
    H_ERROR_NAME = 4,
    H_REPLY_SERIAL = 5,
    H_DESTINATION = 6,
    H_SENDER = 7,
    H_SIGNATURE = 8,
    H_UNIX_FDS = 9,
};

struct Message {
    PyObject_HEAD
    // Always set (never null): None, or a value of the field's kind.
    PyObject* fields[kFieldCount];
};

extern PyTypeObject Message_Type;
extern PyTypeObject BadMessage_Type;
extern PyTypeObject Reader_Type;
extern PyObject* FramingError;

// nolka.types.Variant, held from start-up.
extern PyObject* variant_class;

// A new Message with every field at its default.
Ref new_message();
// Stores `value` (owned reference taken over) into a field without checks.
inline void put_field(Message* m, Field f, PyObject* value) noexcept {
    PyObject* old = m->fields[f];
    m->fields[f] = value;
    Py_XDECREF(old);
}

// Name checks; each returns null for a valid name, else the reason.
const char* bus_name_problem(const char* s, Py_ssize_t n) noexcept;
const char* interface_name_problem(const char* s, Py_ssize_t n) noexcept;
const char* member_name_problem(const char* s, Py_ssize_t n) noexcept;
const char* object_path_problem(const char* s, Py_ssize_t n) noexcept;
// A signature valid for D-Bus (grammar, length, nesting); false with ValueError.
bool check_signature(PyObject* signature);

// Engine context of the codec's decoding, by the reader's options.
engine::Context decode_context(bool big_endian, bool dicts, bool variants);

bool init_message(PyObject* module);
bool init_reader(PyObject* module);

PyObject* py_decode(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_encode(PyObject* module, PyObject* args, PyObject* kwargs);     // encode.cpp
PyObject* py_serialize(PyObject* module, PyObject* args, PyObject* kwargs);  // encode.cpp
PyObject* py_serialize_pieces(PyObject* module, PyObject* args, PyObject* kwargs);  // encode.cpp
PyObject* py_validate_bus_name(PyObject* module, PyObject* arg);
PyObject* py_validate_interface_name(PyObject* module, PyObject* arg);
PyObject* py_validate_member_name(PyObject* module, PyObject* arg);
PyObject* py_validate_error_name(PyObject* module, PyObject* arg);
PyObject* py_validate_object_path(PyObject* module, PyObject* arg);
PyObject* py_validate_signature(PyObject* module, PyObject* arg);

}  // namespace wire
}  // namespace nolka
