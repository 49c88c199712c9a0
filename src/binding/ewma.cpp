// ewma(series, alpha) and ema2(source, length).
#include "kernels/ewma_kernel.hpp"
#include "binding/binder.hpp"
#include "binding/module_globals.hpp"
#include "binding/numpy_calls.hpp"
#include "binding/traceback.hpp"
#include "binding/typed_view.hpp"
#include "binding/functions.hpp"

namespace kr {
namespace {

constexpr Param kEwmaParams[] = {{Name::series, Kind::array}, {Name::alpha, Kind::real}};
constexpr Signature kEwma{"ewma", kEwmaParams, 2, 2};

constexpr Param kEma2Params[] = {{Name::source, Kind::array}, {Name::length, Kind::real}};
constexpr Signature kEma2{"ema2", kEma2Params, 2, 2};

PyObject* ewma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ewma", [&] {
        Bound b;
        bind(kEwma, args, nargs, kwnames, b);
        View<const float, 1> series;
        series.acquire(b.obj[0]);
        const double alpha = b.d[1];
        const std::int64_t n = series.shape(0);
        Local<float, 1> ewma_series;
        ewma_series.assign(np_new(Name::empty, n, Name::float32));
        require_length(ewma_series.size(), n, "ewma_series", "elements of series");
        ewma_kernel(series.line(), ewma_series.line(), alpha);
        return ewma_series.take();
    });
}

PyObject* ema2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ema2", [&] {
        Bound b;
        bind(kEma2, args, nargs, kwnames, b);
        View<const float, 1> source;
        source.acquire(b.obj[0]);
        const double alpha = ema2_weight(b.d[1]);
        Ref fn = global(Name::ewma);
        Ref weight = py_float(alpha);
        return call(fn.get(), {b.obj[0], weight.get()});
    });
}

}  // namespace

PyMethodDef ewma_def = {"ewma", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ewma)),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef ema2_def = {"ema2", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ema2)),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace kr
