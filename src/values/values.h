// nolka._values: the C types of the companion modules, re-exported by
// nolka.types (ObjectPath, Signature) and nolka.message (Message).
#pragma once

#include "../core/ref.h"

namespace nolka {
namespace values {

// Whether the dealloc `own` of a heap type, freeing an instance of `type`,
// drops the instance's reference to its type. Before 3.8 the dealloc of a
// Python subclass drops that reference itself.
inline bool drops_type(PyTypeObject* type, destructor own) noexcept {
#if PY_VERSION_HEX >= 0x03080000
    (void)type;
    (void)own;
    return true;
#else
    return type->tp_dealloc == own;
#endif
}

// Adds Message to the module; false with the error set on failure.
bool add_message(PyObject* module);

}  // namespace values
}  // namespace nolka
