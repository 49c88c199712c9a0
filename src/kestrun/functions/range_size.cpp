// range_size(arr, range_period, range_multiplier): the double-smoothed
// absolute change of a series, scaled, with a NaN lead.
#include <algorithm>
#include <cfenv>
#include <cstdint>

#include <vector>

#include "frame/float64_dot.hpp"
#include "kernels/ema_kernel.hpp"
#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kestrun/table/functions.hpp"
#include "kernels/range_filter_kernel.hpp"
#include "kernels/range_size_kernel.hpp"
#include "kernels/work.hpp"

namespace kr {
namespace {

using dotmodel::kModelChunk;

// Both averages computed here (range_size_kernel.hpp), with the dot routine
// `ema` itself would use on these very operands: only while `ema` is the
// module's own function, NumPy is as at start-up and both windows fit, so
// that the namespace path would run exactly this arithmetic. Two arrays of n
// instead of five.
bool smooth_natively(int range_period, int n, const Local<double, 1>& arr_diff_abs) {
    return range_size_fits(n, range_period) && arr_diff_abs.line().contiguous() &&
           fast_path_allowed<Fn::range_size>();
}

// The result, or an empty Ref when a window or the scaling raised a
// floating-point condition that NumPy would have reported: the caller then
// takes the namespace path with the lock held, whose `ema` calls and NumPy
// multiplication report them as they always do. Everything here runs with the
// lock released (above a small size), in blocks with checks for Ctrl-C.
Ref range_size_native(Local<double, 1>& arr_diff_abs, int n, int range_period,
                      double range_multiplier) {
    const RangeSizeShape shape = range_size_shape(n, range_period);
    Local<double, 1> result;
    result.assign(np_new(Name::empty, n, Name::float64));
    Ref np = global(Name::np);
    Ref nan_obj = getattr(np.get(), Name::nan);
    double nan;
    if (!to_double(nan_obj.get(), &nan)) fail();
    std::vector<double> weights1(std::size_t(shape.period));
    std::vector<double> weights2(std::size_t(shape.window2));
    const DotFn dot = float64_dot();
    double* changes = reinterpret_cast<double*>(arr_diff_abs.line().base);
    double* out = reinterpret_cast<double*>(result.line().base);
    const double work = work::dot_windows(double(shape.count1), double(shape.period)) +
                        work::dot_windows(double(shape.count2), double(shape.window2)) + double(n);
    // The model of the routine's unit-stride loop where the gate covers a
    // length (decided here, with the lock held). The first averages replace
    // the changes in place, which the model does not allow: it writes each
    // chunk of windows to `chunk`, copied over the changes those windows
    // started at, which no later window reads.
    const dotmodel::WindowsFn model1 = float64_window_model(shape.period);
    const dotmodel::WindowsFn model2 = float64_window_model(shape.window2);
    std::vector<double> chunk(model1 || model2 ? std::size_t(kModelChunk) : 0);
    auto modelled = [&](dotmodel::WindowsFn model, const double* x, std::int64_t period, double w, double* dst,
                        std::int64_t c0, std::int64_t c1) {
        if (!model || !dotmodel::one_kind_of_nan(x + c0, c1 - c0 + period - 1)) return false;
        std::feclearexcept(kDotReportedFlags);
        model(x + c0, period, w, chunk.data(), 0, c1 - c0);
        if (std::fetestexcept(kDotReportedFlags)) return false;
        std::copy(chunk.data(), chunk.data() + (c1 - c0), dst + c0);
        return true;
    };
    int flags = 0;
    bool interrupted = false;
    {
        GilRelease unlocked(work >= kReleaseMinWork);
        auto windows = [&](Strided<const double> x, std::int64_t period, const double* w, double* dst,
                           std::int64_t count) {
            const dotmodel::WindowsFn model = period == shape.period ? model1 : model2;
            const double* const base = reinterpret_cast<const double*>(x.base);
            const std::int64_t block = std::max<std::int64_t>(1, (std::int64_t(1) << 21) / (period + 40));
            for (std::int64_t b0 = 0; b0 < count; b0 += block) {
                const std::int64_t b1 = std::min(count, b0 + block);
                for (std::int64_t c0 = b0; c0 < b1; c0 += kModelChunk) {
                    const std::int64_t c1 = std::min(b1, c0 + kModelChunk);
                    if (!modelled(model, base, period, w[0], dst, c0, c1))
                        flags |= ema_window_range_flags(x, period, w, dot, dst, c0, c1);
                }
                if (unlocked.interrupted()) {
                    interrupted = true;
                    return false;
                }
                if (flags) return false;
            }
            return true;
        };
        const int scaled = range_size_smooth(shape, changes, range_multiplier, nan, weights1.data(),
                                             weights2.data(), out, windows);
        if (scaled > 0) flags |= scaled;
    }
    if (interrupted) fail();
    if (flags) return Ref();
    return result.take();
}

// Blocks of some 0.2 ms between the checks for Ctrl-C in the difference loop.
constexpr std::int64_t kChangeBlock = 1 << 17;

void abs_changes(const View<const double, 1>& arr, const Local<double, 1>& arr_diff_abs, int n) {
    const Strided<const double> in = arr.line();
    const Strided<double> out = arr_diff_abs.line();
    const int done = run_blocks(n, kChangeBlock, double(n), [&](std::int64_t b0, std::int64_t b1) {
        abs_change_rows(in, out, b0, b1);
        return true;
    });
    if (done < 0) fail();
}

PyObject* range_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.range_size", [&] {
        auto [arr, range_period, range_multiplier] = bind<Fn::range_size>(args, nargs, kwnames);
        require_int32(arr.shape(0), "len(arr)");
        const int n = int(arr.shape(0));

        Local<double, 1> arr_diff_abs;
        arr_diff_abs.assign(np_new(Name::empty, n, Name::float64));
        require_length(arr_diff_abs.size(), n, "arr_diff_abs", "elements of arr");
        abs_changes(arr, arr_diff_abs, n);

        if (smooth_natively(range_period, n, arr_diff_abs)) {
            if (Ref r = range_size_native(arr_diff_abs, n, range_period, range_multiplier)) return r;
            // The averages overwrote the changes in place.
            abs_changes(arr, arr_diff_abs, n);
        }

        Ref ema_ = global(Name::ema);
        Ref period1 = py_int(range_period);
        Local<const double, 1> first_ema;
        first_ema.assign(call(ema_.get(), {arr_diff_abs.get(), period1.get()}));

        // The second window, 2 * range_period - 1, must stay a 32-bit int.
        const std::int64_t window2 = std::int64_t(range_period) * 2 - 1;
        require_int32(window2, "range_period * 2 - 1");
        ema_ = global(Name::ema);
        Ref period2 = py_int(window2);
        Local<const double, 1> second_ema;
        second_ema.assign(call(ema_.get(), {first_ema.get(), period2.get()}));

        require_int32(second_ema.size(), "len(second_ema)");
        const int pad_length = n - int(second_ema.size());

        Local<double, 1> result;
        result.assign(np_new(Name::empty, n, Name::float64));
        Ref pad = py_int(pad_length);
        Ref lead = check(PySlice_New(nullptr, pad.get(), nullptr));
        Ref np = global(Name::np);
        Ref nan = getattr(np.get(), Name::nan);
        check_status(PyObject_SetItem(result.get(), lead.get(), nan.get()));
        Ref multiplier = py_float(range_multiplier);
        Ref scaled = check(PyNumber_Multiply(second_ema.get(), multiplier.get()));
        Ref tail = check(PySlice_New(pad.get(), nullptr, nullptr));
        check_status(PyObject_SetItem(result.get(), tail.get(), scaled.get()));
        return result.take();
    });
}

}  // namespace

KR_METHOD(range_size)

}  // namespace kr
