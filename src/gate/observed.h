// The one condition under every fast path: no trace or profile function is
// set, so nobody sees which Python functions the exact path would have
// called. It depends on nothing, so that the companions' shortcuts and the
// library layer's codec ask the same question as the gate (gate.h) without
// depending on it.
#pragma once

#include "../core/ref.h"

namespace nolka {
namespace gate {

inline bool unobserved() noexcept {
    PyThreadState* ts = PyThreadState_Get();
    return !ts->c_tracefunc && !ts->c_profilefunc;
}

// A shortcut of a companion call (an enumeration's member taken from its
// value map, a guess answered without the call): nobody sees the call skipped.
inline bool companion_shortcut() noexcept { return unobserved(); }

}  // namespace gate
}  // namespace nolka
