// nolka._values: the C types of the companion modules, re-exported by
// nolka.types (ObjectPath, Signature) and nolka.message (Message).
#pragma once

#include "../core/ref.h"

namespace nolka {
namespace values {

// Adds Message to the module; false with the error set on failure.
bool add_message(PyObject* module);

}  // namespace values
}  // namespace nolka
