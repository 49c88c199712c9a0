// Binding a call's arguments to a parameter list: positional and keyword
// arguments matched with CPython's rules and messages, scalar parameters
// converted, defaults filled in. Table-free: each module hands in the
// parameter list of the function being called (from its row of the function
// table) and the interned names of its parameters.
#pragma once

#include <Python.h>

namespace kr {

enum class Kind : unsigned char {
    array,    // an object handed on as it is (each module checks its arrays)
    integer,  // converted to a C int
    real,     // converted to a C double
    object,   // keyword-only, handed on as it is (null when not given)
};

struct Param {
    const char* name;
    Kind kind;
    bool optional = false;     // has a default
    bool allow_none = false;   // arrays only: None stands for an empty view
    int int_default = 0;
    double real_default = 0.0;
};

// The most parameters of any function, a batch function's keyword-only
// `threads` included.
inline constexpr int kMaxParams = 8;

// Which wording argument errors take: kestrun's own (Cython's), or the
// batch engine's ("takes at most 3 positional arguments", "missing required
// argument 'alpha' (pos 2)", "got multiple values for argument 'x'").
enum class Messages : unsigned char { kestrun, batch };

struct Parameters {
    const char* fname;     // bare function name, used in messages
    const Param* params;   // positional-or-keyword ones first, then keyword-only ones
    int nparams;
    int positional;        // parameters that may be passed by position
    int required;          // parameters without a default (all positional)
    PyObject* const* names;  // interned names of `params`, in order
    Messages messages = Messages::kestrun;
};

// The arguments of one call by parameter index: the object (borrowed) for
// arrays and objects, the converted value for integers and reals.
struct Converted {
    PyObject* obj[kMaxParams] = {};
    int i[kMaxParams] = {};
    double d[kMaxParams] = {};
};

// Binds a fast call's arguments and converts the scalar parameters, in
// parameter order. Throws PyError with the Python error set.
void bind_arguments(const Parameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out);

// The number of parameters without a default, for a table's static checks.
constexpr int required_count(const Param* params, int n) {
    int r = 0;
    for (int p = 0; p < n; ++p)
        if (!params[p].optional) ++r;
    return r;
}

// The binder takes the first `required` parameters as the ones without a default.
constexpr bool defaults_last(const Param* params, int n) {
    for (int p = 1; p < n; ++p)
        if (params[p - 1].optional && !params[p].optional) return false;
    return true;
}

}  // namespace kr
