// ema(x, period): equal-weight window average of a float64 series.
#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <utility>
#include <vector>

#include "frame/float64_dot.hpp"
#include "kernels/ema_kernel.hpp"
#include "kernels/work.hpp"
#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"
#include "frame/numpy_api.hpp"

namespace kr {

namespace {

// Every window through numpy.dot, looked up in the namespace for each window.
Ref ema_through_namespace(PyObject* x, int n, int period) {
    Ref np = global(Name::np);
    Ref ones = getattr(np.get(), Name::ones);
    Ref p = py_int(period);
    // `np.ones(period, dtype=np.float64)` names `np` twice, and each name is
    // looked up when it is evaluated: a rebinding in between (by a stand-in
    // `np` whose attribute lookup runs code, say) is seen, as the literal
    // code would see it. Keep the second lookup.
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
        // Looked up again for every window, as `np.dot` in the loop body is.
        Ref np_i = global(Name::np);
        Ref dot = getattr(np_i.get(), Name::dot);
        Ref value = call(dot.get(), {window.get(), weights.get()});
        double v;
        if (!to_double(value.get(), &v)) fail();
        out.store(i, v);
    }
    return result.take();
}

// numpy.dot(x[i:i + period], weights) for each window that raised a
// floating-point condition natively, in window order, with the weights made
// as the namespace path makes them: NumPy then reports the conditions itself
// (warning, error or callback, as np.errstate says), exactly as it would have
// on those calls.
void replay_dot_conditions(PyObject* x, int period, const std::vector<std::int64_t>& windows) {
    Ref np = global(Name::np);
    Ref ones = getattr(np.get(), Name::ones);
    Ref p = py_int(period);
    Ref float64 = getattr(np.get(), Name::float64);
    Ref ones_arr = call(ones.get(), {p.get(), float64.get()}, state.kw_dtype);
    Ref weights = check(PyNumber_TrueDivide(ones_arr.get(), p.get()));
    for (std::int64_t i : windows) {
        Ref window = check(PySequence_GetSlice(x, Py_ssize_t(i), Py_ssize_t(i + period)));
        Ref dot = getattr(np.get(), Name::dot);
        call(dot.get(), {window.get(), weights.get()});
    }
}

// The cost of the windows (work.hpp); blocks of roughly a millisecond.
double ema_work(std::int64_t count, std::int64_t period) {
    return work::dot_windows(double(count), double(period));
}

using dotmodel::kModelChunk;

std::int64_t ema_block(std::int64_t period) {
    return std::max<std::int64_t>(1, (std::int64_t(1) << 21) / (period + 40));
}

// The same windows through NumPy's dot routine directly; used only while
// `np`, `np.dot`, `np.ones`, `np.empty` and `np.float64` are the start-up
// objects, `x` is an exact ndarray and the lengths are valid, so that
// numpy.dot would run exactly this routine on exactly these operands. The
// windows run with the interpreter lock released; the floating-point
// conditions numpy.dot would report are noted per window and reported
// through numpy.dot once the lock is back.
Ref ema_direct(PyObject* x_obj, const View<const double, 1>& x, int period) {
    const std::int64_t n = x.shape(0);
    const std::int64_t count = n - period + 1;
    std::vector<double> weights(std::size_t(period), 1.0 / double(period));
    const Strided<const double> src = x.line();
    // numpy.dot copies every window of such a layout into a new contiguous
    // array before the dot product: each chunk of windows reads a packed copy
    // of its elements, which holds the same values for every window.
    const bool copies = period >= 2 && dot_copies_window(src.base, src.stride, period);
    Local<double, 1> result;
    result.assign(np_new(Name::empty, count, Name::float64));
    const Strided<double> out = result.line();
    std::vector<double> tmp(out.contiguous() ? 0 : std::size_t(count));
    double* dst = out.contiguous() ? reinterpret_cast<double*>(out.base) : tmp.data();
    const DotFn dot = float64_dot();
    // Windows numpy.dot hands to the routine in place with a stride of several
    // elements: the model of the routine's strided loop, where the gate has
    // shown it gives the routine's bits for this length (decided here, with
    // the interpreter lock held), many windows at a time. A chunk of windows
    // that raises a condition runs again through the routine, window by
    // window, so that the windows reported are the routine's own.
    const std::int64_t model_stride = strided_model_stride(src.base, src.stride, period);
    const dotmodel::StridedWindowsFn model =
        model_stride && count > 0 ? float64_strided_window_model(period) : nullptr;
    std::vector<double> model_scratch(model ? std::size_t(dotmodel::strided_scratch_size(period)) : 0);
    // Windows the routine reads with unit strides (a contiguous series, or
    // the packed copies): the model of its unit-stride loop, on the same terms.
    const dotmodel::WindowsFn unit_model =
        (copies || src.contiguous()) && count > 0 ? float64_window_model(period) : nullptr;
    std::vector<double> packed(copies ? std::size_t(std::min(count, kModelChunk) + period - 1) : 0);
    const bool reversed = src.stride == -std::int64_t(sizeof(double)) &&
                          reinterpret_cast<std::uintptr_t>(src.base) % alignof(double) == 0;
    std::vector<std::int64_t> flagged;
    // Windows [c0, c1), read from `s`, in which window c starts at element
    // c - shift, into dst[c0 .. c1): through a model where one covers them,
    // else (or when the model raised a condition numpy.dot reports) through
    // the routine, noting the windows that raise one.
    auto windows = [&](Strided<const double> s, std::int64_t shift, std::int64_t c0, std::int64_t c1) {
        double* const to = dst + shift;
        if (model || unit_model) {
            // Two NaNs meeting in a sum keep the one the operand order
            // favours, which the models do not claim to follow: a chunk of
            // windows whose elements hold NaNs of more than one kind runs
            // through the routine. The check reads each chunk's elements
            // just before the model does, while they are in cache.
            const double* const base = reinterpret_cast<const double*>(s.base);
            const std::int64_t step = unit_model ? 1 : model_stride;
            if (dotmodel::one_kind_of_nan(base + (c0 - shift) * step, c1 - c0 + period - 1, step)) {
                std::feclearexcept(kDotReportedFlags);
                if (unit_model) unit_model(base, period, weights[0], to, c0 - shift, c1 - shift);
                else model(base, model_stride, period, weights[0], to, c0, c1, model_scratch.data());
                if (!std::fetestexcept(kDotReportedFlags)) return;
            }
        }
        if (!ema_window_range_flags(s, period, weights.data(), dot, to, c0 - shift, c1 - shift)) return;
        for (std::int64_t c = c0; c < c1; ++c)
            if (ema_window_range_flags(s, period, weights.data(), dot, to, c - shift, c - shift + 1))
                flagged.push_back(c);
    };
    const int done = run_blocks(count, ema_block(period), ema_work(count, period) + double(copies ? n : 0),
                                [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t c0 = b0; c0 < b1; c0 += kModelChunk) {
            const std::int64_t c1 = b1 - c0 < kModelChunk ? b1 : c0 + kModelChunk;
            if (!copies) {
                windows(src, 0, c0, c1);
                continue;
            }
            const std::int64_t len = c1 - c0 + period - 1;
            if (reversed) {
                // An aligned reversed series (x[::-1]), element c0 + i at base - c0 - i.
                const double* const from = reinterpret_cast<const double*>(src.base) - c0;
                for (std::int64_t i = 0; i < len; ++i) packed[std::size_t(i)] = from[-i];
            } else {
                for (std::int64_t i = 0; i < len; ++i) packed[std::size_t(i)] = src[c0 + i];
            }
            windows({reinterpret_cast<const char*>(packed.data()), len, std::int64_t(sizeof(double))}, c0, c0, c1);
        }
        return true;
    });
    if (done < 0) fail();
    if (!tmp.empty())
        for (std::int64_t i = 0; i < count; ++i) out.store(i, tmp[std::size_t(i)]);
    if (!flagged.empty()) replay_dot_conditions(x_obj, period, flagged);
    return result.take();
}

PyObject* ema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.ema", [&] {
        auto [x, period] = bind<Fn::ema>(args, nargs, kwnames);
        require_int32(x.shape(0), "len(x)");
        const int n = int(x.shape(0));
        // Negative lengths go the namespace way, where NumPy raises its own error.
        const std::int64_t count = std::int64_t(n) - period + 1;
        if (ema_windows_fit(n, period) && Py_IS_TYPE(x.obj(), state.ndarray_type) && fast_path_allowed<Fn::ema>())
            return ema_direct(x.obj(), x, period);
        // A window longer than n + 1 leaves np.empty a negative length, and
        // NumPy's error for it is certain once np.ones and np.empty are
        // NumPy's own: raise it before np.ones allocates the period's weights
        // (gigabytes for a period near 2**31).
        if (period >= 0 && count < 0 && numpy_is_pristine({Name::ones, Name::empty, Name::float64}))
            np_new(Name::empty, count, Name::float64);
        return ema_through_namespace(x.obj(), n, period);
    });
}

}  // namespace

KR_METHOD(ema)

}  // namespace kr
