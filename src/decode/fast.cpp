// The specified decoder's door to the engine. A read goes through the engine
// only when the gate (gate/gate.h) says that the exact path would have no
// effect but its result. The engine runs without side effects; when it fails,
// or meets anything it does not cover, the caller runs the exact path from
// the same state, which gives the exact result, error and position.
#include <cstring>

#include "../gate/gate.h"
#include "../engine/engine.h"
#include "fast.h"

namespace nolka {
namespace in {
namespace fast {
namespace {

// Codes whose reading may call the module logger on the exact path (a
// structure is measured; a variant may hold one).
uint32_t may_log_codes() noexcept {
    static const uint32_t bits = plan::code_bit('(') | plan::code_bit('{') | plan::code_bit('v');
    return bits;
}

// The engine context for `self` reading `p`, or false when the exact path must run.
bool gate(InputBuffer* self, uint32_t codes, engine::Context* cx) {
    if (self->depth != 0) return false;
    const gate::Module* s = gate::decoder(Py_TYPE(self), &InputBuffer_Type, self->log,
                                          self->buffer, (codes & may_log_codes()) != 0);
    if (!s) return false;
    cx->path_type = s->path_type;
    cx->signature_type = s->signature_type;
    cx->big_endian = false;
    cx->tuples = false;
    cx->dicts = false;
    cx->strict = false;
    cx->byte_arrays = false;
    // Codes that pop_single reads before it consults `primitives`, and the
    // primitives that the set holds; never "h" or a dictionary entry.
    const uint32_t prims = s->primitive_bits;
    const uint32_t containers = plan::code_bit('s') | plan::code_bit('o') | plan::code_bit('g') |
                                plan::code_bit('v') | plan::code_bit('a') | plan::code_bit('(');
    cx->allowed = containers | prims;
    // Array elements need an alignment from get_alignment, which knows the
    // primitives and "(", "a", "s" and "v" only.
    cx->array_elements = prims | plan::code_bit('(') | plan::code_bit('a') | plan::code_bit('s') |
                         plan::code_bit('v');
    cx->variant_type = nullptr;
    cx->share_text = true;
    cx->max_depth = kMaxDepth;
    return true;
}

// Runs the engine over `buffer` from `offset`; commits the new position on
// success. Null (no error) when it fails.
template <class Run>
Ref run(InputBuffer* self, Run&& body) {
    PyObject* buffer = self->buffer;
    if (self->offset < 0 || self->offset > PyByteArray_GET_SIZE(buffer) ||
        (self->read_end >= 0 && self->offset > self->read_end))
        return Ref();
    // The export keeps the bytes in place while objects are made (a
    // collection could run a finalizer that touches the buffer).
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return Ref();
    }
    Ref hold = Ref::borrow(buffer);
    // While a message body is read, reading stops at its end.
    Py_ssize_t length = view.len;
    if (self->read_end >= 0 && self->read_end < length) length = self->read_end;
    engine::Cursor c{static_cast<const unsigned char*>(view.buf), length, self->offset};
    Ref result = body(c);
    PyBuffer_Release(&view);
    if (!result) {
        PyErr_Clear();
        return Ref();
    }
    self->offset = static_cast<int32_t>(c.pos);
    return result;
}

}  // namespace

bool context(InputBuffer* self, engine::Context* cx) {
    return gate(self, may_log_codes(), cx);  // messages: a header holds structures
}

Ref pop_multiple(InputBuffer* self, PyObject* signature) {
    if (!PyBytes_CheckExact(signature)) return Ref();
    Ref p = plan::get(signature);
    if (!p) {
        PyErr_Clear();
        return Ref();
    }
    engine::Context cx;
    if (!gate(self, plan::as_plan(p)->codes, &cx)) return Ref();
    return run(self, [&](engine::Cursor& c) { return engine::decode_all(cx, plan::as_plan(p), c); });
}

Ref pop_single(InputBuffer* self, PyObject* signature) {
    if (!PyBytes_CheckExact(signature)) return Ref();
    Ref p = plan::get(signature);
    if (!p) {
        PyErr_Clear();
        return Ref();
    }
    engine::Context cx;
    if (plan::as_plan(p)->ntop != 1 || !gate(self, plan::as_plan(p)->codes, &cx)) return Ref();
    return run(self, [&](engine::Cursor& c) { return engine::decode_node(cx, plan::as_plan(p), 0, c); });
}

Ref pop_array(InputBuffer* self, PyObject* element) {
    if (!PyBytes_CheckExact(element)) return Ref();
    const Py_ssize_t n = PyBytes_GET_SIZE(element);
    if (n < 1 || n > plan::kMaxCachedSignature - 1) return Ref();
    char whole[plan::kMaxCachedSignature];
    whole[0] = 'a';
    std::memcpy(whole + 1, PyBytes_AS_STRING(element), static_cast<size_t>(n));
    Ref key;
    Ref p = plan::get_raw(whole, n + 1, &key);
    if (!p) {
        PyErr_Clear();
        return Ref();
    }
    engine::Context cx;
    if (plan::as_plan(p)->ntop != 1 || !gate(self, plan::as_plan(p)->codes, &cx)) return Ref();
    return run(self, [&](engine::Cursor& c) { return engine::decode_node(cx, plan::as_plan(p), 0, c); });
}

}  // namespace fast
}  // namespace in
}  // namespace nolka
