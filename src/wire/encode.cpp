// nolka._wire encoding: encode (a body by signature) and serialize (a whole
// message), on the shared encode engine in its complete mode.
#include <cstring>

#include "../engine/engine.h"
#include "wire.h"

#include <structmember.h>

namespace nolka {
namespace wire {

namespace {

// The longest message D-Bus allows.
constexpr Py_ssize_t kMaxMessage = 134217728;

// The wrapper classes of nolka.types, imported at the first use.
PyObject* enforce_class = nullptr;
// These class pointers are strong references that are not given back. enforce_class doubles as the
// flag that set-up is done, so encode_context assigns them together at its end.
PyObject* variant_cls = nullptr;
PyObject* object_path_class = nullptr;
PyObject* signature_class = nullptr;
// Both stay null when enforce_type is not a class or has no such attribute; slot_of then gives 0
// and the direct slot reads stay off.
PyObject* signature_slot = nullptr;  // the classes' member descriptors
PyObject* value_slot = nullptr;

// The slot offset of a member descriptor, or 0.
Py_ssize_t slot_of(PyObject* descr) {
    // 0 can stand for "no slot" because an instance has its object header at offset 0, so a real
    // slot lies further in.
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return 0;
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    // T_OBJECT_EX is the member type that __slots__ creates: one object pointer, null while unset.
    // A member of another type must not be read as such a pointer.
    return m->type == T_OBJECT_EX ? m->offset : 0;
}

// Whether `cls` still finds the own slots for `_signature` and `_value`.
bool keeps_slots(PyObject* cls, PyObject* n_sig, PyObject* n_val) {
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    // _PyType_Lookup walks the MRO and lends its result, so comparing addresses is enough. A class
    // that puts its own `_value` in front of the slot gives another object here, and one with its
    // own __getattribute__ has another tp_getattro; both fail the test.
    return t->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(t, n_sig) == signature_slot &&
           _PyType_Lookup(t, n_val) == value_slot;
}
PyObject* n_signature = nullptr;
PyObject* n_value = nullptr;

// Fills `cx` for one encoding call. The first call that succeeds imports the classes; later ones
// reuse them but repeat the slot test, so a change made to the classes counts from the next call
// on.
bool encode_context(enc::Context& cx, bool big_endian) {
    if (!enforce_class) {
        Ref types = Ref::steal(PyImport_ImportModule("nolka.types"));
        if (!types) return false;
        Ref et = Ref::steal(PyObject_GetAttrString(types.get(), "enforce_type"));
        Ref op = Ref::steal(PyObject_GetAttrString(types.get(), "ObjectPath"));
        Ref sg = Ref::steal(PyObject_GetAttrString(types.get(), "Signature"));
        Ref vt = Ref::steal(PyObject_GetAttrString(types.get(), "Variant"));
        if (!et || !op || !sg || !vt) return false;
        n_signature = PyUnicode_InternFromString("_signature");
        n_value = PyUnicode_InternFromString("_value");
        if (!n_signature || !n_value) return false;
        // enforce_type may be something other than a class; its slots are then not looked up.
        // ObjectPath and Signature are refused below unless they are classes.
        if (PyType_Check(et.get())) {
            auto* t = reinterpret_cast<PyTypeObject*>(et.get());
            // The lookup lends its result, so borrow() and release() make it a reference of our
            // own. The descriptor then outlives its removal from the class, and its address cannot
            // be reused by another object that keeps_slots would take for it.
            signature_slot = Ref::borrow(_PyType_Lookup(t, n_signature)).release();
            value_slot = Ref::borrow(_PyType_Lookup(t, n_value)).release();
        }
        if (!PyType_Check(op.get()) || !PyType_Check(sg.get())) {
            PyErr_SetString(PyExc_TypeError, "nolka.types.ObjectPath and Signature must be classes");
            return false;
        }
        // Nothing can fail from here on. Until now enforce_class was null, so a call that failed
        // above leaves the next one to start again from the import.
        enforce_class = et.release();
        variant_cls = vt.release();
        object_path_class = op.release();
        signature_class = sg.release();
    }
    cx.strict = false;
    cx.big_endian = big_endian;
    cx.enforce_type = enforce_class;
    // Instances of exactly these classes have their slots read directly while
    // the classes are as imported; anything else goes through getattr.
    const Py_ssize_t so = slot_of(signature_slot), vo = slot_of(value_slot);
    // The offsets are tested first: with a null slot pointer, a class without the attribute would
    // compare equal to it in keeps_slots. Variant is held against the descriptors found on
    // enforce_type, so it passes when it inherits them and one pair of offsets serves both
    // classes.
    if (so && vo && PyType_Check(enforce_class) && PyType_Check(variant_cls) &&
        keeps_slots(enforce_class, n_signature, n_value) &&
        keeps_slots(variant_cls, n_signature, n_value)) {
        cx.variant_type = variant_cls;
        cx.signature_offset = so;
        cx.value_offset = vo;
    }
    cx.object_path = object_path_class;
    cx.signature = signature_class;
    return true;
}

// The plan of a signature given as str or bytes (subclasses copied), checked
// against the D-Bus rules; `what` names it in errors.
Ref signature_plan(PyObject* signature, const char* what) {
    // check_signature and plan::get are handed exact str or bytes objects, so methods that a
    // subclass overrides play no part in them.
    Ref sig;
    if (PyBytes_CheckExact(signature) || PyUnicode_CheckExact(signature)) {
        sig = Ref::borrow(signature);
    } else if (PyUnicode_Check(signature)) {
        sig = Ref::steal(PyUnicode_FromObject(signature));
    } else if (PyBytes_Check(signature)) {
        sig = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(signature),
                                                   PyBytes_GET_SIZE(signature)));
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be a str or bytes, not %.200s", what,
                     Py_TYPE(signature)->tp_name);
        return Ref();
    }
    // check_signature gets the plan as well but reports just a bool, so it is fetched again below
    // for the caller.
    if (!sig || !check_signature(sig.get())) return Ref();
    return plan::get(sig.get());
}

Ref bytes_of(enc::Sink& sink) { return sink.take_bytes(); }

}  // namespace

// Sets up the context, turns the signature into a plan, then lets the encoder write the values
// into a local sink. On a failure the sink is dropped with what it holds, so the caller sees
// either the complete bytes or an exception.
PyObject* py_encode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"signature", "values", "big_endian", nullptr};
    PyObject* signature;
    PyObject* values;
    // An int and not a bool, because the "p" format writes an int through the pointer.
    int big_endian = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:encode", const_cast<char**>(kw),
                                     &signature, &values, &big_endian))
        return nullptr;
    enc::Context cx;
    if (!encode_context(cx, big_endian != 0)) return nullptr;
    Ref p = signature_plan(signature, "signature");
    if (!p) return nullptr;
    enc::Sink sink;
    enc::Encoder e(cx, sink);
    if (e.body(plan::as_plan(p), values) != enc::kDone) return nullptr;
    return bytes_of(sink).release();
}

namespace {

// One header field to write: its code, its D-Bus type and its value.
struct HeaderValue {
    uint8_t code;
    char type;
    // Borrowed: the `held` array in py_serialize keeps the object alive until the call returns.
    PyObject* value;
};

// Returns false so that a check can raise and leave in one statement.
bool field_error(const char* field, PyObject* value, const char* why) {
    PyErr_Format(PyExc_ValueError, "Invalid %s %R: %s", field, value, why);
    return false;
}

// A name field: str, ASCII, valid by `problem`.
bool check_name(PyObject* value, const char* field, const char* (*problem)(const char*, Py_ssize_t)) {
    // The string must be ready before its ASCII flag and its data are read.
    if (PyUnicode_READY(value) < 0) return false;
    // Must come before the data is read as chars: in an ASCII string each character is one byte,
    // so the length in characters is also the length in bytes that `problem` expects.
    if (!PyUnicode_IS_ASCII(value)) return field_error(field, value, "not ASCII");
    const char* why = problem(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value)),
                              PyUnicode_GET_LENGTH(value));
    if (why) return field_error(field, value, why);
    return true;
}

// None is what counts as absent. An empty member gets through here and is refused later by
// check_name, as "empty".
bool require(PyObject* value, const char* field, const char* kind) {
    if (value != Py_None) return true;
    PyErr_Format(PyExc_ValueError, "A %s message needs its %s", kind, field);
    return false;
}

}  // namespace

namespace {

// The header fields of recent messages, by the objects of their values:
// a client sends many with the same path, interface, member, destination and
// signature. The values are held, so that the same objects mean the same
// text (already checked); the fields are written once and copied after.
struct Prepared {
    PyObject* values[5];  // path, interface, member, destination, signature (or None)
    PyObject* fields;     // bytes: the header fields from offset 16, unpadded
    PyObject* plan;       // the body's plan, or null for an empty signature
    bool big_endian;
};
constexpr int kPrepared = 8;
Prepared prepared[kPrepared];
int prepared_next = 0;

Prepared* find_prepared(PyObject* const* values, bool big_endian) {
    for (Prepared& entry : prepared) {
        if (entry.fields && entry.big_endian == big_endian && entry.values[0] == values[0] &&
            entry.values[1] == values[1] && entry.values[2] == values[2] &&
            entry.values[3] == values[3] && entry.values[4] == values[4])
            return &entry;
    }
    return nullptr;
}

// Keeps the fields just written (from offset 16 to the sink's end); false with
// the error set.
bool keep_prepared(PyObject* const* values, bool big_endian, const enc::Sink& sink,
                   PyObject* plan) {
    Ref fields = Ref::steal(PyBytes_FromStringAndSize(sink.data() + 16, sink.size() - 16));
    if (!fields) return false;
    Prepared& entry = prepared[prepared_next];
    prepared_next = (prepared_next + 1) % kPrepared;
    Prepared old = entry;
    for (int i = 0; i < 5; i++) entry.values[i] = Ref::borrow(values[i]).release();
    entry.fields = fields.release();
    entry.plan = plan ? Ref::borrow(plan).release() : nullptr;
    entry.big_endian = big_endian;
    // Released last: freeing them runs no code that could see the entry half made.
    if (old.fields) {
        for (PyObject* v : old.values) Py_DECREF(v);
        Py_DECREF(old.fields);
        Py_XDECREF(old.plan);
    }
    return true;
}

// serialize, or with `pieces` serialize_pieces.
PyObject* serialize(PyObject* args, PyObject* kwargs, bool pieces) {
    static const char* kw[] = {"message", "serial", "big_endian", nullptr};
    PyObject* message;
    PyObject* serial_arg = Py_None;
    int big_endian = 0;
    if (!kwargs && PyTuple_GET_SIZE(args) == 2) {    // serialize(message, serial), as the bus calls it
        message = PyTuple_GET_ITEM(args, 0);
        serial_arg = PyTuple_GET_ITEM(args, 1);
    } else if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                            pieces ? "O|Op:serialize_pieces" : "O|Op:serialize",
                                            const_cast<char**>(kw), &message, &serial_arg,
                                            &big_endian)) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(message, &Message_Type)) {
        PyErr_Format(PyExc_TypeError, "serialize() needs a nolka._wire.Message, not %.200s",
                     Py_TYPE(message)->tp_name);
        return nullptr;
    }
    // Held for the whole call: the engine may run Python code (iterators,
    // mappings) that could rebind the message's fields.
    Ref held[kFieldCount];
    auto* m = reinterpret_cast<Message*>(message);
    for (int f = 0; f < kFieldCount; f++) held[f] = Ref::borrow(m->fields[f]);
    auto field = [&](Field f) { return held[f].get(); };

    // Type, serial and flags.
    PyObject* type_obj = field(F_MESSAGE_TYPE);
    if (type_obj == Py_None) {
        PyErr_SetString(PyExc_ValueError, "The message has no message_type");
        return nullptr;
    }
    const long type = PyLong_AsLong(type_obj);
    if (type == -1 && PyErr_Occurred()) return nullptr;
    if (type < 1 || type > 4) {
        PyErr_Format(PyExc_ValueError, "Invalid message_type %ld: from 1 to 4", type);
        return nullptr;
    }
    PyObject* serial_obj = serial_arg != Py_None ? serial_arg : field(F_SERIAL);
    if (serial_obj == Py_None) {
        PyErr_SetString(PyExc_ValueError, "The message has no serial");
        return nullptr;
    }
    if (!PyLong_Check(serial_obj) || PyBool_Check(serial_obj)) {
        PyErr_Format(PyExc_TypeError, "serial must be an int, not %.200s",
                     Py_TYPE(serial_obj)->tp_name);
        return nullptr;
    }
    int overflow = 0;
    const long long serial = PyLong_AsLongLongAndOverflow(serial_obj, &overflow);
    if (serial == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || serial < 1 || serial > 0xffffffffLL) {
        PyErr_Format(PyExc_ValueError, "Invalid serial %R: from 1 to 4294967295", serial_obj);
        return nullptr;
    }
    const long flags = PyLong_AsLong(field(F_FLAGS));
    if (flags == -1 && PyErr_Occurred()) return nullptr;

    // Required fields by message type.
    switch (type) {
        case 1:
            if (!require(field(F_PATH), "path", "method call") ||
                !require(field(F_MEMBER), "member", "method call"))
                return nullptr;
            break;
        case 2:
            if (!require(field(F_REPLY_SERIAL), "reply_serial", "method return")) return nullptr;
            break;
        case 3:
            if (!require(field(F_ERROR_NAME), "error_name", "error") ||
                !require(field(F_REPLY_SERIAL), "reply_serial", "error"))
                return nullptr;
            break;
        default:
            if (!require(field(F_PATH), "path", "signal") ||
                !require(field(F_INTERFACE), "interface", "signal") ||
                !require(field(F_MEMBER), "member", "signal"))
                return nullptr;
            break;
    }

    // A call or signal whose header values were all seen together lately:
    // its fields as written then.
    PyObject* signature = field(F_SIGNATURE);
    const bool preparable = field(F_ERROR_NAME) == Py_None && field(F_REPLY_SERIAL) == Py_None &&
                            field(F_SENDER) == Py_None && field(F_UNIX_FDS) == Py_None;
    PyObject* const values[5] = {field(F_PATH), field(F_INTERFACE), field(F_MEMBER),
                                 field(F_DESTINATION), signature};
    Prepared* hit = preparable ? find_prepared(values, big_endian != 0) : nullptr;

    // Every field validated before anything is written.
    HeaderValue headers[9];
    int count = 0;
    Ref body_plan;
    if (hit) {
        body_plan = Ref::borrow(hit->plan);
    } else {
    struct Named {
        Field field;
        uint8_t code;
        char type;
        const char* name;
        const char* (*problem)(const char*, Py_ssize_t);
    };
    static const Named named[] = {
        {F_PATH, H_PATH, 'o', "path", object_path_problem},
        {F_INTERFACE, H_INTERFACE, 's', "interface", interface_name_problem},
        {F_MEMBER, H_MEMBER, 's', "member", member_name_problem},
        {F_ERROR_NAME, H_ERROR_NAME, 's', "error_name", interface_name_problem},
        {F_REPLY_SERIAL, H_REPLY_SERIAL, 'u', "reply_serial", nullptr},
        {F_DESTINATION, H_DESTINATION, 's', "destination", bus_name_problem},
        {F_SENDER, H_SENDER, 's', "sender", bus_name_problem},
    };
    for (const Named& n : named) {
        PyObject* v = field(n.field);
        if (v == Py_None) continue;
        if (n.problem && !check_name(v, n.name, n.problem)) return nullptr;
        if (n.field == F_REPLY_SERIAL && PyLong_AsLongLong(v) == 0) {
            PyErr_SetString(PyExc_ValueError, "Invalid reply_serial 0: from 1 to 4294967295");
            return nullptr;
        }
        headers[count++] = HeaderValue{n.code, n.type, v};
    }
    if (PyUnicode_GET_LENGTH(signature) > 0) {
        body_plan = signature_plan(signature, "signature");
        if (!body_plan) return nullptr;
        headers[count++] = HeaderValue{H_SIGNATURE, 'g', signature};
    }
    if (field(F_UNIX_FDS) != Py_None) headers[count++] = HeaderValue{H_UNIX_FDS, 'u', field(F_UNIX_FDS)};
    }

    enc::Context cx;
    if (!encode_context(cx, big_endian != 0)) return nullptr;
    enc::Sink sink;
    if (pieces) sink.allow_tail();
    enc::Encoder e(cx, sink);
    char* p = sink.put(1, 16);
    if (!p) return PyErr_NoMemory();
    p[0] = big_endian ? 'B' : 'l';
    p[1] = static_cast<char>(type);
    p[2] = static_cast<char>(flags);
    p[3] = 1;
    e.put_u32_at(4, 0);
    e.put_u32_at(8, static_cast<uint32_t>(serial));
    e.put_u32_at(12, 0);
    if (hit) {
        const Py_ssize_t n = PyBytes_GET_SIZE(hit->fields);
        char* q = sink.put(1, static_cast<size_t>(n));
        if (!q) return PyErr_NoMemory();
        std::memcpy(q, PyBytes_AS_STRING(hit->fields), static_cast<size_t>(n));
    }
    // Each value is checked above (names and the path by their rules, in ASCII; the
    // signature by its grammar; the numbers by the Message's fields): written as they are.
    for (int i = 0; i < count; i++) {
        if (!sink.put(8, 0)) return PyErr_NoMemory();
        const char t[1] = {headers[i].type};
        PyObject* v = headers[i].value;
        if (e.put_u8(headers[i].code) != enc::kDone || e.put_string_bytes(t, 1, true) != enc::kDone)
            return nullptr;
        enc::Status st;
        if (t[0] == 'u') {
            const unsigned long n = PyLong_AsUnsignedLong(v);
            if (n == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
            st = e.put_u32(static_cast<uint32_t>(n));
        } else {
            Py_ssize_t n;
            const char* text = PyUnicode_AsUTF8AndSize(v, &n);
            if (!text) return nullptr;
            st = e.put_string_bytes(text, n, t[0] == 'g');
        }
        if (st != enc::kDone) return nullptr;
    }
    if (preparable && !hit && !keep_prepared(values, big_endian != 0, sink, body_plan.get()))
        return nullptr;
    e.put_u32_at(12, static_cast<uint32_t>(sink.size() - 16));
    if (!sink.put(8, 0)) return PyErr_NoMemory();
    if (body_plan) {
        const Py_ssize_t start = sink.size();
        if (e.body(plan::as_plan(body_plan), field(F_BODY)) != enc::kDone) return nullptr;
        e.put_u32_at(4, static_cast<uint32_t>(sink.size() - start));
    } else if (PyList_GET_SIZE(field(F_BODY)) != 0) {
        PyErr_SetString(PyExc_ValueError, "The message has a body but no signature");
        return nullptr;
    }
    if (sink.size() > kMaxMessage) {
        PyErr_Format(PyExc_ValueError, "The message is %zd bytes long: at most %zd", sink.size(),
                     kMaxMessage);
        return nullptr;
    }
    return (pieces ? sink.take_pieces() : bytes_of(sink)).release();
}

}  // namespace

PyObject* py_serialize(PyObject*, PyObject* args, PyObject* kwargs) {
    return serialize(args, kwargs, false);
}

PyObject* py_serialize_pieces(PyObject*, PyObject* args, PyObject* kwargs) {
    return serialize(args, kwargs, true);
}

}  // namespace wire
}  // namespace nolka
