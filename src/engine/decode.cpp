/*
 * Turns D-Bus wire bytes into Python objects, guided by a plan: a flat array of nodes in which a
 * container is followed by its children and `end` gives the index just past a subtree. The entry
 * points near the bottom choose a Decoder for the byte order, and its node() dispatches on the
 * type code, calling itself through structs, arrays, dicts and variants. One decoder shares its
 * position, depth count and item stack among all nesting levels, and writes the position back to
 * the caller's Cursor when it is destroyed. A null Ref means a Python error is set and ends the
 * whole decoding. init() has to succeed before anything is decoded, since byte values come from a
 * table it fills.
 */
#include "decode.h"

#include "bytes.h"
#include "pages.h"

#include "text_cache.h"
#include "../core/pending_list.h"

#include <cstring>

namespace nolka {
namespace engine {
namespace {

using plan::Node;

// Compared with the byte length an array declares, not with its element count, and just in strict
// mode.
constexpr uint32_t kMaxArrayLength = 67108864;  // 64 MiB

#if defined(__GNUC__)
// Keeps the marked bodies out of their callers: node() recurses for nested values, so inlined
// cases would enlarge its frame at each level, and the error formatting would sit in the fast
// checks.
#define NOLKA_NOINLINE __attribute__((noinline))
#else
#define NOLKA_NOINLINE
#endif

// The Python ints 0 to 255, indexed by value. The 'y' readers use an entry without testing it for
// null.
PyObject* small_ints[256];

using bytes::ld16;
using bytes::ld32;
using bytes::ld64;

// A growable stack of object pointers, kept inline up to N; it owns no
// reference itself.
template <Py_ssize_t N>
class PtrStack {
public:
    PtrStack() = default;
    // Copying is ruled out because data_ may point at this object's own inline_ array, and
    // otherwise at a block that the destructor frees.
    PtrStack(const PtrStack&) = delete;
    PtrStack& operator=(const PtrStack&) = delete;
    ~PtrStack() {
        if (data_ != inline_) PyMem_Free(data_);
    }

    Py_ssize_t size() const noexcept { return size_; }
    // The address holds until the next push, which may move the items to a larger block.
    PyObject** at(Py_ssize_t i) noexcept { return data_ + i; }
    // The stack must not be empty; nothing here checks it.
    PyObject* pop() noexcept { return data_[--size_]; }
    // Forgets the items above `to` without releasing them, so their references must already have
    // gone elsewhere.
    void shrink(Py_ssize_t to) noexcept { size_ = to; }

    // False when the stack cannot grow (no error set).
    bool push(PyObject* item) noexcept {
        if (size_ == capacity_ && !grow()) return false;
        data_[size_++] = item;
        return true;
    }

private:
    bool grow() noexcept {
        // Doubling must not overflow the byte count passed to PyMem_Malloc, so growth is refused
        // while the doubled size could exceed PY_SSIZE_T_MAX.
        if (capacity_ > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject*))) return false;
        const Py_ssize_t capacity = capacity_ * 2;
        auto* grown = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(capacity)));
        if (!grown) return false;
        std::memcpy(grown, data_, sizeof(PyObject*) * static_cast<size_t>(size_));
        // Only a block from an earlier grow() is freed; the first growth, from N to 2 * N, leaves
        // the inline array behind.
        if (data_ != inline_) PyMem_Free(data_);
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    PyObject* inline_[N];
    PyObject** data_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = N;
};

// Items being collected for lists, shared by every nesting level: a level
// pushes its items above its parent's and takes them off into a list of
// their final size when it ends. Owns the references it holds.
class ItemStack {
public:
    ItemStack() = default;
    ItemStack(const ItemStack&) = delete;
    ItemStack& operator=(const ItemStack&) = delete;
    // Releases what is left when decoding stops on an error inside nested arrays.
    ~ItemStack() { drop(0); }

    Py_ssize_t size() const noexcept { return items_.size(); }

    // Takes the reference; false (MemoryError set, reference released) when
    // the stack cannot grow.
    bool push(PyObject* item) {
        if (items_.push(item)) return true;
        Py_DECREF(item);
        PyErr_NoMemory();
        return false;
    }

    // Releases the items from `base` up.
    void drop(Py_ssize_t base) noexcept {
        while (items_.size() > base) {
            PyObject* item = items_.pop();
            Py_DECREF(item);
        }
    }

    // The items from `base` up as a new list (allocated to its size, as
    // PyList_New(n) makes it); the stack is back at `base` either way.
    Ref take_list(Py_ssize_t base) {
        const Py_ssize_t n = items_.size() - base;
#ifdef Py_GIL_DISABLED
        // The free-threaded build fills the list through the ordinary macro, because the other
        // branch installs a separately allocated item block by hand. PyList_SET_ITEM takes over
        // each reference.
        PyObject* list = PyList_New(n);
        if (!list) {
            drop(base);
            return Ref();
        }
        for (Py_ssize_t k = 0; k < n; k++) PyList_SET_ITEM(list, k, *items_.at(base + k));
#else
        PyObject* list = PyList_New(0);
        if (!list) {
            drop(base);
            return Ref();
        }
        if (n) {
            // The block becomes the list's own storage, which the list later frees with
            // PyMem_Free, so it has to come from PyMem_Malloc. An empty list skips this and keeps
            // its null ob_item.
            auto* items = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(n)));
            if (!items) {
                Py_DECREF(list);
                drop(base);
                PyErr_NoMemory();
                return Ref();
            }
            std::memcpy(items, items_.at(base), sizeof(PyObject*) * static_cast<size_t>(n));
            auto* l = reinterpret_cast<PyListObject*>(list);
            // From here the list owns the references that were copied. `allocated` equals the
            // size, so a later append has to reallocate.
            l->ob_item = items;
            l->allocated = n;
            reinterpret_cast<PyVarObject*>(list)->ob_size = n;
        }
#endif
        // A shrink, not a drop: the references now belong to the list, and releasing them here
        // would free objects it still holds.
        items_.shrink(base);
        return Ref::steal(list);
    }

private:
    PtrStack<64> items_;
};

// Whether the `n` (at least 2) bytes at `s` are all below 0x80; the last
// word is read overlapping the one before it.
inline bool is_ascii(const char* s, Py_ssize_t n) noexcept {
    // With 13 bytes, acc starts with bytes 5 to 12 and the loop adds bytes 0 to 7; at i = 8 the
    // test 16 < 13 ends it. With exactly 8 bytes the loop does not run at all.
    if (n >= 8) {
        constexpr uint64_t kHigh = 0x8080808080808080ull;
        uint64_t acc, w;
        std::memcpy(&acc, s + n - 8, 8);
        for (Py_ssize_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&w, s + i, 8);
            acc |= w;
        }
        return !(acc & kHigh);
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        return !((a | b) & 0x80808080u);
    }
    // Two or three bytes are left: for 3, the pairs are bytes 0 to 1 and 1 to 2. A length of 1
    // would read the byte before `s`, hence the minimum of 2.
    uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    return !((a | b) & 0x8080u);
}

// One node per one-letter complete type that is a basic type or "v"
// (code 0 elsewhere), with its code's bit: a decoder reads these from the
// code alone.
struct SingleNodes {
    Node nodes[256];
    uint32_t bits[256];
};

// The table is built on the first call; initialization of a function's static variable runs once
// even when threads race for it. Codes that are not listed stay zero, so their `code` of 0 marks
// them as absent.
inline const SingleNodes& single_nodes() noexcept {
    static const SingleNodes* table = [] {
        static SingleNodes t = {};
        for (const char c : {'y', 'b', 'n', 'q', 'i', 'u', 'x', 't', 'd', 'h', 's', 'o', 'g', 'v'}) {
            const auto u = static_cast<unsigned char>(c);
            Node& n = t.nodes[u];
            n.code = c;
            n.align = static_cast<uint8_t>(plan::alignment_of(u));
            // Each entry is a whole plan of one node, read as index 0, so its subtree ends at 1.
            n.end = 1;
            t.bits[u] = plan::code_bit(c);
        }
        return &t;
    }();
    return *table;
}

// Reads values for one byte order, fixed at compile time so that the loads carry no run-time test.
// It holds references to the Context and the Cursor, which must both outlive it.
template <bool BE>
class Decoder {
public:
    Decoder(const Context& cx, Cursor& c) noexcept
        : cx_(cx), data_(c.data), len_(c.length), pos_(c.pos), cursor_(c) {}
    // The position is written back on failure too, so the caller can see where decoding stopped;
    // until then the Cursor still holds the starting position.
    ~Decoder() { cursor_.pos = pos_; }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes the one value described by the subtree at index `i` and leaves the cursor just past
    // it. Basic types look at nothing but the node's code; containers go on to the nodes after it.
    Ref node(const Node* nodes, uint32_t i) {
        const Node& n = nodes[i];
        switch (n.code) {
            case 'y':
                if (const unsigned char* p = take<'y'>()) return Ref::borrow(small_ints[*p]);
                return Ref();
            case 'b': {
                // fixed() rather than take(): the cursor stays on the value until it has been
                // checked, so the error names the offset of the bad boolean.
                const unsigned char* p = fixed<'b'>();
                if (!p) return Ref();
                const uint32_t v = ld32<BE>(p);
                if (v > 1) return bad_boolean(v);
                pos_ += codes::width('b');
                return Ref::borrow(v ? Py_True : Py_False);
            }
            case 'n':
                if (const unsigned char* p = take<'n'>())
                    return Ref::steal(PyLong_FromLong(static_cast<int16_t>(ld16<BE>(p))));
                return Ref();
            case 'q':
                if (const unsigned char* p = take<'q'>()) return Ref::steal(PyLong_FromLong(ld16<BE>(p)));
                return Ref();
            case 'i':
                if (const unsigned char* p = take<'i'>())
                    return Ref::steal(PyLong_FromLong(static_cast<int32_t>(ld32<BE>(p))));
                return Ref();
            case 'u':
            case 'h':
                // 'h' shares this case because its width and alignment equal those of 'u'; the
                // result is the plain number from the message.
                if (const unsigned char* p = take<'u'>())
                    return Ref::steal(PyLong_FromUnsignedLong(ld32<BE>(p)));
                return Ref();
            case 'x':
                if (const unsigned char* p = take<'x'>())
                    return Ref::steal(PyLong_FromLongLong(static_cast<int64_t>(ld64<BE>(p))));
                return Ref();
            case 't':
                if (const unsigned char* p = take<'t'>())
                    return Ref::steal(PyLong_FromUnsignedLongLong(ld64<BE>(p)));
                return Ref();
            case 'd':
                if (const unsigned char* p = take<'d'>()) {
                    const uint64_t bits = ld64<BE>(p);
                    double d;
                    std::memcpy(&d, &bits, 8);
                    return Ref::steal(PyFloat_FromDouble(d));
                }
                return Ref();
            case 's':
                return string();
            case 'o':
                return object_path();
            case 'g':
                return signature();
            case 'v':
                return variant(nullptr);
            case 'a':
                return array(nodes, i);
            case '(':
            case '{':
                return structure(nodes, i);
            default:
                PyErr_Format(PyExc_ValueError, "Unsupported type code %c", n.code);
                return Ref();
        }
    }

    // Reads a length byte, the signature, its NUL and then the value. With `signature_out` the
    // caller gets the bare value plus the signature, and variant_type is not applied.
    // `*signature_out` is set only on success.
    Ref variant(Ref* signature_out) {
        if (!need(1)) return Ref();
        const Py_ssize_t n = data_[pos_];
        // Covers the length byte, n signature bytes and the NUL: for the signature "as", n is 2
        // and 4 bytes must be there.
        if (!need(n + 2)) return Ref();
        const char* sig = reinterpret_cast<const char*>(data_ + pos_ + 1);
        if (data_[pos_ + 1 + n] != 0) return fail(PyExc_ValueError, "variant signature without terminating NUL");
        // The shortcut makes no signature object, so it is open only when neither the caller nor
        // variant_type wants one.
        if (n == 1 && !signature_out && !cx_.variant_type) {
            // A one-letter basic type or variant needs no plan: its node is
            // its code alone.
            const unsigned char code = data_[pos_ + 1];
            const SingleNodes& singles = single_nodes();
            const Node* single = &singles.nodes[code];
            // A code that is unknown or not allowed falls through to the general path below, which
            // reports the error.
            if (single->code && (singles.bits[code] & cx_.allowed)) {
                // Length byte, code and NUL, the same as n + 2 for n = 1.
                pos_ += 3;
                if (++depth_ > cx_.max_depth) return too_deep();
                Ref value = node(single, 0);
                depth_--;
                return value;
            }
        }
        Ref key;
        // `p` must stay in scope until the value is decoded, because vp and the nodes passed to
        // node() point into the plan it holds.
        Ref p = plan::get_raw(sig, n, &key);
        if (!p) return Ref();
        const plan::Plan* vp = plan::as_plan(p);
        if (cx_.strict && !plan::within_dbus_limits(vp))
            return fail(PyExc_ValueError, "variant signature nested too deeply");
        if (vp->ntop != 1)
            return fail(PyExc_ValueError, "variant signature is not a single complete type");
        // The plan's codes are one bit set, so a single mask test covers the nested types as well.
        // It has to be repeated for each variant, whose signature is known only from the data.
        if (vp->codes & ~cx_.allowed) return fail(PyExc_ValueError, "unsupported type in variant");
        // The cursor moves only after every check of the signature, so the errors above give the
        // offset of its length byte.
        pos_ += n + 2;
        // With a max_depth of 2 the third nested level fails. Error returns may leave depth_
        // raised, because nothing more is decoded after an error.
        if (++depth_ > cx_.max_depth) return too_deep();
        Ref value = node(plan::nodes(vp), 0);
        depth_--;
        if (!value) return Ref();
        if (signature_out) {
            *signature_out = std::move(key);
            return value;
        }
        if (!cx_.variant_type) return value;
        if (cx_.make_variant) return cx_.make_variant(key.get(), value.get());
        return Ref::steal(
            PyObject_CallFunctionObjArgs(cx_.variant_type, key.get(), value.get(), nullptr));
    }

    // Error state, for callers that decode a sequence themselves.
    Py_ssize_t pos() const noexcept { return pos_; }

private:
    // The value of fixed-width code C at the cursor, aligned, left unread
    // (fixed) or passed (take); null with the error set.
    template <char C>
    const unsigned char* fixed() {
        // Alignment comes first, since need() must measure from the aligned position. The cursor
        // may therefore have passed the fill even when null is returned.
        if (!align(codes::align(C)) || !need(codes::width(C))) return nullptr;
        return data_ + pos_;
    }
    template <char C>
    const unsigned char* take() {
        const unsigned char* p = fixed<C>();
        if (p) pos_ += codes::width(C);
        return p;
    }

    bool need(Py_ssize_t n) {
        // Compares with the bytes left instead of adding n to pos_, so a large n cannot overflow
        // the sum. It relies on pos_ never exceeding len_.
        if (n <= len_ - pos_) return true;
        return short_of(n);
    }

    NOLKA_NOINLINE bool short_of(Py_ssize_t n) {
        PyErr_Format(PyExc_ValueError, "data too short: %zd bytes needed at offset %zd, %zd left", n,
                     pos_, len_ - pos_);
        return false;
    }

    // Moves to the next multiple of `a`, a power of two, counted from the start of the data and
    // not from its memory address. From position 5 with a = 4, `to` is (5 + 3) & ~3 = 8. Fill
    // bytes must be zero whether or not the context is strict.
    bool align(unsigned a) {
        const Py_ssize_t to = (pos_ + a - 1) & ~static_cast<Py_ssize_t>(a - 1);
        // Needed for more than speed: with no fill, the shift by 64 - fill below would be a shift
        // by 64, which is undefined.
        if (to == pos_) return true;
        // Must come before the fill is read, or the word load could run past the end of the data.
        if (to > len_) return short_of(to - pos_);
        // At most 7 fill bytes, read as the end of one word when there is
        // one before `to`.
        if (to >= 8) {
            uint64_t w;
            std::memcpy(&w, data_ + to - 8, 8);
            // From position 5 to 8 there are 3 fill bytes, so fill is 24. They are the last bytes
            // of the word in memory: the top 24 bits on a little-endian host, reached by w >> 40,
            // and the low 24 bits on a big-endian one.
            const unsigned fill = static_cast<unsigned>(to - pos_) * 8;
            const uint64_t tail = bytes::kHostBigEndian ? w & ((uint64_t{1} << fill) - 1) : w >> (64 - fill);
            if (tail) return bad_padding(to);
        } else {
            for (Py_ssize_t p = pos_; p < to; p++)
                if (data_[p]) return bad_padding(to);
        }
        pos_ = to;
        return true;
    }

    NOLKA_NOINLINE bool bad_padding(Py_ssize_t to) {
        // Looks again for the exact byte to report, as the word test tells only that some fill
        // byte is not zero.
        Py_ssize_t p = pos_;
        while (p < to && !data_[p]) p++;
        PyErr_Format(PyExc_ValueError, "non-zero padding byte at offset %zd", p);
        return false;
    }

    Ref fail(PyObject* type, const char* text) {
        PyErr_Format(type, "%s at offset %zd", text, pos_);
        return Ref();
    }
    Ref bad_boolean(uint32_t v) {
        PyErr_Format(PyExc_ValueError, "boolean value %lu at offset %zd is neither 0 nor 1",
                     static_cast<unsigned long>(v), pos_);
        return Ref();
    }
    Ref too_deep() {
        PyErr_Format(PyExc_ValueError, "data nested more than %d levels deep", cx_.max_depth);
        return Ref();
    }

    // Length-prefixed text at the cursor, which is left before it; `*text`
    // and `*n` receive it.
    bool counted_here(const char** text, Py_ssize_t* n) {
        // The length is a 'u', aligned as the text's code ('s' or 'o').
        if (!align(codes::align('s')) || !need(codes::width('u'))) return false;
        const Py_ssize_t count = ld32<BE>(data_ + pos_);
        // Length field, text and NUL: "ab" takes 4 + 2 + 1 = 7 bytes. The NUL is not part of the
        // length.
        if (!need(4 + count + 1)) return false;
        const char* s = reinterpret_cast<const char*>(data_ + pos_ + 4);
        if (s[count] != 0) {
            fail(PyExc_ValueError, "string without terminating NUL");
            return false;
        }
        *text = s;
        *n = count;
        return true;
    }

    // The rest of counted() for the text counted_here() found.
    bool pass_counted(const char* s, Py_ssize_t n) {
        if (cx_.strict && std::memchr(s, 0, static_cast<size_t>(n))) {
            fail(PyExc_ValueError, "string holds a NUL byte");
            return false;
        }
        pos_ += 4 + n + 1;
        return true;
    }

    // Length-prefixed text at the cursor, passed; `*text` and `*n` receive it.
    bool counted(const char** text, Py_ssize_t* n) {
        return counted_here(text, n) && pass_counted(*text, *n);
    }

    // The kept object of `type` for the counted text s[0, n), passed, or
    // null. A kept object holds no NUL (and a kept str only ASCII): the same
    // bytes need no other check.
    PyObject* kept_text(PyTypeObject* type, const char* s, Py_ssize_t n, uint32_t* h) {
        // On a miss, the caller passes the hash in `h` on to text_cache::keep(), so the text is
        // not hashed again. The cursor moves only on a hit.
        PyObject* kept = text_cache::find(type, s, n, h);
        if (kept) pos_ += 4 + n + 1;
        return kept;
    }

    // Looks for a kept str first, then checks and decodes. pass_counted() comes after the lookup
    // because a hit makes the NUL search needless and has already moved the cursor.
    NOLKA_NOINLINE Ref string() {
        const char* s;
        Py_ssize_t n;
        if (!counted_here(&s, &n)) return Ref();
        if (n > 1 && n <= text_cache::kLongest && cx_.share_text) {
            uint32_t h;
            if (PyObject* kept = kept_text(&PyUnicode_Type, s, n, &h)) return Ref::steal(kept);
            if (!pass_counted(s, n)) return Ref();
            // Text that is not ASCII is decoded anew each time and never kept, which is what
            // kept_text() relies on for str.
            if (!is_ascii(s, n)) return Ref::steal(PyUnicode_DecodeUTF8(s, n, nullptr));
            Ref v = ascii(s, n);
            if (v) text_cache::keep(v.get(), h, cx_.strict);
            return v;
        }
        if (!pass_counted(s, n)) return Ref();
        // ASCII text is its own UTF-8 decoding; strings of one character or
        // none come from the decoder, which shares them.
        if (n > 1 && is_ascii(s, n)) return ascii(s, n);
        return Ref::steal(PyUnicode_DecodeUTF8(s, n, nullptr));
    }

    // An instance of the bytes subclass `type` holding s[0, n), shared when
    // the context and the type allow.
    Ref bytes_value(PyTypeObject* type, const char* s, Py_ssize_t n) {
        if (!cx_.share_text || n > text_cache::kLongest || !text_cache::shareable(type))
            return make_bytes_subtype(type, s, n);
        uint32_t h;
        if (PyObject* kept = text_cache::find(type, s, n, &h)) return Ref::steal(kept);
        Ref v = make_bytes_subtype(type, s, n);
        if (v) text_cache::keep(v.get(), h, false);
        return v;
    }

    // ascii(), shared when the context allows.
    Ref shared_ascii(const char* s, Py_ssize_t n) {
        if (!cx_.share_text || n > text_cache::kLongest) return ascii(s, n);
        uint32_t h;
        if (PyObject* kept = text_cache::find(&PyUnicode_Type, s, n, &h)) return Ref::steal(kept);
        Ref v = ascii(s, n);
        if (v) text_cache::keep(v.get(), h, false);
        return v;
    }


    Ref ascii(const char* s, Py_ssize_t n) {
        PyObject* text = PyUnicode_New(n, 127);
        if (!text) return Ref();
        std::memcpy(PyUnicode_1BYTE_DATA(text), s, static_cast<size_t>(n));
        return Ref::steal(text);
    }

    NOLKA_NOINLINE Ref object_path() {
        const char* s;
        Py_ssize_t n;
        // Taken before counted_here() skips any fill, so the invalid path error names the position
        // before the alignment bytes.
        const Py_ssize_t at = pos_;
        if (!counted_here(&s, &n)) return Ref();
        if (cx_.path_type) {
            PyTypeObject* type = cx_.path_type;
            if (!cx_.share_text || n > text_cache::kLongest || !text_cache::shareable(type))
                return pass_counted(s, n) ? make_bytes_subtype(type, s, n) : Ref();
            uint32_t h;
            if (PyObject* kept = kept_text(type, s, n, &h)) return Ref::steal(kept);
            if (!pass_counted(s, n)) return Ref();
            Ref v = make_bytes_subtype(type, s, n);
            if (v) text_cache::keep(v.get(), h, cx_.strict);
            return v;
        }
        if (!pass_counted(s, n)) return Ref();
        if (cx_.strict && !valid_object_path(s, n)) {
            PyErr_Format(PyExc_ValueError, "invalid object path at offset %zd", at);
            return Ref();
        }
        return cx_.strict ? shared_ascii(s, n) : ascii(s, n);
    }

    NOLKA_NOINLINE Ref signature() {
        if (!need(1)) return Ref();
        const Py_ssize_t n = data_[pos_];
        if (!need(n + 2)) return Ref();
        const char* s = reinterpret_cast<const char*>(data_ + pos_ + 1);
        if (s[n] != 0) return fail(PyExc_ValueError, "signature without terminating NUL");
        if (cx_.signature_type) {
            pos_ += n + 2;
            return bytes_value(cx_.signature_type, s, n);
        }
        if (cx_.strict) {
            Ref key;
            // The plan is wanted only for its checks: a signature that cannot be planned fails
            // here, and one nested beyond the D-Bus limits fails just below.
            Ref p = plan::get_raw(s, n, &key);
            if (!p) return Ref();
            if (!plan::within_dbus_limits(plan::as_plan(p)))
                return fail(PyExc_ValueError, "signature nested too deeply");
        }
        pos_ += n + 2;
        return cx_.strict ? shared_ascii(s, n) : ascii(s, n);
    }

    NOLKA_NOINLINE Ref structure(const Node* nodes, uint32_t i) {
        const Node& n = nodes[i];
        // Dict entries come here too when cx_.dicts is off, and turn into a list or tuple of key
        // and value; '{' and '(' both align to 8.
        if (!align(codes::align('('))) return Ref();
        if (++depth_ > cx_.max_depth) return too_deep();
        const Py_ssize_t count = n.count;
        if (!cx_.tuples) {
            // The number of fields is known: their storage is had first,
            // and becomes the list's when they are all read.
            PendingList fields(count);
            // Stepping by `end` visits direct children only. For "(is)" the struct is node 0 with
            // end 3, so c takes the values 1 and 2; a nested container is passed over whole, its
            // own nodes having been read inside node().
            for (uint32_t c = i + 1; c < n.end; c = nodes[c].end) {
                Ref v = node(nodes, c);
                if (!v || !fields.put(v.release())) return Ref();
            }
            depth_--;
            return fields.take_list();
        }
        PendingList fields(count);
        for (uint32_t c = i + 1; c < n.end; c = nodes[c].end) {
            Ref v = node(nodes, c);
            if (!v || !fields.put(v.release())) return Ref();
        }
        depth_--;
        return fields.take_tuple();
    }

    // Reads the length, skips the fill before the first element, then hands the byte range to one
    // of three readers by element type.
    NOLKA_NOINLINE Ref array(const Node* nodes, uint32_t i) {
        // The length is a 'u', aligned as the array.
        if (!align(codes::align('a')) || !need(codes::width('u'))) return Ref();
        const uint32_t length = ld32<BE>(data_ + pos_);
        if (cx_.strict && length > kMaxArrayLength)
            return fail(PyExc_ValueError, "array longer than 64 MiB");
        pos_ += codes::width('u');
        const uint32_t e = i + 1;
        const Node& el = nodes[e];
        // A separate limit from cx_.allowed: a type may be accepted as a value and still be
        // refused as an array element.
        if (!(plan::code_bit(el.code) & cx_.array_elements))
            return fail(PyExc_ValueError, "unsupported array element type");
        // The fill is passed even when the array is empty, and the declared length does not count
        // it. For one 't' at position 0, the length 8 ends at 4, the element starts at 8 and `end`
        // is 16.
        if (!align(el.align)) return Ref();
        if (length > len_ - pos_ && !need(length)) return Ref();
        const Py_ssize_t end = pos_ + length;
        if (++depth_ > cx_.max_depth) return too_deep();
        // Dict entries become a dict when the context asks for it, elements of one fixed width
        // take the bulk loop, and the rest are decoded one by one. The count test keeps structs
        // out of the bulk loop, which handles basic codes only.
        Ref out;
        if (el.code == '{' && cx_.dicts)
            out = dict(nodes, e, end);
        else if (el.count == 0 && el.fixed)
            out = fixed_run(el.code, el.fixed, end);
        else
            out = elements(nodes, e, end);
        if (!out) return Ref();
        depth_--;
        return out;
    }

    bool check_end(Py_ssize_t end) {
        // The element loops stop only at or past `end`, so a difference means the last element ran
        // over. Without strict this is accepted, and decoding goes on from where that element
        // really ended.
        if (!cx_.strict || pos_ == end) return true;
        PyErr_Format(PyExc_ValueError, "array element runs past the array's end at offset %zd",
                     static_cast<Py_ssize_t>(end));
        return false;
    }

    Ref elements(const Node* nodes, uint32_t e, Py_ssize_t end) {
        // Marks where this array's items begin. Inner arrays push above this mark and are back at
        // their own base before their list is pushed here.
        const Py_ssize_t base = items_.size();
        while (pos_ < end) {
            Ref v = node(nodes, e);
            if (!v || !items_.push(v.release())) {
                items_.drop(base);
                return Ref();
            }
        }
        if (!check_end(end)) {
            items_.drop(base);
            return Ref();
        }
        return items_.take_list(base);
    }

    Ref dict(const Node* nodes, uint32_t e, Py_ssize_t end) {
        Ref d = Ref::steal(PyDict_New());
        if (!d) return Ref();
        const uint32_t key = e + 1;
        // The value node follows the whole key subtree.
        const uint32_t value = nodes[key].end;
        while (pos_ < end) {
            if (!align(codes::align('{'))) return Ref();
            // An entry counts as a level of its own: an "a{sv}" holding plain values uses three,
            // for the array, the entry and the variant.
            if (++depth_ > cx_.max_depth) return too_deep();
            Ref k = node(nodes, key);
            if (!k) return Ref();
            Ref v = node(nodes, value);
            // A repeated key is no error: the later value replaces the earlier one. PyDict_SetItem
            // takes its own references, so `k` and `v` still release theirs.
            if (!v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return Ref();
            depth_--;
        }
        if (!check_end(end)) return Ref();
        return d;
    }

    // An array of one fixed-width basic type: the elements follow each other
    // without fill, so they are read in one loop into a list sized first.
    Ref fixed_run(char code, uint32_t width, Py_ssize_t end) {
        const Py_ssize_t length = end - pos_;
        Py_ssize_t count = length / width;
        // With 10 bytes of 'u', 10 / 4 gives 2 with 2 bytes over: strict mode fails, otherwise
        // count becomes 3. The third element ends at byte 12, beyond what array() checked, hence
        // the new need().
        if (length % width) {
            if (cx_.strict) return fail(PyExc_ValueError, "array length is not a multiple of its element size");
            // The last element reaches past the array's end: it is read whole.
            count++;
            if (!need(count * width)) return Ref();
        }
        if (code == 'y' && cx_.byte_arrays) {
            Ref bytes = Ref::steal(pages::new_bytes(reinterpret_cast<const char*>(data_ + pos_), count));
            if (bytes) pos_ += count;
            return bytes;
        }
        Ref list = Ref::steal(PyList_New(count));
        if (!list) return Ref();
        // Null for an empty list, in which case none of the loops below runs. Slots are filled
        // directly, and each must receive a reference that the list will own.
        PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
        const unsigned char* p = data_ + pos_;
        Py_ssize_t k = 0;
        bool ok = true;
        switch (code) {
            case 'y':
                for (; k < count; k++) {
                    PyObject* v = small_ints[p[k]];
                    Py_INCREF(v);
                    items[k] = v;
                }
                break;
            case 'b':
                for (; k < count; k++) {
                    const uint32_t v = ld32<BE>(p + 4 * k);
                    if (v > 1) {
                        // Puts the cursor on the offending element for the error message: for the
                        // third boolean k is 2, so it moves 8 bytes.
                        pos_ += 4 * k;
                        bad_boolean(v);
                        ok = false;
                        break;
                    }
                    PyObject* b = v ? Py_True : Py_False;
                    Py_INCREF(b);
                    items[k] = b;
                }
                break;
            case 'n':
                for (; k < count && ok; k++) ok = (items[k] = PyLong_FromLong(static_cast<int16_t>(ld16<BE>(p + 2 * k)))) != nullptr;
                break;
            case 'q':
                for (; k < count && ok; k++) ok = (items[k] = PyLong_FromLong(ld16<BE>(p + 2 * k))) != nullptr;
                break;
            case 'i':
                for (; k < count && ok; k++) ok = (items[k] = PyLong_FromLong(static_cast<int32_t>(ld32<BE>(p + 4 * k)))) != nullptr;
                break;
            case 'u':
            case 'h':
                for (; k < count && ok; k++) ok = (items[k] = PyLong_FromUnsignedLong(ld32<BE>(p + 4 * k))) != nullptr;
                break;
            case 'x':
                for (; k < count && ok; k++) ok = (items[k] = PyLong_FromLongLong(static_cast<int64_t>(ld64<BE>(p + 8 * k)))) != nullptr;
                break;
            case 't':
                for (; k < count && ok; k++) ok = (items[k] = PyLong_FromUnsignedLongLong(ld64<BE>(p + 8 * k))) != nullptr;
                break;
            case 'd':
                for (; k < count && ok; k++) {
                    const uint64_t bits = ld64<BE>(p + 8 * k);
                    double d;
                    std::memcpy(&d, &bits, 8);
                    ok = (items[k] = PyFloat_FromDouble(d)) != nullptr;
                }
                break;
            default:
                ok = false;
                PyErr_SetString(PyExc_SystemError, "not a fixed-width code");
                break;
        }
        if (!ok) return Ref();  // unfilled items are null, which list dealloc skips
        // The loops read through `p`, so the cursor moves once, after all elements were made. It
        // may pass `end` when a partial last element was read whole.
        pos_ += count * width;
        return list;
    }

    const Context& cx_;
    const unsigned char* data_;
    Py_ssize_t len_;
    Py_ssize_t pos_;
    Cursor& cursor_;
    int depth_ = 0;
    ItemStack items_;
};

template <bool BE>
Ref run_all(const Context& cx, const plan::Plan* p, Cursor& c) {
    // Tested once for the whole signature, before any data is read; types inside variants are
    // tested when variant() meets them.
    if (p->codes & ~cx.allowed) {
        PyErr_SetString(PyExc_ValueError, "unsupported type in signature");
        return Ref();
    }
    PendingList values(p->ntop);
    Decoder<BE> d(cx, c);
    const Node* nodes = plan::nodes(p);
    for (uint32_t i = 0; i < static_cast<uint32_t>(plan::size(p)); i = nodes[i].end) {
        Ref v = d.node(nodes, i);
        if (!v || !values.put(v.release())) return Ref();
    }
    return values.take_list();
}

// Like run_all(), but writes into the caller's array, which needs room for every top-level value
// of the plan. On success the caller owns the references.
template <bool BE>
bool run_items(const Context& cx, const plan::Plan* p, Cursor& c, PyObject** items) {
    if (p->codes & ~cx.allowed) {
        PyErr_SetString(PyExc_ValueError, "unsupported type in signature");
        return false;
    }
    Decoder<BE> d(cx, c);
    const Node* nodes = plan::nodes(p);
    Py_ssize_t k = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(plan::size(p)); i = nodes[i].end, k++) {
        items[k] = d.node(nodes, i).release();
        // The values made so far are released, but their slots keep the old pointers, so after a
        // failure the caller must not use or release anything in `items`.
        if (!items[k]) {
            while (k > 0) Py_DECREF(items[--k]);
            return false;
        }
    }
    return true;
}

}  // namespace

bool decode_items(const Context& cx, const plan::Plan* p, Cursor& c, PyObject** items) {
    return cx.big_endian ? run_items<true>(cx, p, c, items) : run_items<false>(cx, p, c, items);
}

// Decodes only the subtree at `index`, starting at the cursor, yet the type check covers the codes
// of the whole plan.
Ref decode_node(const Context& cx, const plan::Plan* p, uint32_t index, Cursor& c) {
    if (p->codes & ~cx.allowed) {
        PyErr_SetString(PyExc_ValueError, "unsupported type in signature");
        return Ref();
    }
    if (cx.big_endian) {
        Decoder<true> d(cx, c);
        return d.node(plan::nodes(p), index);
    }
    Decoder<false> d(cx, c);
    return d.node(plan::nodes(p), index);
}

Ref decode_all(const Context& cx, const plan::Plan* p, Cursor& c) {
    return cx.big_endian ? run_all<true>(cx, p, c) : run_all<false>(cx, p, c);
}

Ref decode_variant(const Context& cx, Cursor& c, Ref* signature) {
    if (cx.big_endian) {
        Decoder<true> d(cx, c);
        return d.variant(signature);
    }
    Decoder<false> d(cx, c);
    return d.variant(signature);
}

// Builds the object through tp_alloc alone, so neither __new__ nor __init__ of the type runs. That
// suits types accepted by is_plain_bytes_subtype().
Ref make_bytes_subtype(PyTypeObject* type, const char* data, Py_ssize_t n) {
    PyObject* obj = type->tp_alloc(type, n);
    if (!obj) return Ref();
    std::memcpy(PyBytes_AS_STRING(obj), data, static_cast<size_t>(n));
    PyBytes_AS_STRING(obj)[n] = '\0';
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    // -1 marks the hash as not yet computed. The allocator zeroes the memory, and a 0 left here
    // would be taken for a cached hash value.
    reinterpret_cast<PyBytesObject*>(obj)->ob_shash = -1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return Ref::steal(obj);
}

bool is_plain_bytes_subtype(PyObject* type) {
    if (!PyType_Check(type)) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    // A class that defines its own __new__ or __init__ has different slots from bytes and is
    // refused, because make_bytes_subtype() would bypass them. The exact metaclass test also
    // refuses classes with a custom metaclass.
    return Py_TYPE(type) == &PyType_Type && PyType_IsSubtype(t, &PyBytes_Type) &&
           t->tp_new == PyBytes_Type.tp_new && t->tp_init == PyBytes_Type.tp_init &&
           t->tp_alloc == PyType_GenericAlloc;
}

// Accepts "/" and "/a/b_1"; refuses "", "a", "/a/" and "/a//b". Elements consist of ASCII letters,
// digits and underscores, so a NUL is refused as well.
bool valid_object_path(const char* s, Py_ssize_t n) noexcept {
    if (n == 0 || s[0] != '/') return false;
    if (n == 1) return true;
    if (s[n - 1] == '/') return false;
    for (Py_ssize_t i = 1; i < n; i++) {
        const char c = s[i];
        if (c == '/') {
            // The loop starts at 1, so there is always a previous character; two slashes in a row
            // would mean an empty element.
            if (s[i - 1] == '/') return false;
        } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_')) {
            return false;
        }
    }
    return true;
}

bool init() {
    if (small_ints[0]) return true;
    for (int i = 0; i < 256; i++) {
        small_ints[i] = PyLong_FromLong(i);
        if (!small_ints[i]) return false;
    }
    return true;
}

}  // namespace engine
}  // namespace nolka
