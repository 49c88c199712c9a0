// ema(x, period): equal-weight window average of a float64 series.
#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/ema_kernel.hpp"
#include "binding/binder.hpp"
#include "binding/module_globals.hpp"
#include "binding/numpy_calls.hpp"
#include "binding/traceback.hpp"
#include "binding/typed_view.hpp"
#include "binding/functions.hpp"
#include "binding/numpy_api.hpp"

namespace kr {

DotFn float64_dot() {
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    DotFn dot = reinterpret_cast<DotFn>(PyDataType_GetArrFuncs(descr)->dotfunc);
    Py_DECREF(descr);
    return dot;
}

namespace {

// Every window through numpy.dot, looked up in the namespace for each window.
Ref ema_through_namespace(PyObject* x, int n, int period) {
    Ref np = global(Name::np);
    Ref ones = getattr(np.get(), Name::ones);
    Ref p = py_int(period);
    Ref np2 = global(Name::np);
    Ref float64 = getattr(np2.get(), Name::float64);
    Ref ones_arr = call(ones.get(), {p.get(), float64.get()}, state.kw_dtype);
    Local<const double, 1> weights;
    weights.assign(check(PyNumber_TrueDivide(ones_arr.get(), p.get())));

    const std::int64_t count = std::int64_t(n) - period + 1;
    require_int32(count, "len(x) - period + 1");
    Local<double, 1> result;
    result.assign(np_new(Name::empty, count, Name::float64));
    require_length(result.size(), count, "result", "windows of x");
    const Strided<double> out = result.line();
    for (int i = 0; i < count; ++i) {
        Ref window = check(PySequence_GetSlice(x, i, i + period));
        Ref np_i = global(Name::np);
        Ref dot = getattr(np_i.get(), Name::dot);
        Ref value = call(dot.get(), {window.get(), weights.get()});
        double v;
        if (!to_double(value.get(), &v)) fail();
        out.store(i, v);
    }
    return result.take();
}

// The same windows through NumPy's dot routine directly; used only while
// `np`, `np.dot`, `np.ones`, `np.empty` and `np.float64` are the start-up
// objects, `x` is an exact ndarray and the lengths are valid, so that
// numpy.dot would run exactly this routine on exactly these operands.
Ref ema_direct(const View<const double, 1>& x, int period) {
    const std::int64_t count = x.shape(0) - period + 1;
    std::vector<double> weights(std::size_t(period), 1.0 / double(period));
    const bool copies = period >= 2 && dot_copies_window(x.data(), x.stride(0), period);
    std::vector<double> scratch(copies ? std::size_t(period) : 0);
    Local<double, 1> result;
    result.assign(np_new(Name::empty, count, Name::float64));
    const Strided<double> out = result.line();
    const DotFn dot = float64_dot();
    if (out.contiguous()) {
        ema_windows(x.line(), period, weights.data(), scratch.data(), dot,
                    reinterpret_cast<double*>(out.base));
    } else {
        std::vector<double> tmp(static_cast<std::size_t>(count));
        ema_windows(x.line(), period, weights.data(), scratch.data(), dot, tmp.data());
        for (std::int64_t i = 0; i < count; ++i) out.store(i, tmp[std::size_t(i)]);
    }
    return result.take();
}

PyObject* ema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ema", [&] {
        auto [x, period] = bind<Fn::ema>(args, nargs, kwnames);
        require_int32(x.shape(0), "len(x)");
        const int n = int(x.shape(0));
        // Negative lengths go the namespace way, where NumPy raises its own error.
        const std::int64_t count = std::int64_t(n) - period + 1;
        const bool valid = period >= 0 && count >= 0 && count <= INT32_MAX;
        if (valid && Py_IS_TYPE(x.obj(), state.ndarray_type) && fast_path_allowed<Fn::ema>())
            return ema_direct(x, period);
        return ema_through_namespace(x.obj(), n, period);
    });
}

}  // namespace

KR_METHOD(ema)

}  // namespace kr
