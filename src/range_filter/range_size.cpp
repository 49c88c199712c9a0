// range_size(arr, range_period, range_multiplier): the double-smoothed
// absolute change of a series, scaled, with a NaN lead.
#include <cstdint>

#include "call_frame/binder.hpp"
#include "call_frame/module_globals.hpp"
#include "call_frame/numpy_calls.hpp"
#include "call_frame/traceback.hpp"
#include "call_frame/typed_view.hpp"
#include "module/functions.hpp"
#include "range_filter/range_filter_kernel.hpp"

namespace kr {
namespace {

// Fills a scratch array with the absolute changes of the input while the GIL is released, then
// hands it twice to whatever `ema` the module namespace holds, first with range_period and then
// with 2 * range_period - 1. The second result may be shorter than the input, so it is scaled and
// written right-aligned into a new array, with NaN in the slots before it.
constexpr Param kRangeSizeParams[] = {{Name::arr, Kind::array},
                                      {Name::range_period, Kind::integer},
                                      {Name::range_multiplier, Kind::real}};
constexpr Signature kRangeSize{"range_size", kRangeSizeParams, 3, 3};

PyObject* range_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.range_size", [&] {
        Bound b;
        bind(kRangeSize, args, nargs, kwnames, b);
        View<const double, 1> arr;
        arr.acquire(b.obj[0]);
        // Bound slots are indexed by parameter position, so these indices must follow the order
        // and kinds in kRangeSizeParams.
        const int range_period = b.i[1];
        const double range_multiplier = b.d[2];
        require_int32(arr.shape(0), "len(arr)");
        const int n = int(arr.shape(0));

        Local<double, 1> arr_diff_abs;
        arr_diff_abs.assign(np_new(Name::empty, n, Name::float64));
        require_length(arr_diff_abs.size(), n, "arr_diff_abs", "elements of arr");
        {
            GilRelease unlocked;
            abs_change_pass(arr.line(), arr_diff_abs.line(), n);
        }

        Ref ema_ = global(Name::ema);
        Ref period1 = py_int(range_period);
        Local<const double, 1> first_ema;
        first_ema.assign(call(ema_.get(), {arr_diff_abs.get(), period1.get()}));

        // The second window, 2 * range_period - 1, must stay a 32-bit int.
        const std::int64_t window2 = std::int64_t(range_period) * 2 - 1;
        // A range_period of 3 gives 5; 1,100,000,000 gives 2,199,999,999, which no 32-bit int
        // holds, hence the 64-bit product above.
        require_int32(window2, "range_period * 2 - 1");
        // Looked up afresh, because the first call may run Python code that rebinds the name.
        ema_ = global(Name::ema);
        Ref period2 = py_int(window2);
        Local<const double, 1> second_ema;
        second_ema.assign(call(ema_.get(), {first_ema.get(), period2.get()}));

        require_int32(second_ema.size(), "len(second_ema)");
        // With 10 inputs and 6 smoothed values the pad is 4: result[:4] becomes NaN and result[4:]
        // takes the 6 scaled values. A pad of 0 leaves the lead slice empty.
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

PyMethodDef range_size_def = {
    "range_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(range_size)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace kr
