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

namespace {

// KESTRUN_DOT_MODEL, read once: "0" keeps the routine everywhere, "scalar"
// runs the models' forms without AVX2.
enum class ModelChoice { fastest, scalar, none };

ModelChoice model_choice() {
    static const ModelChoice choice = [] {
        const char* env = std::getenv("KESTRUN_DOT_MODEL");
        if (env && std::strcmp(env, "0") == 0) return ModelChoice::none;
        if (env && std::strcmp(env, "scalar") == 0) return ModelChoice::scalar;
        return ModelChoice::fastest;
    }();
    return choice;
}

// The routine as the gates call it: x with a stride of `stride` elements,
// y contiguous.
auto gate_routine(DotFn dot) {
    return [dot](const double* x, std::int64_t stride, const double* y, std::int64_t n) {
        double r;
        dot(const_cast<double*>(x), std::intptr_t(stride) * std::intptr_t(sizeof(double)), const_cast<double*>(y),
            sizeof(double), &r, n, nullptr);
        return r;
    };
}

// The form of a model KESTRUN_DOT_MODEL picks: none for 0, `scalar` for
// "scalar", the fastest this processor runs otherwise.
template <class Fn>
Fn chosen_form(Fn scalar, Fn (*fastest)()) {
    switch (model_choice()) {
        case ModelChoice::none: return nullptr;
        case ModelChoice::scalar: return scalar;
        default: return fastest();
    }
}

// `model` where `gate` has shown that it gives the routine's bits for
// windows of `period` elements, else null.
template <class Fn, class Gate>
Fn gated(Gate& gate, Fn model, std::int64_t period) {
    if (!model || period < 2) return nullptr;
    const DotFn dot = float64_dot();
    return gate.covers(reinterpret_cast<const void*>(dot), period, gate_routine(dot)) ? model : nullptr;
}

}  // namespace

dotmodel::WindowsFn float64_window_model(std::int64_t period) {
    static dotmodel::DotModelGate gate;
    static const dotmodel::WindowsFn model =
        chosen_form(dotmodel::WindowsFn(dotmodel::windows_scalar), dotmodel::windows_fn);
    return gated(gate, model, period);
}

dotmodel::StridedWindowsFn float64_strided_window_model(std::int64_t period) {
    static dotmodel::StridedDotModelGate gate;
    static const dotmodel::StridedWindowsFn model =
        chosen_form(dotmodel::StridedWindowsFn(dotmodel::strided_windows_scalar), dotmodel::strided_windows_fn);
    return gated(gate, model, period);
}

}  // namespace kr
