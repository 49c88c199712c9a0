// halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0)
//
// Generic path: every step as the function is defined: NumPy arithmetic for
// atr2 and dev, np.empty_like / np.zeros for the working arrays, tema3 of high
// and low through the module namespace, the two passes over the buffers, and
// np.where / np.roll for the line and the markers, each array validated as a
// typed local. The rolling extremes are computed natively there too (with
// NumPy's NaN rule) as long as np.max / np.min are NumPy's and high / low are
// exact ndarrays; otherwise each bar calls np.max / np.min on its slice.
//
// Fused path: while tema3, ema2, ewma and the NumPy functions involved are the
// objects bound at start-up and the inputs are exact ndarrays, the generic
// path can only produce what `ht::FusedHalftrend` computes in one pass, so it
// runs instead, creates no Python object but the seven results, and releases
// the interpreter lock for its loop on long series.
//
// Inputs outside the limits the passes need (amplitude outside 1..n, low /
// close / tr shorter than high, arrays shorter than n returned by tema3 or a
// rebound np) are refused with ValueError before anything is computed or
// stored.
#include "frame/numpy_api.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include "kernels/ewma_kernel.hpp"
#include "kestrun/frame/binder.hpp"
#include "kestrun/frame/module_globals.hpp"
#include "frame/ref.hpp"
#include "kestrun/frame/numpy_calls.hpp"
#include "kestrun/frame/traceback.hpp"
#include "kestrun/frame/typed_view.hpp"
#include "kernels/halftrend_avx2.hpp"
#include "kernels/halftrend_kernel.hpp"
#include "kestrun/table/functions.hpp"

namespace kr {
namespace {

constexpr const char* kEmptyReduction =
    "zero-size array to reduction operation maximum which has no identity";

[[noreturn]] void value_error(const char* text, Loc loc = Loc::current()) {
    PyErr_SetString(PyExc_ValueError, text);
    fail(loc);
}

// The limits the passes index within, checked before any computation.
// Out of line, as is the fused path: neither is on the path of a rebound
// tema3 that calls halftrend again, whose frames should stay small.
[[gnu::noinline]] void check_limits(std::int64_t n, int amplitude, std::int64_t low_len, std::int64_t close_len,
                  std::int64_t tr_len) {
    if (ht::within_limits(n, amplitude, low_len, close_len, tr_len)) return;
    // Which limit failed, and its message.
    char text[256];
    // amplitude 0 with bars, and no bars with amplitude >= 1, are the two
    // empty first windows; they fail as NumPy's reduction does.
    if (amplitude < 0 || (amplitude == 0 && n == 0)) {
        std::snprintf(text, sizeof text, "halftrend() argument 'amplitude' must be at least 1 (got %d)",
                      amplitude);
        value_error(text);
    }
    if (amplitude == 0 || n == 0) value_error(kEmptyReduction);
    if (amplitude > n) {
        std::snprintf(text, sizeof text,
                      "halftrend() argument 'amplitude' (%d) must not exceed the number of bars in "
                      "'high' (%lld)",
                      amplitude, static_cast<long long>(n));
        value_error(text);
    }
    const struct {
        const char* name;
        std::int64_t len;
    } arrays[] = {{"low", low_len}, {"close", close_len}, {"tr", tr_len}};
    for (const auto& a : arrays) {
        if (a.len >= n) continue;
        std::snprintf(text, sizeof text,
                      "halftrend() argument '%s' has %lld elements, fewer than the %lld bars of 'high'",
                      a.name, static_cast<long long>(a.len), static_cast<long long>(n));
        value_error(text);
    }
    require_int32(2 * std::int64_t(amplitude), "2 * amplitude");
}

// An array the passes index up to n - 1 that came back shorter.
template <class T>
void require_bars(const Local<T, 1>& a, std::int64_t n, const char* what, Loc loc = Loc::current()) {
    require_length(a.size(), n, what, "bars", loc);
}

// np.max(high[...]) / np.min(low[...]) for bar i, as the literal loop calls
// it: the slice is high[:i + 1] while i < amplitude, else
// high[i - amplitude + 1 : i + 1]; the scalar goes through Python's float
// conversion and is stored as float32.
struct WindowReducer {
    PyObject* high;
    PyObject* low;
    std::int64_t amplitude;

    float operator()(bool is_max, std::int64_t i) const {
        const Name fn_name = is_max ? Name::max : Name::min;
        Ref np = global(Name::np);
        Ref fn = getattr(np.get(), fn_name);
        Ref start;
        if (i >= amplitude) start = py_int(i - amplitude + 1);
        Ref stop = py_int(i + 1);
        Ref slice = check(PySlice_New(start.get(), stop.get(), nullptr));
        Ref window = check(PyObject_GetItem(is_max ? high : low, slice.get()));
        Ref r = call(fn.get(), {window.get()});
        const double d = PyFloat_AsDouble(r.get());
        if (d == -1.0 && PyErr_Occurred()) fail();
        const float f = static_cast<float>(d);
        return f;
    }
};

Ref numpy_call(Name fn, std::initializer_list<PyObject*> args, Loc loc = Loc::current()) {
    Ref np = global(Name::np, loc);
    Ref f = getattr(np.get(), fn, loc);
    return call(f.get(), args, nullptr, loc);
}

Ref make_result(PyObject* halftrend, PyObject* atr_high, PyObject* atr_low, PyObject* arrow_up,
                PyObject* arrow_down, PyObject* buy, PyObject* sell) {
    // The values in the order of the row's result keys.
    PyObject* const values[] = {halftrend, atr_high, atr_low, arrow_up, arrow_down, buy, sell};
    static_assert(std::size(values) == std::size_t(signature(Fn::halftrend).nkeys));
    PyObject* const* keys = state.result_keys[int(Fn::halftrend)];
    Ref htdf = check(PyDict_New());
    for (std::size_t k = 0; k < std::size(values); ++k) check_status(PyDict_SetItem(htdf.get(), keys[k], values[k]));
    return htdf;
}

// ---- fused path -----------------------------------------------------------------

bool fused_path_applies(std::initializer_list<PyObject*> arrays, std::int64_t n,
                        std::int64_t low_len, std::int64_t tr_len, double channel_deviation) {
    for (PyObject* a : arrays)
        if (Py_TYPE(a) != state.ndarray_type) return false;
    return ht::fused_applies(n, low_len, tr_len, channel_deviation) && fast_path_allowed<Fn::halftrend>();
}

Ref new_vector(std::int64_t n, int typenum) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    return check(PyArray_EMPTY(1, dims, typenum, 0));
}

template <class T>
T* data_of(const Ref& a) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// Below this many bars the fused loop runs with the interpreter lock held.
// Measured with six threads over many series: up to 5000 bars a call that
// releases the lock gains nothing over one that holds it (the allocation and
// hand-off under the lock dominate), from 10000 bars it runs about twice as
// fast.
constexpr std::int64_t kReleaseBars = 8192;

// The fused kernel over every block, without the interpreter lock from
// kReleaseBars on, taking it back for the blocks whose rolling windows need
// NumPy (`reduce`); false when the kernel declined a block. Ctrl-C between
// blocks raises KeyboardInterrupt.
template <class Fused>
bool run_fused(const ht::FusedInputs& in, const ht::FusedOutputs& out, RollingExtreme<true>& high_max,
               RollingExtreme<false>& low_min, std::int64_t n, const WindowReducer& reduce) {
    Fused fused(in, out, high_max, low_min);
    while (!fused.done()) {
        bool declined = false, interrupted = false;
        {
            GilRelease unlocked(n >= kReleaseBars);
            while (!fused.done()) {
                if (!fused.prepare()) {
                    declined = true;
                    break;
                }
                if (fused.needs_numpy()) break;
                fused.finish();
                if (!fused.done() && unlocked.interrupted()) {
                    interrupted = true;
                    break;
                }
            }
        }
        if (interrupted) fail();
        if (declined) return false;
        if (fused.needs_numpy()) {
            fused.resolve(reduce);
            fused.finish();
        }
    }
    return true;
}

// The result dictionary, or an empty Ref when the fused kernel declined.
// The kernel runs without the interpreter lock; the lock is taken back only
// when a block's rolling windows need NumPy, and when the kernel declines
// (the generic path then gives NumPy's warnings and results).
[[gnu::noinline]] Ref halftrend_fast(const View<const float, 1>& high, const View<const float, 1>& low,
                   const View<const float, 1>& close, const View<const float, 1>& tr, std::int64_t n,
                   int amplitude, double channel_deviation, const WindowReducer& reduce) {
    Ref halftrend = new_vector(n, NPY_FLOAT32);
    Ref atr_high = new_vector(n, NPY_FLOAT32);
    Ref atr_low = new_vector(n, NPY_FLOAT32);
    Ref arrow_up = new_vector(n, NPY_FLOAT32);
    Ref arrow_down = new_vector(n, NPY_FLOAT32);
    // What np.where(..., 1, 0) makes of two Python ints: NumPy's default integer.
    Ref buy = new_vector(n, NPY_INTP);
    Ref sell = new_vector(n, NPY_INTP);
    static_assert(sizeof(npy_intp) == sizeof(std::int64_t));

    const ht::FusedInputs in =
        ht::fused_inputs(high.line(), low.line(), close.line(), tr.line(), n, amplitude, channel_deviation);
    ht::FusedOutputs out{data_of<float>(halftrend), data_of<float>(atr_high), data_of<float>(atr_low),
                         data_of<float>(arrow_up),  data_of<float>(arrow_down),
                         data_of<std::int64_t>(buy), data_of<std::int64_t>(sell)};
    RollingExtreme<true> high_max(amplitude, ht::FusedHalftrend::kBlock);
    RollingExtreme<false> low_min(amplitude, ht::FusedHalftrend::kBlock);
    // The same kernel built for AVX2 where the processor runs it: the same
    // results, with that target's shorter encodings.
    static const bool wide = halftrend_avx2::available();
    const bool finished = wide ? run_fused<halftrend_avx2::FusedHalftrend>(in, out, high_max, low_min, n, reduce)
                               : run_fused<ht::FusedHalftrend>(in, out, high_max, low_min, n, reduce);
    // The seven arrays of a declined kernel, partly written, go with the Refs above.
    if (!finished) return Ref();
    return make_result(halftrend.get(), atr_high.get(), atr_low.get(), arrow_up.get(),
                       arrow_down.get(), buy.get(), sell.get());
}

// ---- generic path ---------------------------------------------------------------

void rolling_extremes(const View<const float, 1>& high, const View<const float, 1>& low,
                      Strided<float> high_price, Strided<float> low_price, std::int64_t n,
                      int amplitude, const WindowReducer& reduce, bool native) {
    if (!native) {
        for (std::int64_t i = 0; i < n; ++i) {
            high_price.store(i, reduce(true, i));
            low_price.store(i, reduce(false, i));
        }
        return;
    }
    constexpr std::int64_t kBlock = 1024;
    RollingExtreme<true> high_max(amplitude, kBlock);
    RollingExtreme<false> low_min(amplitude, kBlock);
    // On the heap: a rebound tema3 may call back into halftrend, and every
    // frame of that cycle should cost the C stack little.
    std::vector<float> hp(kBlock), lp(kBlock);
    std::unique_ptr<bool[]> ambiguous(new bool[kBlock]);
    for (std::int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::int64_t b1 = b0 + kBlock < n ? b0 + kBlock : n;
        ht::rolling_block(high.line(), low.line(), b0, b1, high_max, low_min, hp.data(), lp.data(),
                          ambiguous.get(), reduce);
        for (std::int64_t i = b0; i < b1; ++i) {
            high_price.store(i, hp[i - b0]);
            low_price.store(i, lp[i - b0]);
        }
    }
}

using Series = ArrayArg<const float, 1>;

Ref halftrend_generic(const Series& high, const Series& low, const Series& close, const Series& tr,
                      std::int64_t n, int amplitude, double channel_deviation,
                      const WindowReducer& reduce) {
    PyObject* const high_obj = high.obj();
    PyObject* const low_obj = low.obj();

    // The half range and the channel: atr2 = tr * 0.5; dev = channel_deviation * atr2.
    Ref half = py_float(0.5);
    Local<const float, 1> atr2;
    atr2.assign(check(PyNumber_Multiply(tr.obj(), half.get())));
    require_bars(atr2, n, "tr * 0.5");
    Ref cd = py_float(channel_deviation);
    Local<const float, 1> dev;
    dev.assign(check(PyNumber_Multiply(cd.get(), atr2.get())));
    require_bars(dev, n, "channel_deviation * atr2");

    // The rolling extremes: high_price, low_price.
    Local<float, 1> high_price;
    high_price.assign(numpy_call(Name::empty_like, {high_obj}));
    require_bars(high_price, n, "np.empty_like(high)");
    Local<float, 1> low_price;
    low_price.assign(numpy_call(Name::empty_like, {low_obj}));
    require_bars(low_price, n, "np.empty_like(low)");
    const bool native = numpy_is_pristine({Name::max, Name::min}) &&
                        Py_TYPE(high_obj) == state.ndarray_type && Py_TYPE(low_obj) == state.ndarray_type;
    rolling_extremes(high, low, high_price.line(), low_price.line(), n, amplitude, reduce, native);

    // The smoothed highs and lows: highma, lowma.
    Local<const float, 1> highma;
    {
        Ref fn = global(Name::tema3);
        Ref len = py_int(2 * amplitude);
        highma.assign(call(fn.get(), {high_obj, len.get()}));
    }
    require_bars(highma, n, "tema3(high, 2 * amplitude)");
    Local<const float, 1> lowma;
    {
        Ref fn = global(Name::tema3);
        Ref len = py_int(2 * amplitude);
        lowma.assign(call(fn.get(), {low_obj, len.get()}));
    }
    require_bars(lowma, n, "tema3(low, 2 * amplitude)");

    // The trend pass: trend, next_trend and the running extremes.
    Local<std::int32_t, 1> trend;
    trend.assign(np_new(Name::zeros, n, Name::int32));
    require_bars(trend, n, "np.zeros(n, dtype=np.int32)");
    Local<std::int32_t, 1> next_trend;
    next_trend.assign(np_new(Name::zeros, n, Name::int32));
    require_bars(next_trend, n, "np.zeros(n, dtype=np.int32)");
    Local<float, 1> max_low_price;
    max_low_price.assign(np_new(Name::zeros, n, Name::float32));
    require_bars(max_low_price, n, "np.zeros(n, dtype=np.float32)");
    Local<float, 1> min_high_price;
    min_high_price.assign(np_new(Name::zeros, n, Name::float32));
    require_bars(min_high_price, n, "np.zeros(n, dtype=np.float32)");
    ht::trend_pass({high.line(), low.line(), close.line(), high_price.line().as_const(),
                    low_price.line().as_const(), highma.line(), lowma.line(), trend.line(),
                    next_trend.line(), max_low_price.line(), min_high_price.line()},
                   n);

    // The line pass: up, down, the channel and the arrows.
    Local<float, 1> up, down, atr_high, atr_low, arrow_up, arrow_down;
    Local<float, 1>* const lines[] = {&up, &down, &atr_high, &atr_low, &arrow_up, &arrow_down};
    for (Local<float, 1>* a : lines) {
        a->assign(np_new(Name::zeros, n, Name::float32));
        require_bars(*a, n, "np.zeros(n, dtype=np.float32)");
    }
    ht::line_pass({tr.line(), atr2.line(), dev.line(), max_low_price.line().as_const(),
                   min_high_price.line().as_const(), trend.line().as_const(), up.line(), down.line(),
                   atr_high.line(), atr_low.line(), arrow_up.line(), arrow_down.line()},
                  n);

    // The line: halftrend = np.where(trend == 0, up, down)
    Ref halftrend;
    {
        Ref np = global(Name::np);
        Ref where = getattr(np.get(), Name::where);
        Ref is_up = check(PyObject_RichCompare(trend.get(), state.int0, Py_EQ));
        halftrend = call(where.get(), {is_up.get(), up.get(), down.get()});
    }
    // The markers: buy / sell = np.where((trend == a) & (np.roll(trend, 1) == b), 1, 0)
    auto marker = [&](PyObject* now, PyObject* before) {
        Ref np = global(Name::np);
        Ref where = getattr(np.get(), Name::where);
        Ref is_now = check(PyObject_RichCompare(trend.get(), now, Py_EQ));
        // `np.where(... np.roll(...) ...)` names `np` twice; each is looked
        // up when evaluated, as in the literal code. Keep the second lookup.
        Ref np2 = global(Name::np);
        Ref roll = getattr(np2.get(), Name::roll);
        Ref rolled = call(roll.get(), {trend.get(), state.int1});
        Ref was = check(PyObject_RichCompare(rolled.get(), before, Py_EQ));
        Ref both = check(PyNumber_And(is_now.get(), was.get()));
        return call(where.get(), {both.get(), state.int1, state.int0});
    };
    Ref buy = marker(state.int0, state.int1);
    Ref sell = marker(state.int1, state.int0);

    // The result dictionary.
    return make_result(halftrend.get(), atr_high.get(), atr_low.get(), arrow_up.get(),
                       arrow_down.get(), buy.get(), sell.get());
}

PyObject* halftrend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary("kestrun.halftrend", [&] {
        auto [high, low, close, tr, amplitude, channel_deviation] =
            bind<Fn::halftrend>(args, nargs, kwnames);

        const std::int64_t n = high.shape(0);
        require_int32(n, "length of 'high'");
        check_limits(n, amplitude, low.shape(0), close.shape(0), tr.shape(0));

        const WindowReducer reduce{high.obj(), low.obj(), amplitude};
        if (fused_path_applies({high.obj(), low.obj(), close.obj(), tr.obj()}, n, low.shape(0),
                               tr.shape(0), channel_deviation)) {
            if (Ref r = halftrend_fast(high, low, close, tr, n, amplitude, channel_deviation, reduce))
                return r;
        }
        return halftrend_generic(high, low, close, tr, n, amplitude, channel_deviation, reduce);
    });
}

}  // namespace

KR_METHOD(halftrend)

}  // namespace kr
