// Traceback entries for exceptions leaving a public function, and the one
// error boundary every function body runs inside.
#pragma once

#include <Python.h>

#include "frame/boundary.hpp"
#include "frame/ref.hpp"

namespace kr {

// Appends a frame "<funcname>" in file "kestrun/kestrun_v1" at `line` to the
// pending exception's traceback.
void add_traceback(const char* funcname, int line);

// Runs `body` (returning Ref) inside the shared error boundary
// (frame/boundary.hpp, which states the catch policy); an exception leaves
// with one traceback entry named `qualname`.
template <class F>
PyObject* boundary(const char* qualname, F&& body) {
    return error_boundary(body, [qualname](int line) { add_traceback(qualname, line); });
}

}  // namespace kr
