// The encoder's fast door: dump_struct and put_message through the engine,
// taken only where nothing observable can differ from the exact writer.
//
// The engine runs in strict mode into a scratch area: it takes exact built-in
// values (and the package's own wrapper classes, unmodified), runs no Python
// code and changes nothing. When it answers "not covered", or anything below
// does not hold, the caller runs the exact writer from the same start, which
// gives the exact bytes, errors, records and traces.
#include <algorithm>

#include "../companions/companions.h"
#include "../gate/gate.h"
#include "../engine/engine.h"
#include "output_buffer.h"

#include <structmember.h>

// As in the exact writer: the longest body its length field holds, which a
// build may lower.
#ifndef NOLKA_MAX_BODY_LENGTH
#define NOLKA_MAX_BODY_LENGTH 0xffffffffLL
#endif

namespace nolka {
namespace out {

namespace {

// What start-up found, before any user code could change it.
struct Originals {
    bool ready = false;
    // types
    PyObject* enforce_type = nullptr;
    PyObject* variant = nullptr;
    PyObject* enforce_init = nullptr;
    PyObject* signature_descr = nullptr;
    PyObject* value_descr = nullptr;
    Py_ssize_t signature_offset = 0;
    Py_ssize_t value_offset = 0;
    PyObject* guess = nullptr;
    PyObject* guess_code = nullptr;
    PyObject* types_module = nullptr;
    // message
    PyObject* header_field = nullptr;
    PyObject* signature_field = nullptr;
    // names
    PyObject* n_dict = nullptr;
    PyObject* n_init = nullptr;
};
Originals orig;

PyObject* steal_attr(PyObject* obj, const char* name) {
    return PyObject_GetAttrString(obj, name);
}

// The slot offset of a member descriptor holding an object, or -1.
Py_ssize_t slot_offset(PyObject* descr) {
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (m->type != T_OBJECT_EX) return -1;
    return m->offset;
}

}  // namespace

bool init_fast_paths() {
    // Anything missing leaves the fast door closed; the import goes on.
    Ref types = module_global(names::types);
    Ref message = module_global(names::message);
    if (!types || !message) {
        PyErr_Clear();
        return true;
    }
    orig.enforce_type = steal_attr(types.get(), "enforce_type");
    orig.variant = steal_attr(types.get(), "Variant");
    orig.guess = steal_attr(types.get(), "guess_signature");
    if (orig.guess && PyFunction_Check(orig.guess))
        orig.guess_code = Ref::borrow(PyFunction_GET_CODE(orig.guess)).release();
    orig.types_module = Ref::borrow(types.get()).release();
    orig.header_field = steal_attr(message.get(), "HeaderField");
    if (orig.header_field) orig.signature_field = steal_attr(orig.header_field, "SIGNATURE");
    PyErr_Clear();
    if (!orig.enforce_type || !PyType_Check(orig.enforce_type) ||
        !orig.guess || !orig.guess_code || !orig.header_field || !orig.signature_field)
        return true;
    auto* et = reinterpret_cast<PyTypeObject*>(orig.enforce_type);
    Ref init_name = Ref::steal(PyUnicode_InternFromString("__init__"));
    if (!init_name) return false;
    orig.enforce_init = Ref::borrow(_PyType_Lookup(et, init_name.get())).release();
    orig.n_init = init_name.release();
    orig.signature_descr = Ref::borrow(_PyType_Lookup(et, names::_signature)).release();
    orig.value_descr = Ref::borrow(_PyType_Lookup(et, names::_value)).release();
    orig.signature_offset = slot_offset(orig.signature_descr);
    orig.value_offset = slot_offset(orig.value_descr);
    if (orig.signature_offset < 0 || orig.value_offset < 0) return true;
    if (orig.variant && (!PyType_Check(orig.variant) ||
                         !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(orig.variant), et)))
        Py_CLEAR(orig.variant);
    orig.ready = true;
    return true;
}

namespace {

// The instance dict of `obj`, or null.
PyObject* instance_dict(PyObject* obj) {
    PyObject** p = _PyObject_GetDictPtr(obj);
    return p ? *p : nullptr;
}

// obj.name when reading it runs no Python code and has no effect: a slot or
// an entry of the instance dict. Null (no error) otherwise.
PyObject* plain_attr(PyObject* obj, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* d = _PyType_Lookup(t, name);
    if (d) {
        const Py_ssize_t off = slot_offset(d);
        if (off < 0) return nullptr;
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + off);
    }
    PyObject* dict = instance_dict(obj);
    if (!dict || !PyDict_CheckExact(dict)) return nullptr;
    return PyDict_GetItem(dict, name);
}

// True when logger.warning(...) would do nothing and change nothing (the gate's answer).
bool logger_discards_warnings() {
    const gate::Module* m = gate::module_state();
    return m && m->logger_discards_warning;
}

// A module attribute of a plain module, looked up without side effects.
PyObject* plain_module_attr(PyObject* module_name, PyObject* attr) {
    PyObject* mod = PyDict_GetItem(PyModule_GetDict(module_object), module_name);
    if (!mod || !PyModule_CheckExact(mod)) return nullptr;
    return PyDict_GetItem(PyModule_GetDict(mod), attr);
}

// Fills the strict context from the module's state as it is now. False when
// the fast door cannot be taken at all.
bool strict_context(enc::Context& ctx) {
    if (!orig.ready || !module_object) return false;
    // The gate: nobody watching, `primitives` exactly a set of primitive
    // codes, the package's own ObjectPath and Signature.
    const gate::Module* state = gate::module_state();
    if (!state) return false;
    ctx.strict = true;
    for (int i = 0; i < codes::kPrimitives; i++) {
        const char c = codes::kRows[i].code;
        if (state->primitive_bits & plan::code_bit(c)) ctx.primitive_bits[c >> 5] |= 1u << (c & 31);
    }
    // Variants: the package's own classes and guess, unmodified.
    PyObject* et = plain_module_attr(names::types, names::enforce_type);
    auto* ett = reinterpret_cast<PyTypeObject*>(orig.enforce_type);
    ctx.guess_ok = false;
    if (et == orig.enforce_type && Py_TYPE(et) == &PyType_Type &&
        ett->tp_getattro == PyObject_GenericGetAttr &&
        _PyType_Lookup(ett, names::_signature) == orig.signature_descr &&
        _PyType_Lookup(ett, names::_value) == orig.value_descr &&
        PyDict_GetItem(PyModule_GetDict(module_object), names::types) == orig.types_module &&
        plain_module_attr(names::types, names::guess_signature) == orig.guess &&
        PyFunction_GET_CODE(orig.guess) == orig.guess_code && companions::own_globals()) {
        ctx.enforce_type = orig.enforce_type;
        ctx.guess_ok = true;
        ctx.signature_offset = orig.signature_offset;
        ctx.value_offset = orig.value_offset;
        auto* vt = reinterpret_cast<PyTypeObject*>(orig.variant);
        if (vt && Py_TYPE(orig.variant) == &PyType_Type &&
            vt->tp_getattro == PyObject_GenericGetAttr &&
            _PyType_Lookup(vt, names::_signature) == orig.signature_descr &&
            _PyType_Lookup(vt, names::_value) == orig.value_descr)
            ctx.variant_type = orig.variant;
        else
            ctx.variant_type = orig.enforce_type;
    }
    // The wrapper classes for "o" and "g": the current ones when they are
    // the package's own.
    // The guess asks isinstance of the current ones, so any other answers
    // differently.
    ctx.object_path = reinterpret_cast<PyObject*>(state->path_type);
    ctx.signature = reinterpret_cast<PyObject*>(state->signature_type);
    PyErr_Clear();
    return true;
}

// Whether the exact writer would pass this signature through split_signature
// with a structure in it (which logs), judged generously.
bool may_log(const char* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        const char c = s[i];
        if (c == '(' || c == '{' || c == 'v' || c == 'g') return true;
    }
    return false;
}

}  // namespace

Ref fast_dump(PyObject* signature, PyObject* value) {
    // Nothing here for a module whose start-up did not finish.
    if (!orig.ready || !module_object || !PyBytes_CheckExact(signature)) return Ref();
    const char* s = PyBytes_AS_STRING(signature);
    const Py_ssize_t n = PyBytes_GET_SIZE(signature);
    Ref pr = plan::get(signature);
    if (!pr) {
        PyErr_Clear();
        return Ref();
    }
    const plan::Plan* p = plan::as_plan(pr);
    if (p->ntop != 1) return Ref();
    enc::Context ctx;
    if (!strict_context(ctx)) return Ref();
    if (!PyDict_GetItem(PyModule_GetDict(module_object), names::logger)) return Ref();
    if (may_log(s, n) && !logger_discards_warnings()) return Ref();
    enc::Sink sink;
    enc::Encoder e(ctx, sink);
    // Dictionary entries keep their braces at the top of dump_struct.
    e.set_braces_allowed(false);
    if (e.top(p, value) != enc::kDone) {
        PyErr_Clear();
        return Ref();
    }
    Ref out = Ref::steal(PyByteArray_FromStringAndSize(sink.data(), sink.size()));
    if (!out) PyErr_Clear();
    return out;
}

namespace {

struct Field {
    long code;
    PyObject* value;
};

// The variant signature the exact writer gives a header field of fixed
// type in plain form (through types.enforce_type, which must then be the
// package's own), or null for the general variant rule.
const char* header_type(long code, PyObject* value) {
    if (code == 1 || code == 8) {  // PATH, SIGNATURE
        if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) return code == 1 ? "o" : "g";
    } else if (code == 5 || code == 9) {  // REPLY_SERIAL, UNIX_FDS
        if (PyLong_CheckExact(value)) return "u";
    }
    return nullptr;
}

// The message, header and body by the engine into `sink`. True when done.
bool encode_message(enc::Sink& sink, PyObject* message, PyObject* own_buffer) {
    enc::Context ctx;
    if (!strict_context(ctx)) return false;
    ctx.own_buffer = own_buffer;
    if (!logger_discards_warnings()) return false;  // the header has a structure
    PyObject* message_type = plain_attr(message, names::message_type);
    PyObject* serial = plain_attr(message, names::serial);
    PyObject* headers = plain_attr(message, names::headers);
    if (!message_type || !serial || !headers || !PyDict_CheckExact(headers)) return false;
    if (!PyLong_Check(message_type) || !PyLong_Check(serial)) return false;
    const long type_code = PyLong_AsLong(message_type);
    const unsigned long serial_value = PyLong_AsUnsignedLong(serial);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (type_code < 0 || type_code > 255 || serial_value > 0xffffffffUL) return false;
    if (!ctx.is_primitive('y') || !ctx.is_primitive('u')) return false;

    // Header fields in ascending order of their codes.
    const Py_ssize_t count = PyDict_Size(headers);
    if (count > 64) return false;
    Field fields[64];
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *val;
    while (PyDict_Next(headers, &pos, &key, &val)) {
        PyTypeObject* kt = Py_TYPE(key);
        if (!PyLong_Check(key)) return false;
        if (kt != &PyLong_Type && (kt->tp_richcompare != PyLong_Type.tp_richcompare ||
                                   kt->tp_hash != PyLong_Type.tp_hash))
            return false;
        const long code = PyLong_AsLong(key);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (code < 0 || code > 255) return false;
        fields[k++] = Field{code, val};
    }
    std::sort(fields, fields + k, [](const Field& a, const Field& b) { return a.code < b.code; });

    // The body's signature: headers.get(HeaderField.SIGNATURE, b"").
    if (plain_module_attr(names::message, names::HeaderField) != orig.header_field) return false;
    PyObject* body_sig = PyDict_GetItem(headers, orig.signature_field);
    const char* bs = "";
    Py_ssize_t bn = 0;
    if (body_sig) {
        if (PyUnicode_CheckExact(body_sig)) {
            if (PyUnicode_READY(body_sig) < 0 || !PyUnicode_IS_ASCII(body_sig)) {
                PyErr_Clear();
                return false;
            }
            bs = static_cast<const char*>(PyUnicode_DATA(body_sig));
            bn = PyUnicode_GET_LENGTH(body_sig);
        } else if (PyBytes_CheckExact(body_sig) ||
                   (ctx.signature && Py_TYPE(body_sig) ==
                                         reinterpret_cast<PyTypeObject*>(ctx.signature))) {
            bs = PyBytes_AS_STRING(body_sig);
            bn = PyBytes_GET_SIZE(body_sig);
        } else {
            return false;
        }
    }
    const plan::Plan* body_plan = nullptr;
    Ref body_ref, body_key;
    PyObject* payload = nullptr;
    if (bn > 0) {
        body_ref = plan::get_raw(bs, bn, &body_key);
        if (!body_ref) return false;
        body_plan = plan::as_plan(body_ref);
        payload = plain_attr(message, names::payload);
        if (!payload) return false;
    }

    enc::Encoder e(ctx, sink);
    char* p = sink.put(1, 16);
    if (!p) return false;
    p[0] = 'l';
    p[1] = static_cast<char>(type_code);
    p[2] = 0;
    p[3] = 1;
    e.put_u32_at(4, 0);
    e.put_u32_at(8, static_cast<uint32_t>(serial_value));
    e.put_u32_at(12, 0);
    for (Py_ssize_t i = 0; i < k; i++) {
        if (!sink.put(8, 0)) return false;
        if (e.put_u8(static_cast<uint8_t>(fields[i].code)) != enc::kDone) return false;
        const char* t = header_type(fields[i].code, fields[i].value);
        // The exact writer builds types.enforce_type(t, value) for these.
        if (t && (!ctx.enforce_type ||
                  _PyType_Lookup(reinterpret_cast<PyTypeObject*>(ctx.enforce_type), orig.n_init) !=
                      orig.enforce_init))
            return false;
        const enc::Status s = t ? e.variant_of(t, 1, fields[i].value) : e.variant(fields[i].value);
        if (s != enc::kDone) return false;
    }
    e.put_u32_at(12, static_cast<uint32_t>(sink.size() - 16));
    if (!sink.put(8, 0)) return false;
    if (body_plan) {
        const Py_ssize_t start = sink.size();
        if (e.body(body_plan, payload) != enc::kDone) return false;
        const Py_ssize_t length = sink.size() - start;
        if (length > static_cast<long long>(NOLKA_MAX_BODY_LENGTH)) return false;
        e.put_u32_at(4, static_cast<uint32_t>(length));
    }
    return true;
}

}  // namespace

int fast_put_message(OutputBuffer* self, PyObject* message) {
    if (!orig.ready || !module_object || Py_TYPE(self) != &OutputBuffer_Type ||
        !PyByteArray_CheckExact(self->buffer) || !gate::writer(self->log, self->buffer))
        return 0;
    enc::Sink sink;
    if (!encode_message(sink, message, self->buffer)) {
        PyErr_Clear();
        return 0;
    }
    const Py_ssize_t len = PyByteArray_GET_SIZE(self->buffer);
    if (PyByteArray_Resize(self->buffer, len + sink.size()) < 0) {
        PyErr_Clear();
        return 0;
    }
    std::memcpy(PyByteArray_AS_STRING(self->buffer) + len, sink.data(),
                static_cast<size_t>(sink.size()));
    return 1;
}

Ref fast_serialize(PyObject* message) {
    if (!orig.ready || !module_object || !PyDict_GetItem(PyModule_GetDict(module_object), names::logger))
        return Ref();
    enc::Sink sink;
    if (!encode_message(sink, message, nullptr)) {
        PyErr_Clear();
        return Ref();
    }
    Ref out = sink.take_bytes();
    if (!out) PyErr_Clear();
    return out;
}

}  // namespace out
}  // namespace nolka
