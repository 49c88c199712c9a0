#pragma once

#include <Python.h>

namespace kr::many {

// One entry per batch function of the function table, null-terminated.
extern PyMethodDef methods[];

// Writes each method's docstring (its text signature with the keyword-only
// `threads`, and what it computes) from the function table. False with the
// Python error set on failure.
bool describe_methods();

// run_starts, the one function outside the table (run_starts.cpp), and its
// docstring.
PyObject* run_starts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char run_starts_doc[];

}  // namespace kr::many
