// Access to the sibling modules `message` and `types`. Each is looked up as a
// module attribute at every use, so a replacement from Python is honoured.
#pragma once

#include "../core/ref.h"

namespace nolka {
namespace companions {

// Records the companions' own objects, right after `types` is imported.
bool init(PyObject* module);

Ref new_message();                     // message.Message()
Ref message_type(PyObject* code);      // message.MessageType(code)
Ref header_field(PyObject* code);      // message.HeaderField(code)
Ref signature_field();                 // message.HeaderField.SIGNATURE
int is_enforce_type(PyObject* value);  // isinstance(value, types.enforce_type): 1, 0, -1
Ref enforce_type(PyObject* signature, PyObject* value);  // types.enforce_type(signature, value)
Ref guess_signature(PyObject* value);  // types.guess_signature(value)
// The names the package's own guess_signature reads (ObjectPath, Signature,
// its integer ranges) are bound as they were at import.
bool own_globals();
Ref object_path(PyObject* raw);        // types.ObjectPath(raw)
Ref signature(PyObject* raw);          // types.Signature(raw)

// The package's own message model, as a reader may fill it without calls:
// message.Message is the package's class with its __init__ and slots
// unchanged, and MessageType and HeaderField are plain enumerations, so
// that storing into the slots and taking members from the value maps does
// exactly what setattr and the calls would.
struct Model {
    PyTypeObject* message = nullptr;
    // Byte offsets of the slots, in Message's order: message_type, serial,
    // flags, headers, payload.
    Py_ssize_t slot[5] = {0, 0, 0, 0, 0};
    PyObject* type_map = nullptr;   // MessageType._value2member_map_, an exact dict
    PyObject* field_map = nullptr;  // HeaderField._value2member_map_
    PyObject* signature_field = nullptr;  // HeaderField.SIGNATURE
};
enum Slot { kMessageType = 0, kSerial, kFlags, kHeaders, kPayload };

// Fills `model` and returns true when the model is the package's own as
// above; false (no error) otherwise. The objects are borrowed from the
// modules and stay valid while no Python code runs.
bool own_model(Model* model);

// Takes the headers dict of a message just read out of the collector's
// sight when no cycle can pass through it: an exact dict whose every key is
// a member of the package's own HeaderField (as it was at import) and every
// value an exact str or int or the package's own ObjectPath or Signature,
// none of which the collector tracks. CPython tracks the dict again by
// itself as soon as a tracked object is inserted.
void untrack_headers(PyObject* headers);
// Whether one pair allows it.
bool untrackable_field(PyObject* key, PyObject* value) noexcept;

// message.Message() for an own model.
Ref new_own_message(const Model& model);

// The slot `which` of an own model's message object (borrowed, may be null).
inline PyObject*& slot(PyObject* message, const Model& model, Slot which) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(message) + model.slot[which]);
}

}  // namespace companions
}  // namespace nolka
