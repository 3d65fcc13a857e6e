// _wire.Reader: frames a byte stream into messages; BadMessage and
// FramingError.
#include <cstddef>
#include <cstring>

#include "../engine/header.h"
#include "../engine/pages.h"
#include "wire.h"

#include <structmember.h>

namespace nolka {
namespace wire {

// Cuts a byte stream into D-Bus messages and returns them to Python as lists of Message and
// BadMessage. Bytes arrive either by value through feed(data), or in place: space() lends room in
// the buffer, the caller fills it and releases the view, and feed(n) commits the count. Both ways
// meet in drain, where frame_length finds a message's length from its fixed part and read_message
// decodes it once it is complete. Damage to the framing or the header's encoding fails the Reader
// for good, while a fault within a well-framed message yields a BadMessage and reading goes on.
NOLKA_STATIC_TYPE(BadMessage_Type);
NOLKA_STATIC_TYPE(Reader_Type);
PyObject* FramingError = nullptr;

namespace {

constexpr uint32_t kMaxHeaderFields = 67108864;  // the D-Bus array limit
constexpr uint32_t kMaxBody = 134217728;
constexpr Py_ssize_t kFixedHeader = header::kFixedLength;
// The room space() offers for a read when no longer message is known to be
// coming (below malloc's mmap threshold, like the sockets' own reads).
constexpr Py_ssize_t kReadSize = 65536;
using header::align8;

// ---- BadMessage ------------------------------------------------------------

struct BadMessage {
    PyObject_HEAD
    PyObject* header;
    // From the reader this is a bytes copy of the whole message, header included. An object built
    // from Python may hold anything here.
    PyObject* raw;
    // An exception instance that is stored, not raised.
    PyObject* error;
};

PyMemberDef bad_members[] = {
    {const_cast<char*>("header"), T_OBJECT, offsetof(BadMessage, header), READONLY, nullptr},
    {const_cast<char*>("raw"), T_OBJECT, offsetof(BadMessage, raw), READONLY, nullptr},
    {const_cast<char*>("error"), T_OBJECT, offsetof(BadMessage, error), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

Ref make_bad(PyObject* header, PyObject* raw, PyObject* error) {
    // The allocation is zero-filled, so the fields are null until set, which traverse and clear
    // both accept. The function takes references of its own and the caller keeps its three.
    PyObject* obj = BadMessage_Type.tp_alloc(&BadMessage_Type, 0);
    if (!obj) return Ref();
    auto* b = reinterpret_cast<BadMessage*>(obj);
    Py_INCREF(header);
    Py_INCREF(raw);
    Py_INCREF(error);
    b->header = header;
    b->raw = raw;
    b->error = error;
    return Ref::steal(obj);
}

PyObject* BadMessage_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"header", "raw", "error", nullptr};
    PyObject *header, *raw, *error;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:BadMessage", const_cast<char**>(kw),
                                     &header, &raw, &error))
        return nullptr;
    // The type argument can be ignored, because BadMessage_Type lacks the flag that would allow
    // subclasses.
    return make_bad(header, raw, error).release();
}

// The collector needs this because the three objects are arbitrary: an exception can, through its
// attributes, lead back to the BadMessage that holds it.
int BadMessage_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* b = reinterpret_cast<BadMessage*>(self);
    Py_VISIT(b->header);
    Py_VISIT(b->raw);
    Py_VISIT(b->error);
    return 0;
}

int BadMessage_clear(PyObject* self) {
    auto* b = reinterpret_cast<BadMessage*>(self);
    Py_CLEAR(b->header);
    Py_CLEAR(b->raw);
    Py_CLEAR(b->error);
    return 0;
}

void BadMessage_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started by the releases below does not visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    BadMessage_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* BadMessage_repr(PyObject* self) {
    auto* b = reinterpret_cast<BadMessage*>(self);
    // The count is -1 when raw is not bytes, which can happen for an object made from Python.
    return PyUnicode_FromFormat("BadMessage(header=%R, error=%R, %zd bytes)", b->header, b->error,
                                PyBytes_Check(b->raw) ? PyBytes_GET_SIZE(b->raw) : -1);
}

// ---- one message ----------------------------------------------------------

// Raises FramingError with a formatted text; returns false.
template <class... A>
bool framing(const char* fmt, A... args) {
    PyErr_Format(FramingError, fmt, args...);
    return false;
}

// The value must be a str, which read_message ensures by checking the field's type first. Codes
// that carry no name give nullptr.
const char* name_problem(int code, PyObject* value) {
    if (!PyUnicode_IS_ASCII(value)) return "not ASCII";
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    switch (code) {
        case H_INTERFACE:
        case H_ERROR_NAME:
            return interface_name_problem(s, n);
        case H_MEMBER:
            return member_name_problem(s, n);
        case H_DESTINATION:
        case H_SENDER:
            return bus_name_problem(s, n);
        default:
            return nullptr;
    }
}

// The last name of each name field found valid, kept (a str cannot change):
// the text cache gives the same object for the same name, so a stream of
// alike messages checks each name once.
PyObject* valid_names[H_SENDER + 1] = {};

const char* name_problem_once(int code, PyObject* value) {
    // Comparing pointers is enough because the slot owns a reference: while it does, the address
    // cannot be reused for a different string. An equal name in another object is simply checked
    // again.
    if (valid_names[code] == value) return nullptr;
    const char* why = name_problem(code, value);
    // A bad name is not stored, so it is reported again the next time it comes.
    if (!why) {
        Py_INCREF(value);
        Py_XSETREF(valid_names[code], value);
    }
    return why;
}

// These choices apply to message bodies. Header fields are decoded with fixed settings, whatever
// the caller asked for.
struct Options {
    bool dicts;
    bool variants;
};

// Reads the message of `total` bytes at `m` (its fixed part already
// checked). On success `*out` is a Message or a BadMessage; false means a
// FramingError (set).
bool read_message(const Options& opt, const unsigned char* m, Py_ssize_t total, Ref* out) {
    header::Fixed fixed;
    header::read_fixed(m, &fixed);  // frame_length checked the byte order
    const bool be = fixed.big_endian;
    const uint32_t body_len = fixed.body_length;
    const Py_ssize_t fields_end = static_cast<Py_ssize_t>(fixed.fields_end());
    const Py_ssize_t body_start = static_cast<Py_ssize_t>(fixed.body_start());

    Ref msg = new_message();
    if (!msg) return false;
    auto* mm = reinterpret_cast<Message*>(msg.get());
    const int type = static_cast<int>(fixed.type);
    // put_field is handed the new object unchecked, so a failed allocation shows up as a null
    // field in the test below.
    put_field(mm, F_FLAGS, PyLong_FromLong(static_cast<long>(fixed.flags)));
    put_field(mm, F_SERIAL, PyLong_FromUnsignedLong(fixed.serial));
    if (!mm->fields[F_FLAGS] || !mm->fields[F_SERIAL]) return false;
    // Another type is not a framing error, as the message's length is still known. It becomes a
    // BadMessage further down, with its type left unset.
    if (type >= 1 && type <= 4) {
        put_field(mm, F_MESSAGE_TYPE, PyLong_FromLong(type));
        if (!mm->fields[F_MESSAGE_TYPE]) return false;
    }

    engine::Context hcx = decode_context(be, true, false);
    header::Fields fields(m, fields_end, be);
    header::Field f;
    // The first problem found is kept, and the loop still goes through the remaining fields: their
    // encoding must be checked, and the BadMessage's header should be as full as possible.
    const char* bad = nullptr;  // a problem that makes a BadMessage
    char bad_text[120];
    for (;;) {
        const header::Fields::Next next = fields.next(&f);
        if (next == header::Fields::kEnd) break;
        if (next == header::Fields::kEndsInPadding)
            return framing("header field array ends inside padding at offset %zd", fields.pos());
        if (next == header::Fields::kBadPadding)
            return framing("non-zero padding byte in the header at offset %zd", fields.bad_byte());
        const int code = static_cast<int>(f.code);
        // The offset is saved before decoding moves on, so that an error can name where the value
        // began.
        const Py_ssize_t at = fields.pos();
        // The value by the engine's strict rules, whatever its type.
        engine::Cursor c{m, fields_end, at};
        Ref sig;
        Ref value = engine::decode_variant(hcx, c, &sig);
        // The field iterator does not see what the cursor consumed, so it must be moved past the
        // value before the next round.
        fields.set_pos(c.pos);
        // A value that cannot be decoded leaves no sure place for the next field, so the engine's
        // error is replaced by a FramingError that quotes it.
        if (!value) {
            SavedError err;
            err.normalize();
            return framing("malformed header field %d at offset %zd: %S", code, at,
                           err.value() ? err.value() : Py_None);
        }
        if (c.pos > fields_end) return framing("header field %d runs past the header's end", code);
        char expected = 0;
        Field field = kFieldCount;
        switch (code) {
            case H_PATH: expected = 'o'; field = F_PATH; break;
            case H_INTERFACE: expected = 's'; field = F_INTERFACE; break;
            case H_MEMBER: expected = 's'; field = F_MEMBER; break;
            case H_ERROR_NAME: expected = 's'; field = F_ERROR_NAME; break;
            case H_REPLY_SERIAL: expected = 'u'; field = F_REPLY_SERIAL; break;
            case H_DESTINATION: expected = 's'; field = F_DESTINATION; break;
            case H_SENDER: expected = 's'; field = F_SENDER; break;
            case H_SIGNATURE: expected = 'g'; field = F_SIGNATURE; break;
            case H_UNIX_FDS: expected = 'u'; field = F_UNIX_FDS; break;
            default: break;  // unknown fields are skipped
        }
        // An unknown field is dropped only after its value has been decoded, since that is how its
        // end is found.
        if (field == kFieldCount) continue;
        // The variant's signature must be the one expected type code. A reply serial sent as "i"
        // and not "u" ends the stream here, it does not make a BadMessage.
        if (PyBytes_GET_SIZE(sig.get()) != 1 || PyBytes_AS_STRING(sig.get())[0] != expected)
            return framing("header field %d has type %s, not %c", code, PyBytes_AS_STRING(sig.get()),
                           expected);
        // This test works on the five string fields, which all hold names. Once a problem is
        // recorded, later names are not checked.
        if (expected == 's' && !bad) {
            if (const char* why = name_problem_once(code, value.get())) {
                PyOS_snprintf(bad_text, sizeof bad_text, "header field %d: %s", code, why);
                bad = bad_text;
            }
        }
        put_field(mm, field, value.release());
    }
    // The body starts at the next multiple of 8. With 13 bytes of fields the header ends at 29 and
    // the body starts at 32, so bytes 29 to 31 must be zero.
    for (Py_ssize_t p = fields_end; p < body_start; p++)
        if (m[p]) return framing("non-zero padding byte after the header at offset %zd", p);

    if (!bad) {
        // The table is indexed by message type. Entry 0 is not used, because type 0 takes the
        // default case, which leaves ok true.
        static const char* const missing[] = {nullptr, "a path or member", "a reply serial",
                                              "an error name or reply serial",
                                              "a path, interface or member"};
        bool ok = true;
        // A field that did not arrive still holds None. The types are method call, method return,
        // error and signal, in that order, each with the fields D-Bus requires of it.
        switch (type) {
            case 1: ok = mm->fields[F_PATH] != Py_None && mm->fields[F_MEMBER] != Py_None; break;
            case 2: ok = mm->fields[F_REPLY_SERIAL] != Py_None; break;
            case 3:
                ok = mm->fields[F_ERROR_NAME] != Py_None && mm->fields[F_REPLY_SERIAL] != Py_None;
                break;
            case 4:
                ok = mm->fields[F_PATH] != Py_None && mm->fields[F_INTERFACE] != Py_None &&
                     mm->fields[F_MEMBER] != Py_None;
                break;
            default:
                PyOS_snprintf(bad_text, sizeof bad_text, "unknown message type %d", type);
                bad = bad_text;
                break;
        }
        if (!ok) {
            PyOS_snprintf(bad_text, sizeof bad_text, "message of type %d without %s", type,
                          missing[type]);
            bad = bad_text;
        }
    }
    // D-Bus forbids serial 0, but the message's extent is known, so this spoils one message and
    // not the stream.
    if (!bad && fixed.serial == 0) bad = "serial 0";

    Ref error;
    // With a faulty header the body is not decoded at all. Its bytes remain available in raw.
    if (bad) {
        error = Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", bad));
        if (!error) return false;
    } else {
        PyObject* signature = mm->fields[F_SIGNATURE];
        Ref body;
        // No signature means no body: a length of zero leaves the message's body as it was
        // created, and another length is an error of this message.
        if (PyUnicode_GET_LENGTH(signature) == 0) {
            if (body_len != 0) {
                error = Ref::steal(PyObject_CallFunction(
                    PyExc_ValueError, "s", "a body of non-zero length without a signature"));
                if (!error) return false;
            }
        } else {
            Ref p = plan::get(signature);
            engine::Context bcx = decode_context(be, opt.dicts, opt.variants);
            // Offsets count from the body and not from the message. Alignment comes out the same,
            // because body_start is a multiple of 8.
            engine::Cursor bc{m + body_start, static_cast<Py_ssize_t>(body_len), 0};
            if (p) body = engine::decode_all(bcx, plan::as_plan(p), bc);
            // The signature must account for the whole body. Signature "u" with a body of 8 bytes
            // stops at 4, and the list is dropped so that this error takes the same path as a
            // failed decode.
            if (body && bc.pos != static_cast<Py_ssize_t>(body_len)) {
                body = Ref();
                PyErr_Format(PyExc_ValueError, "body of %zd bytes, of which the signature covers %zd",
                             static_cast<Py_ssize_t>(body_len), bc.pos);
            }
            if (!body) {
                // The pending exception is taken out of the interpreter's state and stored in the
                // BadMessage, so feed can carry on with the next message.
                SavedError err;
                err.normalize();
                error = Ref::borrow(err.value());
                if (!error) return false;
            } else {
                put_field(mm, F_BODY, body.release());
            }
        }
    }
    if (!error) {
        *out = std::move(msg);
        return true;
    }
    // The bytes are copied, as m points into the Reader's buffer or the caller's piece, and
    // neither outlasts this feed unchanged.
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m), total));
    if (!raw) return false;
    *out = make_bad(msg.get(), raw.get(), error.get());
    return static_cast<bool>(*out);
}

// ---- Reader ---------------------------------------------------------------

struct Reader {
    PyObject_HEAD
    Options opt;
    // The limit covers the whole message, header and padding included.
    Py_ssize_t max_message;
    // Owned by the Reader and null until the first reserve. Offsets keep to 0 <= start <= end <=
    // capacity, and the unread bytes are those from start up to end.
    unsigned char* buf;
    Py_ssize_t start;     // first unread byte
    Py_ssize_t end;       // end of buffered bytes
    Py_ssize_t capacity;
    Py_ssize_t expected;  // length of the message at `start` once its fixed part is read, else 0
    PyObject* failure;    // the text of the framing failure, once failed
    Py_ssize_t window;    // bytes after `end` offered by space(), until commit
    Py_ssize_t exports;   // views of that room still held: the buffer may not move
    bool busy;            // inside feed: a finalizer run by a collection may not feed again
};

// The length of the message whose first 16 bytes are at `m`, or -1 with
// FramingError set.
Py_ssize_t frame_length(const Reader* r, const unsigned char* m) {
    // All 16 bytes must be readable at m. The byte order is settled first, because the two lengths
    // cannot be read without it.
    header::Fixed fixed;
    if (!header::read_fixed(m, &fixed)) {
        framing("bad endianness byte 0x%02x", m[0]);
        return -1;
    }
    if (fixed.version != 1) {
        framing("unsupported protocol version %d", static_cast<int>(fixed.version));
        return -1;
    }
    const uint32_t body_len = fixed.body_length;
    const uint32_t fields_len = fixed.fields_length;
    if (fields_len > kMaxHeaderFields) {
        framing("header field array of %lu bytes is longer than 64 MiB",
                static_cast<unsigned long>(fields_len));
        return -1;
    }
    if (body_len > kMaxBody) {
        framing("body of %lu bytes is longer than 128 MiB", static_cast<unsigned long>(body_len));
        return -1;
    }
    // For 13 bytes of fields and 5 of body this gives align8(29) + 5 = 37. Since both lengths have
    // passed their limits, the sum stays near 192 MiB at most and cannot overflow.
    const Py_ssize_t total = align8(kFixedHeader + fields_len) + body_len;
    // At the default max_message, a body of exactly kMaxBody passes the test above but fails here,
    // because the header is counted too.
    if (total > r->max_message) {
        framing("message of %zd bytes is longer than max_message (%zd)", total, r->max_message);
        return -1;
    }
    return total;
}

PyObject* Reader_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* r = reinterpret_cast<Reader*>(self);
    // Defaults are set here as well as in Reader_init, so that a subclass whose __init__ does not
    // call the base still gets a working Reader. The remaining fields start as zero.
    r->opt = {true, true};
    r->max_message = 134217728;
    return self;
}

int Reader_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kw[] = {"dicts", "variants", "max_message", nullptr};
    auto* r = reinterpret_cast<Reader*>(self);
    int dicts = 1, variants = 1;
    Py_ssize_t max_message = 134217728;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ppn:Reader", const_cast<char**>(kw), &dicts,
                                     &variants, &max_message))
        return -1;
    // A message is at least as long as its fixed part, so a lower limit would refuse them all. The
    // arguments are parsed into locals, and a failed call leaves the Reader's settings alone.
    if (max_message < kFixedHeader) {
        PyErr_SetString(PyExc_ValueError, "max_message must be at least 16");
        return -1;
    }
    r->opt = {dicts != 0, variants != 0};
    r->max_message = max_message;
    return 0;
}

void Reader_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<Reader*>(self);
    // No view can still point into the buffer, since a view holds a reference to the Reader. A
    // null buf is fine to free.
    PyMem_Free(r->buf);
    Py_XDECREF(r->failure);
    Py_TYPE(self)->tp_free(self);
}

// Room for `more` bytes after `end`, moving the unread bytes to the front
// when that pays.
bool reserve(Reader* r, Py_ssize_t more) {
    const Py_ssize_t unread = r->end - r->start;
    // Moving pays when the consumed part is at least as large as the unread part, or when the room
    // would not fit otherwise. With start 3000 and end 4000, the 1000 unread bytes move to the
    // front and end becomes 1000.
    if (r->start > 0 && (r->start >= unread || r->end + more > r->capacity)) {
        std::memmove(r->buf, r->buf + r->start, static_cast<size_t>(unread));
        r->start = 0;
        r->end = unread;
    }
    if (r->end + more <= r->capacity) return true;
    // Doubling keeps the number of reallocations low: an empty buffer asked for 65536 bytes goes
    // from 4096 to 65536 in four steps.
    Py_ssize_t cap = r->capacity ? r->capacity : 4096;
    while (cap < r->end + more) cap *= 2;
    // The result goes into a separate pointer, so that a failed reallocation leaves buf valid and
    // owned. On success the buffer may have moved, so callers must take addresses from buf after
    // this call.
    auto* grown = static_cast<unsigned char*>(PyMem_Realloc(r->buf, static_cast<size_t>(cap)));
    if (!grown) {
        PyErr_NoMemory();
        return false;
    }
    r->buf = grown;
    r->capacity = cap;
    pages::prefault(r->buf + r->end, static_cast<size_t>(more));  // the room a read fills
    return true;
}

// Frames and reads every complete message in data[0:n], appending to `out`;
// `*used` receives the bytes consumed. False with FramingError set.
bool drain(Reader* r, const unsigned char* data, Py_ssize_t n, Py_ssize_t* used, PyObject* out) {
    Py_ssize_t pos = 0;
    bool ok = true;
    while (n - pos >= kFixedHeader) {
        // The length is kept across feeds, so a message that arrives in many pieces has its fixed
        // part checked once.
        if (!r->expected) {
            const Py_ssize_t total = frame_length(r, data + pos);
            if (total < 0) {
                ok = false;
                break;
            }
            r->expected = total;
        }
        // Leaving here keeps expected set for the message at pos. The caller must therefore keep
        // the bytes from pos on as its next unread ones.
        if (n - pos < r->expected) break;
        Ref item;
        // Messages appended before a failure stay in out, where finish_feed picks them up.
        if (!read_message(r->opt, data + pos, r->expected, &item) ||
            PyList_Append(out, item.get()) < 0) {
            ok = false;
            break;
        }
        pos += r->expected;
        r->expected = 0;
    }
    *used = pos;
    return ok;
}

PyObject* raise_failed(Reader* r) {
    // A new exception is made from the stored text on each call, so tracebacks do not pile up on
    // one shared object.
    PyErr_SetObject(FramingError, r->failure);
    return nullptr;
}

// Whether the buffer may change now; false with the error set.
bool may_change(Reader* r) {
    // The failure comes first, so that a failed Reader gives the same error whatever else holds.
    // feed(n) passes this test too, which is why the view must be released before committing.
    if (r->failure) {
        raise_failed(r);
        return false;
    }
    if (r->busy) {
        PyErr_SetString(PyExc_RuntimeError, "Reader.feed called again while it runs");
        return false;
    }
    if (r->exports) {
        PyErr_SetString(PyExc_BufferError, "a view of the Reader's space() is still held");
        return false;
    }
    return true;
}

// Emptied, the buffer starts again at the front.
void settle(Reader* r) {
    if (r->start == r->end) r->start = r->end = 0;
}

// A buffer grown past kKeepCapacity for big messages is kept while they come
// and given back once a piece of whole small messages is read past it, so
// that one big message does not keep its size held for the connection's life.
constexpr Py_ssize_t kKeepCapacity = Py_ssize_t(1) << 20;

void give_back(Reader* r) {
    // This runs after a piece was read with nothing buffered and nothing left over. Resetting buf
    // and capacity makes the next reserve start again from 4096.
    if (r->capacity > kKeepCapacity && r->start == r->end && !r->exports) {
        PyMem_Free(r->buf);
        r->buf = nullptr;
        r->capacity = 0;
        r->start = r->end = 0;
    }
}

PyObject* finish_feed(Reader* r, bool ok, Ref out);
PyObject* commit(Reader* r, PyObject* count);

PyObject* Reader_feed(PyObject* self, PyObject* data) {
    auto* r = reinterpret_cast<Reader*>(self);
    if (!may_change(r)) return nullptr;
    // The test is for an exact int, so True is not taken as a count of 1. It goes on to the buffer
    // request and is refused there.
    if (PyLong_CheckExact(data)) return commit(r, data);
    r->window = 0;  // bytes fed by value end any room offered before
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    bool ok = static_cast<bool>(out);
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    Py_ssize_t used = 0;
    // From here until busy is cleared there must be no early return, or the Reader would stay
    // locked and the view held. Failures are carried in ok.
    r->busy = true;
    if (ok && r->start == r->end) {
        // Nothing buffered: read straight from the piece, keep its tail.
        ok = drain(r, bytes, view.len, &used, out.get());
        if (ok && used == view.len) give_back(r);
        if (ok && used < view.len) {
            // Only the unfinished tail is copied, so whole messages in a piece are decoded without
            // passing through the buffer.
            ok = reserve(r, view.len - used);
            if (ok) {
                std::memcpy(r->buf + r->end, bytes + used, static_cast<size_t>(view.len - used));
                r->end += view.len - used;
            }
        }
    } else if (ok) {
        // An earlier part message must be joined with the new bytes, as read_message needs its
        // message in one contiguous run.
        ok = reserve(r, view.len);
        if (ok) {
            std::memcpy(r->buf + r->end, bytes, static_cast<size_t>(view.len));
            r->end += view.len;
            // The address is taken after reserve, which may have moved the bytes.
            ok = drain(r, r->buf + r->start, r->end - r->start, &used, out.get());
            r->start += used;
            settle(r);
        }
    }
    r->busy = false;
    PyBuffer_Release(&view);
    return finish_feed(r, ok, std::move(out));
}

PyObject* finish_feed(Reader* r, bool ok, Ref out) {
    if (ok) return out.release();
    // Other errors, such as a MemoryError, are passed on without marking the Reader as failed.
    if (PyErr_ExceptionMatches(FramingError)) {
        // The stream cannot be framed any more: every later feed fails too.
        SavedError err;
        err.normalize();
        // The text is kept and not the exception, which would hold its traceback and the messages
        // attached below.
        Ref text = Ref::steal(PyObject_Str(err.value()));
        if (!text) return nullptr;
        r->failure = text.release();
        r->start = r->end = 0;
        // Messages completed earlier in the same feed would otherwise be lost, because raising
        // means no list is returned. The caller finds them on the exception.
        if (out && PyObject_SetAttrString(err.value(), "messages", out.get()) < 0) return nullptr;
        err.restore();
    }
    return nullptr;
}

// feed(n): the n bytes just read into the room of space().
PyObject* commit(Reader* r, PyObject* count) {
    const Py_ssize_t n = PyLong_AsSsize_t(count);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    // The count may not exceed the room offered: after an offer of 65536, feed(70000) raises and
    // the offer still stands. Zero is accepted and adds nothing.
    if (n < 0 || n > r->window) {
        PyErr_Format(PyExc_ValueError, "feed(%zd): space() offered %zd bytes", n, r->window);
        return nullptr;
    }
    // An offer is good for one commit, and the next read needs a new call of space().
    r->window = 0;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // The bytes already lie just after end, so committing them only moves the mark.
    r->end += n;
    Py_ssize_t used = 0;
    r->busy = true;
    const bool ok = drain(r, r->buf + r->start, r->end - r->start, &used, out.get());
    r->busy = false;
    r->start += used;
    settle(r);
    return finish_feed(r, ok, std::move(out));
}

// Room for the next read: the rest of the message being read when its length
// is known, but at most what is buffered already (so a length announced by
// the peer is taken on only as its bytes come), and at least kReadSize.
PyObject* Reader_space(PyObject* self, PyObject*) {
    auto* r = reinterpret_cast<Reader*>(self);
    if (!may_change(r)) return nullptr;
    const Py_ssize_t buffered = r->end - r->start;
    Py_ssize_t want = kReadSize;
    // When the rest of the message fits in kReadSize the full size is still offered. A read may
    // then run into the following message, which drain handles.
    if (r->expected > buffered + want) {
        want = r->expected - buffered;
        // With 1000000 bytes expected and 16 buffered, 65536 are offered. With 100000 buffered the
        // offer is 100000, so it grows with what the peer has really sent.
        if (want > buffered) want = buffered > kReadSize ? buffered : kReadSize;
    }
    if (!reserve(r, want)) return nullptr;
    // The window must be set before the view is made, because making it calls Reader_getbuffer,
    // which refuses when the window is zero.
    r->window = want;
    return PyMemoryView_FromObject(self);
}

int Reader_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* r = reinterpret_cast<Reader*>(self);
    if (!r->window || r->failure) {
        PyErr_SetString(PyExc_BufferError, "the Reader offers no room: call space() first");
        // The buffer protocol requires obj to be null when the request fails.
        view->obj = nullptr;
        return -1;
    }
    // The view is writable and holds a reference to the Reader. It is counted only after this
    // succeeds, so that the count matches the releases to come.
    if (PyBuffer_FillInfo(view, self, r->buf + r->end, r->window, 0, flags) < 0) return -1;
    r->exports++;
    return 0;
}

void Reader_releasebuffer(PyObject* self, Py_buffer*) { reinterpret_cast<Reader*>(self)->exports--; }

PyBufferProcs reader_buffer = {Reader_getbuffer, Reader_releasebuffer};

PyObject* Reader_get_failed(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<Reader*>(self)->failure != nullptr);
}

PyObject* Reader_get_buffered(PyObject* self, void*) {
    // Room offered by space() is not counted until it is committed. After a framing failure the
    // result is 0, as finish_feed discards the unread bytes.
    auto* r = reinterpret_cast<Reader*>(self);
    return PyLong_FromSsize_t(r->end - r->start);
}

PyMethodDef reader_methods[] = {
    {"feed", as_cfunc(Reader_feed), METH_O,
     "feed(data) -> list of Message and BadMessage: the messages that data completes.\n"
     "feed(n), n an int: the same for the n bytes just read into space()."},
    {"space", as_cfunc(Reader_space), METH_NOARGS,
     "space() -> memoryview: room for the next read, written in place of a copy;\n"
     "release the view, then call feed(n) with the count read."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {const_cast<char*>("failed"), Reader_get_failed, nullptr, nullptr, nullptr},
    {const_cast<char*>("buffered"), Reader_get_buffered, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

bool init_reader(PyObject* module) {
    // Deriving from ValueError lets callers catch it as one.
    FramingError = PyErr_NewException("nolka._wire.FramingError", PyExc_ValueError, nullptr);
    if (!FramingError) return false;
    // Adding to the module takes over one reference, and the extra one keeps the global pointer
    // valid even if the attribute is deleted from the module.
    Py_INCREF(FramingError);
    if (PyModule_AddObject(module, "FramingError", FramingError) < 0) return false;

    BadMessage_Type.tp_name = "nolka._wire.BadMessage";
    BadMessage_Type.tp_basicsize = sizeof(BadMessage);
    BadMessage_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    BadMessage_Type.tp_doc = "A message that could be framed but not decoded.";
    BadMessage_Type.tp_new = BadMessage_new;
    BadMessage_Type.tp_dealloc = BadMessage_dealloc;
    BadMessage_Type.tp_traverse = BadMessage_traverse;
    BadMessage_Type.tp_clear = BadMessage_clear;
    BadMessage_Type.tp_members = bad_members;
    BadMessage_Type.tp_repr = BadMessage_repr;
    // The slots must be filled in before this call, which completes the type from them and from
    // its base.
    if (PyType_Ready(&BadMessage_Type) < 0) return false;
    Py_INCREF(&BadMessage_Type);
    if (PyModule_AddObject(module, "BadMessage", reinterpret_cast<PyObject*>(&BadMessage_Type)) < 0)
        return false;

    Reader_Type.tp_name = "nolka._wire.Reader";
    Reader_Type.tp_basicsize = sizeof(Reader);
    // Reader can be subclassed. It goes without collector support, as the one Python object it
    // owns is the failure text, which cannot form a cycle.
    Reader_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    Reader_Type.tp_doc = "Reader(dicts=True, variants=True, max_message=134217728)";
    Reader_Type.tp_new = Reader_new;
    Reader_Type.tp_init = Reader_init;
    Reader_Type.tp_dealloc = Reader_dealloc;
    Reader_Type.tp_methods = reader_methods;
    Reader_Type.tp_getset = reader_getset;
    Reader_Type.tp_as_buffer = &reader_buffer;
    if (PyType_Ready(&Reader_Type) < 0) return false;
    Py_INCREF(&Reader_Type);
    return PyModule_AddObject(module, "Reader", reinterpret_cast<PyObject*>(&Reader_Type)) == 0;
}

}  // namespace wire
}  // namespace nolka
