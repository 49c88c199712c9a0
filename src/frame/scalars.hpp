// Conversions of integer and real arguments to C values, with CPython's own
// rules and messages (an object with __int__, the DeprecationWarning for a
// strict int subclass returned from it, OverflowError outside a C int).
// Shared by kestrun's binder and the batch engine's, and by bodies for
// values they receive. Each returns false with the Python error set.
#pragma once

#include <Python.h>

namespace kr {

bool to_int(PyObject* obj, int* out);
bool to_double(PyObject* obj, double* out);

}  // namespace kr
