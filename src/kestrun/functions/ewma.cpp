// ewma(series, alpha) and ema2(source, length).
#include "kernels/ewma_kernel.hpp"
#include "kernels/work.hpp"
#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"

namespace kr {
namespace {

// Blocks of some 0.2 ms between the checks for Ctrl-C.
constexpr std::int64_t kEwmaBlock = 1 << 17;

// Allocates the result through the module's np, then fills it block by block from the strided
// input. np.empty leaves the elements unset, so the blocks must cover all n before the array is
// returned.
PyObject* ewma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ewma", [&] {
        auto [series, alpha] = bind<Fn::ewma>(args, nargs, kwnames);
        const std::int64_t n = series.shape(0);
        Local<float, 1> ewma_series;
        ewma_series.assign(np_new(Name::empty, n, Name::float32));
        // A rebound np may return an array of another length; the kernel writes up to n elements
        // through the view, so this check must come before the loop.
        require_length(ewma_series.size(), n, "ewma_series", "elements of series");
        const Strided<const float> in = series.line();
        const Strided<float> out = ewma_series.line();
        const int done = run_blocks(n, kEwmaBlock, double(n) * work::kEwmaPerElement,
                                    [&](std::int64_t b0, std::int64_t b1) {
                                        ewma_range(in, out, alpha, b0, b1);
                                        return true;
                                    });
        // A negative value means the run stopped early with ewma_series incomplete, so fail() must
        // leave before take() hands the array out.
        if (done < 0) fail();
        return ewma_series.take();
    });
}

PyObject* ema2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ema2", [&] {
        auto [source, length] = bind<Fn::ema2>(args, nargs, kwnames);
        const double alpha = ema2_weight(length);
        // Looked up by name on each call, so a rebound ewma is honoured; its result is returned
        // without a check of type or length.
        Ref fn = global(Name::ewma);
        Ref weight = py_float(alpha);
        return call(fn.get(), {source.obj(), weight.get()});
    });
}

}  // namespace

KR_METHOD(ewma)
KR_METHOD(ema2)

}  // namespace kr
