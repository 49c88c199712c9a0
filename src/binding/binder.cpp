/*
 * Turns the raw arguments of a fast call into one slot per parameter. Positional values fill the
 * leading slots, keywords fill the rest, and then scalars are converted and arrays type-tested
 * into a Converted. Each failure sets a Python error before fail() leaves the binder, so no status
 * is returned. Objects stay borrowed throughout, so the results are usable only while the caller's
 * arguments live.
 */
#include "binding/binder.hpp"

#include "binding/ref.hpp"
#include "binding/typed_view.hpp"

namespace kr {
namespace {

// Only sets the error; the caller must follow with fail(). With required 1 and nparams 3, four
// arguments give "at most 3 positional arguments (4 given)" and none gives "at least 1 positional
// argument (0 given)".
void raise_count(const Signature& sig, bool too_many, Py_ssize_t given) {
    const bool exact = sig.required == sig.nparams;
    const char* qualifier = exact ? "exactly" : (too_many ? "at most" : "at least");
    Py_ssize_t count = too_many ? sig.nparams : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, qualifier, count, count == 1 ? "" : "s", given);
}

// Index of the parameter named `key` (identity first, then equality), -1 when
// none, -2 when a comparison raised.
int find_param(const Signature& sig, PyObject* key) {
    // Pointer comparison settles interned names cheaply, before any comparison that could run
    // Python code.
    for (int p = 0; p < sig.nparams; ++p)
        if (key == param_name(sig, p)) return p;
    for (int p = 0; p < sig.nparams; ++p) {
        PyObject* pname = param_name(sig, p);
        int eq;
        if (PyUnicode_CheckExact(key)) {
            eq = PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(pname) &&
                 PyUnicode_Compare(key, pname) == 0;
        } else {
            // A key that is not an exact str may have its own __eq__, which can raise; -2 keeps
            // that apart from "not found".
            eq = PyObject_RichCompareBool(key, pname, Py_EQ);
            if (eq < 0) return -2;
        }
        if (eq) return p;
    }
    return -1;
}

// Looks `param` up among the keywords; returns its value (borrowed) or null.
PyObject* find_keyword(PyObject* param_name, PyObject* const* kwvalues, PyObject* kwnames,
                       Py_ssize_t nkw) {
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == param_name) return kwvalues[k];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int eq;
        if (PyUnicode_CheckExact(key)) {
            eq = PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(param_name) &&
                 PyUnicode_Compare(key, param_name) == 0;
        } else {
            eq = PyObject_RichCompareBool(key, param_name, Py_EQ);
            if (eq < 0) fail();
        }
        if (eq) return kwvalues[k];
    }
    return nullptr;
}

// Explains why keywords were left over; always raises.
[[noreturn]] void raise_bad_keyword(const Signature& sig, PyObject* kwnames, Py_ssize_t nkw,
                                    const bool* by_position) {
    // Reports the first offending keyword in call order; keywords that did bind to a slot pass
    // through both tests.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            fail();
        }
        int p = find_param(sig, key);
        if (p == -2) fail();
        if (p == -1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         key);
            fail();
        }
        if (by_position[p]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
            fail();
        }
    }
    // Unreachable for a consistent call; keep a defined error all the same.
    PyErr_Format(PyExc_TypeError, "%.200s() got unexpected keyword arguments", sig.name);
    fail();
}

}  // namespace

void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out) {
    const int P = sig.nparams;
    const int R = sig.required;
    // Must come before the copy below, which would otherwise write past the fixed-size arrays.
    if (nargs > P) {
        raise_count(sig, true, nargs);
        fail();
    }
    PyObject* values[kMaxParams] = {};
    bool by_position[kMaxParams] = {};
    for (Py_ssize_t p = 0; p < nargs; ++p) {
        values[p] = args[p];
        by_position[p] = true;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < R) {
            raise_count(sig, false, nargs);
            fail();
        }
    } else {
        // The fast call convention places keyword values directly after the positional ones, in
        // kwnames order.
        PyObject* const* kwvalues = args + nargs;
        // Counts keywords not yet claimed by a parameter. At zero the lookups stop; anything left
        // after the loop is unknown or repeats a positional argument.
        Py_ssize_t unmatched = nkw;
        for (int p = static_cast<int>(nargs); p < P; ++p) {
            PyObject* v =
                unmatched ? find_keyword(param_name(sig, p), kwvalues, kwnames, nkw) : nullptr;
            if (v) {
                values[p] = v;
                --unmatched;
            } else if (p < R) {
                // The count given is the index of the first unfilled required parameter, so f(b=1)
                // missing its first parameter reports 0 given. This error wins over an unexpected
                // keyword.
                raise_count(sig, false, p);
                fail();
            }
        }
        if (unmatched > 0) raise_bad_keyword(sig, kwnames, nkw, by_position);
    }

    // A null slot means the argument was omitted. Scalars get their own pass first, so a bad
    // scalar is reported before a bad array, whatever their positions.
    for (int p = 0; p < P; ++p) {
        const Param& prm = sig.params[p];
        if (prm.kind == Kind::integer) {
            if (!values[p]) out.i[p] = prm.int_default;
            else if (!to_int(values[p], &out.i[p])) fail();
        } else if (prm.kind == Kind::real) {
            if (!values[p]) out.d[p] = prm.real_default;
            else if (!to_double(values[p], &out.d[p])) fail();
        }
    }
    for (int p = 0; p < P; ++p) {
        if (sig.params[p].kind != Kind::array) continue;
        test_array_argument(values[p], sig.params[p].name, sig.params[p].allow_none);
        out.obj[p] = values[p];
    }
}

// Parameter 0 must be an array here: the scalar slots are left untouched.
void bind_argument(const Signature& sig, PyObject* arg, Converted& out) {
    test_array_argument(arg, sig.params[0].name, sig.params[0].allow_none);
    out.obj[0] = arg;
}

}  // namespace kr
