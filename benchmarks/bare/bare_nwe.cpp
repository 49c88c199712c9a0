// Bare-loop bounds for the kernel estimate of run_nwe: no argument checks, the
// interpreter lock held, one thread.
//
//   plain(X, alpha)   the estimate written as the straightforward triple loop
//                     over the strided input, weights stored into a scratch
//                     array, exp called for every pair: the baseline.
//   packed(X, alpha)  the module's own kernel (column-major copy, distances
//                     vectorised across rows) on one thread.
// Both take a 2-D float32 array (any strides) and return y_pred as float32
// bytes; y is column 0 of X.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/nwe_kernel.hpp"

namespace {

struct Input {
    Py_buffer buf{};
    bool ok = false;
    explicit Input(PyObject* obj) {
        ok = PyObject_GetBuffer(obj, &buf, PyBUF_STRIDES | PyBUF_FORMAT) == 0;
        if (ok && (buf.ndim != 2 || buf.itemsize != 4)) {
            PyBuffer_Release(&buf);
            ok = false;
            PyErr_SetString(PyExc_ValueError, "expected a 2-D float32 array");
        }
    }
    ~Input() {
        if (ok) PyBuffer_Release(&buf);
    }
    std::int64_t n() const { return buf.shape[0]; }
    std::int64_t m() const { return buf.shape[1]; }
    float at(std::int64_t j, std::int64_t k) const {
        float v;
        std::memcpy(&v, static_cast<const char*>(buf.buf) + j * buf.strides[0] + k * buf.strides[1],
                    sizeof v);
        return v;
    }
};

bool parse(PyObject* args, PyObject** x, float* alpha) {
    double a;
    if (!PyArg_ParseTuple(args, "Od", x, &a)) return false;
    *alpha = static_cast<float>(a);
    return true;
}

PyObject* plain(PyObject*, PyObject* args) {
    PyObject* x;
    float alpha;
    if (!parse(args, &x, &alpha)) return nullptr;
    Input in(x);
    if (!in.ok) return nullptr;
    const std::int64_t n = in.n();
    std::vector<float> weights(n), y_pred(n);
    for (std::int64_t i = 0; i < n; ++i) {
        double sum_weights = 0.0, sum_weighted_y = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            double diff = 0.0;
            for (std::int64_t k = 0; k < in.m(); ++k) {
                float d = in.at(j, k) - in.at(i, k);
                float d2 = d * d;
                diff += double(d2);
            }
            float neg_alpha = -alpha;
            double e = double(neg_alpha) * diff;
            weights[j] = static_cast<float>(std::exp(e));
            sum_weights += double(weights[j]);
            float wy = weights[j] * in.at(j, 0);
            sum_weighted_y += double(wy);
        }
        y_pred[i] = static_cast<float>(sum_weighted_y / sum_weights);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(y_pred.data()),
                                     Py_ssize_t(n * sizeof(float)));
}

PyObject* packed(PyObject*, PyObject* args) {
    PyObject* x;
    float alpha;
    if (!parse(args, &x, &alpha)) return nullptr;
    Input in(x);
    if (!in.ok) return nullptr;
    const std::int64_t n = in.n(), m = in.m();
    std::vector<float> cols(n * m), ys(n), y_pred(n);
    std::vector<double> expo(n);
    kr::Strided<const float> y{static_cast<const char*>(in.buf.buf), n, in.buf.strides[0]};
    kr::nwe_pack(static_cast<const char*>(in.buf.buf), n, m, in.buf.strides[0], in.buf.strides[1], y,
                 cols.data(), ys.data());
    kr::NweData d{cols.data(), ys.data(), n, m, alpha};
    kr::Strided<float> out{reinterpret_cast<char*>(y_pred.data()), n, 4};
    kr::nwe_rows(d, 0, n, expo.data(), out, nullptr);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(y_pred.data()),
                                     Py_ssize_t(n * sizeof(float)));
}

PyMethodDef methods[] = {
    {"plain", plain, METH_VARARGS, nullptr},
    {"packed", packed, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "bare_nwe", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_bare_nwe(void) { return PyModule_Create(&module); }
