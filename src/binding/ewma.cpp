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

// A parameter's position here is also its index in Bound: series is read as b.obj[0] and alpha as
// b.d[1], so reordering a row means changing the body too.
constexpr Param kEwmaParams[] = {{Name::series, Kind::array}, {Name::alpha, Kind::real}};
constexpr Signature kEwma{"ewma", kEwmaParams, 2, 2};

// length is a real, not an integer, so a fractional length reaches ema2_weight unrounded.
constexpr Param kEma2Params[] = {{Name::source, Kind::array}, {Name::length, Kind::real}};
constexpr Signature kEma2{"ema2", kEma2Params, 2, 2};

// About 1.5 ns per element (one dependent chain of double operations); blocks
// of some 0.2 ms between the checks for Ctrl-C.
constexpr double kEwmaWorkPerElement = 1.5;
// 1 << 17 is 131072 elements; at 1.5 ns each that is about 0.197 ms a block.
constexpr std::int64_t kEwmaBlock = 1 << 17;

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
        // The kernel writes n floats through the line taken below, so the new array must be proved
        // to have n elements first.
        require_length(ewma_series.size(), n, "ewma_series", "elements of series");
        const Strided<const float> in = series.line();
        const Strided<float> out = ewma_series.line();
        const int done = run_blocks(n, kEwmaBlock, double(n) * kEwmaWorkPerElement,
                                    [&](std::int64_t b0, std::int64_t b1) {
                                        ewma_range(in, out, alpha, b0, b1);
                                        return true;
                                    });
        // The callback returns true for each block, so a negative result comes from run_blocks
        // itself; failing here keeps a partly filled array from being returned.
        if (done < 0) fail();
        return ewma_series.take();
    });
}

PyObject* ema2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ema2", [&] {
        Bound b;
        bind(kEma2, args, nargs, kwnames, b);
        View<const float, 1> source;
        source.acquire(b.obj[0]);
        // The view on source is acquired before this, so a bad array is reported before the length
        // is turned into a weight.
        const double alpha = ema2_weight(b.d[1]);
        // ewma is looked up in the namespace at each call, so rebinding that name also changes
        // what ema2 runs; it gets the caller's array object and a new float.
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
