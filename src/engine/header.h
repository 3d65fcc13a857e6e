// The message header, read in one way for both message readers: the
// package's direct reader (src/messages/direct.cpp) and the library layer's
// framing reader (src/wire/reader.cpp). The fixed part is read by
// read_fixed; the field array "a(yv)" is walked by Fields, one field at a
// time: the fill before each field, its code, and for a field whose value is
// one letter of "sogu" the value itself (Fields::simple). What a reader makes
// of a field, and what it does with a header it does not take, is its own.
#pragma once

#include <cstdint>

#include "../core/ref.h"
#include "bytes.h"
#include "codes.h"

namespace nolka {
namespace header {

// Bytes of the fixed part: endianness, type, flags, version, body length,
// serial, field array length.
constexpr Py_ssize_t kFixedLength = 16;

inline Py_ssize_t align8(Py_ssize_t v) noexcept { return (v + 7) & ~static_cast<Py_ssize_t>(7); }
inline Py_ssize_t align4(Py_ssize_t v) noexcept { return (v + 3) & ~static_cast<Py_ssize_t>(3); }

inline bool zeros(const unsigned char* p, Py_ssize_t from, Py_ssize_t to) noexcept {
    for (Py_ssize_t i = from; i < to; i++)
        if (p[i]) return false;
    return true;
}

struct Fixed {
    bool big_endian;
    unsigned type, flags, version;
    uint32_t body_length, serial, fields_length;
    // The field array's end, and where the body starts.
    int64_t fields_end() const noexcept { return kFixedLength + static_cast<int64_t>(fields_length); }
    int64_t body_start() const noexcept { return (fields_end() + 7) & ~INT64_C(7); }
};

// The fixed part at `m` (kFixedLength bytes there), read as little-endian
// unless the first byte is 'B'; false when that byte names no byte order.
inline bool read_fixed(const unsigned char* m, Fixed* f) noexcept {
    const bool be = m[0] == 'B';
    f->big_endian = be;
    f->type = m[1];
    f->flags = m[2];
    f->version = m[3];
    f->body_length = bytes::ld32(m + 4, be);
    f->serial = bytes::ld32(m + 8, be);
    f->fields_length = bytes::ld32(m + 12, be);
    return be || m[0] == 'l';
}

// One field of the array.
struct Field {
    unsigned code;
    Py_ssize_t at;  // offset of its code byte
    // Set by Fields::simple: the value's type letter, and its text (s, o, g)
    // or number (u).
    char kind;
    const char* text;
    Py_ssize_t length;
    uint32_t number;
};

// The field array of the message at `m`, which ends at `end` (an offset
// from `m`; the array starts right after the fixed part).
class Fields {
public:
    Fields(const unsigned char* m, Py_ssize_t end, bool big_endian) noexcept
        : m_(m), end_(end), pos_(kFixedLength), be_(big_endian) {}

    enum Next {
        kField,          // a field starts: its code read, the position at its signature
        kEnd,            // the position is at the array's end or past it
        kEndsInPadding,  // the array ends inside the fill before a field
        kBadPadding,     // a fill byte is not zero (bad_byte())
    };

    Next next(Field* f) noexcept {
        if (pos_ >= end_) return kEnd;
        const Py_ssize_t at = align8(pos_);
        if (at >= end_) return kEndsInPadding;
        for (Py_ssize_t p = pos_; p < at; p++)
            if (m_[p]) {
                bad_ = p;
                return kBadPadding;
            }
        f->code = m_[at];
        f->at = at;
        pos_ = at + 1;
        return kField;
    }

    // The value of the field that next() found when its signature is one
    // letter of "sogu" and the value lies plainly within the array: fill
    // zero, text NUL-terminated (its content is not checked). True with the
    // position after the value; false leaves the position at the signature.
    bool simple(Field* f) noexcept {
        const Py_ssize_t sig = pos_;
        if (sig + 3 > end_ || m_[sig] != 1 || m_[sig + 2] != 0) return false;
        const char kind = static_cast<char>(m_[sig + 1]);
        Py_ssize_t pos = sig + 3;
        if (kind == 's' || kind == 'o' || kind == 'u') {
            const Py_ssize_t start = align4(pos);
            if (start + 4 > end_ || !zeros(m_, pos, start)) return false;
            const uint32_t n = bytes::ld32(m_ + start, be_);
            if (kind == 'u') {
                f->number = n;
                pos = start + 4;
            } else {
                if (start + 4 + static_cast<int64_t>(n) + 1 > end_ || m_[start + 4 + n] != 0)
                    return false;
                f->text = reinterpret_cast<const char*>(m_ + start + 4);
                f->length = n;
                pos = start + 4 + n + 1;
            }
        } else if (kind == 'g') {
            if (pos >= end_) return false;
            const Py_ssize_t n = m_[pos];
            if (pos + n + 2 > end_ || m_[pos + 1 + n] != 0) return false;
            f->text = reinterpret_cast<const char*>(m_ + pos + 1);
            f->length = n;
            pos += n + 2;
        } else {
            return false;
        }
        f->kind = kind;
        pos_ = pos;
        return true;
    }

    Py_ssize_t pos() const noexcept { return pos_; }
    // After a value read by other means.
    void set_pos(Py_ssize_t pos) noexcept { pos_ = pos; }
    Py_ssize_t end() const noexcept { return end_; }
    Py_ssize_t bad_byte() const noexcept { return bad_; }

private:
    const unsigned char* m_;
    Py_ssize_t end_;
    Py_ssize_t pos_;
    bool be_;
    Py_ssize_t bad_ = 0;
};

}  // namespace header
}  // namespace nolka
