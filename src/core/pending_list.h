// The items of a list or tuple being built, kept in storage of their own until
// the container is made whole: no other code (a collection's callbacks, a
// finalizer, gc.get_objects()) can ever see a container with empty slots.
#pragma once

#include <cstring>

#include "ref.h"

namespace nolka {

class PendingList {
public:
    // Room for `n` items (more on demand; a failure here is reported by the
    // first put that finds no room).
    explicit PendingList(Py_ssize_t n = 0) noexcept
        : items_(n > 0 ? static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(n)))
                       : nullptr),
          capacity_(items_ ? n : 0) {}
    ~PendingList() {
        if (items_) clear();
    }
    PendingList(const PendingList&) = delete;
    PendingList& operator=(const PendingList&) = delete;
    PendingList(PendingList&& other) noexcept
        : items_(other.items_), size_(other.size_), capacity_(other.capacity_) {
        other.items_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    PendingList& operator=(PendingList&& other) noexcept {
        if (this != &other) {
            clear();
            items_ = other.items_;
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.items_ = nullptr;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }

    // Takes the reference in any case; false with MemoryError set when no
    // room could be had (the item is then released).
    bool put(PyObject* item) noexcept {
        if (size_ < capacity_) {
            items_[size_++] = item;
            return true;
        }
        return grow_and_put(item);
    }
    // Copies of the items of a whole sequence of references.
    bool put_all(PyObject* const* items, Py_ssize_t n) noexcept {
        for (Py_ssize_t k = 0; k < n; k++) {
            Py_INCREF(items[k]);
            if (!put(items[k])) return false;
        }
        return true;
    }

    Py_ssize_t size() const noexcept { return size_; }

    // The list of the items put, allocated to their number; the items pass to it.
    Ref take_list() {
#ifdef Py_GIL_DISABLED
        Ref list = Ref::steal(PyList_New(size_));
        if (!list) return Ref();
        for (Py_ssize_t k = 0; k < size_; k++) PyList_SET_ITEM(list.get(), k, items_[k]);
        size_ = 0;
        return list;
#else
        Ref list = Ref::steal(PyList_New(0));
        if (!list || !size_) return list;
        auto* l = reinterpret_cast<PyListObject*>(list.get());
        if (capacity_ != size_) {
            auto* exact = static_cast<PyObject**>(
                PyMem_Realloc(items_, sizeof(PyObject*) * static_cast<size_t>(size_)));
            if (exact) items_ = exact;
        }
        l->ob_item = items_;
        l->allocated = size_;
        reinterpret_cast<PyVarObject*>(list.get())->ob_size = size_;
        items_ = nullptr;
        size_ = capacity_ = 0;
        return list;
#endif
    }

    // The tuple of the items put; the items pass to it. The tuple is filled
    // before any other code can run.
    Ref take_tuple() {
        Ref tuple = Ref::steal(PyTuple_New(size_));
        if (!tuple) return Ref();
        for (Py_ssize_t k = 0; k < size_; k++) PyTuple_SET_ITEM(tuple.get(), k, items_[k]);
        size_ = 0;
        return tuple;
    }

    void clear() noexcept {
        while (size_ > 0) Py_DECREF(items_[--size_]);
        PyMem_Free(items_);
        items_ = nullptr;
        capacity_ = 0;
    }

private:
    bool grow_and_put(PyObject* item) noexcept {
        const Py_ssize_t capacity = capacity_ ? capacity_ * 2 : 4;
        auto* grown = static_cast<PyObject**>(
            PyMem_Realloc(items_, sizeof(PyObject*) * static_cast<size_t>(capacity)));
        if (!grown) {
            Py_DECREF(item);
            PyErr_NoMemory();
            return false;
        }
        items_ = grown;
        capacity_ = capacity;
        items_[size_++] = item;
        return true;
    }

    PyObject** items_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_;
};

}  // namespace nolka
