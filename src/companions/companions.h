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
Ref object_path(PyObject* raw);        // types.ObjectPath(raw)
Ref signature(PyObject* raw);          // types.Signature(raw)

}  // namespace companions
}  // namespace nolka
