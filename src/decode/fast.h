// The specified decoder's door to the shared engine (see fast.cpp): each
// function returns the value read, with the position advanced, or null with
// no error set and nothing changed, when the exact path must run instead.
#pragma once

#include "../engine/engine.h"
#include "input_buffer.h"

namespace nolka {
namespace in {
namespace fast {

// The engine context for reads from `self`, or false when the exact path
// must run (see fast.cpp).
bool context(InputBuffer* self, engine::Context* cx);

// pop_multiple of an exact bytes signature without braces.
Ref pop_multiple(InputBuffer* self, PyObject* signature);
// pop_single of one complete type (load_struct).
Ref pop_single(InputBuffer* self, PyObject* signature);
// pop_array of an element signature (the Python-visible method).
Ref pop_array(InputBuffer* self, PyObject* element);

}  // namespace fast
}  // namespace in
}  // namespace nolka
