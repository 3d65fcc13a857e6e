// Front door of the module core: type codes, alignment tables, module
// globals, signature splitting and object-path validation.
#pragma once

#include <cstdint>

#include "errors.h"
#include "ref.h"

namespace nolka {

// D-Bus type codes handled by the module.
constexpr int8_t dbus_char = 'y';
constexpr int8_t dbus_bool = 'b';
constexpr int8_t dbus_int16 = 'n';
constexpr int8_t dbus_uint16 = 'q';
constexpr int8_t dbus_int32 = 'i';
constexpr int8_t dbus_uint32 = 'u';
constexpr int8_t dbus_int64 = 'x';
constexpr int8_t dbus_uint64 = 't';
constexpr int8_t dbus_double = 'd';
constexpr int8_t dbus_array = 'a';
constexpr int8_t dbus_variant = 'v';
constexpr int8_t dbus_path = 'o';
constexpr int8_t dbus_string = 's';
constexpr int8_t dbus_signature = 'g';

// Deepest nesting of arrays, structures and variants that encoding and
// decoding accept; deeper input raises ValueError instead of using up the
// native stack. The D-Bus limit for a valid message is 64.
constexpr int kMaxDepth = 128;

// Alignment of the fixed-size codes, filled once at start-up.
extern int32_t alignments[256];

// "yyyyuua(yv)"
extern PyObject* header_signature;
// The module's exception class, derived from IndexError.
extern PyObject* BufferIsTooShort;

// Interned attribute names used on hot paths.
namespace names {
extern PyObject* warning;
extern PyObject* replace;
extern PyObject* logger;
extern PyObject* primitives;
extern PyObject* message;
extern PyObject* types;
extern PyObject* Message;
extern PyObject* MessageType;
extern PyObject* HeaderField;
extern PyObject* SIGNATURE;
extern PyObject* enforce_type;
extern PyObject* guess_signature;
extern PyObject* ObjectPath;
extern PyObject* Signature;
extern PyObject* _signature;
extern PyObject* _value;
extern PyObject* error;
extern PyObject* exception;
extern PyObject* hexlify;
extern PyObject* binascii;
extern PyObject* headers;
extern PyObject* payload;
extern PyObject* serial;
extern PyObject* message_type;
extern PyObject* flags;
extern PyObject* get;
extern PyObject* dict;
extern PyObject* update;
extern PyObject* open_brace;    // b"{"
extern PyObject* open_paren;    // b"("
extern PyObject* close_brace;   // b"}"
extern PyObject* close_paren;   // b")"
extern PyObject* empty_bytes;   // b""
extern PyObject* zero_byte;     // b"\x00"
}  // namespace names

// The module object (kept alive for the life of the interpreter).
extern PyObject* module_object;

// Looks `name` up as a module global, then as a builtin, like a bare name in
// module code; NameError "name '...' is not defined" when neither has it.
Ref module_global(PyObject* name);

// `module_global(attr_owner).attr`, e.g. message.Message.
Ref module_attr(PyObject* module_name, PyObject* attr);

// Membership of `code` in the module attribute `primitives` (looked up at
// every call). Returns 1, 0 or -1 with the error set.
int is_primitive(int code);

// Alignment of a type code, or -1 with NotImplementedError (or the error of
// the `primitives` lookup) set.
int get_alignment(int8_t code);

// Converts a signature element (a Python int) to a signed 8-bit code.
// OverflowError "value too large to convert to char" outside -128 to 127.
bool element_to_char(PyObject* item, int8_t* out);

// Splits a signature into complete types. `signature` must be exactly bytes
// or None (callers check).
Ref split_signature(PyObject* signature);

// Length of the complete type at `offset`, or -1 with the error set.
Py_ssize_t get_next_item_length(PyObject* signature, Py_ssize_t offset);

// Validates an object path; false with the error set.
bool assert_valid_path(PyObject* path);

// Replaces "{" by "(" and "}" by ")" through the object's own `replace`
// method. Returns the new object. (Callers handle exact bytes natively.)
Ref rewrite_braces(PyObject* signature);

// Module-level Python entry points of the core.
PyObject* py_split_signature(PyObject* module, PyObject* signature);
PyObject* py_assert_valid_path(PyObject* module, PyObject* path);

// The slots that differ between the module's three classes.
struct TypeSlots {
    const char* name;            // the module attribute
    const char* qualified_name;  // "nolka.nolka_struct.<name>"
    Py_ssize_t basicsize;
    newfunc new_;
    initproc init;
    destructor dealloc;
    traverseproc traverse;
    inquiry clear;
    PyMethodDef* methods;
    reprfunc str;
};

// Fills a static type (subclassable, with cyclic GC), makes it ready and
// binds it as a module attribute.
bool register_type(PyObject* module, PyTypeObject& type, const TypeSlots& slots);

// Creates the type tables and module constants at start-up.
bool init_type_tables(PyObject* module);
// Creates the interned names.
bool init_names();

}  // namespace nolka
