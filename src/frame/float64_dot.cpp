#include "frame/float64_dot.hpp"

#include <cstdlib>
#include <cstring>

#include "frame/numpy_api.hpp"

namespace kr {

DotFn float64_dot() {
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    DotFn dot = reinterpret_cast<DotFn>(PyDataType_GetArrFuncs(descr)->dotfunc);
    Py_DECREF(descr);
    return dot;
}

dotmodel::WindowsFn float64_window_model(std::int64_t period) {
    static dotmodel::DotModelGate gate;
    static const dotmodel::WindowsFn model = [] {
        const char* env = std::getenv("KESTRUN_DOT_MODEL");
        if (env && std::strcmp(env, "0") == 0) return dotmodel::WindowsFn(nullptr);
        if (env && std::strcmp(env, "scalar") == 0) return dotmodel::WindowsFn(dotmodel::windows_scalar);
        return dotmodel::windows_fn();
    }();
    if (!model || period < 2) return nullptr;
    const DotFn dot = float64_dot();
    auto routine = [dot](const double* x, const double* y, std::int64_t n) {
        double r;
        dot(const_cast<double*>(x), sizeof(double), const_cast<double*>(y), sizeof(double), &r, n, nullptr);
        return r;
    };
    return gate.covers(reinterpret_cast<const void*>(dot), period, routine) ? model : nullptr;
}

}  // namespace kr
