// The direct reader: whole messages decoded straight into the package's own
// message objects, when that has exactly the effect of the step-by-step
// reader in reader.cpp. It runs only with the decoder's engine context (see
// decode/fast.cpp: exact InputBuffer and RecursiveLogger, standard module
// logger that discards warnings, own companions) and an own message model
// (gate::message_model). A message it does not take whole and plainly (a
// header not yet complete, a field code or value type outside the common
// set, any error) is left untouched at the front of the buffer for the
// step-by-step reader, which gives the exact result, error, records and
// state.
//
// The bytes of the messages one feed_data call takes are cut off the buffer
// at once at the end, and the gate is passed once per call. Only code that a
// collection runs (a finalizer) can run in between; the buffer's state is
// checked before each message is stored, and the reader stops when that
// code changed it.
#include <cstring>

#include "../companions/companions.h"
#include "../decode/fast.h"
#include "../gate/gate.h"
#include "../engine/header.h"
#include "../engine/text_cache.h"
#include "messages.h"

namespace nolka {
namespace messages {
namespace {

constexpr int kMaxFields = 16;
constexpr int64_t kLengthLimit = INT64_C(1) << 31;

// Only little-endian messages are read here.
inline uint32_t ld32(const unsigned char* p) noexcept { return bytes::ld32<false>(p); }
using header::zeros;

// The value of a header field of one-letter type `kind` ("s", "o" or "g"),
// as the engine makes it; short values are shared (text_cache.h).
Ref text(const engine::Context& cx, char kind, const char* s, Py_ssize_t n) {
    PyTypeObject* type = kind == 'o' ? cx.path_type : kind == 'g' ? cx.signature_type : &PyUnicode_Type;
    const bool shared = n <= text_cache::kLongest && (kind == 's' || text_cache::shareable(type));
    uint32_t h = 0;
    if (shared)
        if (PyObject* kept = text_cache::find(type, s, n, &h)) return Ref::steal(kept);
    Ref v = kind == 's' ? Ref::steal(PyUnicode_DecodeUTF8(s, n, nullptr))
                        : engine::make_bytes_subtype(type, s, n);
    if (v && shared) text_cache::keep(v.get(), h, false);
    return v;
}

struct Field {
    PyObject* key;    // a HeaderField member, borrowed from its map
    PyObject* value;  // owned
    unsigned code;
};

// One message read at `p` (the message's first byte; `avail` bytes there).
// Only the first `nfields` fields are set.
struct Message {
    PyObject* type = nullptr;  // MessageType member, borrowed
    uint32_t serial = 0;
    unsigned flags = 0;
    int nfields = 0;
    Field fields[kMaxFields];
    PyObject* signature = nullptr;  // the body's signature, borrowed from fields
    Py_ssize_t header = 0;          // header length, fill included
    int64_t total = 0;              // header and declared body
    uint32_t body_length = 0;
    // The field array's bytes, while they are in the buffer (null after).
    const unsigned char* raw = nullptr;
    Py_ssize_t raw_len = 0;
    bool repeated = false;  // a field code occurs twice
    uint64_t from_template = 0;  // the template generation its fields were taken from

    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { clear(); }
    void clear() {
        while (nfields > 0) Py_DECREF(fields[--nfields].value);
    }
    // Takes over the fields of `other`.
    void take(Message& other) {
        clear();
        *this = other;  // copies the plain members, fields included
        other.nfields = 0;
    }

private:
    Message& operator=(Message&) = default;
};

// Whether the step-by-step reader, given the `avail` bytes at `p`, would run
// out of bytes inside the header-field array with no other effect: all that
// has arrived reads plainly (as read_header would take it) and the array
// goes on past the end. Only short headers are scanned, so that a header
// arriving in many pieces costs little each time.
bool surely_short(const unsigned char* p, Py_ssize_t avail) {
    constexpr Py_ssize_t kLongestScan = 1024;
    if (avail < 16) return true;
    const int64_t end = 16 + static_cast<int64_t>(ld32(p + 12));
    if (end <= avail || avail > kLongestScan) return false;
    Py_ssize_t pos = 16;
    for (;;) {
        const Py_ssize_t at = (pos + 7) & ~static_cast<Py_ssize_t>(7);
        if (!zeros(p, pos, at < avail ? at : avail)) return false;
        // The code and the variant's signature, one letter and its NUL.
        if (at + 2 > avail) return true;
        if (p[at + 1] != 1) return false;
        if (at + 4 > avail) return true;
        if (p[at + 3] != 0) return false;
        const char kind = static_cast<char>(p[at + 2]);
        pos = at + 4;
        if (kind == 's' || kind == 'o' || kind == 'u') {
            const Py_ssize_t start = (pos + 3) & ~static_cast<Py_ssize_t>(3);
            if (!zeros(p, pos, start < avail ? start : avail)) return false;
            if (start + 4 > avail) return true;
            if (kind == 'u') {
                pos = start + 4;
            } else {
                const int64_t n = ld32(p + start);
                if (start + 4 + n + 1 > avail) return true;
                if (p[start + 4 + n] != 0) return false;
                if (kind == 's')
                    for (int64_t i = 0; i < n; i++)
                        if (p[start + 4 + i] & 0x80) return false;
                pos = static_cast<Py_ssize_t>(start + 4 + n + 1);
            }
        } else if (kind == 'g') {
            if (pos + 1 > avail) return true;
            const Py_ssize_t n = p[pos];
            if (pos + n + 2 > avail) return true;
            if (p[pos + 1 + n] != 0) return false;
            pos += n + 2;
        } else {
            return false;
        }
        if (pos >= end) return false;
    }
}

// The headers of the last message read, as a private dict of the same shape
// that the headers of the next one are filled from. Merging a dict of known
// keys into an empty one, or copying it, costs a fraction of inserting the
// keys one by one, and gives the same dict: the same keys in the same order,
// the same table size (the template is itself built by insertion), the same
// tracking. When the next header's field bytes are the very bytes the
// template was read from, its values are taken without reading: as they
// are, when they cannot be told from new equal ones (exact str and int,
// instances of shareable types); else (object paths and signatures before
// 3.10) as new instances of the same bytes.
// The template is shared by every reader, so an interpreter without the
// global lock goes without it.
#ifdef Py_GIL_DISABLED
constexpr bool kHeaderTemplate = false;
#else
constexpr bool kHeaderTemplate = true;
#endif

constexpr Py_ssize_t kLongestRaw = 512;

struct Template {
    PyObject* dict = nullptr;  // owned; never handed out
    int nfields = 0;
    PyObject* keys[kMaxFields] = {};    // owned
    PyObject* values[kMaxFields] = {};  // owned
    unsigned codes[kMaxFields] = {};
    Py_hash_t hashes[kMaxFields] = {};  // of keys
    bool reusable = false;     // every value may be handed out again, or made anew
    // Every field allows a headers dict out of the collector's sight
    // (companions::untrack_headers), as a dict filled from it is left.
    bool plain = false;
    uint32_t remake = 0;       // bit i: values[i] is made anew
    Py_ssize_t raw_len = -1;   // the field bytes the values were read from; -1: unknown
    unsigned char raw[kLongestRaw];
    uint64_t generation = 1;   // bumped at every change

    void clear() {
        for (int i = 0; i < nfields; i++) {
            Py_CLEAR(keys[i]);
            Py_CLEAR(values[i]);
        }
        nfields = 0;
        raw_len = -1;
        reusable = false;
        plain = false;
        remake = 0;
        Py_CLEAR(dict);
        generation++;
    }
};
Template tpl;

inline bool handed_out_again(PyObject* v) noexcept {
    return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
           (PyBytes_Check(v) && text_cache::shareable(Py_TYPE(v)));
}

bool same_keys(const Template& t, const Field* fields, int n) noexcept {
    if (t.nfields != n || n == 0) return false;
    for (int i = 0; i < n; i++)
        if (t.keys[i] != fields[i].key) return false;
    return true;
}

// HeaderField and MessageType members by code, looked up once per batch
// (null: not yet); `owned` lists what is held. Codes from kCached up, which
// no member of the package's own enumerations has, are left to the
// step-by-step reader.
constexpr unsigned kCached = 32;

struct Members {
    PyObject* field[kCached] = {};
    PyObject* type[kCached] = {};
    PyObject* owned[2 * kCached];
    int nowned = 0;
    uint64_t verified = 0;  // the template generation whose keys are these members
    Members() = default;
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
    ~Members() {
        while (nowned > 0) Py_DECREF(owned[--nowned]);
    }
    // The member of `code` in `map` (borrowed), or null: with an error set
    // on failure, without when the code has none.
    PyObject* get(PyObject* (&by_code)[kCached], PyObject* map, unsigned code) {
        if (code >= kCached) return nullptr;
        PyObject* m = by_code[code];
        if (!m) {
            m = PyDict_GetItemWithError(map, small_int(static_cast<int>(code)));
            if (!m) return nullptr;
            Py_INCREF(m);
            owned[nowned++] = m;
            by_code[code] = m;
        }
        return m;
    }
};

inline PyObject* member(const companions::Model& model, Members& members, unsigned code) {
    return members.get(members.field, model.field_map, code);
}

// Whether the template's values can be taken for a header whose field bytes
// are raw[0, n): the same bytes, values that may be handed out again, and
// keys that are still the members of their codes.
bool template_fits(const engine::Context& cx, const companions::Model& model, Members& members,
                   const unsigned char* raw, Py_ssize_t n) {
    if (!tpl.reusable || tpl.raw_len != n || std::memcmp(tpl.raw, raw, static_cast<size_t>(n)) != 0)
        return false;
    // A value made anew is of the type the reading would make.
    for (int i = 0; i < tpl.nfields; i++)
        if ((tpl.remake >> i & 1) && Py_TYPE(tpl.values[i]) != cx.path_type &&
            Py_TYPE(tpl.values[i]) != cx.signature_type)
            return false;
    if (members.verified == tpl.generation) return true;
    for (int i = 0; i < tpl.nfields; i++)
        if (member(model, members, tpl.codes[i]) != tpl.keys[i]) {
            PyErr_Clear();  // a failing lookup is reported by the reading
            return false;
        }
    members.verified = tpl.generation;
    return true;
}

// Reads the header at `p` into `m`. 1: read; 2: the header has not arrived
// whole and the step-by-step reader would only wait (nothing is changed);
// 0: not taken here (nothing is changed); -1: failure with the error set.
int read_header(const engine::Context& cx, const companions::Model& model, Members& members,
                const unsigned char* p, Py_ssize_t avail, Message* m) {
    if (avail < header::kFixedLength) return 2;
    const int64_t end = header::kFixedLength + static_cast<int64_t>(ld32(p + 12));
    const int64_t body_start = (end + 7) & ~INT64_C(7);
    if (body_start > avail) return surely_short(p, avail) ? 2 : 0;
    header::Fixed fixed;
    if (!header::read_fixed(p, &fixed) || fixed.big_endian || fixed.version != 1) return 0;
    PyObject* type = members.get(members.type, model.type_map, fixed.type);
    if (!type) return PyErr_Occurred() ? -1 : 0;
    m->raw = p + header::kFixedLength;
    m->raw_len = static_cast<Py_ssize_t>(end - header::kFixedLength);
    header::Fields walk(p, static_cast<Py_ssize_t>(end), false);
    if (kHeaderTemplate && template_fits(cx, model, members, m->raw, m->raw_len)) {
        const uint32_t remake = tpl.remake;
        for (int i = 0; i < tpl.nfields; i++) {
            Field& f = m->fields[i];
            PyObject* v = tpl.values[i];
            if (remake >> i & 1) {
                v = engine::make_bytes_subtype(Py_TYPE(v), PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v))
                        .release();
                if (!v) return -1;
            } else {
                Py_INCREF(v);
            }
            f.key = tpl.keys[i];
            f.value = v;
            f.code = tpl.codes[i];
            m->nfields = i + 1;
            if (f.key == model.signature_field) m->signature = f.value;
        }
        if (!remake) m->from_template = tpl.generation;
        walk.set_pos(static_cast<Py_ssize_t>(end));
    }
    uint64_t seen[4] = {0, 0, 0, 0};
    header::Field hf;
    for (;;) {
        const header::Fields::Next next = walk.next(&hf);
        if (next == header::Fields::kEnd) break;
        // Fields end exactly at the array's end, with one-letter values;
        // anything else is left to the step-by-step reader.
        if (next != header::Fields::kField || m->nfields == kMaxFields || !walk.simple(&hf)) return 0;
        const unsigned code = hf.code;
        Ref value = hf.kind == 'u' ? Ref::steal(PyLong_FromUnsignedLong(hf.number))
                                   : text(cx, hf.kind, hf.text, hf.length);
        if (!value) {
            // A text the decoder refuses (invalid UTF-8): its error comes
            // from the step-by-step reader.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return -1;
            PyErr_Clear();
            return 0;
        }
        PyObject* key = member(model, members, code);
        if (!key) return PyErr_Occurred() ? -1 : 0;
        const uint64_t bit = UINT64_C(1) << (code & 63);
        if (seen[code >> 6] & bit) m->repeated = true;
        seen[code >> 6] |= bit;
        if (key == model.signature_field) m->signature = value.get();
        Field& f = m->fields[m->nfields];
        f.key = key;
        f.value = value.release();
        f.code = code;
        m->nfields++;
    }
    const Py_ssize_t pos = walk.pos();
    if (pos != end || !zeros(p, end, body_start)) return 0;
    m->type = type;
    m->flags = fixed.flags;
    m->serial = fixed.serial;
    m->body_length = fixed.body_length;
    m->header = static_cast<Py_ssize_t>(body_start);
    m->total = body_start + m->body_length;
    if (m->total >= kLengthLimit) return 0;
    return 1;
}

// The plan of a body signature, with braces as parentheses; the last one is
// kept with the bytes it came from. Null (no error) when there is none.
struct LastPlan {
    PyObject* signature = nullptr;  // exact bytes
    PyObject* plan = nullptr;
};
LastPlan last_plan;

Ref body_plan(PyObject* s, Py_ssize_t n) {
    const char* from = PyBytes_AS_STRING(s);
    if (last_plan.signature && PyBytes_GET_SIZE(last_plan.signature) == n &&
        std::memcmp(PyBytes_AS_STRING(last_plan.signature), from, static_cast<size_t>(n)) == 0)
        return Ref::borrow(last_plan.plan);
    char rewritten[256];
    for (Py_ssize_t i = 0; i < n; i++)
        rewritten[i] = from[i] == '{' ? '(' : from[i] == '}' ? ')' : from[i];
    Ref key;
    Ref plan = plan::get_raw(rewritten, n, &key);
    Ref copy = plan ? Ref::steal(PyBytes_FromStringAndSize(from, n)) : Ref();
    if (!copy) {
        PyErr_Clear();
        return Ref();
    }
    PyObject* old_sig = last_plan.signature;
    PyObject* old_plan = last_plan.plan;
    last_plan.signature = copy.release();
    last_plan.plan = Ref::borrow(plan.get()).release();
    Py_XDECREF(old_sig);
    Py_XDECREF(old_plan);
    return plan;
}

// Decoded body values, owned until stored.
struct Items {
    PyObject* inline_v[8];
    PyObject** v = nullptr;
    Py_ssize_t n = 0;
    Items() = default;
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() { clear(); }
    bool reserve(Py_ssize_t count) {
        if (count <= 8) {
            v = inline_v;
            return true;
        }
        v = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
        if (!v) PyErr_NoMemory();
        return v != nullptr;
    }
    void clear() {
        for (Py_ssize_t i = 0; i < n; i++) Py_XDECREF(v[i]);
        if (v != inline_v) PyMem_Free(v);
        v = nullptr;
        n = 0;
    }
};

// The body at p[header, total) by its signature. 1 with `*out` filled; 0 when
// not taken here; -1 on failure.
int read_body(const engine::Context& cx, const unsigned char* p, const Message& m, Items* out) {
    PyObject* s = m.signature;
    // The reader turns braces into parentheses with the signature's replace:
    // bytes' own, for the signature class the gate let through, else as the
    // gate finds it.
    if (!s || !PyBytes_Check(s)) return 0;
    if (Py_TYPE(s) != cx.signature_type && !gate::has_bytes_replace(s)) return 0;
    const Py_ssize_t n = PyBytes_GET_SIZE(s);
    if (n > 255) return 0;
    // Held: a collection during the decoding may run code that reads
    // another stream and replaces the kept plan.
    Ref held = body_plan(s, n);
    if (!held) return 0;
    const plan::Plan* pl = plan::as_plan(held);
    if (pl->ntop == 0) return 1;
    if (!out->reserve(pl->ntop)) return -1;
    engine::Cursor c{p, static_cast<Py_ssize_t>(m.total), m.header};
    if (!engine::decode_items(cx, pl, c, out->v)) {
        PyErr_Clear();
        return 0;
    }
    out->n = pl->ntop;
    return 1;
}

// The payload list of `msg` when it is an empty exact list that nothing else
// holds (borrowed); null otherwise.
PyObject* fresh_payload(PyObject* msg, const companions::Model& model) {
    PyObject* payload = companions::slot(msg, model, companions::kPayload);
    if (!payload || !PyList_CheckExact(payload) || Py_REFCNT(payload) != 1 ||
        PyList_GET_SIZE(payload) != 0)
        return nullptr;
    return payload;
}

// Stores the body values as the payload of `msg`: into its fresh empty list
// when that is still there and held by nothing else but `fresh` (the same as
// storing a new list), else as a new list.
bool store_payload(PyObject* msg, const companions::Model& model, Items& items, PyObject* fresh) {
    PyObject*& slot = companions::slot(msg, model, companions::kPayload);
#ifndef Py_GIL_DISABLED
    auto* l = reinterpret_cast<PyListObject*>(fresh);
    if (fresh && slot == fresh && Py_REFCNT(fresh) == 2 && PyList_GET_SIZE(fresh) == 0 &&
        !l->ob_item && items.n > 0) {
        // Storage of exactly the items' number, as a new list of them has.
        const Py_ssize_t n = items.n;
        auto** v = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(n)));
        if (!v) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            v[i] = items.v[i];
            items.v[i] = nullptr;
        }
        items.clear();
        l->ob_item = v;
        l->allocated = n;
        reinterpret_cast<PyVarObject*>(fresh)->ob_size = n;
        return true;
    }
#endif
    Ref list = Ref::steal(PyList_New(items.n));
    if (!list) return false;
    for (Py_ssize_t i = 0; i < items.n; i++) {
        PyList_SET_ITEM(list.get(), i, items.v[i]);
        items.v[i] = nullptr;
    }
    items.clear();
    Py_XSETREF(slot, list.release());
    return true;
}

// Before 3.7 headers are filled by insertion: the template keeps no dict,
// only the fields and their bytes.
constexpr bool kTemplateDict = PY_VERSION_HEX >= 0x03070000;

// The template's dict is ours alone: out of the collector's sight, so that
// gc.get_objects() cannot reach and change it (it holds nothing that could
// form a cycle).
inline void hide(PyObject* d) noexcept {
    if (d) PyObject_GC_UnTrack(d);
}

// A dict filled from the hidden template is tracked as any dict holding
// such keys is (a clone takes the source's tracking), unless the fields
// leave it out of the collector's sight.
inline void track(PyObject* d) noexcept {
    PyObject_GC_UnTrack(d);
    if (!tpl.plain) PyObject_GC_Track(d);
}

// Brings the template to the fields of `m`; false with an error set on
// failure. Nothing is allocated once it holds them, so no other code can
// change it before it is used.
bool bring_template(const Message& m) {
    if (m.from_template == tpl.generation) return true;
    bool changed = false;
    if (!same_keys(tpl, m.fields, m.nfields)) {
        Ref d;
        if (kTemplateDict) {
            d = Ref::steal(PyDict_New());
            if (!d) return false;
            for (int i = 0; i < m.nfields; i++)
                if (PyDict_SetItem(d.get(), m.fields[i].key, m.fields[i].value) < 0) return false;
        }
        tpl.clear();
        hide(d.get());
        tpl.dict = d.release();
        for (int i = 0; i < m.nfields; i++) {
            tpl.keys[i] = Ref::borrow(m.fields[i].key).release();
            tpl.values[i] = Ref::borrow(m.fields[i].value).release();
            tpl.codes[i] = m.fields[i].code;
        }
        tpl.nfields = m.nfields;
        for (int i = 0; i < m.nfields; i++) {
            tpl.hashes[i] = PyObject_Hash(tpl.keys[i]);
            if (tpl.hashes[i] == -1) {
                tpl.clear();
                return false;
            }
        }
        changed = true;
    } else {
        for (int i = 0; i < m.nfields; i++) {
            PyObject* v = m.fields[i].value;
            PyObject* old = tpl.values[i];
            if (old == v) continue;
            // A value made anew from the same bytes changes nothing but the
            // object the dict must hold.
            const bool same = (tpl.remake >> i & 1) && Py_TYPE(v) == Py_TYPE(old) &&
                              PyBytes_GET_SIZE(v) == PyBytes_GET_SIZE(old) &&
                              std::memcmp(PyBytes_AS_STRING(v), PyBytes_AS_STRING(old),
                                          static_cast<size_t>(PyBytes_GET_SIZE(v))) == 0;
            if (same && !kTemplateDict) continue;
            // An existing key: the value is replaced in place.
            if (kTemplateDict) {
                if (PyDict_SetItem(tpl.dict, m.fields[i].key, v) < 0) {
                    tpl.clear();
                    return false;
                }
                hide(tpl.dict);
            }
            Py_INCREF(v);
            Py_SETREF(tpl.values[i], v);
            if (!same) changed = true;
        }
    }
    if (changed) {
        tpl.generation++;
        tpl.reusable = true;
        tpl.plain = true;
        for (int i = 0; i < tpl.nfields && tpl.plain; i++)
            tpl.plain = companions::untrackable_field(tpl.keys[i], tpl.values[i]);
        tpl.remake = 0;
        for (int i = 0; i < tpl.nfields; i++) {
            PyObject* v = tpl.values[i];
            if (handed_out_again(v)) continue;
            if (PyBytes_Check(v) && !PyType_IS_GC(Py_TYPE(v)))
                tpl.remake |= UINT32_C(1) << i;
            else
                tpl.reusable = false;
        }
        tpl.raw_len = -1;
    }
    if (m.raw && m.raw_len <= kLongestRaw && tpl.raw_len != m.raw_len) {
        std::memcpy(tpl.raw, m.raw, static_cast<size_t>(m.raw_len));
        tpl.raw_len = m.raw_len;
    }
    return true;
}

// Fills the empty exact dict in `slot` with the fields of `m` from the
// template: 1 done, 0 to be filled by insertion, -1 on failure.
int fill_from_template(PyObject*& slot, const Message& m) {
    PyObject* fresh = slot;
    if (m.nfields == 0 || m.repeated || !fresh || !PyDict_CheckExact(fresh) ||
        reinterpret_cast<PyDictObject*>(fresh)->ma_used != 0)
        return 0;
#if PY_VERSION_HEX >= 0x030A0000
    // Merging a clean dict into an empty one clones its table.
    Ref held = Ref::borrow(fresh);
    if (!bring_template(m)) return -1;
    // Code run by a collection while the template was made may have
    // replaced or filled the dict.
    if (slot != fresh || reinterpret_cast<PyDictObject*>(fresh)->ma_used != 0) return 0;
    Ref source = Ref::borrow(tpl.dict);
    if (PyDict_Update(fresh, source.get()) < 0) return -1;
    track(fresh);
    return 1;
#elif PY_VERSION_HEX < 0x03070000
    // Merging and copying insert one by one, with more work than this: the
    // fields are inserted in order with the kept hashes of their keys.
    Ref held = Ref::borrow(fresh);
    if (!bring_template(m)) return -1;
    if (slot != fresh || reinterpret_cast<PyDictObject*>(fresh)->ma_used != 0) return 0;
    for (int i = 0; i < m.nfields; i++)
        if (_PyDict_SetItem_KnownHash(fresh, m.fields[i].key, m.fields[i].value, tpl.hashes[i]) < 0)
            return -1;
    if (tpl.plain) PyObject_GC_UnTrack(fresh);
    return 1;
#else
    // On 3.7 to 3.9 a merge inserts one by one but a copy clones: the copy
    // replaces the dict when nothing else holds it.
    if (Py_REFCNT(fresh) != 1) return 0;
    if (!bring_template(m)) return -1;
    Ref source = Ref::borrow(tpl.dict);
    const uint64_t generation = tpl.generation;
    Ref copy = Ref::steal(PyDict_Copy(source.get()));
    if (!copy) return -1;
    // Code run by a collection during the copy may have read another
    // stream, or taken the dict.
    if (tpl.generation != generation || slot != fresh || Py_REFCNT(fresh) != 1 ||
        reinterpret_cast<PyDictObject*>(fresh)->ma_used != 0)
        return 0;
    track(copy.get());
    Py_SETREF(slot, copy.release());
    return 1;
#endif
}

// companions::untrack_headers for the exact dict `headers` just filled with
// the fields of `m`: when it holds exactly them, they are what is looked at.
void untrack(PyObject* headers, const Message& m) {
    if (m.repeated || reinterpret_cast<PyDictObject*>(headers)->ma_used != m.nfields) {
        companions::untrack_headers(headers);
        return;
    }
    for (int i = 0; i < m.nfields; i++)
        if (!companions::untrackable_field(m.fields[i].key, m.fields[i].value)) return;
    PyObject_GC_UnTrack(headers);
}

// Stores the header of `m` into the message object, as the step-by-step
// reader does: serial, message_type, flags, then each field in wire order.
bool store_header(const companions::Model& model, PyObject* msg, const Message& m) {
    Ref serial = Ref::steal(PyLong_FromUnsignedLong(m.serial));
    if (!serial) return false;
    Py_XSETREF(companions::slot(msg, model, companions::kSerial), serial.release());
    Py_INCREF(m.type);
    Py_XSETREF(companions::slot(msg, model, companions::kMessageType), m.type);
    PyObject* flags = small_int(static_cast<int>(m.flags));
    Py_INCREF(flags);
    Py_XSETREF(companions::slot(msg, model, companions::kFlags), flags);
    PyObject*& slot = companions::slot(msg, model, companions::kHeaders);
    if (kHeaderTemplate) {
        const int filled = fill_from_template(slot, m);
        if (filled != 0) return filled > 0;
    }
    Ref headers = Ref::borrow(slot);
    if (!headers || !PyDict_CheckExact(headers.get())) {
        PyErr_SetString(PyExc_RuntimeError, "message headers changed while the message was read");
        return false;
    }
    for (int i = 0; i < m.nfields; i++)
        if (PyDict_SetItem(headers.get(), m.fields[i].key, m.fields[i].value) < 0) return false;
    untrack(headers.get(), m);
    return true;
}

// The buffer's state as a batch leaves it between messages.
inline bool unchanged(InputBuffer* self, PyObject* buffer) noexcept {
    return self->buffer == buffer && self->offset == 0 && self->message_length == 0 &&
           !self->pending_error;
}

// The body of the current message, whose header an earlier call stored, read
// from data[offset, message_length) once it is all there. 1: the message is
// appended to `list`, `*consumed` is its length, and the state is that of a
// batch between messages (its bytes are cut with the batch's); 0:
// left to the step-by-step reader (nothing is changed); -1: failure.
int finish_body(const engine::Context& cx, const companions::Model& model, InputBuffer* self,
                PyObject* buffer, const unsigned char* data, Py_ssize_t size, PyObject* list,
                Py_ssize_t* consumed) {
    const int32_t start = self->offset;
    const int32_t end = self->message_length;
    if (start <= 0 || start > end || end > size) return 0;
    Ref held = Ref::borrow(self->current_message);
    PyObject* msg = held.get();
    if (Py_TYPE(msg) != model.message) return 0;
    PyObject* headers = companions::slot(msg, model, companions::kHeaders);
    if (!headers || !PyDict_CheckExact(headers)) return 0;
    // HeaderField hashes and compares as int: no code runs in the lookup.
    Ref signature = Ref::borrow(PyDict_GetItemWithError(headers, model.signature_field));
    if (!signature) {
        PyErr_Clear();  // the step-by-step reader raises its KeyError
        return 0;
    }
    Message m;
    m.signature = signature.get();
    m.header = start;
    m.total = end;
    Ref fresh_list = Ref::borrow(fresh_payload(msg, model));
    Items items;
    const int b = read_body(cx, data, m, &items);
    if (b <= 0) return b;
    Ref fresh = companions::new_own_message(model);
    if (!fresh) return -1;
    if (self->buffer != buffer || self->offset != start || self->message_length != end ||
        self->pending_error || self->current_message != msg)
        return 0;
    if (!store_payload(msg, model, items, fresh_list.get())) return -1;
    set_field(self->current_message, fresh.get());
    self->offset = 0;
    self->message_length = 0;
    *consumed = end;
    if (self->progress) in::drop_progress(self);
    return PyList_Append(list, msg) < 0 ? -1 : 1;
}

}  // namespace

int read_direct(InputBuffer* self, PyObject* list) {
    const bool body_first = self->message_length != 0;
    if ((!body_first && self->offset != 0) || self->pending_error) return 0;
    engine::Context cx;
    companions::Model model;
    if (!in::fast::context(self, &cx) || !(cx.allowed & plan::code_bit('y')) ||
        !(cx.allowed & plan::code_bit('u')) || !gate::message_model(&model))
        return 0;
    // The model's objects stay alive for the batch whatever code a
    // collection runs.
    const Ref keep[4] = {Ref::borrow(reinterpret_cast<PyObject*>(model.message)),
                         Ref::borrow(model.type_map), Ref::borrow(model.field_map),
                         Ref::borrow(model.signature_field)};
    if (!body_first && in::header_wait(self)) return 0;

    PyObject* buffer = self->buffer;
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return 0;
    }
    Ref hold = Ref::borrow(buffer);
    const auto* data = static_cast<const unsigned char*>(view.buf);
    const Py_ssize_t size = view.len;
    Py_ssize_t consumed = 0;
    bool ok = true;
    bool waiting = false;  // nothing more can be read until more bytes come
    bool body_pending = false;
    Message pending;
    Members members;
    if (body_first) {
        const int b = finish_body(cx, model, self, buffer, data, size, list, &consumed);
        if (b != 1) {
            PyBuffer_Release(&view);
            return b;
        }
    }
    for (;;) {
        // Held: code run by a collection (another thread, a finalizer) may
        // replace the buffer's state.
        Ref held = Ref::borrow(self->current_message);
        PyObject* msg = held.get();
        if (Py_TYPE(msg) != model.message) break;
        PyObject* headers = companions::slot(msg, model, companions::kHeaders);
        if (!headers || !PyDict_CheckExact(headers)) break;
        const unsigned char* p = data + consumed;
        Message m;
        const int h = read_header(cx, model, members, p, size - consumed, &m);
        if (h != 1) {
            ok = h >= 0;
            waiting = h == 2;
            break;
        }
        Items items;
        Ref fresh_list;
        if (m.body_length != 0) {
            if (!m.signature) break;  // the step-by-step reader raises KeyError
            if (m.total > size - consumed) {
                // The header is stored and the body awaited, once the bytes
                // before it are gone.
                pending.take(m);
                pending.raw = nullptr;  // the bytes move when the buffer is cut
                body_pending = true;
                break;
            }
            fresh_list = Ref::borrow(fresh_payload(msg, model));
            const int b = read_body(cx, p, m, &items);
            if (b <= 0) {
                ok = b == 0;
                break;
            }
        }
        Ref fresh = companions::new_own_message(model);
        if (!fresh) {
            ok = false;
            break;
        }
        // Code run by a collection during the allocations may have given the
        // buffer another state; the message is then left to the step-by-step
        // reader.
        if (!unchanged(self, buffer) || self->current_message != msg) break;
        if (!store_header(model, msg, m) ||
            (m.body_length != 0 && !store_payload(msg, model, items, fresh_list.get()))) {
            ok = false;
            break;
        }
        Ref done = std::move(held);
        set_field(self->current_message, fresh.get());
        consumed += static_cast<Py_ssize_t>(m.total);
        if (self->progress) in::drop_progress(self);
        if (PyList_Append(list, done.get()) < 0) {
            ok = false;
            break;
        }
    }
    PyBuffer_Release(&view);
    const bool same = unchanged(self, buffer);
    hold = Ref();  // consuming cuts the array in place only while it is ours alone
    if (consumed && same) {
        self->offset = static_cast<int32_t>(consumed);
        if (!consume_buffer(self)) return -1;
    }
    if (!ok) return -1;
    if (body_pending) {
        if (!same || Py_TYPE(self->current_message) != model.message) return 0;
        if (self->progress) in::drop_progress(self);
        Ref held = Ref::borrow(self->current_message);
        PyObject* const now = self->buffer;
        if (!store_header(model, held.get(), pending)) return -1;
        // Code run by a collection while the header was stored may have
        // read this stream itself: its state then stands.
        if (self->buffer != now || self->current_message != held.get() || self->offset != 0 ||
            self->message_length != 0 || self->pending_error)
            return 1;
        self->message_length = static_cast<int32_t>(pending.total);
        self->offset = static_cast<int32_t>(pending.header);
        return 1;
    }
    return waiting ? 1 : 0;
}

}  // namespace messages
}  // namespace nolka
