// The cores of the live functions: the kernels' per-series steps over every
// symbol of a block, and NumPy's reports of the floating-point conditions the
// batch functions report for the same bars.
#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/block_memory.hpp"
#include "frame/float64_dot.hpp"
#include "frame/gil.hpp"
#include "frame/numpy_api.hpp"
#include "kernels/thread_pool.hpp"
#include "kernels/halftrend_kernel.hpp"
#include "kernels/live_averages.hpp"
#include "kernels/live_halftrend.hpp"
#include "kernels/live_range.hpp"
#include "live/core.hpp"

namespace kr::live {
namespace {

using Hits = std::vector<std::int64_t>;

// The element type of a row's arrays (its first array parameter's).
template <class E>
struct ElemOf;
template <>
struct ElemOf<float> {
    static constexpr fmt::Elem value = fmt::Elem::float32;
};
template <>
struct ElemOf<double> {
    static constexpr fmt::Elem value = fmt::Elem::float64;
};
constexpr fmt::Elem kNoElem = fmt::Elem(0xff);
constexpr fmt::Elem first_elem(std::initializer_list<fmt::Elem> elems) {
    for (fmt::Elem e : elems)
        if (e != kNoElem) return e;
    return kNoElem;
}

#define ARRAY(n, elem, ndim) ElemOf<elem>::value
#define ARRAY_OR_NONE(n, elem, ndim) ElemOf<elem>::value
#define INT(n) kNoElem
#define INT_OR(n, d) kNoElem
#define REAL(n) kNoElem
#define REAL_OR(n, d) kNoElem
#define PARAMS(...) __VA_ARGS__
#define FUNCTION(fn, conv, params, ...) first_elem({params}),
constexpr fmt::Elem kElems[] = {
#include "kestrun/table/functions.def"
};
#undef FUNCTION
#include "kestrun/table/end_params.inc"

// A row's live form: its arrays in order, its scalars with their defaults.
constexpr Spec spec_from(Fn fn) {
    const Signature& sig = signature(fn);
    Spec s{fn, sig.name, {}, 0, kElems[int(fn)], {}, 0, sig.live};
    for (int p = 0; p < sig.nparams; ++p) {
        const Param& q = sig.params[p];
        if (q.kind == Kind::array) {
            s.arrays[s.narrays++] = q.name;
        } else {
            const bool integer = q.kind == Kind::integer;
            s.params[s.nparams++] = {q.name, integer ? 'i' : 'd', q.optional,
                                     integer ? double(q.int_default) : q.real_default};
        }
    }
    return s;
}

constexpr auto kSpecs = [] {
    std::array<Spec, kFnCount> specs{};
    for (int f = 0; f < kFnCount; ++f) specs[std::size_t(f)] = spec_from(Fn(f));
    return specs;
}();

// ---- shared plumbing ------------------------------------------------------------

// A new array of m rows (or m values when the update gave one bar per
// symbol) of k bars, `unit` values per bar.
struct Output {
    Ref array;
    char* data = nullptr;
    std::int64_t row_bytes = 0;

    Output(const Inputs& in, int typenum, int unit) {
        long dims[3];
        int nd = 0;
        dims[nd++] = long(in.m);
        if (in.two_d) dims[nd++] = long(in.k);
        if (unit > 1) dims[nd++] = unit;
        // Large outputs reuse mappings instead of faulting fresh pages in.
        array = new_block(nd, dims, typenum);
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        data = static_cast<char*>(PyArray_DATA(a));
        row_bytes = std::int64_t(PyArray_ITEMSIZE(a)) * in.k * unit;
    }
    template <class T>
    T* row(std::int64_t i) const {
        return reinterpret_cast<T*>(data + i * row_bytes);
    }
};

// Work of about `ns_per_bar` nanoseconds per bar, and the threads it is
// worth (at most the update's limit), as kestrun_many weighs its rows.
double work_of(const Inputs& in, double ns_per_bar) {
    return double(in.m) * (double(in.k) * ns_per_bar + 20.0);
}
int team_for(const Inputs& in, double ns_per_bar) {
    const double work = work_of(in, ns_per_bar);
    if (participants_for(work, 2) < 2) return 1;
    const int cpus = usable_cpus();
    return participants_for(work, in.threads > 0 && in.threads < cpus ? in.threads : cpus);
}

// body(begin, end, slot) over chunks of [0, n) on `team` threads of the
// pool (the calling one among them; `slot` < team names the thread, for its
// own scratch), with the interpreter lock released when `work` is worth it
// and Ctrl-C looked at by the calling thread between its chunks. Bodies call
// no Python; one that runs out of memory makes the update raise MemoryError.
template <class F>
void run_team(std::int64_t n, std::int64_t chunk, double work, int team, F&& body) {
    if (team < 2 && work < kReleaseMinWork) {
        // Short work (a tick of a few symbols): on this thread, as it is.
        body(0, n, 0);
        return;
    }
    struct Context {
        F* body;
        std::atomic<bool> failed{false};
    } context{&body};
    const ChunkFn chunk_fn = [](void* c, std::int64_t b, std::int64_t e, int slot) {
        auto* x = static_cast<Context*>(c);
        try {
            (*x->body)(b, e, slot);
        } catch (const std::exception&) {
            x->failed.store(true);
        }
    };
    bool finished;
    {
        GilRelease unlocked(work >= kReleaseMinWork);
        const StopFn stop = [](void* g) { return static_cast<GilRelease*>(g)->interrupted(); };
        finished = parallel_rows_until(n, chunk, team, chunk_fn, &context, stop, &unlocked);
    }
    if (!finished) fail();
    if (context.failed.load()) {
        PyErr_NoMemory();
        fail();
    }
}

// body(i, slot) for every symbol, on team_for(in, ns_per_bar) threads, in
// chunks of about 0.2 ms.
template <class F>
void for_symbols(const Inputs& in, double ns_per_bar, F&& body) {
    const double per_symbol = double(in.k) * ns_per_bar + 20.0;
    const std::int64_t group = std::max<std::int64_t>(1, std::int64_t(2.0e5 / per_symbol));
    run_team(in.m, group, work_of(in, ns_per_bar), team_for(in, ns_per_bar),
             [&](std::int64_t b0, std::int64_t b1, int slot) {
                 for (std::int64_t i = b0; i < b1; ++i) body(i, slot);
             });
}

// The same over groups of G symbols: body(i0, count, slot) with count G,
// except for the last group.
template <int G, class F>
void for_symbol_groups(const Inputs& in, double ns_per_bar, F&& body) {
    const double per_symbol = double(in.k) * ns_per_bar + 20.0;
    const std::int64_t groups = (in.m + G - 1) / G;
    const std::int64_t chunk = std::max<std::int64_t>(1, std::int64_t(2.0e5 / (per_symbol * G)));
    run_team(groups, chunk, work_of(in, ns_per_bar), team_for(in, ns_per_bar),
             [&](std::int64_t b0, std::int64_t b1, int slot) {
                 for (std::int64_t g = b0; g < b1; ++g) body(g * G, std::min<std::int64_t>(G, in.m - g * G), slot);
             });
}

// Whether any symbol is flagged.
bool any_of(const std::vector<unsigned char>& flags) {
    for (unsigned char f : flags)
        if (f) return true;
    return false;
}

Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }

// Argument `a` of a one-bar update as m contiguous floats: the array's own
// memory when it is contiguous, else a copy in `copy`.
const float* tick_samples(const Inputs& in, int a, std::vector<float>& copy) {
    const Py_buffer& b = in.buffers[a].get();
    if (b.strides[0] == Py_ssize_t(sizeof(float))) return static_cast<const float*>(b.buf);
    copy.resize(std::size_t(in.m));
    for (std::int64_t i = 0; i < in.m; ++i) copy[std::size_t(i)] = in.row<float>(a, i)[0];
    return copy.data();
}

// Ticks of fewer symbols run one symbol at a time: the lane kernels' set-up
// would cost more than they save.
constexpr std::int64_t kLaneTickMin = 16;

// A tick's lane kernel over m symbols, with the lock released when m is large.
template <class F>
void run_tick(std::int64_t m, double ns_per_symbol, F&& kernel) {
    GilRelease unlocked(double(m) * ns_per_symbol >= kReleaseMinWork);
    kernel();
}

// The started flag of every symbol (a column of ones once a bar is seen).
void mark_started(std::uint32_t* column, std::int64_t m) {
    for (std::int64_t i = 0; i < m; ++i) column[i] = 1;
}

// NumPy's report for `op(a, b)`; returns the result for the next operation.
Ref numpy_op(std::int64_t row, Ref (*op)(PyObject*, PyObject*), PyObject* a, PyObject* b) {
    Ref r = op(a, b);
    if (!r) raise_for_row(row);
    return r;
}

// tema3's combination of the averages through NumPy: 3 * (e1 - e2) + e3.
void report_tema3_combination(std::int64_t row, const float* e1, const float* e2, const float* e3, std::int64_t k) {
    Ref a1 = array_of(e1, k), a2 = array_of(e2, k), a3 = array_of(e3, k);
    Ref three = check(PyLong_FromLong(3));
    Ref d = numpy_op(row, number_subtract, a1.get(), a2.get());
    Ref m = numpy_op(row, number_multiply, three.get(), d.get());
    numpy_op(row, number_add, m.get(), a3.get());
}

// The weights ema's namespace path makes: np.ones(period, dtype=np.float64) / period.
Ref ema_weights(std::int64_t period) {
    const NumpyRefs& np = numpy_refs();
    Ref p = check(PyLong_FromLongLong(period));
    Ref kw = check(Py_BuildValue("{s:O}", "dtype", np.float64));
    Ref args = check(PyTuple_Pack(1, p.get()));
    Ref ones = check(PyObject_Call(np.ones, args.get(), kw.get()));
    return check(PyNumber_TrueDivide(ones.get(), p.get()));
}

// numpy.dot of each flagged window, so that NumPy reports its conditions as
// it does for the batch's window; `series` holds history + block, the
// windows end at block positions `hits` (history of `h` samples first).
void report_windows(std::int64_t row, const std::vector<double>& series, std::int64_t h, std::int64_t period,
                    const Hits& hits, PyObject* weights) {
    for (std::int64_t j : hits) {
        Ref window = array_of(series.data() + h + j - period + 1, period);
        report_call(row, numpy_refs().dot, {window.get(), weights});
    }
}

// ---- ewma / ema2 ------------------------------------------------------------------

class EwmaCore final : public Core {
public:
    EwmaCore(const Spec& s, std::int64_t m, const double* p)
        : Core(s, m, p, Layout::by_column), alpha_(s.fn == Fn::ema2 ? ema2_weight(p[0]) : p[0]) {
        allocate();
    }
    std::size_t state_bytes() const override { return sizeof(EwmaState); }
    void init(unsigned char* s) const override { std::memset(s, 0, sizeof(EwmaState)); }
    bool plausible(const unsigned char* s) const override { return st(s).started <= 1; }

    Ref run(const Inputs& in) override {
        Output out(in, NPY_FLOAT32, 1);
        if (in.k == 1 && in.m >= kLaneTickMin && bars() > 0 && lane_table && std::isfinite(alpha_) && std::isfinite(1.0 - alpha_)) {
            // Columns: 0 the last output, 1 started.
            std::vector<float> copy;
            const float* x = tick_samples(in, 0, copy);
            std::vector<unsigned char> declined(std::size_t(in.m));
            float* const o = out.row<float>(0);
            run_tick(in.m, 0.5, [&] {
                lane_table->ewma_tick(x, column(0), o, next_column(0), in.m, alpha_, declined.data());
                mark_started(reinterpret_cast<std::uint32_t*>(next_column(1)), in.m);
            });
            for (std::int64_t i = 0; i < in.m; ++i)
                if (declined[std::size_t(i)]) symbol(in, i, out);
            return std::move(out.array);
        }
        for_symbols(in, 1.5, [&](std::int64_t i, int) { symbol(in, i, out); });
        return std::move(out.array);
    }

private:
    void symbol(const Inputs& in, std::int64_t i, const Output& out) {
        stage(i);
        EwmaState n;
        ewma_block(st(state(i)), n, in.row<float>(0, i), out.row<float>(i), alpha_);
        std::memcpy(next(i), &n, sizeof n);
        unstage(i);
    }
    static EwmaState st(const unsigned char* s) {
        EwmaState v;
        std::memcpy(&v, s, sizeof v);
        return v;
    }
    double alpha_;
};

// ---- tema3 --------------------------------------------------------------------------

class Tema3Core final : public Core {
public:
    Tema3Core(const Spec& s, std::int64_t m, const double* p) : Core(s, m, p, Layout::by_column) {
        const double w = ema2_weight(p[0]);
        block_ = {w, 1.0 - w};
        allocate();
    }
    std::size_t state_bytes() const override { return sizeof(Tema3State); }
    void init(unsigned char* s) const override { std::memset(s, 0, sizeof(Tema3State)); }
    bool plausible(const unsigned char* s) const override { return st(s).started <= 1; }

    Ref run(const Inputs& in) override {
        Output out(in, NPY_FLOAT32, 1);
        std::vector<unsigned char> flagged(std::size_t(in.m), 0);
        bool any = false;
        if (in.k == 1 && in.m >= kLaneTickMin && bars() > 0 && lane_table) {
            // Columns: 0, 1, 2 the averages e1, e2, e3; 3 started.
            std::vector<float> copy;
            const float* x = tick_samples(in, 0, copy);
            std::vector<unsigned char> declined(std::size_t(in.m));
            const float* const e[3] = {column(0), column(1), column(2)};
            float* const ne[3] = {next_column(0), next_column(1), next_column(2)};
            float* const o = out.row<float>(0);
            run_tick(in.m, 1.0, [&] {
                lane_table->tema3_tick(x, e, o, ne, in.m, block_.w, declined.data());
                mark_started(reinterpret_cast<std::uint32_t*>(next_column(3)), in.m);
            });
            for (std::int64_t i = 0; i < in.m; ++i) {
                if (!declined[std::size_t(i)]) continue;
                stage(i);
                Tema3State n;
                const bool e = block_.run(st(state(i)), n, in.row<float>(0, i), out.row<float>(i));
                std::memcpy(next(i), &n, sizeof n);
                unstage(i);
                flagged[std::size_t(i)] = e;
                any |= e;
            }
            if (any) report(in, flagged);
            return std::move(out.array);
        }
        stage_all();
        // Lock-step groups pay off from three symbols on (measured); fewer
        // run one by one, each with its three chains overlapping (Tema3Block).
        if (lane_table && in.k > 8 && in.m >= 3) {
            blocks_in_lanes(in, out, flagged);
            unstage_all();
            if (any_of(flagged)) report(in, flagged);
            return std::move(out.array);
        }
        constexpr int G = 4;
        for_symbol_groups<G>(in, 4.0, [&](std::int64_t i0, std::int64_t count, int) {
            bool group_any = false;  // (flagged holds it)
            if (count == G && in.k == 1 && tick_pairs<G>(in, i0, out, flagged, group_any)) return;
            if (count == G && in.k <= 8) {
                // A few bars of G symbols side by side, their recurrences overlapping.
                const Tema3State* from[G];
                Tema3State* to[G];
                Strided<const float> x[G];
                float* o[G];
                for (int g = 0; g < G; ++g) {
                    from[g] = reinterpret_cast<const Tema3State*>(state(i0 + g));
                    to[g] = reinterpret_cast<Tema3State*>(next(i0 + g));
                    x[g] = in.row<float>(0, i0 + g);
                    o[g] = out.row<float>(i0 + g);
                }
                const bool e = block_.run<G>(from, to, x, o);
                for (int g = 0; g < G; ++g) flagged[std::size_t(i0 + g)] = e;
                return;
            }
            for (std::int64_t i = i0; i < i0 + count; ++i) {
                Tema3State n;
                const bool e = block_.run(st(state(i)), n, in.row<float>(0, i), out.row<float>(i));
                std::memcpy(next(i), &n, sizeof n);
                flagged[std::size_t(i)] = e;
            }
        });
        unstage_all();
        if (any_of(flagged)) report(in, flagged);
        return std::move(out.array);
    }

private:
    // Blocks of many bars: groups of the lane kernels' width in lock-step,
    // from the staged records into the staged next ones. A symbol whose
    // averages are not finite, or whose block could make NumPy's
    // combination raise a condition, runs alone.
    void blocks_in_lanes(const Inputs& in, const Output& out, std::vector<unsigned char>& flagged) {
        constexpr double kNsPerBar = 2.5;
        const int team = team_for(in, kNsPerBar);
        // As many groups as keep every thread busy, up to the kernels' width,
        // in whole vectors of the kernels (a group costs about as much per
        // vector, filled or not), dealt out as evenly as the group count
        // allows, as kestrun_many cuts its groups (lane_groups): group g
        // holds vectors / groups vectors, one more for the first
        // vectors % groups of them. (Groups of one size rounded up instead
        // left 100 symbols on 4 threads as 7 groups of 16, two threads
        // running 32 of them, where 8 groups of 12 or 16 give at most 28.)
        const std::int64_t width = lane_table->max_rows;
        const std::int64_t q =
            lane_table->vector_rows >= 1 && width % lane_table->vector_rows == 0 ? lane_table->vector_rows : 1;
        const std::int64_t vectors = (in.m + q - 1) / q, per_round = std::int64_t(team) * (width / q);
        const std::int64_t groups = std::min(vectors, std::int64_t(team) * ((vectors + per_round - 1) / per_round));
        const std::int64_t base = vectors / groups, extra = vectors % groups;
        const auto group_start = [&](std::int64_t g) { return std::min(in.m, q * (g * base + std::min(g, extra))); };
        const double per_group = (double(in.k) * kNsPerBar + 20.0) * double(q * (base + (extra > 0)));
        const std::int64_t chunk = std::max<std::int64_t>(1, std::int64_t(2.0e5 / per_group));
        const bool seeded = bars() > 0;
        run_team(groups, chunk, work_of(in, kNsPerBar), team, [&](std::int64_t b0, std::int64_t b1, int) {
            lanes::InRow rows[64];
            float* dst[64];
            const float* from[64];
            float* to[64];
            std::int64_t which[64];
            unsigned char event[64];
            for (std::int64_t g = b0; g < b1; ++g) {
                const std::int64_t i0 = group_start(g), end = group_start(g + 1);
                int count = 0;
                for (std::int64_t i = i0; i < end; ++i) {
                    const Tema3State& s = *reinterpret_cast<const Tema3State*>(state(i));
                    if (seeded && (not_finite(s.e1) | not_finite(s.e2) | not_finite(s.e3))) {
                        alone(in, i, out, flagged);
                        continue;
                    }
                    const Strided<const float> x = in.row<float>(0, i);
                    rows[count] = {x.base, x.len, x.stride};
                    dst[count] = out.row<float>(i);
                    from[count] = &s.e1;
                    to[count] = &reinterpret_cast<Tema3State*>(next(i))->e1;
                    which[count++] = i;
                }
                if (count == 0) continue;
                lane_table->tema3_from(rows, dst, count, block_.w, seeded ? from : nullptr, to, event);
                for (int q = 0; q < count; ++q) {
                    reinterpret_cast<Tema3State*>(next(which[q]))->started = 1;
                    if (event[q]) alone(in, which[q], out, flagged);
                }
            }
        });
    }

    void alone(const Inputs& in, std::int64_t i, const Output& out, std::vector<unsigned char>& flagged) {
        Tema3State n;
        const bool e = block_.run(st(state(i)), n, in.row<float>(0, i), out.row<float>(i));
        std::memcpy(next(i), &n, sizeof n);
        flagged[std::size_t(i)] = e;
    }

    // NumPy's reports of the combination for the flagged symbols (staged).
    void report(const Inputs& in, const std::vector<unsigned char>& flagged) {
        std::vector<float> e1(std::size_t(in.k)), e2(std::size_t(in.k)), e3(std::size_t(in.k)),
            scratch(std::size_t(in.k));
        for (std::int64_t i = 0; i < in.m; ++i) {
            if (!flagged[std::size_t(i)]) continue;
            Tema3State n;
            block_.run(st(state(i)), n, in.row<float>(0, i), scratch.data(), e1.data(), e2.data(), e3.data());
            report_tema3_combination(i, e1.data(), e2.data(), e3.data(), in.k);
        }
    }

    // One bar of G symbols, two symbols in the two lanes of the batch pair's
    // arithmetic (ht::Tema3Pair's steps and combination, each lane rounded
    // as the scalar code rounds). False, with nothing written, when a
    // sample or average is NaN or infinite or the series start here: the
    // sums must then run in written order (Tema3Block).
    template <int G>
    bool tick_pairs(const Inputs& in, std::int64_t i0, const Output& out, std::vector<unsigned char>& flagged,
                    bool& any) {
        static_assert(G % 2 == 0);
        using v2d = ht::Tema3Pair::v2d;
        Tema3State s[G];
        float x[G];
        std::uint32_t special = 0;
        for (int g = 0; g < G; ++g) {
            s[g] = st(state(i0 + g));
            x[g] = in.row<float>(0, i0 + g)[0];
            special |= not_finite(x[g]) | not_finite(s[g].e1) | not_finite(s[g].e2) | not_finite(s[g].e3);
        }
        if (special || !s[0].started) return false;
        const v2d w = v2d{block_.w, block_.w}, keep = v2d{block_.keep, block_.keep};
        CombineEvents events;
        float r[G];
        for (int g = 0; g < G; g += 2) {
            events.sample(x[g]);
            events.sample(x[g + 1]);
            const v2d e1 = ht::Tema3Pair::step(v2d{s[g].e1, s[g + 1].e1}, v2d{double(x[g]), double(x[g + 1])}, keep, w);
            const v2d e2 = ht::Tema3Pair::step(v2d{s[g].e2, s[g + 1].e2}, e1, keep, w);
            const v2d e3 = ht::Tema3Pair::step(v2d{s[g].e3, s[g + 1].e3}, e2, keep, w);
            const auto c = ht::Tema3Pair::combine(e1, e2, e3);
            r[g] = c[0], r[g + 1] = c[1];
            const Tema3State a{float(e1[0]), float(e2[0]), float(e3[0]), 1}, b{float(e1[1]), float(e2[1]), float(e3[1]), 1};
            std::memcpy(next(i0 + g), &a, sizeof a);
            std::memcpy(next(i0 + g + 1), &b, sizeof b);
        }
        events.results(r, G);
        for (int g = 0; g < G; ++g) {
            out.row<float>(i0 + g)[0] = r[g];
            flagged[std::size_t(i0 + g)] = events.any != 0;
        }
        any |= events.any != 0;
        return true;
    }

    static Tema3State st(const unsigned char* s) {
        Tema3State v;
        std::memcpy(&v, s, sizeof v);
        return v;
    }
    Tema3Block block_{};
};

// ---- halftrend ------------------------------------------------------------------

class HalftrendCore final : public Core {
public:
    HalftrendCore(const Spec& s, std::int64_t m, const double* p)
        : Core(s, m, p, Layout::by_column), series_(std::int64_t(p[0]), p[1]), amplitude_(std::int64_t(p[0])),
          cd_(p[1]), numpy_products_(ht::cast_event(p[1], static_cast<float>(p[1]))) {
        allocate();
    }
    std::size_t state_bytes() const override { return series_.state_bytes(); }
    void init(unsigned char* s) const override { zero_bytes(s, state_bytes()); }
    bool plausible(const unsigned char* s) const override { return HalftrendSeries::plausible(s); }

    Ref run(const Inputs& in) override {
        static const int types[7] = {NPY_FLOAT32, NPY_FLOAT32, NPY_FLOAT32, NPY_FLOAT32,
                                     NPY_FLOAT32, NPY_INTP,    NPY_INTP};
        static const char* const keys[7] = {"halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"};
        std::vector<Output> outs;
        outs.reserve(7);
        for (int t : types) outs.emplace_back(in, t, 1);
        // Working memory for blocks (and ticks that need NumPy), made when needed.
        std::optional<Work> work;
        auto w = [&]() -> Work& {
            if (!work) work.emplace(in.k, amplitude_);
            return *work;
        };
        std::vector<unsigned char> status(std::size_t(in.m), 0);
        bool deferred = false, combine = false;
        const bool lane_tick = in.k == 1 && in.m >= kLaneTickMin && bars() > 0 && lane_table && amplitude_ <= lanes::kMaxLaneWindow &&
                               !numpy_products_;
        const bool ticks = in.k == 1 && amplitude_ <= HalftrendSeries::kTickWindow && !numpy_products_;
        std::vector<unsigned char> declined;
        if (lane_tick) {
            declined = tick_lanes(in, outs);
            // The symbols the lanes declined, one at a time.
            for (std::int64_t i = 0; i < in.m; ++i) {
                if (!declined[std::size_t(i)]) continue;
                stage(i);
                const Status s = symbol(in, i, outs, w(), false);
                status[std::size_t(i)] = std::uint8_t(s);
                deferred |= s == Status::deferred;
                combine |= s == Status::combine;
            }
        } else if (ticks) {
            stage_all();
            tick_all(in, outs, status);
            for (unsigned char s : status) {
                deferred |= s == std::uint8_t(Status::deferred);
                combine |= s == std::uint8_t(Status::combine);
            }
        } else {
            stage_all();
            const double ns_per_bar = 12.0 + double(amplitude_);
            // The first bars of a series may run as the batch runs a row.
            const bool fresh = bars() == 0 && !numpy_products_;
            // Each thread's working memory, made by the thread when it first needs it.
            std::vector<std::optional<Work>> slot_work(std::size_t(team_for(in, ns_per_bar)));
            auto steps = [&](std::int64_t i, int slot) {
                std::optional<Work>& own = slot_work[std::size_t(slot)];
                if (!own) own.emplace(in.k, amplitude_);
                status[std::size_t(i)] = std::uint8_t(symbol(in, i, outs, *own, false));
            };
            if (fresh) {
                // Where the lock-step kernels run AVX2 or wider, each symbol
                // through the kernel's AVX2 build; else in pairs: as the
                // batch runs its rows (whole_two).
                const bool wide = lanes::avx2_or_wider(lane_table);
                for_symbol_groups<2>(in, ns_per_bar, [&](std::int64_t i0, std::int64_t count, int slot) {
                    bool ok[2] = {false, false};
                    if (count == 2) {
                        const HalftrendInputs v[2] = {views(in, i0), views(in, i0 + 1)};
                        void* const to[2] = {next(i0), next(i0 + 1)};
                        const HalftrendOutputs o[2] = {outputs_of(outs, i0), outputs_of(outs, i0 + 1)};
                        series_.whole_two(v, to, o, ok, wide);
                    } else {
                        ok[0] = series_.whole(views(in, i0), next(i0), outputs_of(outs, i0), wide);
                    }
                    for (std::int64_t q = 0; q < count; ++q) {
                        if (ok[q]) status[std::size_t(i0 + q)] = std::uint8_t(Status::done);
                        else steps(i0 + q, slot);
                    }
                });
            } else {
                for_symbols(in, ns_per_bar, steps);
            }
            for (unsigned char s : status) {
                deferred |= s == std::uint8_t(Status::deferred);
                combine |= s == std::uint8_t(Status::combine);
            }
        }
        // Symbols that need NumPy: their windows or products, then their bars.
        if (deferred)
            for (std::int64_t i = 0; i < in.m; ++i)
                if (status[std::size_t(i)] == std::uint8_t(Status::deferred))
                    status[std::size_t(i)] = std::uint8_t(symbol(in, i, outs, w(), true));
        for (std::int64_t i = 0; i < in.m; ++i) {
            if (status[std::size_t(i)] != std::uint8_t(Status::combine)) continue;
            Work& wk = w();
            float* const parts[6] = {wk.part(0), wk.part(1), wk.part(2), wk.part(3), wk.part(4), wk.part(5)};
            std::vector<unsigned char> scratch(state_bytes());
            series_.averages(state(i), scratch.data(), views(in, i), w().highma, w().lowma, parts);
            report_tema3_combination(i, parts[0], parts[1], parts[2], in.k);
            report_tema3_combination(i, parts[3], parts[4], parts[5], in.k);
        }
        if (lane_tick) {
            for (std::int64_t i = 0; i < in.m; ++i)
                if (declined[std::size_t(i)]) unstage(i);
        } else {
            unstage_all();
        }
        Ref d = check(PyDict_New());
        for (int q = 0; q < 7; ++q) check_status(PyDict_SetItemString(d.get(), keys[q], outs[std::size_t(q)].array.get()));
        return d;
    }

private:
    enum class Status : std::uint8_t { done, deferred, combine };

    // One bar of every symbol through the lane kernel, straight from and
    // into the columns; returns the symbols it declined.
    std::vector<unsigned char> tick_lanes(const Inputs& in, std::vector<Output>& outs) {
        static_assert(sizeof(HalftrendState) == 4 * lanes::kHalftrendTickWords);
        static_assert(offsetof(HalftrendState, high_avg) == 40 && offsetof(HalftrendState, low_avg) == 56);
        std::vector<float> copies[4];
        lanes::HalftrendTick t;
        t.high = tick_samples(in, 0, copies[0]);
        t.low = tick_samples(in, 1, copies[1]);
        t.close = tick_samples(in, 2, copies[2]);
        t.tr = tick_samples(in, 3, copies[3]);
        const int words = int(state_bytes() / 4);
        const float* from[lanes::kHalftrendTickWords + 2 * lanes::kMaxLaneWindow];
        float* to[lanes::kHalftrendTickWords + 2 * lanes::kMaxLaneWindow];
        for (int q = 0; q < words; ++q) from[q] = column(q), to[q] = next_column(q);
        t.state = from;
        t.next = to;
        t.halftrend = outs[0].row<float>(0), t.atr_high = outs[1].row<float>(0), t.atr_low = outs[2].row<float>(0);
        t.arrow_up = outs[3].row<float>(0), t.arrow_down = outs[4].row<float>(0);
        t.buy = outs[5].row<std::int64_t>(0), t.sell = outs[6].row<std::int64_t>(0);
        t.n = in.m;
        t.amplitude = int(amplitude_);
        t.history = int(std::min<std::int64_t>(bars(), amplitude_ - 1));
        t.weight = ht::tema3_weight(amplitude_);
        t.channel_deviation = static_cast<float>(cd_);
        std::vector<unsigned char> declined(std::size_t(in.m));
        run_tick(in.m, 3.0, [&] { lane_table->halftrend_tick(t, declined.data()); });
        return declined;
    }

    // Working memory of one update, for blocks of k bars (not initialised:
    // every element is written before it is read).
    struct Work {
        std::int64_t k;
        std::unique_ptr<float[]> buffer;
        std::unique_ptr<bool[]> ambiguous;
        HalftrendSeries::ExtremeWork extremes;
        std::vector<float> parts;
        float *high_price, *low_price, *atr2, *dev, *highma, *lowma;
        Work(std::int64_t k_, std::int64_t amplitude)
            : k(k_), buffer(new float[std::size_t(6 * k_ + 1)]), ambiguous(new bool[std::size_t(2 * k_ + 1)]),
              extremes(amplitude) {
            float* b = buffer.get();
            high_price = b, low_price = b + k, atr2 = b + 2 * k, dev = b + 3 * k, highma = b + 4 * k,
            lowma = b + 5 * k;
        }
        float* part(int q) {
            if (parts.empty()) parts.resize(std::size_t(6 * k));
            return parts.data() + q * k;
        }
    };

    // One bar for every symbol: tema3 of G symbols at a time (their
    // recurrences overlap), then the bar rules for the symbols of each state
    // in turn, so that the rules compile to that state's code and their
    // branches follow the data instead of the symbol order.
    void tick_all(const Inputs& in, std::vector<Output>& outs, std::vector<unsigned char>& status) {
        constexpr int G = 4;
        const std::int64_t m = in.m;
        const std::size_t count_m = static_cast<std::size_t>(m);
        std::vector<float> highma(count_m), lowma(count_m);
        std::vector<unsigned char> averages_event(count_m);
        std::vector<std::int64_t> order(count_m);
        std::int64_t counts[3] = {0, 0, 0};
        const std::int64_t seen = bars();
        // (Only the last, short group uses the padding room of scratch_state.)
        for_symbol_groups<G>(in, 6.0, [&](std::int64_t i0, std::int64_t count, int) {
            const void* from[G];
            void* to[G];
            float high[G], low[G];
            for (int g = 0; g < G; ++g) {
                const std::int64_t i = i0 + (g < count ? g : 0);
                from[g] = state(i), to[g] = g < count ? next(i) : scratch_state(g);
                high[g] = in.row<float>(0, i)[0], low[g] = in.row<float>(1, i)[0];
            }
            float hm[G], lm[G];
            const bool e = series_.tick_averages<G>(from, to, high, low, hm, lm);
            for (int g = 0; g < count; ++g) {
                highma[std::size_t(i0 + g)] = hm[g], lowma[std::size_t(i0 + g)] = lm[g];
                averages_event[std::size_t(i0 + g)] = e;
            }
        });
        // Symbols by the state of their last bar: up (0, 1), down (1, 0), other.
        auto kind = [&](std::int64_t i) {
            const ht::Carry& c = reinterpret_cast<const HalftrendState*>(state(i))->carry;
            return seen == 0 ? 2 : c.trend == 0 && c.next_trend == 1 ? 0 : c.trend == 1 && c.next_trend == 0 ? 1 : 2;
        };
        for (std::int64_t i = 0; i < m; ++i) ++counts[kind(i)];
        std::int64_t start[3] = {0, counts[0], counts[0] + counts[1]};
        for (std::int64_t i = 0; i < m; ++i) order[std::size_t(start[kind(i)]++)] = i;
        auto rules = [&]<int Trend, int Next>(std::int64_t b, std::int64_t e) {
            for (std::int64_t q = b; q < e; ++q) {
                const std::int64_t i = order[std::size_t(q)];
                const HalftrendOutputs o{outs[0].row<float>(i), outs[1].row<float>(i), outs[2].row<float>(i),
                                         outs[3].row<float>(i), outs[4].row<float>(i), outs[5].row<std::int64_t>(i),
                                         outs[6].row<std::int64_t>(i)};
                const auto t = series_.tick<Trend, Next>(
                    seen, state(i), next(i), in.row<float>(0, i)[0], in.row<float>(1, i)[0], in.row<float>(2, i)[0],
                    in.row<float>(3, i)[0], highma[std::size_t(i)], lowma[std::size_t(i)],
                    averages_event[std::size_t(i)], o, 0);
                status[std::size_t(i)] = std::uint8_t(t == HalftrendSeries::kTickNumpy     ? Status::deferred
                                                      : t == HalftrendSeries::kTickCombine ? Status::combine
                                                                                           : Status::done);
            }
        };
        const double per_symbol = 30.0 + double(amplitude_);
        const std::int64_t chunk = std::max<std::int64_t>(1, std::int64_t(2.0e5 / per_symbol));
        const int done = run_blocks(m, chunk, per_symbol * double(m), [&](std::int64_t b0, std::int64_t b1) {
            const std::int64_t up = counts[0], down = counts[0] + counts[1];
            if (b0 < up) rules.template operator()<0, 1>(b0, std::min(b1, up));
            if (b1 > up && b0 < down) rules.template operator()<1, 0>(std::max(b0, up), std::min(b1, down));
            if (b1 > down) rules.template operator()<-1, -1>(std::max(b0, down), b1);
            return true;
        });
        if (done < 0) fail();
    }

    // Room for the averages of the padding lanes of a last, short group.
    void* scratch_state(int g) {
        if (scratch_.size() < 4 * state_bytes()) scratch_.resize(4 * state_bytes() + 8);
        return scratch_.data() + std::size_t(g) * state_bytes();
    }
    std::vector<unsigned char> scratch_;

    static HalftrendInputs views(const Inputs& in, std::int64_t i) {
        return {in.row<float>(0, i), in.row<float>(1, i), in.row<float>(2, i), in.row<float>(3, i)};
    }

    static HalftrendOutputs outputs_of(const std::vector<Output>& outs, std::int64_t i) {
        return {outs[0].row<float>(i), outs[1].row<float>(i), outs[2].row<float>(i), outs[3].row<float>(i),
                outs[4].row<float>(i), outs[5].row<std::int64_t>(i), outs[6].row<std::int64_t>(i)};
    }

    Status symbol(const Inputs& in, std::int64_t i, std::vector<Output>& outs, Work& w, bool with_numpy) {
        const HalftrendInputs v = views(in, i);
        const std::int64_t seen = bars();
        const bool ambiguous = series_.extremes(seen, state(i), v, w.high_price, w.low_price,
                                                w.ambiguous.get(), w.extremes);
        const bool products = series_.half_range(v.tr, w.atr2, w.dev) || numpy_products_;
        if ((ambiguous || products) && !with_numpy) return Status::deferred;
        if (products) report_products(i, v.tr);
        if (ambiguous) resolve(i, seen, v, w);
        const bool combine = series_.averages(state(i), next(i), v, w.highma, w.lowma);
        const HalftrendOutputs o = outputs_of(outs, i);
        series_.bars(seen, state(i), next(i), v, w.highma, w.lowma, w.high_price,
                     w.low_price, w.atr2, w.dev, o);
        return combine ? Status::combine : Status::done;
    }

    // atr2 = tr * 0.5 and dev = channel_deviation * atr2 through NumPy.
    void report_products(std::int64_t row, Strided<const float> tr) {
        std::vector<float> t(std::size_t(tr.len));
        for (std::int64_t j = 0; j < tr.len; ++j) t[std::size_t(j)] = tr[j];
        Ref ta = array_of(t.data(), tr.len);
        Ref half = py_float(0.5), cd = py_float(cd_);
        Ref atr2 = numpy_op(row, number_multiply, ta.get(), half.get());
        numpy_op(row, number_multiply, cd.get(), atr2.get());
    }

    // The windows only NumPy settles, through np.max / np.min.
    void resolve(std::int64_t row, std::int64_t seen, const HalftrendInputs& v, Work& w) {
        std::vector<float> window(static_cast<std::size_t>(amplitude_));
        for (int side = 0; side < 2; ++side) {
            const bool* amb = w.ambiguous.get() + side * v.high.len;
            float* dst = side == 0 ? w.high_price : w.low_price;
            for (std::int64_t j = 0; j < v.high.len; ++j) {
                if (!amb[j]) continue;
                const std::int64_t len = series_.window_of(seen, state(row), v, side == 0, j, window.data());
                Ref a = array_of(window.data(), len);
                PyObject* arg = a.get();
                Ref r = Ref::steal(PyObject_Vectorcall(side == 0 ? numpy_refs().max : numpy_refs().min, &arg, 1,
                                                       nullptr));
                if (!r) raise_for_row(row);
                const double value = PyFloat_AsDouble(r.get());
                if (value == -1.0 && PyErr_Occurred()) raise_for_row(row);
                dst[j] = static_cast<float>(value);
            }
        }
    }

    HalftrendSeries series_;
    std::int64_t amplitude_;
    double cd_;
    bool numpy_products_;
};

// ---- ema --------------------------------------------------------------------------

// The dot routine's model for windows of `period` equal weights, where the
// gate covers that length (decided here, under the interpreter lock: cores
// are made by the constructors and by restore).
dotmodel::WindowsFn window_model(std::int64_t period) { return period >= 2 ? float64_window_model(period) : nullptr; }

class EmaCore final : public Core {
public:
    EmaCore(const Spec& s, std::int64_t m, const double* p)
        : Core(s, m, p), period_(std::int64_t(p[0])), weights_(std::size_t(period_), 1.0 / double(period_)),
          windows_{period_, weights_.data(), float64_dot(), window_model(period_)} {
        allocate();
    }
    std::size_t state_bytes() const override { return std::size_t(period_ - 1) * sizeof(double); }
    void init(unsigned char* s) const override { zero_bytes(s, state_bytes()); }

    Ref run(const Inputs& in) override {
        Output out(in, NPY_FLOAT64, 1);
        std::vector<Hits> hits(std::size_t(in.m));
        const double nan = numpy_refs().nan;
        const double ns_per_bar = 3.0 + 0.5 * double(period_);
        // Each thread's window buffer.
        std::vector<std::vector<double>> windows(std::size_t(team_for(in, ns_per_bar)));
        std::vector<unsigned char> flagged(std::size_t(in.m), 0);
        for_symbols(in, ns_per_bar, [&](std::int64_t i, int slot) {
            std::vector<double>& window = windows[std::size_t(slot)];
            const Strided<const double> x = in.row<double>(0, i);
            const std::size_t room = std::size_t(windows_.window_room(x));
            if (window.size() < room) window.resize(room);
            const double* h = reinterpret_cast<const double*>(state(i));
            double* nh = reinterpret_cast<double*>(next(i));
            flagged[std::size_t(i)] = windows_.run(bars(), h, nh, x, out.row<double>(i), nan, window.data(),
                                                   hits[std::size_t(i)]) != 0;
        });
        if (any_of(flagged)) {
            Ref weights = ema_weights(period_);
            for (std::int64_t i = 0; i < in.m; ++i) {
                if (hits[std::size_t(i)].empty()) continue;
                const std::int64_t h = std::min(bars(), period_ - 1);
                std::vector<double> series(std::size_t(h + in.k));
                copy_bytes(series.data(), state(i), std::size_t(h) * sizeof(double));
                const Strided<const double> x = in.row<double>(0, i);
                for (std::int64_t j = 0; j < in.k; ++j) series[std::size_t(h + j)] = x[j];
                report_windows(i, series, h, period_, hits[std::size_t(i)], weights.get());
            }
        }
        return std::move(out.array);
    }

private:
    std::int64_t period_;
    std::vector<double> weights_;
    EmaWindows windows_;
};

// ---- range_size and dalvorex_swing ----------------------------------------------

class RangeCore final : public Core {
public:
    RangeCore(const Spec& s, std::int64_t m, const double* p)
        : Core(s, m, p), p_(std::int64_t(p[0])), w1_(std::size_t(p_), 1.0 / double(p_)),
          w2_(std::size_t(2 * p_ - 1), 1.0 / double(2 * p_ - 1)),
          series_(p_, p[1], w1_.data(), w2_.data(), float64_dot(), numpy_refs().nan, window_model(p_),
                  window_model(2 * p_ - 1)),
          swing_(s.fn == Fn::dalvorex_swing) {
        allocate();
    }
    std::size_t state_bytes() const override {
        return series_.layout().bytes() + (swing_ ? sizeof(RangeFilterState) : 0);
    }
    void init(unsigned char* s) const override { zero_bytes(s, state_bytes()); }

    Ref run(const Inputs& in) override {
        Output out(in, NPY_FLOAT64, swing_ ? 3 : 1);
        std::vector<RangeSizeFlags<Hits>> flags(std::size_t(in.m));
        const double ns_per_bar = 8.0 + 1.5 * double(p_);
        // Each thread's working memory: scratch(k) doubles, then k for the
        // range. Every part is written before it is read, so it is not
        // cleared (a block of 5000 bars would clear 200 kB each update).
        std::vector<std::unique_ptr<double[]>> slot_work(std::size_t(team_for(in, ns_per_bar)));
        std::vector<unsigned char> flagged(std::size_t(in.m), 0);
        for_symbols(in, ns_per_bar, [&](std::int64_t i, int slot) {
            std::unique_ptr<double[]>& own = slot_work[std::size_t(slot)];
            if (!own) own = std::make_unique_for_overwrite<double[]>(std::size_t(series_.scratch(in.k) + in.k + 1));
            double* const work = own.get();
            double* const range = work + series_.scratch(in.k);
            const double* s = reinterpret_cast<const double*>(state(i));
            double* n = reinterpret_cast<double*>(next(i));
            double* r = swing_ ? range : out.row<double>(i);
            flagged[std::size_t(i)] = series_.run(bars(), s, n, in.row<double>(0, i), r, work, flags[std::size_t(i)]) != 0;
            if (swing_) {
                const std::size_t off = series_.layout().bytes();
                RangeFilterState fs, fn;
                std::memcpy(&fs, state(i) + off, sizeof fs);
                range_filter_block(bars(), fs, fn, in.row<double>(0, i), range, out.row<double>(i));
                std::memcpy(next(i) + off, &fn, sizeof fn);
            }
        });
        if (any_of(flagged))
            for (std::int64_t i = 0; i < in.m; ++i) report(in, i, flags[std::size_t(i)]);
        return std::move(out.array);
    }

private:
    // The first averages' windows, the second averages' windows and the
    // scaling of the block, through NumPy, for a symbol that flagged any.
    void report(const Inputs& in, std::int64_t i, const RangeSizeFlags<Hits>& f) {
        if (f.first.empty() && f.second.empty() && !f.scaled) return;
        const std::int64_t k = in.k, seen = bars();
        std::vector<double> n(state_bytes() / sizeof(double) + 1), work(std::size_t(series_.scratch(k)));
        std::vector<double> unscaled(static_cast<std::size_t>(k));
        RangeSizeFlags<Hits> again;
        const double* s = reinterpret_cast<const double*>(state(i));
        series_.run(seen, s, n.data(), in.row<double>(0, i), unscaled.data(), work.data(), again);
        // work: the block's changes, then its first averages.
        const double* changes = work.data();
        const double* first = work.data() + k;
        const std::int64_t h1 = std::min(seen, p_ - 1);
        std::vector<double> series(std::size_t(h1 + k));
        copy_bytes(series.data(), s + 1, std::size_t(h1) * sizeof(double));
        copy_bytes(series.data() + h1, changes, std::size_t(k) * sizeof(double));
        if (!f.first.empty()) report_windows(i, series, h1, p_, f.first, ema_weights(p_).get());
        if (!f.second.empty()) {
            const std::int64_t first_seen = std::max<std::int64_t>(0, seen - (p_ - 1));
            const std::int64_t h2 = std::min(first_seen, 2 * p_ - 2);
            const std::int64_t skip = std::clamp<std::int64_t>(p_ - 1 - seen, 0, k);
            std::vector<double> fs(std::size_t(h2 + k - skip));
            copy_bytes(fs.data(), s + 1 + (p_ - 1), std::size_t(h2) * sizeof(double));
            copy_bytes(fs.data() + h2, first + skip, std::size_t(k - skip) * sizeof(double));
            Hits local;
            for (std::int64_t j : f.second) local.push_back(j - skip);
            report_windows(i, fs, h2, 2 * p_ - 1, local, ema_weights(2 * p_ - 1).get());
        }
        if (f.scaled) {
            // second_ema * range_multiplier over the block's bars past the lead.
            const std::int64_t from = std::clamp<std::int64_t>(series_.lead() - seen, 0, k);
            const double* unscaled_tail = work.data() + 2 * k;
            Ref a = array_of(unscaled_tail + from, k - from);
            Ref mult = py_float(series_.multiplier());
            numpy_op(i, number_multiply, a.get(), mult.get());
        }
    }

    std::int64_t p_;
    std::vector<double> w1_, w2_;
    RangeSizeSeries series_;
    bool swing_;
};

// ---- range_filter ---------------------------------------------------------------

class RangeFilterCore final : public Core {
public:
    RangeFilterCore(const Spec& s, std::int64_t m, const double* p) : Core(s, m, p) { allocate(); }
    std::size_t state_bytes() const override { return sizeof(RangeFilterState); }
    void init(unsigned char* s) const override { std::memset(s, 0, sizeof(RangeFilterState)); }

    Ref run(const Inputs& in) override {
        Output out(in, NPY_FLOAT64, 3);
        for_symbols(in, 3.0, [&](std::int64_t i, int) {
            RangeFilterState s, n;
            std::memcpy(&s, state(i), sizeof s);
            range_filter_block(bars(), s, n, in.row<double>(0, i), in.row<double>(1, i), out.row<double>(i));
            std::memcpy(next(i), &n, sizeof n);
        });
        return std::move(out.array);
    }
};

[[noreturn]] void bad_param(const Spec& s, int i, const char* rule, double v) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be %s, not %lld", s.name, s.params[i].name, rule,
                 static_cast<long long>(v));
    fail();
}

}  // namespace

const Spec& spec_of(Fn fn) { return kSpecs[std::size_t(fn)]; }

const Spec* spec_named(const char* name, std::size_t len) {
    for (const Spec& s : kSpecs)
        if (s.live && std::strlen(s.name) == len && std::memcmp(s.name, name, len) == 0) return &s;
    return nullptr;
}

namespace {

// The binder's lists for every live row, with interned names.
struct BinderLists {
    Param ctor[kMaxScalars + 1];  // the scalars, then `symbols`
    PyObject* ctor_names[kMaxScalars + 1] = {};
    Parameters ctor_params{};
    Param update[kMaxArrays + 1];  // the arrays, then `threads`
    PyObject* update_names[kMaxArrays + 1] = {};
    Parameters update_params{};
    std::string update_name;
};
BinderLists g_lists[kFnCount];

}  // namespace

bool load_parameters() {
    for (int f = 0; f < kFnCount; ++f) {
        const Signature& sig = signature(Fn(f));
        if (!sig.live) continue;
        BinderLists& l = g_lists[f];
        int nc = 0, nu = 0;
        for (int p = 0; p < sig.nparams; ++p) {
            const Param& q = sig.params[p];
            (q.kind == Kind::array ? l.update[nu++] : l.ctor[nc++]) = q;
        }
        const int scalars = nc;
        int required = 0;
        for (int p = 0; p < scalars; ++p) required += !l.ctor[p].optional;
        l.ctor[nc++] = Param{"symbols", Kind::object, true};
        for (int p = 0; p < nc; ++p)
            if (!(l.ctor_names[p] = PyUnicode_InternFromString(l.ctor[p].name))) return false;
        // The arrays, then the keyword-only `threads`.
        const int arrays = nu;
        l.update[nu++] = Param{"threads", Kind::object, true};
        for (int p = 0; p < nu; ++p)
            if (!(l.update_names[p] = PyUnicode_InternFromString(l.update[p].name))) return false;
        l.update_name = std::string(sig.name) + ".update";
        l.ctor_params = Parameters{sig.name, l.ctor, nc, scalars, required, l.ctor_names, Messages::batch};
        l.update_params =
            Parameters{l.update_name.c_str(), l.update, nu, arrays, arrays, l.update_names, Messages::batch};
    }
    return true;
}

const Parameters& constructor_parameters(Fn fn) { return g_lists[int(fn)].ctor_params; }
const Parameters& update_parameters(Fn fn) { return g_lists[int(fn)].update_params; }

std::unique_ptr<Core> make_core(Fn fn, std::int64_t symbols, const double* params) {
    const Spec& s = spec_of(fn);
    switch (fn) {
    case Fn::ewma:
    case Fn::ema2: return std::make_unique<EwmaCore>(s, symbols, params);
    case Fn::tema3: return std::make_unique<Tema3Core>(s, symbols, params);
    case Fn::halftrend:
        if (params[0] < 1 || params[0] > INT32_MAX / 2) bad_param(s, 0, "at least 1 and below 2**30", params[0]);
        return std::make_unique<HalftrendCore>(s, symbols, params);
    case Fn::ema:
        if (params[0] < 1) bad_param(s, 0, "at least 1", params[0]);
        return std::make_unique<EmaCore>(s, symbols, params);
    case Fn::range_size:
    case Fn::dalvorex_swing:
        if (params[0] < 1 || params[0] > INT32_MAX / 2) bad_param(s, 0, "at least 1 and below 2**30", params[0]);
        return std::make_unique<RangeCore>(s, symbols, params);
    case Fn::range_filter: return std::make_unique<RangeFilterCore>(s, symbols, params);
    default: break;
    }
    PyErr_SetString(PyExc_SystemError, "unknown live function");
    fail();
}

}  // namespace kr::live
