/*
 * Positional values are laid into a per-parameter table first, then keywords fill the slots after
 * them, and only a complete table is converted into the caller's Converted. Matching is driven by
 * the parameters, not the keywords: leftovers are merely counted, and the keywords are walked
 * again for an explanation only when that count is not zero. Failures leave through fail() with
 * the Python error already set. The Messages setting changes the wording and also which of two
 * errors in one call is reported.
 */
#include "frame/arguments.hpp"

#include "frame/ref.hpp"
#include "frame/scalars.hpp"

namespace kr {
namespace {

// When too few were given, `given` doubles as the index of the first parameter without a value, so
// the batch wording can name it and give its 1-based position.
void raise_count(const Parameters& sig, bool too_many, Py_ssize_t given) {
    if (sig.messages == Messages::batch) {
        if (too_many) {
            PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", sig.fname,
                         sig.positional, given);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", sig.fname,
                         sig.params[given].name, given + 1);
        }
        return;
    }
    // With 2 required of 3 positional, one argument gives "at least 2 positional arguments (1
    // given)" and four give "at most 3"; "exactly" appears when there are no defaults.
    const bool exact = sig.required == sig.positional;
    const char* qualifier = exact ? "exactly" : (too_many ? "at most" : "at least");
    Py_ssize_t count = too_many ? sig.positional : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.fname, qualifier, count, count == 1 ? "" : "s", given);
}

// Index of the parameter named `key` (identity first, then equality), -1 when
// none, -2 when a comparison raised.
int find_param(const Parameters& sig, PyObject* key) {
    // Names are interned, so a pointer match usually settles it without comparing text.
    for (int p = 0; p < sig.nparams; ++p)
        if (key == sig.names[p]) return p;
    for (int p = 0; p < sig.nparams; ++p) {
        PyObject* pname = sig.names[p];
        int eq;
        if (PyUnicode_CheckExact(key)) {
            eq = PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(pname) &&
                 PyUnicode_Compare(key, pname) == 0;
        } else {
            // A key that is not an exact str may run its own comparison code, which can raise.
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
[[noreturn]] void raise_bad_keyword(const Parameters& sig, PyObject* kwnames, Py_ssize_t nkw,
                                    const bool* by_position) {
    // The first offending keyword in call order decides the message; one that matched a parameter
    // not filled by position is passed over.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.fname);
            fail();
        }
        int p = find_param(sig, key);
        if (p == -2) fail();
        if (p == -1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.fname,
                         key);
            fail();
        }
        if (by_position[p]) {
            if (sig.messages == Messages::batch)
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.fname,
                             sig.params[p].name);
            else
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.fname, key);
            fail();
        }
    }
    // Unreachable for a consistent call; keep a defined error all the same.
    PyErr_Format(PyExc_TypeError, "%.200s() got unexpected keyword arguments", sig.fname);
    fail();
}

}  // namespace

void bind_arguments(const Parameters& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Converted& out) {
    const int P = sig.nparams;
    const int R = sig.required;
    // Checked before the copy below, which relies on nargs being within the parameter table.
    if (nargs > sig.positional) {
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
        // In a fast call the keyword values follow the positional ones, in the order of kwnames.
        PyObject* const* kwvalues = args + nargs;
        Py_ssize_t unmatched = nkw;
        int missing = -1;  // the first required parameter left without a value
        // Starting after the positional arguments leaves a keyword that repeats one of them
        // unmatched: for f(a, b) called as f(1, a=2), `unmatched` stays 1. The batch wording then
        // reports multiple values for 'a', while kestrun's reports the missing b.
        for (int p = static_cast<int>(nargs); p < P; ++p) {
            PyObject* v =
                unmatched ? find_keyword(sig.names[p], kwvalues, kwnames, nkw) : nullptr;
            if (v) {
                values[p] = v;
                --unmatched;
            } else if (p < R && missing < 0) {
                missing = p;
                // kestrun's messages report it at once, the batch messages
                // after every keyword has been looked at.
                if (sig.messages == Messages::kestrun) break;
            }
        }
        if (missing >= 0 && sig.messages == Messages::kestrun) {
            // The index stands in for the count: f(a=1) on two required parameters reports "1
            // given", though nothing came by position.
            raise_count(sig, false, missing);
            fail();
        }
        if (unmatched > 0) raise_bad_keyword(sig, kwnames, nkw, by_position);
        if (missing >= 0) {
            raise_count(sig, false, missing);
            fail();
        }
    }

    // Conversion waits until all names are matched, so a binding error wins over a bad value, and
    // among bad values the leftmost parameter's is raised.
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
    // Objects are stored as borrowed pointers; an optional one that was not passed is stored as
    // null.
    for (int p = 0; p < P; ++p)
        if (sig.params[p].kind == Kind::array || sig.params[p].kind == Kind::object) out.obj[p] = values[p];
}

}  // namespace kr

