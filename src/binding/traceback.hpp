// Traceback entries for exceptions leaving a public function, and the one
// error boundary every function body runs inside.
#pragma once

#include <Python.h>

#include <new>
#include <exception>

#include "binding/ref.hpp"

namespace kr {

// Appends a frame "<funcname>" in file "kestrun/kestrun_v1" at `line` to the
// pending exception's traceback.
void add_traceback(const char* funcname, int line);

// Runs `body` (returning Ref); turns a PyError or a C++ failure into NULL
// with the exception set and one traceback entry named `qualname`. The
// forced unwind of a thread that interpreter finalisation ends (see gil.hpp)
// passes through: it must reach the thread's start, so this is not noexcept.
template <class F>
PyObject* boundary(const char* qualname, F&& body) {
    try {
        Ref result = body();
        return result.release();
    } catch (const PyError& e) {
        add_traceback(qualname, e.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_traceback(qualname, 0);
    } catch (const std::exception&) {
        // No catch (...): it would also catch the forced unwind of an ending
        // thread, which must pass through untouched.
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        add_traceback(qualname, 0);
    }
    return nullptr;
}

}  // namespace kr
