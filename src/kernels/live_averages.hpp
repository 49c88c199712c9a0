// Bar-by-bar state of the averages: ewma (and ema2), tema3 and the window
// average ema, one series at a time, continuing exactly where the previous
// block of bars stopped.
//
// ewma:  s = out[t-1];  out[t] = fl32(double(s) * (1 - alpha) + double(x) * alpha)
//        (ewma_next), and out[0] = x[0]. State: the last output and whether
//        a bar has been seen.
// tema3: the three ewma recurrences e1 = E(x), e2 = E(e1), e3 = E(e2) with
//        the weight of its length, combined as fl32(fl32(3 * fl32(e1 - e2)) +
//        e3) (tema3_combine); each step is ewma_step. State: e1, e2, e3 of
//        the last bar (float32 values; the batch holds them widened, which is
//        exact).
// ema:   the output at bar t is dot(x[t - period + 1 .. t], w) with NumPy's
//        own dot routine on a contiguous window (ema_window_range), so the
//        window is aligned at its last bar; bars t < period - 1 have no full
//        window and give NaN. State: the last period - 1 samples.
//
// Splitting a series into blocks changes nothing: every block runs the same
// steps on the same values, so the outputs concatenate to the batch's bits.
// NaN and infinities follow IEEE arithmetic as in the batch; the
// floating-point conditions NumPy reports are only detected here
// (`Tema3Block::suspect`, the dot flags), so that the caller can have NumPy
// report them.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernels/dot_model.hpp"
#include "kernels/ema_kernel.hpp"
#include "kernels/ewma_kernel.hpp"
#include "kernels/strided.hpp"
#include "kernels/tema3_kernel.hpp"

namespace kr::live {

// ---- ewma / ema2 ----------------------------------------------------------------

struct EwmaState {
    float last;
    std::uint32_t started;  // 0 before the first bar, 1 after
};

template <bool InOrder>
inline bool ewma_block_as(const EwmaState& s, EwmaState& next, Strided<const float> x, float* out, double alpha) {
    const std::int64_t k = x.len;
    std::int64_t j = 0;
    float prev = s.last;
    std::uint32_t special = not_finite(prev);
    if (!s.started && k > 0) {
        prev = x[0];
        special = not_finite(prev);
        out[0] = prev;
        j = 1;
    }
    const double keep = 1.0 - alpha;
    for (; j < k; ++j) {
        const float xj = x[j];
        special |= not_finite(xj);
        prev = ewma_next<InOrder>(prev, xj, keep, alpha);
        out[j] = prev;
    }
    next.last = prev;
    next.started = s.started | (k > 0);
    return special != 0;
}

// Bars x[0 .. k) after `s`, outputs into out[0 .. k), the new state into
// `next`. A block that meets a NaN or an infinity runs again with its sums
// in written order, so that a NaN's bits do not depend on the compiler.
inline void ewma_block(const EwmaState& s, EwmaState& next, Strided<const float> x, float* out, double alpha) {
    if (ewma_block_as<false>(s, next, x, out, alpha)) ewma_block_as<true>(s, next, x, out, alpha);
}

// ---- tema3 ------------------------------------------------------------------------

struct Tema3State {
    float e1, e2, e3;
    std::uint32_t started;
};

// Blocks of tema3 for K series of equal block length side by side (HalfTrend
// runs high and low together), so that their recurrences overlap. Long
// blocks run the three recurrences skewed as the batch kernel does (the step
// that yields output j computes e1[j + 2], e2[j + 1] and e3[j], so the three
// chains overlap too); the values are those of the plain order, since each is
// the same ewma_step of the same operands.
struct Tema3Block {
    double w, keep;

    // Writes out[q][0 .. k) and, when parts is given, the averages too
    // (parts[3q], parts[3q + 1], parts[3q + 2]: e1, e2, e3, for NumPy to
    // report the combination's conditions). Returns whether a sample or
    // result could make NumPy's combination raise a condition.
    // A block that meets a NaN or an infinity (in its samples or its state)
    // runs again with its sums in written order, so that a NaN's bits do not
    // depend on the compiler.
    template <int K>
    bool run(const Tema3State* const* s, Tema3State* const* next, const Strided<const float>* x, float* const* out,
             float* const* parts = nullptr) const {
        bool special = false;
        const bool event = run_as<K, false>(s, next, x, out, parts, special);
        if (!special) return event;
        return run_as<K, true>(s, next, x, out, parts, special);
    }

    template <int K, bool InOrder>
    bool run_as(const Tema3State* const* s, Tema3State* const* next, const Strided<const float>* x,
                float* const* out, float* const* parts, bool& special_seen) const {
        const std::int64_t k = x[0].len;
        CombineEvents events;
        std::uint32_t special = 0;
        for (int q = 0; q < K; ++q)
            special |= not_finite(s[q]->e1) | not_finite(s[q]->e2) | not_finite(s[q]->e3);
        double a[K], b[K], c[K];
        for (int q = 0; q < K; ++q) a[q] = s[q]->e1, b[q] = s[q]->e2, c[q] = s[q]->e3;
        auto put = [&](int q, std::int64_t at, double e1, double e2, double e3) {
            const float f1 = float(e1), f2 = float(e2), f3 = float(e3);
            out[q][at] = tema3_combine<InOrder>(f1, f2, f3);
            if (parts) parts[3 * q][at] = f1, parts[3 * q + 1][at] = f2, parts[3 * q + 2][at] = f3;
        };
        std::int64_t j = 0;
        if (!s[0]->started && k > 0) {
            for (int q = 0; q < K; ++q) {
                const float x0 = x[q][0];
                events.sample(x0);
                special |= not_finite(x0);
                a[q] = b[q] = c[q] = double(x0);
                put(q, 0, a[q], b[q], c[q]);
            }
            j = 1;
        }
        if (k - j >= 4) {
            // Skewed: e1[j], e1[j + 1] and e2[j] ahead of the loop.
            double e1_j[K], e1_j1[K], e2_j[K], e3_prev[K];
            for (int q = 0; q < K; ++q) {
                const float x0 = x[q][j], x1 = x[q][j + 1];
                events.sample(x0);
                events.sample(x1);
                special |= not_finite(x0) | not_finite(x1);
                e1_j[q] = ewma_step<InOrder>(a[q], double(x0), keep, w);
                e1_j1[q] = ewma_step<InOrder>(e1_j[q], double(x1), keep, w);
                e2_j[q] = ewma_step<InOrder>(b[q], e1_j[q], keep, w);
                e3_prev[q] = c[q];
            }
            for (; j + 2 < k; ++j) {
                for (int q = 0; q < K; ++q) {
                    const float x2 = x[q][j + 2];
                    events.sample(x2);
                    special |= not_finite(x2);
                    const double e3_j = ewma_step<InOrder>(e3_prev[q], e2_j[q], keep, w);
                    put(q, j, e1_j[q], e2_j[q], e3_j);
                    const double e1_j2 = ewma_step<InOrder>(e1_j1[q], double(x2), keep, w);
                    const double e2_j1 = ewma_step<InOrder>(e2_j[q], e1_j1[q], keep, w);
                    e1_j[q] = e1_j1[q], e1_j1[q] = e1_j2, e2_j[q] = e2_j1, e3_prev[q] = e3_j;
                }
            }
            // j = k - 2: e1[k - 1] is known, e2 and e3 catch up.
            for (int q = 0; q < K; ++q) {
                double e3_j = ewma_step<InOrder>(e3_prev[q], e2_j[q], keep, w);
                put(q, j, e1_j[q], e2_j[q], e3_j);
                const double e2_k = ewma_step<InOrder>(e2_j[q], e1_j1[q], keep, w);
                e3_j = ewma_step<InOrder>(e3_j, e2_k, keep, w);
                put(q, j + 1, e1_j1[q], e2_k, e3_j);
                a[q] = e1_j1[q], b[q] = e2_k, c[q] = e3_j;
            }
            j = k;
        }
        for (; j < k; ++j) {
            for (int q = 0; q < K; ++q) {
                const float xj = x[q][j];
                events.sample(xj);
                special |= not_finite(xj);
                a[q] = ewma_step<InOrder>(a[q], double(xj), keep, w);
                b[q] = ewma_step<InOrder>(b[q], a[q], keep, w);
                c[q] = ewma_step<InOrder>(c[q], b[q], keep, w);
                put(q, j, a[q], b[q], c[q]);
            }
        }
        for (int q = 0; q < K; ++q) {
            events.results(out[q], k);
            next[q]->e1 = float(a[q]), next[q]->e2 = float(b[q]), next[q]->e3 = float(c[q]);
            next[q]->started = s[q]->started | (k > 0);
        }
        special_seen = special != 0;
        return events.any != 0;
    }

    // One series. Blocks of kStreamBlock bars or more run in kestrun's own
    // loop (streams()).
    bool run(const Tema3State& s, Tema3State& next, Strided<const float> x, float* out, float* e1o = nullptr,
             float* e2o = nullptr, float* e3o = nullptr) const {
        const Tema3State* sp = &s;
        Tema3State* np = &next;
        if (!e1o && x.len >= kStreamBlock) {
            bool event = false;
            switch (streams(s, next, x, out, event)) {
            case Streams::done: return event;
            case Streams::special: {
                bool special;
                return run_as<1, true>(&sp, &np, &x, &out, nullptr, special);
            }
            case Streams::declined: break;
            }
        }
        float* parts[3] = {e1o, e2o, e3o};
        return run<1>(&sp, &np, &x, &out, e1o ? parts : nullptr);
    }

    static constexpr std::int64_t kStreamBlock = 16;

    // A block of one series (k >= 3 bars) through Tema3Streams, the loop
    // kestrun.tema3 runs a series with, continued from `s` (seeded at bar 0
    // when the series starts here): it runs to two outputs before the end,
    // where its state still holds e1 and e2 of real bars, and the last two
    // outputs are the same steps done here. Each value is the same
    // ewma_step / tema3_combine of the same operands as in run_as, so the
    // bits are its bits wherever the operands are finite. `special`: a
    // sample was NaN or infinite, and the block must run its sums in written
    // order instead (nothing written here counts); `declined`: the state
    // is not finite, nothing done.
    enum class Streams { done, special, declined };
    Streams streams(const Tema3State& s, Tema3State& next, Strided<const float> x, float* out, bool& event) const {
        if (s.started && (not_finite(s.e1) | not_finite(s.e2) | not_finite(s.e3))) return Streams::declined;
        const std::int64_t k = x.len;
        const double e1 = s.e1, e2 = s.e2, e3 = s.e3;
        using Streams1 = Tema3Streams<1, true>;
        Streams1 t = s.started ? Streams1(&x, w, &e1, &e2, &e3) : Streams1(&x, w);
        float* dst = out;
        t.produce(&dst, 0, k - 2);
        if (t.special()) return Streams::special;
        double e1_j, e1_last, e2_j, e3_prev;
        t.skewed(0, e1_j, e1_last, e2_j, e3_prev);
        const double e3_j = ewma_step(e3_prev, e2_j, keep, w);
        out[k - 2] = tema3_combine(float(e1_j), float(e2_j), float(e3_j));
        const double e2_last = ewma_step(e2_j, e1_last, keep, w);
        const double e3_last = ewma_step(e3_j, e2_last, keep, w);
        out[k - 1] = tema3_combine(float(e1_last), float(e2_last), float(e3_last));
        CombineEvents tail;
        tail.results(out + k - 2, 2);
        next.e1 = float(e1_last), next.e2 = float(e2_last), next.e3 = float(e3_last);
        next.started = 1;
        event = t.event() || tail.any != 0;
        return Streams::done;
    }
};

// ---- ema (window average) ---------------------------------------------------------

// The windows ending at the bars of a block, for one series. `history` holds
// the last min(seen, period - 1) samples before the block (oldest first), in
// `window` the caller's room for history + block. Outputs for bars without a
// full window (global index < period - 1) are `nan`. Returns the
// floating-point conditions numpy.dot would report for the block's windows
// (window by window in `hits`, positions in the block, when any).
struct EmaWindows {
    std::int64_t period;  // >= 1
    const double* weights;
    DotFn dot;
    // The model of `dot` for windows of `period` equal weights where the
    // gate has shown it gives the routine's bits (float64_window_model),
    // else null: many windows at a time instead of one call each.
    dotmodel::WindowsFn model = nullptr;

    // Samples kept between blocks.
    std::int64_t kept() const { return period - 1; }

    // Doubles run() needs in `window` for the block x.
    std::int64_t window_room(Strided<const double> x) const {
        return x.contiguous() ? 2 * period : x.len + period;
    }

    // `seen` bars before the block; `next_history` receives the new history
    // (min(seen + k, period - 1) samples). `window` has room for
    // window_room(x) doubles. Windows that lie inside a contiguous block are
    // read in place; only those that start in the history (or every window,
    // for a strided block) are read from `window`, where the history and the
    // block's first bars are put side by side.
    template <class Hits>
    int run(std::int64_t seen, const double* history, double* next_history, Strided<const double> x, double* out,
            double nan, double* window, Hits& hits) const {
        const std::int64_t k = x.len;
        const std::int64_t h = seen < kept() ? seen : kept();
        const std::int64_t total = h + k;
        // Window s covers samples s .. s + period - 1 of history + block, and
        // bar j of the block ends the window s = h + j - period + 1.
        const std::int64_t first = period - 1 - h;  // first bar of the block with a full window
        const std::int64_t lead = first < 0 ? 0 : (first > k ? k : first);
        for (std::int64_t j = 0; j < lead; ++j) out[j] = nan;
        int flags = 0;
        if (lead < k) {
            const std::int64_t s0 = h + lead - period + 1, s1 = total - period + 1;
            double* const dst = out + lead;  // window s0 + i into dst[i]
            // Windows [s0, split) from `window`, the rest from the block in place.
            const bool in_place = x.contiguous();
            const std::int64_t split = in_place ? (h < s1 ? h : s1) : s1;
            if (s0 < split) {
                const std::int64_t head = in_place ? (k < period - 1 ? k : period - 1) : k;
                for (std::int64_t i = 0; i < h; ++i) window[i] = history[i];
                for (std::int64_t j = 0; j < head; ++j) window[h + j] = x[j];
                flags |= windows(window, s0, split, dst, s0 + period - 1 - h, hits);
            }
            if (split < s1) {
                const double* const block = reinterpret_cast<const double*>(x.base);
                flags |= windows(block, split - h, s1 - h, dst + (split - s0), split + period - 1 - h, hits);
            }
        }
        const std::int64_t nh = total < kept() ? total : kept();
        // The last nh samples of history + block: the end of the history, then the block.
        const std::int64_t from_block = k < nh ? k : nh, from_history = nh - from_block;
        for (std::int64_t i = 0; i < from_history; ++i) next_history[i] = history[h - from_history + i];
        for (std::int64_t j = 0; j < from_block; ++j) next_history[from_history + j] = x[k - from_block + j];
        return flags;
    }

private:
    // The windows starting at samples [w0, w1) of the contiguous `a` into
    // dst[0 .. w1 - w0); window w0 + i ends bar j0 + i of the block, which
    // `hits` receives if that window raises a condition numpy.dot reports.
    template <class Hits>
    int windows(const double* a, std::int64_t w0, std::int64_t w1, double* dst, std::int64_t j0, Hits& hits) const {
        // In the batch's stretches of windows (dotmodel::kModelChunk).
        constexpr std::int64_t chunk = dotmodel::kModelChunk;
        int flags = 0;
        for (std::int64_t c = w0; c < w1; c += chunk) {
            const std::int64_t e = w1 - c < chunk ? w1 : c + chunk;
            flags |= chunk_windows(a, c, e, dst + (c - w0), j0 + (c - w0), hits);
        }
        return flags;
    }

    template <class Hits>
    int chunk_windows(const double* a, std::int64_t w0, std::int64_t w1, double* dst, std::int64_t j0,
                      Hits& hits) const {
        const std::int64_t reach = w1 - w0 + period - 1;  // samples the windows read
        int flags;
        if (model && dotmodel::one_kind_of_nan(a + w0, reach)) {
            std::feclearexcept(kDotReportedFlags);
            model(a + w0, period, weights[0], dst, 0, w1 - w0);
            flags = std::fetestexcept(kDotReportedFlags);
        } else {
            const Strided<const double> all{reinterpret_cast<const char*>(a + w0), reach, sizeof(double)};
            flags = ema_window_range_flags(all, period, weights, dot, dst, 0, w1 - w0);
        }
        if (flags)
            for (std::int64_t s = 0; s < w1 - w0; ++s) {
                const Strided<const double> all{reinterpret_cast<const char*>(a + w0), reach, sizeof(double)};
                if (ema_window_range_flags(all, period, weights, dot, dst, s, s + 1)) hits.push_back(j0 + s);
            }
        return flags;
    }
};

}  // namespace kr::live
