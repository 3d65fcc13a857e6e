/*
 * Compiles a signature in one left-to-right pass into a flat array of nodes, and keeps the results
 * at three levels. get_raw() looks in its slot tables and falls back to get(), which looks in the
 * dictionary for the key's type and falls back to compile(), which runs the recursive Compiler
 * once per top-level type. A signature that fails sets a Python error and is stored at no level.
 * init() must have run before the first plan is allocated, since it fills in the type's sizes.
 */
#include "plan.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace nolka {
namespace plan {
namespace {

NOLKA_STATIC_TYPE(Plan_Type);

PyObject* bytes_cache = nullptr;  // bytes -> Plan
PyObject* str_cache = nullptr;    // str -> Plan

constexpr int kRawSlots = 64;
// Both pointers are set or both are null, so get_raw() tests only the key.
struct RawSlot {
    PyObject* key;  // bytes, owned
    PyObject* plan;  // owned
};
// Direct-mapped: two signatures that hash to one slot evict each other, and the dictionary behind
// still answers for the loser.
RawSlot raw_slots[kRawSlots];
// One-byte signatures ("s", "u", ...), the most common in variants, by byte.
RawSlot one_slots[256];

// `align` must be a power of two, or the mask is wrong. round_up(5, 4) is 8 and round_up(8, 4)
// stays 8.
inline uint32_t round_up(uint32_t value, uint32_t align) noexcept {
    return (value + align - 1) & ~(align - 1);
}

// State of one pass over a signature. `out` has room fixed in advance by compile(), so references
// to nodes stay valid while the recursion appends more.
struct Compiler {
    const unsigned char* s;
    Py_ssize_t len;
    Node* out;
    Py_ssize_t pos = 0;
    uint32_t n = 0;
    uint32_t seen = 0;  // Plan::codes
    int max_arrays = 0;
    int max_structs = 0;
    const char* error = nullptr;
    Py_ssize_t error_pos = 0;

    bool fail(const char* why, Py_ssize_t at) {
        error = why;
        error_pos = at;
        return false;
    }

    // The fixed width of a structure or dictionary entry from its fields.
    uint32_t fields_width(uint32_t index) const {
        uint32_t offset = 0;
        // Jumps from sibling to sibling through `end`, so the children must be finished first. For
        // "(yu)" y ends at 1, u is aligned to 4 and ends at 8: width 8. For "(uy)" the width is 5,
        // as no padding is added after the last field.
        for (uint32_t c = index + 1; c < out[index].end; c = out[c].end) {
            if (out[c].fixed == 0) return 0;
            offset = round_up(offset, out[c].align) + out[c].fixed;
        }
        return offset;
    }

    // Parses the complete type at `pos`, appends its subtree and leaves `pos` just after it. The
    // three counts describe the enclosing containers only, so siblings don't add up: "asas" gives
    // max_arrays 1, "aas" gives 2. After false the nodes are half filled and must be dropped.
    bool one(int depth, int arrays, int structs) {
        if (pos >= len) return fail("a complete type is missing at the end", pos);
        const unsigned char c = s[pos];
        const codes::Row& info = codes::row(c);
        // '{' has a row of its own, but the array branch consumes the valid ones, so one arriving
        // here is misplaced.
        if (!info.bit || c == '{') {
            if (c == ')' || c == '}') return fail("unexpected closing bracket", pos);
            if (c == '{') return fail("a dictionary entry outside an array", pos);
            return fail("unknown type code", pos);
        }
        // The index is taken before any child is parsed, which is what puts the nodes in
        // pre-order.
        const uint32_t index = n++;
        Node& node = out[index];
        node.code = static_cast<char>(c);
        node.align = info.align;
        node.depth = static_cast<uint8_t>(depth);
        node.pad_ = 0;
        node.count = 0;
        node.fixed = info.width;
        node.sig_start = static_cast<uint32_t>(pos);
        seen |= 1u << (info.bit - 1);
        pos++;
        if (c == 'a') {
            // This limit also bounds the recursion and keeps `depth` within its uint8_t.
            if (depth + 1 > kMaxPlanDepth) return fail("containers nested too deeply", pos - 1);
            if (arrays + 1 > max_arrays) max_arrays = arrays + 1;
            node.count = 1;
            if (pos < len && s[pos] == '{') {
                // The array and its entry are two levels, added in one step. "a{sv}" at the top
                // gives a at depth 0, the entry at 1, s and v at 2, and the first two nodes both
                // end at 4.
                if (depth + 2 > kMaxPlanDepth) return fail("containers nested too deeply", pos);
                if (structs + 1 > max_structs) max_structs = structs + 1;
                const uint32_t entry = n++;
                Node& e = out[entry];
                e.code = '{';
                e.align = static_cast<uint8_t>(codes::align('{'));
                e.depth = static_cast<uint8_t>(depth + 1);
                e.pad_ = 0;
                e.count = 2;
                e.sig_start = static_cast<uint32_t>(pos);
                seen |= codes::bit('{');
                pos++;
                if (pos >= len) return fail("a dictionary entry is not closed", pos);
                // Tested before parsing, so that a container or a closing bracket in the key's
                // place gets this message.
                if (!codes::row(s[pos]).basic)
                    return fail("a dictionary key must be a basic type", pos);
                if (!one(depth + 2, arrays + 1, structs + 1)) return false;
                if (pos >= len) return fail("a dictionary entry is not closed", pos);
                if (s[pos] == '}') return fail("a dictionary entry needs a key and a value", pos);
                if (!one(depth + 2, arrays + 1, structs + 1)) return false;
                if (pos >= len) return fail("a dictionary entry is not closed", pos);
                if (s[pos] != '}')
                    return fail("a dictionary entry holds more than a key and a value", pos);
                pos++;
                e.end = n;
                e.sig_len = static_cast<uint32_t>(pos) - e.sig_start;
                // Needs e.end, set just above, to know where the fields stop.
                e.fixed = fields_width(entry);
            } else {
                if (pos >= len) return fail("an array has no element type", pos);
                if (!one(depth + 1, arrays + 1, structs)) return false;
            }
        } else if (c == '(') {
            if (depth + 1 > kMaxPlanDepth) return fail("containers nested too deeply", pos - 1);
            if (structs + 1 > max_structs) max_structs = structs + 1;
            if (pos < len && s[pos] == ')') return fail("an empty structure", pos - 1);
            for (;;) {
                if (pos >= len) return fail("a structure is not closed", pos);
                if (s[pos] == ')') break;
                if (!one(depth + 1, arrays, structs + 1)) return false;
                node.count++;
            }
            pos++;
        }
        node.end = n;
        node.sig_len = static_cast<uint32_t>(pos) - node.sig_start;
        if (c == '(') node.fixed = fields_width(index);
        return true;
    }
};

void plan_dealloc(PyObject* self) { PyObject_Del(self); }

}  // namespace

Ref compile(const char* signature, Py_ssize_t length) {
    // No complete type is shorter than one byte, so `length` nodes suffice.
    const Py_ssize_t capacity = length > 0 ? length : 1;
    // Sets ob_size to the capacity; the count of nodes really used replaces it after the parse.
    Plan* p = PyObject_NewVar(Plan, &Plan_Type, capacity);
    if (!p) return Ref();
    Ref result = Ref::steal(reinterpret_cast<PyObject*>(p));
    Compiler c{reinterpret_cast<const unsigned char*>(signature), length, p->nodes};
    uint32_t ntop = 0;
    while (c.pos < c.len) {
        if (!c.one(0, 0, 0)) {
            // Latin-1 maps every byte to a character, so a signature with non-ASCII bytes can
            // still be shown in the message.
            Ref text = Ref::steal(PyUnicode_DecodeLatin1(signature, length, nullptr));
            if (!text) return Ref();
            PyErr_Format(PyExc_ValueError, "Invalid signature %R: %s (at position %zd)",
                         text.get(), c.error, c.error_pos);
            return Ref();
        }
        ntop++;
    }
    // The spare nodes past c.n are uninitialised, and this keeps them out of size(). An empty
    // signature ends with no nodes and ntop 0.
    reinterpret_cast<PyVarObject*>(p)->ob_size = c.n;
    p->ntop = ntop;
    p->codes = c.seen;
    p->max_arrays = static_cast<uint8_t>(c.max_arrays);
    p->max_structs = static_cast<uint8_t>(c.max_structs);
    return result;
}

Ref get(PyObject* signature) {
    PyObject* cache;
    const char* data;
    Py_ssize_t length;
    if (PyBytes_CheckExact(signature)) {
        cache = bytes_cache;
        data = PyBytes_AS_STRING(signature);
        length = PyBytes_GET_SIZE(signature);
    } else if (PyUnicode_CheckExact(signature)) {
        if (PyUnicode_READY(signature) < 0) return Ref();
        if (!PyUnicode_IS_ASCII(signature)) {
            PyErr_Format(PyExc_ValueError, "Invalid signature %R: not ASCII", signature);
            return Ref();
        }
        cache = str_cache;
        data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(signature));
        length = PyUnicode_GET_LENGTH(signature);
    } else {
        PyErr_Format(PyExc_TypeError, "A signature must be str or bytes, not %.200s",
                     Py_TYPE(signature)->tp_name);
        return Ref();
    }
    // Before init() there is no dictionary, and the signature is simply compiled.
    if (length > kMaxCachedSignature || !cache) return compile(data, length);
    PyObject* hit = PyDict_GetItemWithError(cache, signature);
    if (hit) return Ref::borrow(hit);
    if (PyErr_Occurred()) return Ref();
    Ref made = compile(data, length);
    if (!made) return Ref();
    // Emptied before the insertion, so the size never passes the limit. Plans still held through a
    // Ref outlive this.
    if (PyDict_Size(cache) >= kPlanCacheSize) PyDict_Clear(cache);
    if (PyDict_SetItem(cache, signature, made.get()) < 0) return Ref();
    return made;
}

Ref get_raw(const char* data, Py_ssize_t length, Ref* key) {
    if (length == 1) {
        RawSlot& slot = one_slots[static_cast<unsigned char>(data[0])];
        // The byte itself is the index, so a filled slot needs no comparison. It is filled only
        // once both objects exist.
        if (!slot.key) {
            Ref k = Ref::steal(PyBytes_FromStringAndSize(data, 1));
            if (!k) return Ref();
            Ref p = get(k.get());
            if (!p) return Ref();
            slot.key = k.release();
            slot.plan = p.release();
        }
        *key = Ref::borrow(slot.key);
        return Ref::borrow(slot.plan);
    }
    uint32_t h = 2166136261u;
    for (Py_ssize_t i = 0; i < length; i++)
        h = (h ^ static_cast<unsigned char>(data[i])) * 16777619u;
    // Folds the high half of the hash into the low bits; the mask needs kRawSlots to be a power of
    // two.
    RawSlot& slot = raw_slots[(h ^ (h >> 16)) & (kRawSlots - 1)];
    // The length is compared first, so memcmp never reads past the kept key.
    if (slot.key && PyBytes_GET_SIZE(slot.key) == length &&
        std::memcmp(PyBytes_AS_STRING(slot.key), data, static_cast<size_t>(length)) == 0) {
        *key = Ref::borrow(slot.key);
        return Ref::borrow(slot.plan);
    }
    Ref k = Ref::steal(PyBytes_FromStringAndSize(data, length));
    if (!k) return Ref();
    Ref p = get(k.get());
    if (!p) return Ref();
    if (length <= kMaxCachedSignature) {
        // The slot gets its new pair before the old one is released, so it never points at a freed
        // object. It takes references of its own; `k` and `p` still go to the caller.
        PyObject* old_key = slot.key;
        PyObject* old_plan = slot.plan;
        slot.key = Ref::borrow(k.get()).release();
        slot.plan = Ref::borrow(p.get()).release();
        Py_XDECREF(old_key);
        Py_XDECREF(old_plan);
    }
    *key = std::move(k);
    return p;
}

// The dictionaries themselves stay, only emptied, so get() keeps caching afterwards.
void clear_cache() {
    for (RawSlot& slot : one_slots) {
        Py_CLEAR(slot.key);
        Py_CLEAR(slot.plan);
    }
    for (RawSlot& slot : raw_slots) {
        Py_CLEAR(slot.key);
        Py_CLEAR(slot.plan);
    }
    if (bytes_cache) PyDict_Clear(bytes_cache);
    if (str_cache) PyDict_Clear(str_cache);
}

bool init() {
    // Makes a repeated call harmless: a ready type and existing dictionaries are left as they are.
    if (!(Plan_Type.tp_flags & Py_TPFLAGS_READY)) {
        Plan_Type.tp_name = "nolka.plan";
        // The size stops where the nodes begin, so the one node declared in Plan isn't counted
        // twice: a plan takes this plus capacity times sizeof(Node).
        Plan_Type.tp_basicsize = static_cast<Py_ssize_t>(offsetof(Plan, nodes));
        Plan_Type.tp_itemsize = sizeof(Node);
        Plan_Type.tp_dealloc = plan_dealloc;
        Plan_Type.tp_flags = Py_TPFLAGS_DEFAULT;
        if (PyType_Ready(&Plan_Type) < 0) return false;
    }
    if (!bytes_cache && !(bytes_cache = PyDict_New())) return false;
    if (!str_cache && !(str_cache = PyDict_New())) return false;
    return true;
}

}  // namespace plan
}  // namespace nolka
