// Lower bounds for the exponential averages: the bare recurrences over
// contiguous float32 buffers, with the same rounding as kestrun and nothing
// else (no argument binding, no module lookups, no dtype or stride handling).
//
//   ewma(x, alpha, out)    out[0] = x[0]; out[i] = fl32(double(out[i-1]) * (1 - alpha) + double(x[i]) * alpha)
//   ema2(x, length, out)   the same with the weight of a period (ema2_weight)
//   tema3(x, length, out)  the three nested averages of one period in one pass,
//                          out[i] = fl32(fl32(3 * fl32(e1 - e2)) + e3)
//
// The caller allocates `out` (the benchmark times that allocation with the
// call, as kestrun allocates its result). Buffers must be C-contiguous float32
// of at least len(x) elements; this module exists to be timed, not to be safe
// against misuse beyond a length check.
#include <Python.h>

#include <cstdint>

#include "averages/ewma_kernel.hpp"

namespace {

struct Buffers {
    Py_buffer in{};
    Py_buffer out{};
    bool have_in = false;
    bool have_out = false;
    ~Buffers() {
        if (have_in) PyBuffer_Release(&in);
        if (have_out) PyBuffer_Release(&out);
    }
    // x and out as float32 C-contiguous buffers, out at least as long as x.
    bool acquire(PyObject* x, PyObject* o) {
        if (PyObject_GetBuffer(x, &in, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        have_in = true;
        if (PyObject_GetBuffer(o, &out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) return false;
        have_out = true;
        if (in.itemsize != 4 || out.itemsize != 4 || in.format[0] != 'f' || out.format[0] != 'f') {
            PyErr_SetString(PyExc_TypeError, "float32 buffers expected");
            return false;
        }
        if (out.len < in.len) {
            PyErr_SetString(PyExc_ValueError, "out is shorter than x");
            return false;
        }
        return true;
    }
    std::int64_t n() const { return in.len / 4; }
    const float* src() const { return static_cast<const float*>(in.buf); }
    float* dst() const { return static_cast<float*>(out.buf); }
};

void ewma_loop(const float* x, float* out, std::int64_t n, double alpha) {
    if (n < 1) return;
    const double keep = 1.0 - alpha;
    float prev = x[0];
    out[0] = prev;
    for (std::int64_t i = 1; i < n; ++i) {
        double p = double(prev) * keep;
        double s = double(x[i]) * alpha;
        prev = static_cast<float>(p + s);
        out[i] = prev;
    }
}

// One pass over the three nested averages: e1 follows x, e2 follows e1 and e3
// follows e2, each step using the float32 value the previous stage stored.
void tema3_loop(const float* x, float* out, std::int64_t n, double alpha) {
    if (n < 1) return;
    const double keep = 1.0 - alpha;
    float e1 = x[0];
    float e2 = e1;
    float e3 = e2;
    float d = e1 - e2;
    float m = 3.0f * d;
    out[0] = m + e3;
    for (std::int64_t i = 1; i < n; ++i) {
        double p1 = double(e1) * keep;
        double s1 = double(x[i]) * alpha;
        e1 = static_cast<float>(p1 + s1);
        double p2 = double(e2) * keep;
        double s2 = double(e1) * alpha;
        e2 = static_cast<float>(p2 + s2);
        double p3 = double(e3) * keep;
        double s3 = double(e2) * alpha;
        e3 = static_cast<float>(p3 + s3);
        float di = e1 - e2;
        float mi = 3.0f * di;
        out[i] = mi + e3;
    }
}

bool parse(PyObject* const* args, Py_ssize_t nargs, const char* name, double& scalar) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "%s(x, scalar, out) takes 3 arguments", name);
        return false;
    }
    scalar = PyFloat_AsDouble(args[1]);
    return !(scalar == -1.0 && PyErr_Occurred());
}

PyObject* bare_ewma(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double alpha;
    if (!parse(args, nargs, "ewma", alpha)) return nullptr;
    Buffers b;
    if (!b.acquire(args[0], args[2])) return nullptr;
    ewma_loop(b.src(), b.dst(), b.n(), alpha);
    Py_RETURN_NONE;
}

PyObject* bare_ema2(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double length;
    if (!parse(args, nargs, "ema2", length)) return nullptr;
    Buffers b;
    if (!b.acquire(args[0], args[2])) return nullptr;
    ewma_loop(b.src(), b.dst(), b.n(), kr::ema2_weight(length));
    Py_RETURN_NONE;
}

PyObject* bare_tema3(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    double length;
    if (!parse(args, nargs, "tema3", length)) return nullptr;
    Buffers b;
    if (!b.acquire(args[0], args[2])) return nullptr;
    tema3_loop(b.src(), b.dst(), b.n(), kr::ema2_weight(length));
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"ewma", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bare_ewma)), METH_FASTCALL, nullptr},
    {"ema2", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bare_ema2)), METH_FASTCALL, nullptr},
    {"tema3", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(bare_tema3)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "bare_ewma", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bare_ewma() { return PyModule_Create(&module); }
