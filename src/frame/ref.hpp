// Owning reference to a Python object, and the error signal used inside
// function bodies.
#pragma once

#include <Python.h>

#include <source_location>
#include <utility>

#include "frame/gil.hpp"

#if PY_VERSION_HEX < 0x030A0000
inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
inline PyObject* Py_XNewRef(PyObject* o) {
    Py_XINCREF(o);
    return o;
}
#endif

namespace kr {

// Thrown inside a function body once a Python exception is set; `line` names
// the failing statement for the traceback entry added at the boundary.
struct PyError {
    int line;
};

[[noreturn]] inline void fail(std::source_location loc = std::source_location::current()) {
    throw PyError{static_cast<int>(loc.line())};
}

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    // A thread that finalisation is ending unwinds through here without the
    // lock; what it held is left to the exiting process.
    ~Ref() {
        if (p_ && python_usable_here()) Py_DECREF(p_);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        PyObject* old = std::exchange(p_, nullptr);
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference from the C API, or the Python error it set.
inline Ref check(PyObject* p, std::source_location loc = std::source_location::current()) {
    if (!p) fail(loc);
    return Ref::steal(p);
}

inline void check_status(int status, std::source_location loc = std::source_location::current()) {
    if (status < 0) fail(loc);
}

}  // namespace kr
