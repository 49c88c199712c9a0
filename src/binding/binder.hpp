// Argument binding for the fast-call functions, driven by one static
// parameter table per function.
#pragma once

#include <Python.h>

#include "binding/state.hpp"

namespace kr {

enum class Kind : unsigned char { array, integer, real };

struct Param {
    Name name;
    Kind kind;
    int int_default = 0;       // used when the parameter is optional
    double real_default = 0.0;
};

struct Signature {
    const char* name;  // bare name, used in argument messages
    const Param* params;
    int nparams;
    int required;
};

inline constexpr int kMaxParams = 6;

// One slot per parameter: the object (borrowed from the call) for arrays,
// the converted value for integers and reals.
struct Bound {
    PyObject* obj[kMaxParams] = {};
    int i[kMaxParams] = {};
    double d[kMaxParams] = {};
};

// Binds, converts the scalars and type-tests the arrays, in that order.
// Throws PyError with the Python error set.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          Bound& out);

// Scalar conversions, also used by bodies for values they receive.
bool to_int(PyObject* obj, int* out);
bool to_double(PyObject* obj, double* out);

}  // namespace kr
