// range_size(arr, range_period, range_multiplier): the double-smoothed
// absolute change of a series, scaled, with a NaN lead.
#include <cstdint>

#include <vector>

#include "kernels/ema_kernel.hpp"
#include "binding/binder.hpp"
#include "binding/module_globals.hpp"
#include "binding/numpy_calls.hpp"
#include "binding/traceback.hpp"
#include "binding/typed_view.hpp"
#include "binding/functions.hpp"
#include "kernels/range_filter_kernel.hpp"

namespace kr {
namespace {

// Both averages computed here, with the dot routine `ema` itself would use on
// these very operands: only while `ema` is the module's own function, NumPy is
// as at start-up and both windows fit, so that the namespace path would run
// exactly this arithmetic. The first average overwrites the changes in place
// (each window is read in full before its element is stored, and later
// windows start further on), and the second is written straight into the
// tail of the result, which is then scaled in place: two arrays of n instead
// of five.
bool smooth_natively(int range_period, int n, const Local<double, 1>& arr_diff_abs) {
    return range_period >= 1 && std::int64_t(n) - 3 * std::int64_t(range_period) + 3 >= 0 &&
           arr_diff_abs.line().contiguous() && fast_path_allowed<Fn::range_size>();
}

Ref range_size_native(Local<double, 1>& arr_diff_abs, int n, int range_period,
                      double range_multiplier) {
    const std::int64_t p = range_period;
    const std::int64_t window2 = 2 * p - 1;
    const std::int64_t count1 = n - p + 1;
    const std::int64_t pad_length = n - (count1 - window2 + 1);
    Local<double, 1> result;
    result.assign(np_new(Name::empty, n, Name::float64));
    Ref np = global(Name::np);
    Ref nan_obj = getattr(np.get(), Name::nan);
    double nan;
    if (!to_double(nan_obj.get(), &nan)) fail();
    std::vector<double> weights1(std::size_t(p), 1.0 / double(p));
    std::vector<double> weights2(std::size_t(window2), 1.0 / double(window2));
    std::vector<double> scratch(static_cast<std::size_t>(window2));
    const DotFn dot = float64_dot();
    double* changes = reinterpret_cast<double*>(arr_diff_abs.line().base);
    const Strided<double> out = result.line();
    {
        GilRelease unlocked;
        ema_windows({arr_diff_abs.line().base, n, sizeof(double)}, p, weights1.data(), scratch.data(),
                    dot, changes);
        ema_windows({arr_diff_abs.line().base, count1, sizeof(double)}, window2, weights2.data(),
                    scratch.data(), dot, reinterpret_cast<double*>(out.base) + pad_length);
        for (std::int64_t i = 0; i < pad_length; ++i) out.store(i, nan);
        for (std::int64_t i = pad_length; i < n; ++i) {
            double v = out[i];
            out.store(i, v * range_multiplier);
        }
    }
    return result.take();
}

PyObject* range_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.range_size", [&] {
        auto [arr, range_period, range_multiplier] = bind<Fn::range_size>(args, nargs, kwnames);
        require_int32(arr.shape(0), "len(arr)");
        const int n = int(arr.shape(0));

        Local<double, 1> arr_diff_abs;
        arr_diff_abs.assign(np_new(Name::empty, n, Name::float64));
        require_length(arr_diff_abs.size(), n, "arr_diff_abs", "elements of arr");
        {
            GilRelease unlocked;
            abs_change_pass(arr.line(), arr_diff_abs.line(), n);
        }

        if (smooth_natively(range_period, n, arr_diff_abs))
            return range_size_native(arr_diff_abs, n, range_period, range_multiplier);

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
