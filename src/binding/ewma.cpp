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

PyObject* ewma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ewma", [&] {
        auto [series, alpha] = bind<Fn::ewma>(args, nargs, kwnames);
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
        auto [source, length] = bind<Fn::ema2>(args, nargs, kwnames);
        const double alpha = ema2_weight(length);
        Ref fn = global(Name::ewma);
        Ref weight = py_float(alpha);
        return call(fn.get(), {source.obj(), weight.get()});
    });
}

}  // namespace

KR_METHOD(ewma)
KR_METHOD(ema2)

}  // namespace kr
