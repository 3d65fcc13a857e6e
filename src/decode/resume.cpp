// Frames that let the next attempt at a header continue where the last one
// ran out of bytes (see input_buffer.h).
#include <cstring>
#include <new>
#include <vector>

#include "../core/pending_list.h"
#include "../gate/gate.h"
#include "decode_internal.h"

namespace nolka {

struct Frame {
    bool array;
    int depth;
    int64_t entry;   // structure: offset at entry; array: offset of its first element
    int64_t end;     // array: offset after its last element
    Ref signature;   // structure: its fields; array: its element
    PendingList values;  // the values read so far, in storage of their own
    int64_t offset;  // after the last complete value
};

struct HeaderProgress {
    PyObject* buffer = nullptr;  // the byte array the frames describe (identity only)
    int64_t need = 0;            // the buffer size the last failing read asked for
    // Fill that a value already read stepped over past the end of the
    // buffer: [fill_from, fill_to) must be zero for the frames to hold.
    int64_t fill_from = 0;
    int64_t fill_to = 0;
    bool recording = false;
    std::vector<Frame> frames;   // left by the last attempt
    std::vector<Frame> fresh;    // left by the running one
};

namespace in {

namespace {

bool same_bytes(PyObject* a, PyObject* b) {
    if (!PyBytes_CheckExact(a) || !PyBytes_CheckExact(b)) return false;
    const Py_ssize_t n = PyBytes_GET_SIZE(a);
    return n == PyBytes_GET_SIZE(b) && std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), n) == 0;
}

// The frames still describe the bytes: the same byte array, held by this
// buffer alone, so nothing else could have changed them.
bool holds(InputBuffer* self) {
    HeaderProgress* p = self->progress;
    return p && p->buffer == self->buffer && Py_REFCNT(self->buffer) == 1 &&
           self->offset == 0 && self->message_length == 0;
}

// Frames are used only where nothing can observe the attempts not made or
// not repeated (the gate: exact class, default log, a logger that discards
// what an attempt logs, own companions, `primitives` unchanged), so that
// every attempt gives what a decode from the first byte with this moment's
// companions and log would give.
bool allowed(InputBuffer* self) {
    return gate::header_progress(Py_TYPE(self), &InputBuffer_Type, self->log, self->buffer);
}

}  // namespace

void drop_progress(InputBuffer* self) {
    HeaderProgress* p = self->progress;
    self->progress = nullptr;
    delete p;  // releases the frames' references
}

bool header_wait(InputBuffer* self) {
    return holds(self) && PyByteArray_GET_SIZE(self->buffer) < self->progress->need &&
           allowed(self);
}

// The fill stepped over past the end by the last attempt is zero as far as it
// has arrived (a fresh decode would refuse it otherwise).
bool fill_holds(InputBuffer* self) {
    HeaderProgress* p = self->progress;
    const int64_t size = PyByteArray_GET_SIZE(self->buffer);
    const int64_t to = p->fill_to < size ? p->fill_to : size;
    const char* bytes = PyByteArray_AS_STRING(self->buffer);
    for (int64_t i = p->fill_from; i < to; i++)
        if (bytes[i]) return false;
    if (to > p->fill_from) p->fill_from = to;
    return true;
}

void begin_header(InputBuffer* self) {
    self->short_stop = INT64_MAX;
    self->unchecked_fill = 0;
    if (!allowed(self)) {
        drop_progress(self);
        return;
    }
    if (self->progress && (!holds(self) || !fill_holds(self))) drop_progress(self);
    if (!self->progress) {
        self->progress = new (std::nothrow) HeaderProgress();
        if (!self->progress) return;  // the header is then decoded without frames
        self->progress->buffer = self->buffer;
    }
    self->progress->recording = true;
}

void end_header(InputBuffer* self, bool short_read) {
    HeaderProgress* p = self->progress;
    if (!p) return;
    if (!short_read || !p->recording) {
        drop_progress(self);
        return;
    }
    p->recording = false;
    p->frames.swap(p->fresh);
    p->fresh.clear();
    p->need = self->short_stop == INT64_MAX ? 0 : self->short_stop;
    const int64_t size = PyByteArray_GET_SIZE(self->buffer);
    if (self->unchecked_fill > p->fill_to) p->fill_to = self->unchecked_fill;
    if (p->fill_to > size) {
        p->fill_from = size;
    } else {
        p->fill_from = p->fill_to = 0;
    }
}

bool header_recording(InputBuffer* self) noexcept {
    return self->progress && self->progress->recording;
}

bool take_frame(InputBuffer* self, bool array, PyObject* signature, int64_t entry, int64_t end,
                PendingList* values, int64_t* offset) {
    HeaderProgress* p = self->progress;
    if (!p || !p->recording) return false;
    for (size_t i = 0; i < p->frames.size(); i++) {
        Frame& f = p->frames[i];
        if (f.array != array || f.depth != self->depth || f.entry != entry || f.end != end ||
            !same_bytes(f.signature.get(), signature))
            continue;
        *values = std::move(f.values);
        *offset = f.offset;
        p->frames.erase(p->frames.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

void keep_frame(InputBuffer* self, bool array, PyObject* signature, int64_t entry, int64_t end,
                PendingList&& values, int64_t offset) {
    HeaderProgress* p = self->progress;
    if (!p || !p->recording || !PyBytes_CheckExact(signature) ||
        !PyErr_ExceptionMatches(BufferIsTooShort))
        return;
    try {
        p->fresh.push_back(Frame{array, self->depth, entry, end, Ref::borrow(signature),
                                 std::move(values), offset});
    } catch (const std::bad_alloc&) {
        p->recording = false;  // the next attempt starts from the first byte
        p->fresh.clear();
    }
}

}  // namespace in
}  // namespace nolka
