#include "many/frame.hpp"

#include <climits>

#include "binding/scalars.hpp"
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

int to_int(PyObject* obj) {
    int v;
    if (!kr::to_int(obj, &v)) fail();
    return v;
}

double to_double(PyObject* obj) {
    double v;
    if (!kr::to_double(obj, &v)) fail();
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

Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

Ref call_for_row(Fn fn, std::int64_t row, PyObject* const* args, std::size_t nargs) {
    PyObject* r = PyObject_Vectorcall(kestrun_function(fn), args, nargs, nullptr);
    if (r) return Ref::steal(r);
    Ref original = take_exception();
    if (!original) {
        PyErr_Format(PyExc_SystemError, "kestrun.%s returned NULL without setting an exception", kestrun_name(fn));
        fail();
    }
    // KeyboardInterrupt, SystemExit and the like are about the call, not the row.
    if (!PyObject_TypeCheck(original.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        restore_exception(std::move(original));
        fail();
    }
    // The same type, the row in front of the message, the original as cause.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(original.get()));
    Ref text = Ref::steal(PyObject_Str(original.get()));
    Ref message = text ? Ref::steal(PyUnicode_FromFormat("row %lld: %U", static_cast<long long>(row), text.get()))
                       : Ref();
    Ref wrapped = message ? Ref::steal(PyObject_CallOneArg(type, message.get())) : Ref();
    if (!wrapped || !PyExceptionInstance_Check(wrapped.get())) {
        // A type that cannot be built from one message: the original goes on.
        PyErr_Clear();
        restore_exception(std::move(original));
        fail();
    }
    PyException_SetCause(wrapped.get(), original.release());  // steals the reference
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(wrapped.get())), wrapped.get());
    fail();
}

}  // namespace kr::many
