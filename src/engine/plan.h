// Signature plans: a signature compiled once into the shape of its values.
//
// A plan is a flat array of nodes in pre-order, one node per complete type
// at any nesting level. A node's children follow it directly: the first at
// index + 1, each next one at the `end` of the one before, until the
// parent's own `end`. Structures and dictionary entries have their fields as
// children, an array has exactly one (its element type); basic types and
// variants have none. The top-level complete types are the nodes from 0,
// chained by `end` in the same way, up to `size`.
//
// For every node the plan knows its code, its alignment, its fixed width
// (the bytes it takes when it starts at an offset aligned to its alignment,
// padding between fields included; 0 when the width depends on the data)
// and its span in the signature. So neither a decoder nor an encoder ever
// measures or cuts a signature per value: they walk the nodes.
//
// Grammar accepted (the D-Bus one): the basic codes y b n q i u x t d s o g
// h, v, a followed by one complete type, "(" one or more complete types ")",
// and "{" basic-key value "}" only directly after an "a". Containers nest at
// most kMaxPlanDepth deep. Anything else fails with ValueError. The D-Bus
// limits on signature length (255) and on nesting (32 arrays, 32 structures)
// are not enforced here; `max_arrays` and `max_structs` let callers check
// them.
//
// Plans are cached, keyed by the exact signature object's value (bytes and
// str keys apart); the cache holds at most kPlanCacheSize plans and is
// emptied when full. Signatures longer than kMaxCachedSignature are compiled
// afresh on every request. A plan is an immutable Python object: hold the
// Ref while using its nodes.
//
// This file depends on ref.h and codes.h only, so that every extension
// module can compile it.
#pragma once

#include <cstdint>

#include "../core/ref.h"
#include "codes.h"

namespace nolka {
namespace plan {

constexpr int kMaxPlanDepth = 64;
constexpr Py_ssize_t kPlanCacheSize = 512;
constexpr Py_ssize_t kMaxCachedSignature = 255;

struct Node {
    char code;        // type code: a basic code, 'v', 'a', '(' or '{'
    uint8_t align;    // 1, 2, 4 or 8
    uint8_t depth;    // container nesting of this node (top level is 0)
    uint8_t pad_;
    uint32_t count;   // number of children (fields; 1 for an array; 0 for the rest)
    uint32_t fixed;   // fixed width in bytes, or 0 when variable
    uint32_t end;     // index of the node after this node's subtree
    uint32_t sig_start;  // this complete type's bytes in the signature
    uint32_t sig_len;
};

struct Plan {
    PyObject_VAR_HEAD  // ob_size: number of nodes
    uint32_t ntop;     // number of top-level complete types
    uint32_t codes;    // bit code_bit(c) set for every code c that occurs
    uint8_t max_arrays;   // deepest nesting of arrays
    uint8_t max_structs;  // deepest nesting of structures and dictionary entries
    Node nodes[1];
};

inline Py_ssize_t size(const Plan* p) noexcept { return Py_SIZE(p); }
inline const Node* nodes(const Plan* p) noexcept { return p->nodes; }

// First child of a container node, and the node after `n`'s subtree.
inline uint32_t first_child(uint32_t index) noexcept { return index + 1; }

// The bit of a code in Plan::codes (every code of the grammar has its own).
constexpr uint32_t code_bit(char code) noexcept { return codes::bit(code); }

// Alignment of a code of the grammar; 0 for any other byte.
constexpr int alignment_of(unsigned char code) noexcept { return codes::row(code).align; }

// Fixed width of a basic code (y b n q i u x t d h); 0 for others.
constexpr int width_of(unsigned char code) noexcept { return codes::row(code).width; }

// The plan of `signature` (exact bytes or exact str, ASCII): a new reference
// to a cached or new plan, or null with the error set (ValueError for a
// malformed signature, TypeError for another type).
Ref get(PyObject* signature);

inline const Plan* as_plan(const Ref& r) noexcept { return reinterpret_cast<const Plan*>(r.get()); }

// The plan of the signature held in `length` raw bytes (a variant's
// signature read from the wire), through a small table keyed by the bytes
// themselves, so that a hit allocates nothing. `*key` receives a new
// reference to an exact bytes object holding the signature.
Ref get_raw(const char* data, Py_ssize_t length, Ref* key);

// The D-Bus nesting limits: 32 arrays and 32 structures.
inline bool within_dbus_limits(const Plan* p) noexcept {
    return p->max_arrays <= 32 && p->max_structs <= 32;
}

// Compiles without the cache.
Ref compile(const char* signature, Py_ssize_t length);

// Empties the cache (tests, and a new module start-up).
void clear_cache();

// Makes the plan type ready; called once by each module's start-up.
bool init();

}  // namespace plan
}  // namespace nolka
