// The batch functions: one per kestrun function, over a universe of rows.
//
// For each row the plan mirrors the choice kestrun makes for that row: the
// rows its fast path would compute are computed here by the same kernels;
// every other row (one kestrun refuses, or one it computes through its
// generic path) is handed to kestrun itself.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include <cstdint>

#include "frame/float64_dot.hpp"
#include "kernels/work.hpp"
#include "many/engine.hpp"
#include "many/functions.hpp"
#include "many/numpy_api.hpp"

namespace kr::many {
namespace {

Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }
Ref py_int(long v) { return check(PyLong_FromLong(v)); }

// `rows` is the first array argument; `others` the rest, whose refused
// entries stop the loop as well.
Plan plan_for(Fn fn, const RowsBase& rows, int limit, double ns_per_bar,
              std::initializer_list<const RowsBase*> others = {}) {
    Plan p{fn, rows.form(), rows.count(), {}, {}, {}, 0, ns_per_bar, 0, limit};
    p.via_kestrun.assign(std::size_t(p.rows), 0);
    p.refused.assign(std::size_t(p.rows), 0);
    p.lens.assign(std::size_t(p.rows), 0);
    for (std::int64_t i = 0; i < p.rows; ++i) {
        bool refused = rows.refused(i);
        for (const RowsBase* o : others) refused = refused || o->refused(i);
        p.refused[std::size_t(i)] = refused;
    }
    return p;
}

// Marks row i for kestrun or counts its bars as fused work.
void decide(Plan& p, std::int64_t i, bool fused, std::int64_t out_len, std::int64_t bars) {
    p.lens[std::size_t(i)] = out_len;
    if (fused) p.work_bars += bars;
    else p.via_kestrun[std::size_t(i)] = 1;
}

// In the 2-D form every row has the same result shape, whatever its path,
// and a universe of no rows has it too.
void uniform_lengths(Plan& p, std::int64_t len) {
    if (p.form != Form::two_d) return;
    p.row_len = len < 0 ? 0 : len;
    p.lens.assign(std::size_t(p.rows), p.row_len);
}

// The window routine for averages of these lengths: the model where the
// gate has shown it to be NumPy's routine (decided here, under the
// interpreter lock, before any worker starts), the routine itself otherwise.
WindowDots window_dots(std::int64_t period1, std::int64_t period2) {
    WindowDots d;
    d.dot = float64_dot();
    const dotmodel::WindowsFn m1 = float64_window_model(period1), m2 = float64_window_model(period2);
    d.model = m1 ? m1 : m2;
    if (m1) d.modelled[0] = period1;
    if (m2) d.modelled[1] = period2;
    return d;
}

template <std::size_t N>
Ref kestrun_row(Fn fn, PyObject* function, std::int64_t i, const RowsBase* const (&rows)[N],
                std::initializer_list<PyObject*> scalars) {
    Ref objs[N];
    PyObject* args[N + 2];
    std::size_t k = 0;
    for (; k < N; ++k) {
        objs[k] = rows[k]->object(i);
        args[k] = objs[k].get();
    }
    for (PyObject* s : scalars) args[k++] = s;
    return call_for_row(fn, function, i, args, k);
}

// The typenums of a keyed result, one per key of the function's row.
std::vector<int> keyed_typenums(const Signature& sig) {
    std::vector<int> typenums;
    for (int k = 0; k < sig.nkeys; ++k)
        typenums.push_back(sig.result_keys[k].element == ResultElement::float32 ? NPY_FLOAT32 : NPY_INTP);
    return typenums;
}

// ewma and ema2: kestrun has no other path for them.
template <Fn F>
Ref exponential(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [series, scalar, limit] = bind<F>(args, nargs, kwnames);
    Plan plan = plan_for(F, series, limit, work::kEwmaPerElement);
    for (std::int64_t i = 0; i < plan.rows; ++i)
        decide(plan, i, series.usable(i), series.length(i), series.length(i));
    uniform_lengths(plan, series.bars());
    const double alpha = F == Fn::ema2 ? ema2_weight(scalar) : scalar;
    Ref scalar_obj = py_float(scalar);
    const RowsBase* const rows[] = {&series};
    Outputs out;
    const lanes::Table* const lane_kernels = lane_table;
    return run_universe(
        plan, out, {NPY_FLOAT32}, 1, [&](std::int64_t i, PyObject* f) { return kestrun_row(F, f, i, rows, {scalar_obj.get()}); },
        [&](std::int64_t i, Scratch&) {
            ewma_row(series.row(i), out.blocks[0].row<float>(i), alpha);
            return true;
        },
        lane_kernels ? lane_kernels->max_rows : 0, lane_kernels ? lane_kernels->vector_rows : 1,
        [&](const std::int64_t* group, int count, unsigned char* alone) {
            lanes::InRow in[kMaxLaneRows];
            float* dst[kMaxLaneRows];
            for (int k = 0; k < count; ++k) {
                in[k] = lane_row(series.row(group[k]));
                dst[k] = out.blocks[0].row<float>(group[k]);
                alone[k] = 0;
            }
            lane_kernels->ewma(in, dst, count, alpha);
        });
}

PyObject* ewma(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] { return exponential<Fn::ewma>(args, nargs, kwnames); });
}

PyObject* ema2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] { return exponential<Fn::ema2>(args, nargs, kwnames); });
}

// tema3's rows of one length from 16384 bars on are split in time over the
// participants (engine.hpp, TimeSplit), in about twelve segments of whole
// kilobars, at least 2048 bars each (a group of 16 rows: about 0.04 ms of
// one core). Measured on 6 threads of the AVX2 machine (100 rows, paired
// runs): segments of 8192 bars at 10^5 bars (4096 and 16384 no better),
// 2048 at 2 x 10^4 bars (8192 were no faster than whole groups there).
constexpr TimeSplit kTema3Split{16384, 12, 1024, 2048};

PyObject* tema3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        auto [source, length, limit] = bind<Fn::tema3>(args, nargs, kwnames);
        Plan plan = plan_for(Fn::tema3, source, limit, work::kTema3BatchPerBar);
        // kestrun fuses exact ndarrays only.
        for (std::int64_t i = 0; i < plan.rows; ++i)
            decide(plan, i, source.usable(i) && source.exact(i), source.length(i), source.length(i));
        uniform_lengths(plan, source.bars());
        Ref length_obj = py_float(length);
        const RowsBase* const rows[] = {&source};
        Outputs out;
        const lanes::Table* const lane_kernels = lane_table;
        const double w = ema2_weight(length);
        // e1, e2 and e3 of each row after its last segment so far.
        std::vector<std::array<float, 3>> averages;
        const TimeSplit& split = kTema3Split;
        if (lane_kernels && plan.limit > 1 &&
            std::any_of(plan.lens.begin(), plan.lens.end(), [&](std::int64_t n) { return n >= split.min_bars; }))
            averages.resize(std::size_t(plan.rows));
        return run_universe(
            plan, out, {NPY_FLOAT32}, 1,
            [&](std::int64_t i, PyObject* f) { return kestrun_row(Fn::tema3, f, i, rows, {length_obj.get()}); },
            [&](std::int64_t i, Scratch&) { return tema3_row(source.row(i), out.blocks[0].row<float>(i), length); },
            lane_kernels ? lane_kernels->max_rows : 0, lane_kernels ? lane_kernels->vector_rows : 1,
            [&](const std::int64_t* group, int count, unsigned char* alone) {
                lanes::InRow in[kMaxLaneRows];
                float* dst[kMaxLaneRows];
                for (int k = 0; k < count; ++k) {
                    in[k] = lane_row(source.row(group[k]));
                    dst[k] = out.blocks[0].row<float>(group[k]);
                }
                lane_kernels->tema3(in, dst, count, w, alone);
            },
            split,
            [&](const std::int64_t* group, int count, std::int64_t t0, std::int64_t t1, unsigned char* alone) {
                lanes::InRow in[kMaxLaneRows];
                float* dst[kMaxLaneRows];
                float* state[kMaxLaneRows];
                for (int k = 0; k < count; ++k) {
                    const lanes::InRow row = lane_row(source.row(group[k]));
                    in[k] = {row.base + t0 * row.stride, t1 - t0, row.stride};
                    dst[k] = out.blocks[0].row<float>(group[k]) + t0;
                    state[k] = averages[std::size_t(group[k])].data();
                }
                lane_kernels->tema3_from(in, dst, count, w, t0 == 0 ? nullptr : state, state, alone);
            });
    });
}

// Without AVX2, halftrend's rows go in pairs of one length: the two rows'
// tema3 chains (high and low of each, two lanes of one vector per row) run
// in one loop, where each row's conversions and roundings fill the other's
// waits; the rolling extremes and the bar rules run row by row as before.
// On the AVX2 machine measured (paired runs, threads=1), 0 to 5 % less time
// than one row at a time at 100 x 5000 (by the load), 4 to 5 % at 100 x 500.
// With AVX2 every row runs alone through the single-row kernel built for
// AVX2, 10 to 20 % faster than the pairs (docs/many_symbols.md).
constexpr int kHalftrendPairRows = 2;

// With AVX2, a universe whose inputs and results fit in this many bytes
// runs in lock-step groups (lanes.hpp): the rules of eight rows in one
// vector, each lane with its row's operations and roundings. Out of the
// caches the groups lose: their reads and writes take 16 rows at a time in
// short runs (64 bars), which this machine's memory serves at a third of
// the rate of one row's long runs, and the single-row kernel is faster
// there. Measured on one core of the AVX2 machine (C++ loops over both):
// 100 x 500 bars 7.0-8.9 against 12.4-15.5 ns per bar, 400 x 250 7.1
// against 13.4, 32 x 5000 (8.3 MB) 7.5 against 8.7, 64 x 5000 (16.6 MB)
// 10.9 against 9.1.
constexpr std::int64_t kHalftrendLockStepBytes = std::int64_t(8) << 20;
// The bytes a bar of halftrend reads and writes: four float32 inputs, five
// float32 results and two int64 markers.
constexpr std::int64_t kHalftrendBytesPerBar = 4 * 4 + 5 * 4 + 2 * 8;

PyObject* halftrend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        auto [high, low, close, tr, amplitude, channel_deviation, limit] = bind<Fn::halftrend>(args, nargs, kwnames);
        constexpr const Signature& sig = signature(Fn::halftrend);
        same_shape(high, low, sig, 0, 1);
        same_shape(high, close, sig, 0, 2);
        same_shape(high, tr, sig, 0, 3);
        Plan plan = plan_for(Fn::halftrend, high, limit, work::kHalftrendBatchPerBar, {&low, &close, &tr});
        for (std::int64_t i = 0; i < plan.rows; ++i) {
            const std::int64_t n = high.length(i);
            // kestrun's limits, then the conditions of its fused path.
            const bool fused = high.usable(i) && low.usable(i) && close.usable(i) && tr.usable(i) &&
                               high.exact(i) && low.exact(i) && close.exact(i) && tr.exact(i) &&
                               ht::within_limits(n, amplitude, low.length(i), close.length(i), tr.length(i)) &&
                               ht::fused_applies(n, low.length(i), tr.length(i), channel_deviation);
            decide(plan, i, fused, n, n);
        }
        uniform_lengths(plan, high.bars());
        Ref amplitude_obj = py_int(amplitude);
        Ref cd_obj = py_float(channel_deviation);
        const RowsBase* const rows[] = {&high, &low, &close, &tr};
        Outputs out;
        out.keys = sig.result_keys;
        // Where the lock-step kernels run AVX2 or wider, the rows run the
        // single-row kernel compiled for AVX2 (halftrend_avx2.hpp), or in
        // lock-step groups when the universe stays in the caches.
        const bool wide = lanes::avx2_or_wider(lane_table);
        const lanes::Table* const lock_step =
            wide && amplitude <= lanes::kMaxLaneWindow &&
                    plan.work_bars <= kHalftrendLockStepBytes / kHalftrendBytesPerBar
                ? lane_table
                : nullptr;
        const double weight = ht::tema3_weight(amplitude);
        const float cd = static_cast<float>(channel_deviation);
        // Row i's seven results in the blocks.
        auto results = [&out](std::int64_t i) {
            const auto& bl = out.blocks;
            return HalftrendRow{bl[0].row<float>(i), bl[1].row<float>(i), bl[2].row<float>(i), bl[3].row<float>(i),
                                bl[4].row<float>(i), bl[5].row<std::int64_t>(i), bl[6].row<std::int64_t>(i)};
        };
        return run_universe(
            plan, out, keyed_typenums(sig), 1,
            [&](std::int64_t i, PyObject* f) {
                return kestrun_row(Fn::halftrend, f, i, rows, {amplitude_obj.get(), cd_obj.get()});
            },
            [&](std::int64_t i, Scratch&) {
                const HalftrendRow o = results(i);
                if (wide)
                    return halftrend_row<halftrend_avx2::FusedHalftrend>(high.row(i), low.row(i), close.row(i),
                                                                         tr.row(i), amplitude, channel_deviation, o);
                return halftrend_row(high.row(i), low.row(i), close.row(i), tr.row(i), amplitude, channel_deviation, o);
            },
            // Without AVX2: rows in pairs of one length, whose tema3 chains
            // share a loop; any other group (a single row, a pair of two
            // lengths) and a row that declines run through the single-row
            // kernel above. With AVX2 every row runs alone, but in a
            // universe within the caches, where the rows go in lock-step
            // groups, in vectors of the rules' width; a row a group
            // declines runs alone.
            lock_step ? lock_step->max_rows : wide ? 0 : kHalftrendPairRows,
            lock_step ? 2 * lock_step->vector_rows : 1,
            [&](const std::int64_t* group, int count, unsigned char* alone) {
                if (lock_step) {
                    lanes::HalftrendIn in[kMaxLaneRows];
                    lanes::HalftrendOut o[kMaxLaneRows];
                    for (int k = 0; k < count; ++k) {
                        const std::int64_t i = group[k];
                        in[k] = {lane_row(high.row(i)), lane_row(low.row(i)), lane_row(close.row(i)),
                                 lane_row(tr.row(i))};
                        o[k] = results(i);
                    }
                    lock_step->halftrend(in, o, count, amplitude, weight, cd, alone);
                    return;
                }
                if (count != 2 || high.length(group[0]) != high.length(group[1])) return;
                Strided<const float> in[2][4];
                HalftrendRow o[2];
                for (int k = 0; k < 2; ++k) {
                    const std::int64_t i = group[k];
                    in[k][0] = high.row(i), in[k][1] = low.row(i), in[k][2] = close.row(i), in[k][3] = tr.row(i);
                    o[k] = results(i);
                }
                bool ok[2];
                halftrend_rows_two(in, amplitude, channel_deviation, o, ok);
                for (int k = 0; k < 2; ++k) alone[k] = !ok[k];
            });
    });
}

PyObject* ema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        auto [x, period, limit] = bind<Fn::ema>(args, nargs, kwnames);
        Plan plan = plan_for(Fn::ema, x, limit,
                             work::kEmaBatchPerBar + work::kEmaBatchPerBarAndPeriod * double(period < 0 ? 0 : period));
        for (std::int64_t i = 0; i < plan.rows; ++i) {
            const std::int64_t n = x.length(i);
            // Negative lengths go to kestrun, where NumPy raises its own error.
            const bool valid = ema_windows_fit(n, period);
            decide(plan, i, valid && x.usable(i) && x.exact(i), valid ? n - period + 1 : 0, n);
        }
        uniform_lengths(plan, x.bars() - period + 1);
        WindowDots dots = window_dots(period, -1);
        // Rows of a strided or column-major universe: the strided loop's model.
        dots.strided = float64_strided_window_model(period);
        if (dots.strided) dots.strided_period = period;
        Ref period_obj = py_int(period);
        const RowsBase* const rows[] = {&x};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 1, [&](std::int64_t i, PyObject* f) { return kestrun_row(Fn::ema, f, i, rows, {period_obj.get()}); },
            [&](std::int64_t i, Scratch& s) { return ema_row(x.row(i), period, dots, out.blocks[0].row<double>(i), s); });
    });
}

double range_cost(int range_period) {
    return work::kRangeSizeBatchPerBar + work::kRangeSizeBatchPerBarAndPeriod * double(range_period < 0 ? 0 : range_period);
}

PyObject* range_size(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        auto [arr, range_period, range_multiplier, limit] = bind<Fn::range_size>(args, nargs, kwnames);
        Plan plan = plan_for(Fn::range_size, arr, limit, range_cost(range_period));
        for (std::int64_t i = 0; i < plan.rows; ++i)
            decide(plan, i, arr.usable(i) && range_size_fits(arr.length(i), range_period), arr.length(i), arr.length(i));
        uniform_lengths(plan, arr.bars());
        const WindowDots dots = window_dots(range_period, 2 * std::int64_t(range_period) - 1);
        const double nan = numpy_nan();
        Ref period_obj = py_int(range_period);
        Ref multiplier_obj = py_float(range_multiplier);
        const RowsBase* const rows[] = {&arr};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 1,
            [&](std::int64_t i, PyObject* f) {
                return kestrun_row(Fn::range_size, f, i, rows, {period_obj.get(), multiplier_obj.get()});
            },
            [&](std::int64_t i, Scratch& s) {
                return range_size_row(arr.row(i), range_period, range_multiplier, nan, dots,
                                      out.blocks[0].row<double>(i), s);
            });
    });
}

PyObject* range_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        auto [x, r, limit] = bind<Fn::range_filter>(args, nargs, kwnames);
        same_shape(x, r, signature(Fn::range_filter), 0, 1);
        Plan plan = plan_for(Fn::range_filter, x, limit, work::kRangeFilterBatchPerBar, {&r});
        for (std::int64_t i = 0; i < plan.rows; ++i) {
            const std::int64_t n = x.length(i);
            decide(plan, i, x.usable(i) && r.usable(i) && range_filter_fits(n, r.length(i)), n, n);
        }
        uniform_lengths(plan, x.bars());
        const RowsBase* const rows[] = {&x, &r};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 3, [&](std::int64_t i, PyObject* f) { return kestrun_row(Fn::range_filter, f, i, rows, {}); },
            [&](std::int64_t i, Scratch&) {
                range_filter_row(x.row(i), r.row(i), x.length(i), out.blocks[0].row<double>(i), out.blocks[0].series_step(i));
                return true;
            });
    });
}

PyObject* dalvorex_swing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        auto [arr, swing_period, swing_multiplier, limit] = bind<Fn::dalvorex_swing>(args, nargs, kwnames);
        Plan plan = plan_for(Fn::dalvorex_swing, arr, limit, range_cost(swing_period) + work::kRangeFilterBatchPerBar);
        for (std::int64_t i = 0; i < plan.rows; ++i)
            decide(plan, i, arr.usable(i) && range_size_fits(arr.length(i), swing_period), arr.length(i), arr.length(i));
        uniform_lengths(plan, arr.bars());
        const WindowDots dots = window_dots(swing_period, 2 * std::int64_t(swing_period) - 1);
        const double nan = numpy_nan();
        Ref period_obj = py_int(swing_period);
        Ref multiplier_obj = py_float(swing_multiplier);
        const RowsBase* const rows[] = {&arr};
        Outputs out;
        return run_universe(
            plan, out, {NPY_FLOAT64}, 3,
            [&](std::int64_t i, PyObject* f) {
                return kestrun_row(Fn::dalvorex_swing, f, i, rows, {period_obj.get(), multiplier_obj.get()});
            },
            [&](std::int64_t i, Scratch& s) {
                const Strided<const double> a = arr.row(i);
                ensure(s.e, a.len);
                if (!range_size_row(a, swing_period, swing_multiplier, nan, dots, s.e.data(), s)) return false;
                const Strided<const double> smrng{reinterpret_cast<const char*>(s.e.data()), a.len, sizeof(double)};
                range_filter_row(a, smrng, a.len, out.blocks[0].row<double>(i), out.blocks[0].series_step(i));
                return true;
            });
    });
}

template <auto F>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(F));
}

}  // namespace

// The method table, one entry per row of the function table with a batch
// form, in table order (start-up fills in their docstrings), then run_starts.
#define KR_BATCH_ENTRY_BATCH(fn) {#fn, fastcall<fn>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
#define KR_BATCH_ENTRY_NO_BATCH(fn)
#define KR_BATCH_ENTRY(batch, fn) KR_BATCH_ENTRY_##batch(fn)
#define KR_BATCH_FORM(batch, live) batch
#define KR_BATCH_EXPAND(macro, args) macro args
#define FUNCTION(fn, conv, params, fast, forms, keys, stub) \
    KR_BATCH_EXPAND(KR_BATCH_ENTRY, (KR_BATCH_EXPAND(KR_BATCH_FORM, forms), fn))
#define FORMS(batch, live) (batch, live)
PyMethodDef methods[] = {
#include "kestrun/table/functions.def"
    {"run_starts", fastcall<run_starts>(), METH_FASTCALL | METH_KEYWORDS, run_starts_doc},
    {nullptr, nullptr, 0, nullptr},
};
#undef FUNCTION
#undef FORMS

}  // namespace kr::many

namespace kr::many {

bool describe_methods() {
    static std::string docs[kFnCount];
    for (PyMethodDef* m = methods; m->ml_name; ++m) {
        int f = 0;
        while (f < kFnCount && std::strcmp(table::kRows.rows[f].name, m->ml_name) != 0) ++f;
        if (f == kFnCount) continue;  // run_starts: its own docstring
        const Signature& sig = table::kRows.rows[f];
        std::string doc = std::string(sig.name) + "(";
        for (int p = 0; p < sig.nparams; ++p) {
            const Param& prm = sig.params[p];
            if (p) doc.append(", ");
            doc.append(prm.name);
            if (!prm.optional) continue;
            doc.push_back('=');
            if (prm.kind == Kind::integer) {
                doc.append(std::to_string(prm.int_default));
            } else {
                char* text = PyOS_double_to_string(prm.real_default, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                if (!text) return false;
                doc.append(text);
                PyMem_Free(text);
            }
        }
        doc.append(", *, threads=None)\n--\n\nkestrun.");
        doc.append(sig.name);
        doc.append(" of every row.");
        docs[f] = std::move(doc);
        m->ml_doc = docs[f].c_str();
    }
    return true;
}

}  // namespace kr::many
