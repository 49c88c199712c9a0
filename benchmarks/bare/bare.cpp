// Bare-loop lower bounds: kestrun's kernels (and two plain loops) over raw
// buffers, with no argument binding, no validation, the lock kept, one thread.
//   ewma(in_f32, out_f32, alpha), ema2(in_f32, out_f32, length): the ewma kernel
//   tema3(in_f32, out_f32, alpha): the fused three-recurrence tema3 kernel
//   tema3_plain(in_f32, out_f32, alpha): the same recurrences and combination as
//       a plain loop, without the kernel's per-element floating-point-condition test
//   range_filter(x_f64, r_f64, out): seed, main and repair passes into a (3, n)
//       C-contiguous float64 buffer (rows: upper band, lower band, filter)
//   nwe_plain(X, alpha), nwe_packed(X, alpha): run_nwe's kernel estimate of a 2-D
//       float32 array (any strides) as the straightforward triple loop, and as the
//       module's own kernel; both return y_pred as float32 bytes (y is column 0)
#include <Python.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/ewma_kernel.hpp"
#include "kernels/nwe_kernel.hpp"
#include "kernels/range_filter_kernel.hpp"
#include "kernels/tema3_kernel.hpp"

namespace {

struct Buffer {
    Py_buffer b{};
    bool held = false;
    bool get(PyObject* o, int flags) { return held = PyObject_GetBuffer(o, &b, flags | PyBUF_STRIDES) == 0; }
    ~Buffer() { if (held) PyBuffer_Release(&b); }
    template <class T> kr::Strided<T> view() const { return {static_cast<char*>(b.buf), b.shape[0], b.strides[0]}; }
    template <class T> T* data() const { return static_cast<T*>(b.buf); }
    float at(std::int64_t j, std::int64_t k) const {
        float v;
        std::memcpy(&v, static_cast<const char*>(b.buf) + j * b.strides[0] + k * b.strides[1], sizeof v);
        return v;
    }
};

// out[i] = fl32(fl32(3 * fl32(e1 - e2)) + e3) over the three nested averages,
// each stage using the float32 value the stage before it stored.
void tema3_plain_loop(const float* x, float* out, std::int64_t n, double alpha) {
    const double keep = 1.0 - alpha;
    auto step = [&](float prev, float v) { return static_cast<float>(double(prev) * keep + double(v) * alpha); };
    float e1 = n > 0 ? x[0] : 0.0f, e2 = e1, e3 = e2;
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

enum class Kind { ewma, ema2, tema3, tema3_plain, range_filter, nwe_plain, nwe_packed };

template <Kind K>
PyObject* run(PyObject*, PyObject* args) {
    PyObject *a, *b, *c = nullptr;
    double scalar = 0.0;
    constexpr bool nwe = K == Kind::nwe_plain || K == Kind::nwe_packed;
    if (!(nwe ? PyArg_ParseTuple(args, "Od", &a, &scalar) : K == Kind::range_filter
                ? PyArg_ParseTuple(args, "OOO", &a, &b, &c) : PyArg_ParseTuple(args, "OOd", &a, &b, &scalar)))
        return nullptr;
    Buffer in, second, out;
    if (!in.get(a, 0) || (!nwe && !second.get(b, K == Kind::range_filter ? 0 : PyBUF_WRITABLE)) ||
        (c && !out.get(c, PyBUF_WRITABLE)))
        return nullptr;
    const std::int64_t n = in.b.shape[0];
    if constexpr (K == Kind::ewma) kr::ewma_kernel(in.view<const float>(), second.view<float>(), scalar);
    if constexpr (K == Kind::ema2)
        kr::ewma_kernel(in.view<const float>(), second.view<float>(), kr::ema2_weight(scalar));
    if constexpr (K == Kind::tema3) kr::tema3_fused(in.view<const float>(), second.data<float>(), scalar);
    if constexpr (K == Kind::tema3_plain) tema3_plain_loop(in.data<const float>(), second.data<float>(), n, scalar);
    if constexpr (K == Kind::range_filter) {
        kr::Dense<const double> xs{in.data<const double>()}, rs{second.data<const double>()};
        double* o = out.data<double>();
        kr::Dense<double> hi{o}, lo{o + n}, f{o + 2 * n};
        if (n >= 1) {
            f.store(0, xs[0]);
            hi.store(0, 0.0);
            lo.store(0, 0.0);
            kr::range_filter_main(xs, rs, f, hi, lo, n);
            kr::range_filter_repair(f, hi, lo, n);
        }
    }
    if constexpr (nwe) {
        const std::int64_t m = in.b.shape[1];
        const float alpha = static_cast<float>(scalar);
        std::vector<float> y_pred(n);
        if constexpr (K == Kind::nwe_plain) {
            std::vector<float> weights(n);
            for (std::int64_t i = 0; i < n; ++i) {
                double sum_weights = 0.0, sum_weighted_y = 0.0;
                for (std::int64_t j = 0; j < n; ++j) {
                    double diff = 0.0;
                    for (std::int64_t k = 0; k < m; ++k) {
                        float d = in.at(j, k) - in.at(i, k);
                        float d2 = d * d;
                        diff += double(d2);
                    }
                    float neg_alpha = -alpha;
                    weights[j] = static_cast<float>(std::exp(double(neg_alpha) * diff));
                    sum_weights += double(weights[j]);
                    float wy = weights[j] * in.at(j, 0);
                    sum_weighted_y += double(wy);
                }
                y_pred[i] = static_cast<float>(sum_weighted_y / sum_weights);
            }
        } else {
            std::vector<float> cols(n * m), ys(n);
            std::vector<double> expo(n);
            kr::nwe_pack(static_cast<const char*>(in.b.buf), n, m, in.b.strides[0], in.b.strides[1],
                         in.view<const float>(), cols.data(), ys.data());
            kr::NweData d{cols.data(), ys.data(), n, m, alpha};
            kr::nwe_rows(d, 0, n, expo.data(), kr::Strided<float>{reinterpret_cast<char*>(y_pred.data()), n, 4},
                         nullptr);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(y_pred.data()), Py_ssize_t(n * 4));
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"ewma", run<Kind::ewma>, METH_VARARGS, nullptr},
    {"ema2", run<Kind::ema2>, METH_VARARGS, nullptr},
    {"tema3", run<Kind::tema3>, METH_VARARGS, nullptr},
    {"tema3_plain", run<Kind::tema3_plain>, METH_VARARGS, nullptr},
    {"range_filter", run<Kind::range_filter>, METH_VARARGS, nullptr},
    {"nwe_plain", run<Kind::nwe_plain>, METH_VARARGS, nullptr},
    {"nwe_packed", run<Kind::nwe_packed>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "bare", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bare() { return PyModule_Create(&module); }
