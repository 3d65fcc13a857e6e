// A growable array of trivially copyable values, kept inline up to N items;
// growth failure raises MemoryError and returns false.
#pragma once

#include <cstring>
#include <type_traits>

#include "ref.h"

namespace nolka {

// Values stay in inline_ until more than N are pushed, then move to one heap block. data_ points
// at whichever is current, possibly into the object itself, so a memberwise copy would point at
// the wrong storage. N must be at least 1 for doubling to work.
template <class T, Py_ssize_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable<T>::value, "values are moved with memcpy");

public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        if (data_ != inline_) PyMem_Free(data_);
    }

    bool push(const T& value) {
        if (size_ == capacity_) {
            const Py_ssize_t capacity = capacity_ * 2;
            auto* grown = static_cast<T*>(PyMem_Malloc(sizeof(T) * static_cast<size_t>(capacity)));
            if (!grown) {
                PyErr_NoMemory();
                return false;
            }
            // Nothing has changed before this point, so a failed allocation leaves the stored
            // values usable.
            std::memcpy(grown, data_, sizeof(T) * static_cast<size_t>(size_));
            if (data_ != inline_) PyMem_Free(data_);
            data_ = grown;
            capacity_ = capacity;
        }
        data_[size_++] = value;
        return true;
    }
    // No bounds check: i must lie in 0 to size() - 1. The reference dies when a later push grows
    // the array.
    const T& operator[](Py_ssize_t i) const noexcept { return data_[i]; }
    Py_ssize_t size() const noexcept { return size_; }

private:
    T inline_[N];
    T* data_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = N;
};

}  // namespace nolka
