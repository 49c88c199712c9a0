// The one error boundary every public function of both native modules runs
// inside.
//
// Inside a body, failure travels as a C++ exception: PyError once the Python
// error is set (see ref.hpp), std::bad_alloc, or another std::exception.
// The boundary turns each into NULL with a Python exception set, and then
// calls `on_error(line)` (kestrun adds its traceback entry there).
//
// Catch policy: only these three types are caught, never `catch (...)`, and
// the boundary is not noexcept. When interpreter finalisation ends a thread
// that tries to take the lock back, CPython calls pthread_exit, which unwinds
// the thread's stack as a forced unwind (abi::__forced_unwind). A
// `catch (...)` would swallow it ("FATAL: exception not rethrown") and a
// noexcept frame would stop it ("terminate called without an active
// exception"); either aborts the process. This boundary lets it pass to the
// thread's start.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "frame/ref.hpp"

namespace kr {

template <class F, class OnError>
PyObject* error_boundary(F&& body, OnError&& on_error) {
    try {
        Ref result = body();
        return result.release();
    } catch (const PyError& e) {
        on_error(e.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        on_error(0);
    } catch (const std::exception&) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        on_error(0);
    }
    return nullptr;
}

}  // namespace kr
