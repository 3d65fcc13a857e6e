// RecursiveLogger, the nesting scope (`with self.log:`) and trace messages.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ref.h"

namespace nolka {

struct RecursiveLogger {
    PyObject_HEAD
    int32_t level;
    PyObject* logger;
};

extern PyTypeObject RecursiveLogger_Type;

bool init_recursive_logger(PyObject* module);

// Creates RecursiveLogger(logger) through the type's own constructor.
Ref new_recursive_logger(PyObject* logger);

// True for a RecursiveLogger of the exact type: its warning discards
// everything and its scope only counts.
inline bool is_plain_logger(PyObject* log) noexcept {
    return Py_TYPE(log) == &RecursiveLogger_Type;
}

// One entry into the nesting scope of a log object.
class Scope {
public:
    // Holds its own reference: Python code run by the scope may replace the
    // owner's log.
    explicit Scope(PyObject* log) noexcept : log_(Ref::borrow(log)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool enter();
    // Leaves the scope; `ok` says whether the body succeeded. With a failed
    // body the pending exception is passed to __exit__ and stays pending.
    bool exit(bool ok);

private:
    Ref log_;
    Ref exit_;
    bool plain_ = false;
};

// Runs `body` inside the nesting scope of `log`. `body` returns a Ref or a
// bool; a null Ref or false means failure with the error set.
template <class Body>
inline auto with_log(PyObject* log, Body&& body) -> decltype(body()) {
    using R = decltype(body());
    if (Py_TYPE(log) == &RecursiveLogger_Type) {
        // Held for the body: a Python callback may replace the owner's log.
        Ref keep = Ref::borrow(log);
        auto* rl = reinterpret_cast<RecursiveLogger*>(log);
        rl->level++;
        R result = body();
        rl->level--;
        return result;
    }
    Scope scope(log);
    if (!scope.enter()) return R{};
    R result = body();
    if (!scope.exit(static_cast<bool>(result))) return R{};
    return result;
}

// Passes a trace message to `log.warning`. `build` returns a Ref to the
// argument tuple (message text first); it is called only when the log is not
// a plain RecursiveLogger, whose warning discards everything unread.
template <class Build>
inline bool trace(PyObject* log, Build&& build) {
    if (Py_TYPE(log) == &RecursiveLogger_Type) return true;
    Ref keep = Ref::borrow(log);  // building the arguments may run Python code
    return trace_call(keep.get(), build());
}

// Calls log.warning(*args); false with the error set.
bool trace_call(PyObject* log, Ref args);

// Convenience: a trace message with arguments made by Py_BuildValue.
#define NOLKA_TRACE(log, fmt, ...) \
    ::nolka::trace((log), [&]() { return ::nolka::Ref::steal(Py_BuildValue(fmt, __VA_ARGS__)); })

}  // namespace nolka
