#include "many/frame.hpp"

#include <climits>

#include "kernels/thread_pool.hpp"

namespace kr::many {
namespace {

constexpr const char* kNames[] = {"ewma",       "ema2",       "tema3",        "halftrend",
                                  "ema",        "range_size", "range_filter", "dalvorex_swing"};
static_assert(sizeof kNames / sizeof kNames[0] == int(Fn::count));

PyObject* g_functions[int(Fn::count)] = {};
double g_nan = 0.0;

int find_param(const Signature& sig, PyObject* key) {
    for (int p = 0; p < sig.nparams; ++p)
        if (PyUnicode_CompareWithASCIIString(key, sig.params[p]) == 0) return p;
    return -1;
}

}  // namespace

// Called once by the module's start-up with `kestrun` imported.
bool load_kestrun(PyObject* kestrun) {
    for (int k = 0; k < int(Fn::count); ++k) {
        PyObject* f = PyObject_GetAttrString(kestrun, kNames[k]);
        if (!f) return false;
        Py_XSETREF(g_functions[k], f);
    }
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (!numpy) return false;
    PyObject* nan = PyObject_GetAttrString(numpy, "nan");
    Py_DECREF(numpy);
    if (!nan) return false;
    g_nan = PyFloat_AsDouble(nan);
    Py_DECREF(nan);
    return !PyErr_Occurred();
}

PyObject* kestrun_function(Fn fn) { return g_functions[int(fn)]; }
const char* kestrun_name(Fn fn) { return kNames[int(fn)]; }
double numpy_nan() { return g_nan; }

void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bound& out) {
    if (nargs > sig.nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional arguments (%zd given)", sig.name,
                     sig.nparams, nargs);
        fail();
    }
    for (Py_ssize_t p = 0; p < nargs; ++p) out.obj[p] = args[p];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (PyUnicode_CompareWithASCIIString(key, "threads") == 0) {
            out.threads = value;
            continue;
        }
        const int p = find_param(sig, key);
        if (p < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            fail();
        }
        if (out.obj[p]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                         sig.params[p]);
            fail();
        }
        out.obj[p] = value;
    }
    for (int p = 0; p < sig.required; ++p) {
        if (out.obj[p]) continue;
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", sig.name,
                     sig.params[p], p + 1);
        fail();
    }
}

// The same rules as kestrun's integer parameters: int or an object with
// __int__ (a strict int subclass from __int__ warns), within a C int.
int to_int(PyObject* obj) {
    Ref owned;
    PyObject* v = obj;
    if (!PyLong_Check(obj)) {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            fail();
        }
        owned = check(nb->nb_int(obj));
        v = owned.get();
        if (!PyLong_CheckExact(v)) {
            if (!PyLong_Check(v)) {
                PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(v)->tp_name);
                fail();
            }
            check_status(PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                          "__int__ returned non-int (type %.200s).  The ability to return an "
                                          "instance of a strict subclass of int is deprecated, and may be "
                                          "removed in a future version of Python.",
                                          Py_TYPE(v)->tp_name));
        }
    }
    const long value = PyLong_AsLong(v);
    if (value == -1 && PyErr_Occurred()) fail();
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        fail();
    }
    return static_cast<int>(value);
}

double to_double(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) fail();
    return v;
}

int thread_limit(PyObject* threads) {
    const int cpus = usable_cpus();
    if (!threads || threads == Py_None) return cpus;
    if (PyLong_Check(threads) && !PyBool_Check(threads)) {
        int overflow = 0;
        const long long t = PyLong_AsLongLongAndOverflow(threads, &overflow);
        if (t == -1 && PyErr_Occurred()) fail();
        if (overflow > 0 || (overflow == 0 && t >= 1)) return overflow > 0 || t > cpus ? cpus : int(t);
    }
    PyErr_Format(PyExc_ValueError, "threads must be a positive int or None, not %R", threads);
    fail();
}

Ref call_for_row(Fn fn, std::int64_t row, PyObject* const* args, std::size_t nargs) {
    PyObject* r = PyObject_Vectorcall(kestrun_function(fn), args, nargs, nullptr);
    if (r) return Ref::steal(r);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // KeyboardInterrupt, SystemExit and the like are about the call, not the row.
    if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
        PyErr_Restore(type, value, tb);
        fail();
    }
    if (tb) PyException_SetTraceback(value, tb);
    // The same type, the row in front of the message, the original as cause.
    PyObject* text = PyObject_Str(value);
    PyObject* message = text ? PyUnicode_FromFormat("row %lld: %U", static_cast<long long>(row), text) : nullptr;
    Py_XDECREF(text);
    PyObject* wrapped = message ? PyObject_CallOneArg(type, message) : nullptr;
    Py_XDECREF(message);
    if (!wrapped || !PyExceptionInstance_Check(wrapped)) {
        // A type that cannot be built from one message: the original goes on.
        Py_XDECREF(wrapped);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        fail();
    }
    PyException_SetCause(wrapped, value);  // steals `value`
    Py_XDECREF(tb);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(wrapped)), wrapped);
    Py_DECREF(wrapped);
    Py_DECREF(type);
    fail();
}

}  // namespace kr::many
