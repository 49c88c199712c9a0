// Bare-loop bounds for the exponential averages: the kernels over raw
// buffers, with no argument binding, no validation and no allocation.
//   ewma(in_f32, out_f32, alpha): one pass of the ewma recurrence
//   tema3(in_f32, out_f32, alpha): the fused three-recurrence tema3 kernel
#include <Python.h>

#include "averages/ewma_kernel.hpp"
#include "averages/tema3_kernel.hpp"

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

template <bool Tema3>
PyObject* run(PyObject*, PyObject* args) {
    PyObject *src, *dst;
    double alpha;
    if (!PyArg_ParseTuple(args, "OOd", &src, &dst, &alpha)) return nullptr;
    Buffer in, out;
    if (!in.get(src, 0) || !out.get(dst, PyBUF_WRITABLE)) return nullptr;
    if (Tema3) kr::tema3_fused(in.in(), static_cast<float*>(out.b.buf), alpha);
    else kr::ewma_kernel(in.in(), out.out(), alpha);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"ewma", run<false>, METH_VARARGS, nullptr},
    {"tema3", run<true>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "bare_ewma", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bare_ewma() { return PyModule_Create(&module); }
