// Big areas about to be filled at once: their pages are made present in one
// system call, not one fault each as the copy first touches them (a fault
// costs about as much as filling its page).
#pragma once

#include <Python.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace nolka {
namespace pages {

// Below this the faults cost little next to the call.
constexpr size_t kPrefaultMin = size_t(1) << 20;

// Makes the whole pages inside p[0:n] present and writable; their contents
// are undefined afterwards, so only for an area the caller overwrites whole.
// Nothing happens where the kernel cannot (before Linux 5.14, elsewhere).
inline void prefault(void* p, size_t n) noexcept {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (n < kPrefaultMin) return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (!page || (page & (page - 1))) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end <= start) return;
    const int saved = errno;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    errno = saved;
#else
    (void)p;
    (void)n;
#endif
}

// A new bytes object holding data[0:n].
inline PyObject* new_bytes(const char* data, Py_ssize_t n) {
    if (static_cast<size_t>(n) < kPrefaultMin) return PyBytes_FromStringAndSize(data, n);
    PyObject* b = PyBytes_FromStringAndSize(nullptr, n);
    if (b) {
        prefault(PyBytes_AS_STRING(b), static_cast<size_t>(n));
        std::memcpy(PyBytes_AS_STRING(b), data, static_cast<size_t>(n));
    }
    return b;
}

}  // namespace pages
}  // namespace nolka
