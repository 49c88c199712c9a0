// Bare-loop bounds for the exponential averages: the kernels over raw
// buffers, with no argument binding, no validation and no allocation.
//   ewma(in_f32, out_f32, alpha): one pass of the ewma recurrence
//   ema2(in_f32, out_f32, length): the same with the weight of a period
//   tema3(in_f32, out_f32, alpha): the fused three-recurrence tema3 kernel
//   tema3_plain(in_f32, out_f32, alpha): the same three recurrences and
//       combination as a plain loop over contiguous buffers, without the
//       kernel's per-element test for floating-point conditions; it shows
//       what that test costs
#include <Python.h>

#include "kernels/ewma_kernel.hpp"
#include "kernels/tema3_kernel.hpp"

namespace {

struct Buffer {
    Py_buffer b{};
    bool held = false;
    bool get(PyObject* o, int flags) { return held = PyObject_GetBuffer(o, &b, flags | PyBUF_STRIDES) == 0; }
    ~Buffer() { if (held) PyBuffer_Release(&b); }
    kr::Strided<const float> in() const {
        return {static_cast<const char*>(b.buf), b.shape[0], b.strides[0]};
    }
    kr::Strided<float> out() const { return {static_cast<char*>(b.buf), b.shape[0], b.strides[0]}; }
};

// out[i] = fl32(fl32(3 * fl32(e1 - e2)) + e3) over the three nested averages,
// each stage using the float32 value the stage before it stored.
void tema3_plain_loop(const float* x, float* out, std::int64_t n, double alpha) {
    if (n < 1) return;
    const double keep = 1.0 - alpha;
    auto step = [&](float prev, float v) {
        double p = double(prev) * keep;
        double q = double(v) * alpha;
        return static_cast<float>(p + q);
    };
    float e1 = x[0], e2 = e1, e3 = e2;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i > 0) {
            e1 = step(e1, x[i]);
            e2 = step(e2, e1);
            e3 = step(e3, e2);
        }
        float d = e1 - e2;
        float m = 3.0f * d;
        out[i] = m + e3;
    }
}

enum class Kind { ewma, ema2, tema3, tema3_plain };

template <Kind K>
PyObject* run(PyObject*, PyObject* args) {
    PyObject *src, *dst;
    double scalar;
    if (!PyArg_ParseTuple(args, "OOd", &src, &dst, &scalar)) return nullptr;
    Buffer in, out;
    if (!in.get(src, 0) || !out.get(dst, PyBUF_WRITABLE)) return nullptr;
    if constexpr (K == Kind::ewma) kr::ewma_kernel(in.in(), out.out(), scalar);
    if constexpr (K == Kind::ema2) kr::ewma_kernel(in.in(), out.out(), kr::ema2_weight(scalar));
    if constexpr (K == Kind::tema3) kr::tema3_fused(in.in(), static_cast<float*>(out.b.buf), scalar);
    if constexpr (K == Kind::tema3_plain) {
        tema3_plain_loop(static_cast<const float*>(in.b.buf), static_cast<float*>(out.b.buf), in.b.shape[0],
                         scalar);
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"ewma", run<Kind::ewma>, METH_VARARGS, nullptr},
    {"ema2", run<Kind::ema2>, METH_VARARGS, nullptr},
    {"tema3", run<Kind::tema3>, METH_VARARGS, nullptr},
    {"tema3_plain", run<Kind::tema3_plain>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "bare_ewma", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bare_ewma() { return PyModule_Create(&module); }
