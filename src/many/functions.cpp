// The batch functions: one per kestrun function, over a universe of rows.
//
// For each row the plan mirrors the choice kestrun makes for that row: the
// rows its fast path would compute are computed here by the same kernels;
// every other row (one kestrun refuses, or one it computes through its
// generic path) is handed to kestrun itself.
#include <climits>
#include <cstdint>

#include "many/engine.hpp"
#include "many/functions.hpp"
#include "many/numpy_api.hpp"

namespace kr {
DotFn float64_dot() {
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    DotFn dot = reinterpret_cast<DotFn>(PyDataType_GetArrFuncs(descr)->dotfunc);
    Py_DECREF(descr);
    return dot;
}
}  // namespace kr

namespace kr::many {
namespace {

Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref py_int(long v) { return check(PyLong_FromLong(v)); }

constexpr std::int64_t kMaxBars = INT32_MAX;

Plan plan_for(Fn fn, const RowsBase& rows, int limit, double ns_per_bar) {
    Plan p{fn, rows.form(), rows.count(), {}, {}, ns_per_bar, 0, limit};
    p.via_kestrun.assign(std::size_t(p.rows), 0);
    p.lens.assign(std::size_t(p.rows), 0);
    return p;
}

// Marks row i for kestrun or counts its bars as fused work.
void decide(Plan& p, std::int64_t i, bool fused, std::int64_t out_len, std::int64_t bars) {
    p.lens[std::size_t(i)] = out_len;
    if (fused) p.work_bars += bars;
    else p.via_kestrun[std::size_t(i)] = 1;
}

// In the 2-D form every row has the same result shape, whatever its path.
void uniform_lengths(Plan& p, std::int64_t len) {
    if (p.form == Form::two_d) p.lens.assign(std::size_t(p.rows), len < 0 ? 0 : len);
}

template <std::size_t N>
Ref kestrun_row(Fn fn, std::int64_t i, const RowsBase* const (&rows)[N], std::initializer_list<PyObject*> scalars) {
    Ref objs[N];
    PyObject* args[N + 2];
    std::size_t k = 0;
    for (; k < N; ++k) {
        objs[k] = rows[k]->object(i);
        args[k] = objs[k].get();
    }
    for (PyObject* s : scalars) args[k++] = s;
    return call_for_row(fn, i, args, k);
}

constexpr const char* kEwmaParams[] = {"series", "alpha"};
constexpr Signature kEwma{"ewma", kEwmaParams, 2, 2};
constexpr const char* kEma2Params[] = {"source", "length"};
constexpr Signature kEma2{"ema2", kEma2Params, 2, 2};
constexpr Signature kTema3{"tema3", kEma2Params, 2, 2};
constexpr const char* kHalftrendParams[] = {"high", "low", "close", "tr", "amplitude", "channel_deviation"};
constexpr Signature kHalftrend{"halftrend", kHalftrendParams, 6, 4};
constexpr const char* kEmaParams[] = {"x", "period"};
constexpr Signature kEma{"ema", kEmaParams, 2, 2};
constexpr const char* kRangeSizeParams[] = {"arr", "range_period", "range_multiplier"};
constexpr Signature kRangeSize{"range_size", kRangeSizeParams, 3, 3};
constexpr const char* kRangeFilterParams[] = {"x", "r"};
constexpr Signature kRangeFilter{"range_filter", kRangeFilterParams, 2, 2};
constexpr const char* kSwingParams[] = {"arr", "swing_period", "swing_multiplier"};
constexpr Signature kSwing{"dalvorex_swing", kSwingParams, 3, 3};

constexpr const char* kHalftrendKeys[] = {"halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"};

// ewma and ema2: kestrun has no other path for them.
Ref exponential(Fn fn, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound b;
    bind(sig, args, nargs, kwnames, b);
    const double scalar = to_double(b.obj[1]);
    const int limit = thread_limit(b.threads);
    Rows<float> series;
    series.read(b.obj[0], sig.name, sig.params[0], fmt::Elem::float32);
    Plan plan = plan_for(fn, series, limit, 1.5);
    for (std::int64_t i = 0; i < plan.rows; ++i)
        decide(plan, i, series.usable(i), series.length(i), series.length(i));
    if (series.count() > 0) uniform_lengths(plan, series.length(0));
    const double alpha = fn == Fn::ema2 ? ema2_weight(scalar) : scalar;
    Ref scalar_obj = py_float(scalar);
    const RowsBase* const rows[] = {&series};
    Outputs out;
    return run_universe(
        plan, out, {NPY_FLOAT32}, 1, [&](std::int64_t i) { return kestrun_row(fn, i, rows, {scalar_obj.get()}); },
        [&](std::int64_t i, Scratch&) {
            ewma_row(series.row(i), out.blocks[0].row<float>(i), alpha);
            return true;
        });
}

PyObject* ewma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] { return exponential(Fn::ewma, kEwma, args, nargs, kwnames); });
}

PyObject* ema2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] { return exponential(Fn::ema2, kEma2, args, nargs, kwnames); });
}

PyObject* tema3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Bound b;
        bind(kTema3, args, nargs, kwnames, b);
        const double length = to_double(b.obj[1]);
        const int limit = thread_limit(b.threads);
        Rows<float> source;
        source.read(b.obj[0], "tema3", "source", fmt::Elem::float32);
        Plan plan = plan_for(Fn::tema3, source, limit, 2.5);
        // kestrun fuses exact ndarrays only.
        for (std::int64_t i = 0; i < plan.rows; ++i)
            decide(plan, i, source.usable(i) && source.exact(i), source.length(i), source.length(i));
        if (source.count() > 0) uniform_lengths(plan, source.length(0));
        Ref length_obj = py_float(length);
        const RowsBase* const rows[] = {&source};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT32}, 1,
            [&](std::int64_t i) { return kestrun_row(Fn::tema3, i, rows, {length_obj.get()}); },
            [&](std::int64_t i, Scratch&) { return tema3_row(source.row(i), out.blocks[0].row<float>(i), length); });
    });
}

PyObject* halftrend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Bound b;
        bind(kHalftrend, args, nargs, kwnames, b);
        const int amplitude = b.obj[4] ? to_int(b.obj[4]) : 2;
        const double channel_deviation = b.obj[5] ? to_double(b.obj[5]) : 2.0;
        const int limit = thread_limit(b.threads);
        Rows<float> high, low, close, tr;
        high.read(b.obj[0], "halftrend", "high", fmt::Elem::float32);
        low.read(b.obj[1], "halftrend", "low", fmt::Elem::float32);
        close.read(b.obj[2], "halftrend", "close", fmt::Elem::float32);
        tr.read(b.obj[3], "halftrend", "tr", fmt::Elem::float32);
        same_shape(high, low, "halftrend", "high", "low");
        same_shape(high, close, "halftrend", "high", "close");
        same_shape(high, tr, "halftrend", "high", "tr");
        const bool cd_fits =
            !ht::cast_event(channel_deviation, static_cast<float>(channel_deviation));
        Plan plan = plan_for(Fn::halftrend, high, limit, 8.0);
        for (std::int64_t i = 0; i < plan.rows; ++i) {
            const std::int64_t n = high.length(i);
            // kestrun's limits, then the conditions of its fused path.
            const bool fused = high.usable(i) && low.usable(i) && close.usable(i) && tr.usable(i) &&
                               high.exact(i) && low.exact(i) && close.exact(i) && tr.exact(i) && n <= kMaxBars &&
                               amplitude >= 1 && amplitude <= n && amplitude <= INT32_MAX / 2 &&
                               low.length(i) == n && tr.length(i) == n && close.length(i) >= n && cd_fits;
            decide(plan, i, fused, n, n);
        }
        if (high.count() > 0) uniform_lengths(plan, high.length(0));
        Ref amplitude_obj = py_int(amplitude);
        Ref cd_obj = py_float(channel_deviation);
        const RowsBase* const rows[] = {&high, &low, &close, &tr};
        Outputs out;
        out.keys = kHalftrendKeys;
        return run_universe(
            plan, out, {NPY_FLOAT32, NPY_FLOAT32, NPY_FLOAT32, NPY_FLOAT32, NPY_FLOAT32, NPY_INTP, NPY_INTP}, 1,
            [&](std::int64_t i) {
                return kestrun_row(Fn::halftrend, i, rows, {amplitude_obj.get(), cd_obj.get()});
            },
            [&](std::int64_t i, Scratch&) {
                const auto& bl = out.blocks;
                const HalftrendRow o{bl[0].row<float>(i), bl[1].row<float>(i), bl[2].row<float>(i),
                                     bl[3].row<float>(i), bl[4].row<float>(i), bl[5].row<std::int64_t>(i),
                                     bl[6].row<std::int64_t>(i)};
                return halftrend_row(high.row(i), low.row(i), close.row(i), tr.row(i), amplitude, channel_deviation, o);
            });
    });
}

PyObject* ema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Bound b;
        bind(kEma, args, nargs, kwnames, b);
        const int period = to_int(b.obj[1]);
        const int limit = thread_limit(b.threads);
        Rows<double> x;
        x.read(b.obj[0], "ema", "x", fmt::Elem::float64);
        Plan plan = plan_for(Fn::ema, x, limit, 3.0 + 0.3 * double(period < 0 ? 0 : period));
        for (std::int64_t i = 0; i < plan.rows; ++i) {
            const std::int64_t n = x.length(i);
            const std::int64_t count = n - period + 1;
            // Negative lengths go to kestrun, where NumPy raises its own error.
            const bool valid = n <= kMaxBars && period >= 0 && count >= 0 && count <= kMaxBars;
            decide(plan, i, valid && x.usable(i) && x.exact(i), valid ? count : 0, n);
        }
        if (x.count() > 0) uniform_lengths(plan, x.length(0) - period + 1);
        const DotFn dot = float64_dot();
        Ref period_obj = py_int(period);
        const RowsBase* const rows[] = {&x};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 1, [&](std::int64_t i) { return kestrun_row(Fn::ema, i, rows, {period_obj.get()}); },
            [&](std::int64_t i, Scratch& s) {
                ema_row(x.row(i), period, dot, out.blocks[0].row<double>(i), s);
                return true;
            });
    });
}

// range_size's native smoothing applies exactly when both windows fit.
bool range_fits(std::int64_t n, int range_period) {
    return n <= kMaxBars && range_period >= 1 && n - 3 * std::int64_t(range_period) + 3 >= 0;
}

double range_cost(int range_period) { return 5.0 + 0.75 * double(range_period < 0 ? 0 : range_period); }

PyObject* range_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Bound b;
        bind(kRangeSize, args, nargs, kwnames, b);
        const int range_period = to_int(b.obj[1]);
        const double range_multiplier = to_double(b.obj[2]);
        const int limit = thread_limit(b.threads);
        Rows<double> arr;
        arr.read(b.obj[0], "range_size", "arr", fmt::Elem::float64);
        Plan plan = plan_for(Fn::range_size, arr, limit, range_cost(range_period));
        for (std::int64_t i = 0; i < plan.rows; ++i)
            decide(plan, i, arr.usable(i) && range_fits(arr.length(i), range_period), arr.length(i), arr.length(i));
        if (arr.count() > 0) uniform_lengths(plan, arr.length(0));
        const DotFn dot = float64_dot();
        const double nan = numpy_nan();
        Ref period_obj = py_int(range_period);
        Ref multiplier_obj = py_float(range_multiplier);
        const RowsBase* const rows[] = {&arr};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 1,
            [&](std::int64_t i) {
                return kestrun_row(Fn::range_size, i, rows, {period_obj.get(), multiplier_obj.get()});
            },
            [&](std::int64_t i, Scratch& s) {
                range_size_row(arr.row(i), range_period, range_multiplier, nan, dot, out.blocks[0].row<double>(i), s);
                return true;
            });
    });
}

PyObject* range_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Bound b;
        bind(kRangeFilter, args, nargs, kwnames, b);
        const int limit = thread_limit(b.threads);
        Rows<double> x, r;
        x.read(b.obj[0], "range_filter", "x", fmt::Elem::float64);
        r.read(b.obj[1], "range_filter", "r", fmt::Elem::float64);
        same_shape(x, r, "range_filter", "x", "r");
        Plan plan = plan_for(Fn::range_filter, x, limit, 3.0);
        for (std::int64_t i = 0; i < plan.rows; ++i) {
            const std::int64_t n = x.length(i);
            decide(plan, i, x.usable(i) && r.usable(i) && n <= kMaxBars && r.length(i) >= n, n, n);
        }
        if (x.count() > 0) uniform_lengths(plan, x.length(0));
        const RowsBase* const rows[] = {&x, &r};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 3, [&](std::int64_t i) { return kestrun_row(Fn::range_filter, i, rows, {}); },
            [&](std::int64_t i, Scratch&) {
                range_filter_row(x.row(i), r.row(i), x.length(i), out.blocks[0].row<double>(i));
                return true;
            });
    });
}

PyObject* dalvorex_swing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        Bound b;
        bind(kSwing, args, nargs, kwnames, b);
        const int swing_period = to_int(b.obj[1]);
        const double swing_multiplier = to_double(b.obj[2]);
        const int limit = thread_limit(b.threads);
        Rows<double> arr;
        arr.read(b.obj[0], "dalvorex_swing", "arr", fmt::Elem::float64);
        Plan plan = plan_for(Fn::dalvorex_swing, arr, limit, range_cost(swing_period) + 3.0);
        for (std::int64_t i = 0; i < plan.rows; ++i)
            decide(plan, i, arr.usable(i) && range_fits(arr.length(i), swing_period), arr.length(i), arr.length(i));
        if (arr.count() > 0) uniform_lengths(plan, arr.length(0));
        const DotFn dot = float64_dot();
        const double nan = numpy_nan();
        Ref period_obj = py_int(swing_period);
        Ref multiplier_obj = py_float(swing_multiplier);
        const RowsBase* const rows[] = {&arr};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 3,
            [&](std::int64_t i) {
                return kestrun_row(Fn::dalvorex_swing, i, rows, {period_obj.get(), multiplier_obj.get()});
            },
            [&](std::int64_t i, Scratch& s) {
                const Strided<const double> a = arr.row(i);
                ensure(s.e, a.len);
                range_size_row(a, swing_period, swing_multiplier, nan, dot, s.e.data(), s);
                const Strided<const double> smrng{reinterpret_cast<const char*>(s.e.data()), a.len, sizeof(double)};
                range_filter_row(a, smrng, a.len, out.blocks[0].row<double>(i));
                return true;
            });
    });
}

template <auto F>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(F));
}

}  // namespace

PyMethodDef methods[] = {
    {"ewma", fastcall<ewma>(), METH_FASTCALL | METH_KEYWORDS,
     "ewma(series, alpha, *, threads=None)\n--\n\nkestrun.ewma of every row."},
    {"ema2", fastcall<ema2>(), METH_FASTCALL | METH_KEYWORDS,
     "ema2(source, length, *, threads=None)\n--\n\nkestrun.ema2 of every row."},
    {"tema3", fastcall<tema3>(), METH_FASTCALL | METH_KEYWORDS,
     "tema3(source, length, *, threads=None)\n--\n\nkestrun.tema3 of every row."},
    {"halftrend", fastcall<halftrend>(), METH_FASTCALL | METH_KEYWORDS,
     "halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0, *, threads=None)\n--\n\n"
     "kestrun.halftrend of every row."},
    {"ema", fastcall<ema>(), METH_FASTCALL | METH_KEYWORDS,
     "ema(x, period, *, threads=None)\n--\n\nkestrun.ema of every row."},
    {"range_size", fastcall<range_size>(), METH_FASTCALL | METH_KEYWORDS,
     "range_size(arr, range_period, range_multiplier, *, threads=None)\n--\n\nkestrun.range_size of every row."},
    {"range_filter", fastcall<range_filter>(), METH_FASTCALL | METH_KEYWORDS,
     "range_filter(x, r, *, threads=None)\n--\n\nkestrun.range_filter of every row."},
    {"dalvorex_swing", fastcall<dalvorex_swing>(), METH_FASTCALL | METH_KEYWORDS,
     "dalvorex_swing(arr, swing_period, swing_multiplier, *, threads=None)\n--\n\n"
     "kestrun.dalvorex_swing of every row."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kr::many
