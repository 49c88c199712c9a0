// Lower bound for range_filter: the kernel's seed, main pass and repair pass
// over contiguous float64 buffers, written into a caller-provided (3, n)
// C-contiguous float64 buffer (rows: upper band, lower band, filter). No
// argument binding, no dtype checks, no allocation, the lock kept.
#include <Python.h>

#include "kernels/range_filter_kernel.hpp"

namespace {

PyObject* run(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "range_filter(x, r, out)");
        return nullptr;
    }
    Py_buffer x, r, out;
    if (PyObject_GetBuffer(args[0], &x, PyBUF_SIMPLE) < 0) return nullptr;
    if (PyObject_GetBuffer(args[1], &r, PyBUF_SIMPLE) < 0) {
        PyBuffer_Release(&x);
        return nullptr;
    }
    if (PyObject_GetBuffer(args[2], &out, PyBUF_WRITABLE) < 0) {
        PyBuffer_Release(&x);
        PyBuffer_Release(&r);
        return nullptr;
    }
    const std::int64_t n = x.len / 8;
    using kr::Dense;
    Dense<const double> xs{static_cast<const double*>(x.buf)}, rs{static_cast<const double*>(r.buf)};
    double* o = static_cast<double*>(out.buf);
    Dense<double> hi{o}, lo{o + n}, f{o + 2 * n};
    if (n >= 1) {
        f.store(0, xs[0]);
        hi.store(0, 0.0);
        lo.store(0, 0.0);
        kr::range_filter_main(xs, rs, f, hi, lo, n);
        kr::range_filter_repair(f, hi, lo, n);
    }
    PyBuffer_Release(&x);
    PyBuffer_Release(&r);
    PyBuffer_Release(&out);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"range_filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "bare_range_filter", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bare_range_filter(void) { return PyModule_Create(&module_def); }
