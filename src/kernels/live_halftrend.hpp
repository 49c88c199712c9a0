// Bar-by-bar state of HalfTrend for one series.
//
// The bar rules are the batch's own (ht::trend_seed, trend_step, line_seed,
// line_step through ht::FusedBar, with the previous bar in ht::Carry), tema3
// of high and low is Tema3Block's, atr2 = tr * 0.5f and dev = cd * atr2 are
// the float32 products the batch forms, and the rolling extremes are
// RollingExtreme's window reduction over the last `amplitude` bars (fewer at
// the start, as np.max(high[:i + 1])).
//
// State per series: the carry of the last bar, tema3's three averages for
// high and for low, and the highs and lows of the last amplitude - 1 bars
// (oldest first), which the next windows reach back to.
//
// The one difference from the batch: the batch's buy marker at bar 0 comes
// from np.roll(trend, 1), which compares bar 0 with the series' last bar;
// bar by bar that bar is not known yet, so buy[0] is 0 here (trend[0] is 0
// and sell[0] is 0 in both).
//
// Windows whose result only NumPy settles (NaNs of other bits than the
// default one, or both zero signs at a zero extreme) are reported ambiguous;
// the caller asks NumPy and passes the values in before the bar rules run.
//
// A series' first block may instead run in the batch's whole-row kernel
// (whole()), which leaves the same outputs and state.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "kernels/halftrend_avx2.hpp"
#include "kernels/halftrend_kernel.hpp"
#include "kernels/live_averages.hpp"
#include "kernels/rolling_extreme.hpp"
#include "kernels/strided.hpp"

namespace kr::live {

// tema3 of two series of one block length k >= 2 through ht::Tema3Pair, the
// batch's own loop (one series per lane): the pair seeds itself at bar 0 or
// continues from the states, runs to two outputs before the end (where its
// state still holds e1 and e2 of real bars), and the last two outputs are
// the same steps lane by lane. For blocks whose samples and states are all
// finite (else Tema3Block's sums in written order). Returns whether NumPy's
// combination could raise a condition for either.
inline bool tema3_pair_block(const Tema3State* const* from, Tema3State* const* to, const Strided<const float>* x,
                             float* const* out, double w, double keep) {
    using v2d = ht::Tema3Pair::v2d;
    const std::int64_t k = x[0].len;
    const Tema3State &a = *from[0], &b = *from[1];
    ht::Tema3Pair pair = a.started ? ht::Tema3Pair(x[0], x[1], w, v2d{a.e1, b.e1}, v2d{a.e2, b.e2}, v2d{a.e3, b.e3})
                                   : ht::Tema3Pair(x[0], x[1], w);
    pair.produce(out[0], out[1], 0, k - 2);
    v2d e1, e1_next, e2, e3_prev;
    pair.skewed(e1, e1_next, e2, e3_prev);
    CombineEvents events;
    for (int q = 0; q < 2; ++q) {
        double e3 = ewma_step(e3_prev[q], e2[q], keep, w);
        out[q][k - 2] = tema3_combine(float(e1[q]), float(e2[q]), float(e3));
        const double e2_last = ewma_step(e2[q], e1_next[q], keep, w);
        e3 = ewma_step(e3, e2_last, keep, w);
        out[q][k - 1] = tema3_combine(float(e1_next[q]), float(e2_last), float(e3));
        events.results(out[q] + k - 2, 2);
        to[q]->e1 = float(e1_next[q]), to[q]->e2 = float(e2_last), to[q]->e3 = float(e3);
        to[q]->started = 1;
    }
    return pair.event() || events.any != 0;
}

// Whether a block or the averages it continues from hold a NaN or an infinity.
inline bool tema3_special(const Tema3State& s, Strided<const float> x) {
    std::uint32_t any = not_finite(s.e1) | not_finite(s.e2) | not_finite(s.e3);
    if (x.contiguous()) {
        // (a loop that vectorises)
        const float* const p = reinterpret_cast<const float*>(x.base);
        for (std::int64_t j = 0; j < x.len; ++j) any |= not_finite(p[j]);
    } else {
        for (std::int64_t j = 0; j < x.len; ++j) any |= not_finite(x[j]);
    }
    return any != 0;
}

struct HalftrendState {
    ht::Carry carry;
    Tema3State high_avg, low_avg;
    // followed by float highs[amplitude - 1], lows[amplitude - 1]
};

struct HalftrendInputs {
    Strided<const float> high, low, close, tr;  // k bars each
};

struct HalftrendOutputs {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

class HalftrendSeries {
public:
    HalftrendSeries(std::int64_t amplitude, double channel_deviation)
        : amplitude_(amplitude), cd_(static_cast<float>(channel_deviation)),
          tema3_{ht::tema3_weight(amplitude), 1.0 - ht::tema3_weight(amplitude)} {}

    std::int64_t kept() const { return amplitude_ - 1; }
    std::size_t state_bytes() const { return sizeof(HalftrendState) + 2 * std::size_t(kept()) * sizeof(float); }

    static float* highs(void* s) { return reinterpret_cast<float*>(static_cast<char*>(s) + sizeof(HalftrendState)); }
    float* lows(void* s) const { return highs(s) + kept(); }
    static const float* highs(const void* s) {
        return reinterpret_cast<const float*>(static_cast<const char*>(s) + sizeof(HalftrendState));
    }
    const float* lows(const void* s) const { return highs(s) + kept(); }

    // Rolling extremes of the block: high_price / low_price[0 .. k).
    // ambiguous[j] (side 0 the highs, side 1 the lows, k each) marks the
    // windows NumPy must settle; returns whether any is. `seen` bars came
    // before the block. `w` is the caller's working memory for blocks of up
    // to k bars.
    struct ExtremeWork {
        RollingExtreme<true> high_max;
        RollingExtreme<false> low_min;
        std::vector<float> window, out;
        std::vector<unsigned char> ambiguous;
        // The reductions' own buffers are only for strided input, which the
        // window buffer is not: they start small.
        explicit ExtremeWork(std::int64_t amplitude) : high_max(amplitude, 1), low_min(amplitude, 1) {}
    };

    bool extremes(std::int64_t seen, const void* s, const HalftrendInputs& in, float* high_price,
                  float* low_price, bool* ambiguous, ExtremeWork& w) const {
        bool any = side(seen, highs(s), in.high, high_price, ambiguous, w, w.high_max);
        any |= side(seen, lows(s), in.low, low_price, ambiguous + in.high.len, w, w.low_min);
        return any;
    }

    // The window of `side` ending at bar j of the block, oldest first, into
    // `dst` (room for amplitude floats); returns its length.
    std::int64_t window_of(std::int64_t seen, const void* s, const HalftrendInputs& in, bool high, std::int64_t j,
                           float* dst) const {
        const std::int64_t h = seen < kept() ? seen : kept();
        const float* hist = high ? highs(s) : lows(s);
        const Strided<const float> x = high ? in.high : in.low;
        const std::int64_t len = h + j + 1 < amplitude_ ? h + j + 1 : amplitude_;
        for (std::int64_t q = 0; q < len; ++q) {
            const std::int64_t at = h + j + 1 - len + q;  // position in history + block
            dst[q] = at < h ? hist[at] : x[at - h];
        }
        return len;
    }

    // atr2 and dev of the block; returns whether NumPy's products could
    // raise a floating-point condition (then to be formed by NumPy).
    bool half_range(Strided<const float> tr, float* atr2, float* dev) const {
        return !ht::half_range_block(tr, 0, tr.len, cd_, atr2, dev);
    }

    // The bars of the block, given its rolling extremes, atr2 and dev, and
    // highma / lowma from tema3 (see averages()). Outputs are written whole.
    void bars(std::int64_t seen, const void* s, void* next, const HalftrendInputs& in, const float* highma,
              const float* lowma, const float* high_price, const float* low_price, const float* atr2,
              const float* dev, const HalftrendOutputs& out) const {
        const std::int64_t k = in.high.len;
        const ht::FusedOutputs o{out.halftrend, out.atr_high, out.atr_low, out.arrow_up, out.arrow_down, out.buy,
                                 out.sell};
        for (std::int64_t j = 0; j < k; ++j) {
            out.arrow_up[j] = 0.0f;
            out.arrow_down[j] = 0.0f;
            out.buy[j] = 0;
            out.sell[j] = 0;
        }
        ht::Carry p = static_cast<const HalftrendState*>(s)->carry;
        std::int64_t j = 0;
        if (seen == 0 && k > 0) {
            ht::FusedBar<> b{p,         o,        0,             in.high[0],   in.low[0], in.tr[0], in.close[0],
                             highma[0], lowma[0], high_price[0], low_price[0], atr2[0],   dev[0]};
            ht::trend_seed(b);
            ht::line_seed(b);
            out.halftrend[0] = b.line();
            out.atr_high[0] = b.atr_high;
            out.atr_low[0] = b.atr_low;
            p = b.next();
            j = 1;
        }
        // The bars of one state, up to and including the bar that leaves it,
        // as the batch kernel runs them.
        auto run = [&]<int Trend, int Next>() {
            while (j < k) {
                ht::FusedBar<Trend, Next> b{p,         o,        j,             in.high[j],   in.low[j], 0.0f,   in.close[j],
                                            highma[j], lowma[j], high_price[j], low_price[j], atr2[j],   dev[j]};
                ht::trend_step(b);
                ht::line_step(b);
                out.halftrend[j] = b.line();
                out.atr_high[j] = b.atr_high;
                out.atr_low[j] = b.atr_low;
                p = b.next();
                ++j;
                if (Trend < 0 || p.trend != Trend || p.next_trend != Next) return;
            }
        };
        while (j < k) {
            if (p.trend == 0 && p.next_trend == 1) run.template operator()<0, 1>();
            else if (p.trend == 1 && p.next_trend == 0) run.template operator()<1, 0>();
            else run.template operator()<-1, -1>();
        }
        auto* n = static_cast<HalftrendState*>(next);
        n->carry = p;
        // The last kept() highs and lows of history + block.
        keep_last(seen, highs(s), in.high, highs(next));
        keep_last(seen, lows(s), in.low, lows(next));
    }

    // tema3 of high and low for the block (e1/e2/e3 of each too when asked),
    // the new averages into `next`; returns whether NumPy's combination
    // could raise a condition for either.
    bool averages(const void* s, void* next, const HalftrendInputs& in, float* highma, float* lowma,
                  float* const* parts = nullptr) const {
        const auto* st = static_cast<const HalftrendState*>(s);
        auto* nx = static_cast<HalftrendState*>(next);
        if (in.high.len >= kPairBlock && !parts && !special(st, in)) return averages_pair(st, nx, in, highma, lowma);
        const Tema3State* from[2] = {&st->high_avg, &st->low_avg};
        Tema3State* to[2] = {&nx->high_avg, &nx->low_avg};
        const Strided<const float> x[2] = {in.high, in.low};
        float* const out[2] = {highma, lowma};
        return tema3_.run<2>(from, to, x, out, parts);
    }

    // A block that starts the series (no bar seen) through the batch's
    // whole-row kernel (ht::FusedHalftrend), which runs the same rules,
    // rolling extremes, products and tema3 loop (the pair averages() runs
    // for such a block) on the same values, so its outputs are those of
    // extremes(), half_range(), averages() and bars(), but buy[0] (the
    // kernel's comes from the last bar; it is set to 0 here). The state it
    // leaves in `next` is theirs too: the last bar's carry, the averages of
    // the last bar from tema3's state before the last two outputs (the steps
    // tema3_pair_block takes), the last highs and lows. Only for blocks of
    // at least kPairBlock and `amplitude` bars whose highs and lows are all
    // finite (else the steps sum in written order). False, with the outputs
    // partly written and `next` untouched, where the kernel declines: a
    // window only NumPy settles, or an operation NumPy would report; the
    // steps then run the block and ask NumPy.
    //
    // Whether the highs and lows are finite is read from the kernel's run
    // rather than from a scan of its own, which would be the first to read
    // the block from memory while the kernel's loops wait on their chains:
    // the kernel declines at any infinity among the samples (tema3's events),
    // and a NaN sample leaves every later e1 of its series NaN, the last one
    // included.
    //
    // `wide`: the kernel's AVX2 build (halftrend_avx2.hpp) runs it, as the
    // batch runs its rows where the lock-step kernels run AVX2; the same
    // outputs and state.
    bool whole(const HalftrendInputs& in, void* next, const HalftrendOutputs& out, bool wide) const {
        if (!whole_applies(in)) return false;
        return wide ? whole_by<halftrend_avx2::FusedHalftrend>(in, next, out)
                    : whole_by<ht::FusedHalftrend>(in, next, out);
    }

    // whole() of two series at once, their tema3 in one loop as the batch
    // runs a pair of rows (FusedHalftrend::prepare_two): the same outputs
    // and states. ok[q]: what whole() returns for series q; once one
    // declines, the other runs on alone. With `wide`, each series runs by
    // itself through whole(), as the batch's rows then do.
    void whole_two(const HalftrendInputs* in, void* const* next, const HalftrendOutputs* out, bool ok[2],
                   bool wide) const {
        ok[0] = whole_applies(in[0]);
        ok[1] = whole_applies(in[1]);
        if (!ok[0] || !ok[1] || wide) {
            for (int q = 0; q < 2; ++q)
                if (ok[q]) ok[q] = whole(in[q], next[q], out[q], wide);
            return;
        }
        RollingExtreme<true> high_max[2] = {RollingExtreme<true>(amplitude_), RollingExtreme<true>(amplitude_)};
        RollingExtreme<false> low_min[2] = {RollingExtreme<false>(amplitude_), RollingExtreme<false>(amplitude_)};
        ht::FusedHalftrend x(fused_inputs(in[0]), fused_outputs(out[0]), high_max[0], low_min[0]);
        ht::FusedHalftrend y(fused_inputs(in[1]), fused_outputs(out[1]), high_max[1], low_min[1]);
        ht::fused_two(x, y, ok);
        ht::FusedHalftrend* const f[2] = {&x, &y};
        for (int q = 0; q < 2; ++q)
            if (ok[q]) ok[q] = leave(*f[q], in[q], next[q], out[q]);
    }

    // One bar, for windows of up to kTickWindow bars: the same rules as
    // extremes(), half_range(), averages() and bars() for a block of one bar,
    // without their block machinery. Returns kTickDone, or kTickNumpy (nothing
    // written) when the bar needs NumPy for a window or for the products, or
    // kTickCombine (all written) when NumPy's tema3 combination could raise
    // a condition.
    static constexpr std::int64_t kTickWindow = 32;
    enum Tick { kTickDone, kTickNumpy, kTickCombine };

    // highma / lowma are the bar's tema3 values, from tick_averages (which
    // also wrote the averages of `next`); `combine` its report. The copies
    // of the few kept bars stay plain moves (GCC would make each a memcpy
    // call).
    // Trend / Next >= 0: the previous bar is known to be in that state
    // (the rules then compile to that state's code, as in the batch kernel).
    template <int Trend = -1, int Next = -1>
#if defined(__GNUC__) && !defined(__clang__)
    [[gnu::optimize("no-tree-loop-distribute-patterns")]]
#endif
    Tick tick(std::int64_t seen, const void* s, void* next, float high, float low, float close, float tr,
              float highma, float lowma, bool combine, const HalftrendOutputs& out, std::int64_t at) const {
        const std::int64_t h = seen < kept() ? seen : kept();
        float hw[kTickWindow], lw[kTickWindow];
        const float* hh = highs(s);
        const float* lh = lows(s);
        for (std::int64_t q = 0; q < h; ++q) hw[q] = hh[q], lw[q] = lh[q];
        hw[h] = high, lw[h] = low;
        bool amb_high, amb_low;
        const float high_price = RollingExtreme<true>::reduce_window(hw, h + 1, &amb_high);
        const float low_price = RollingExtreme<false>::reduce_window(lw, h + 1, &amb_low);
        const float atr2 = tr * 0.5f;
        const float dev = cd_ * atr2;
        if (amb_high | amb_low | ht::mul_event(tr, 0.5f, atr2) | ht::mul_event(cd_, atr2, dev)) return kTickNumpy;

        const auto* st = static_cast<const HalftrendState*>(s);
        auto* nx = static_cast<HalftrendState*>(next);

        const ht::FusedOutputs o{out.halftrend + at, out.atr_high + at, out.atr_low + at, out.arrow_up + at,
                                 out.arrow_down + at, out.buy + at, out.sell + at};
        o.arrow_up[0] = 0.0f, o.arrow_down[0] = 0.0f, o.buy[0] = 0, o.sell[0] = 0;
        ht::FusedBar<Trend, Next> b{st->carry, o,         0,        high, low,  tr,
                                    close,     highma, lowma, high_price, low_price, atr2, dev};
        if (seen == 0) {
            ht::trend_seed(b);
            ht::line_seed(b);
        } else {
            ht::trend_step(b);
            ht::line_step(b);
        }
        o.halftrend[0] = b.line();
        o.atr_high[0] = b.atr_high;
        o.atr_low[0] = b.atr_low;
        nx->carry = b.next();
        // The last min(seen + 1, kept()) highs and lows, oldest first.
        const std::int64_t count = h + 1 < kept() ? h + 1 : kept();
        const std::int64_t from = h + 1 - count;
        float* nh = highs(next);
        float* nl = lows(next);
        for (std::int64_t q = 0; q < count; ++q) nh[q] = hw[from + q], nl[q] = lw[from + q];
        return combine ? kTickCombine : kTickDone;
    }

    // tema3 of one more bar of high and low for G series side by side (their
    // recurrences overlap): highma / lowma[g], and the averages of next[g].
    // Returns whether NumPy's combination could raise a condition for any.
    template <int G>
    bool tick_averages(const void* const* s, void* const* next, const float* high, const float* low, float* highma,
                       float* lowma) const {
        using v2d = ht::Tema3Pair::v2d;
        const HalftrendState* st[G];
        HalftrendState* nx[G];
        std::uint32_t special = 0;
        for (int g = 0; g < G; ++g) {
            st[g] = static_cast<const HalftrendState*>(s[g]);
            nx[g] = static_cast<HalftrendState*>(next[g]);
            special |= not_finite(high[g]) | not_finite(low[g]);
            for (const Tema3State* t : {&st[g]->high_avg, &st[g]->low_avg})
                special |= not_finite(t->e1) | not_finite(t->e2) | not_finite(t->e3);
        }
        if (special || !st[0]->high_avg.started) return tick_averages_scalar<G>(st, nx, high, low, highma, lowma);
        // High and low of a symbol in the two lanes of the batch's pair, G
        // symbols side by side.
        const v2d w = v2d{tema3_.w, tema3_.w}, keep = v2d{tema3_.keep, tema3_.keep};
        CombineEvents events;
        for (int g = 0; g < G; ++g) {
            const Tema3State &h = st[g]->high_avg, &l = st[g]->low_avg;
            events.sample(high[g]);
            events.sample(low[g]);
            const v2d e1 = ht::Tema3Pair::step(v2d{h.e1, l.e1}, v2d{double(high[g]), double(low[g])}, keep, w);
            const v2d e2 = ht::Tema3Pair::step(v2d{h.e2, l.e2}, e1, keep, w);
            const v2d e3 = ht::Tema3Pair::step(v2d{h.e3, l.e3}, e2, keep, w);
            const auto r = ht::Tema3Pair::combine(e1, e2, e3);
            highma[g] = r[0], lowma[g] = r[1];
            Tema3State &hn = nx[g]->high_avg, &ln = nx[g]->low_avg;
            hn = {float(e1[0]), float(e2[0]), float(e3[0]), 1};
            ln = {float(e1[1]), float(e2[1]), float(e3[1]), 1};
        }
        events.results(highma, G);
        events.results(lowma, G);
        return events.any != 0;
    }

    // Whether a state holds values the bar rules can produce.
    static bool plausible(const void* s) {
        const auto* st = static_cast<const HalftrendState*>(s);
        const ht::Carry& c = st->carry;
        const bool trend_ok = (c.trend == 0 || c.trend == 1) && (c.next_trend == 0 || c.next_trend == 1) &&
                              !(c.trend == 1 && c.next_trend == 1);
        return trend_ok && st->high_avg.started <= 1 && st->low_avg.started <= 1;
    }

private:
    template <int G>
    bool tick_averages_scalar(const HalftrendState* const* st, HalftrendState* const* nx, const float* high,
                              const float* low, float* highma, float* lowma) const {
        const Tema3State* from[2 * G];
        Tema3State* to[2 * G];
        Strided<const float> x[2 * G];
        float* out[2 * G];
        for (int g = 0; g < G; ++g) {
            from[2 * g] = &st[g]->high_avg, from[2 * g + 1] = &st[g]->low_avg;
            to[2 * g] = &nx[g]->high_avg, to[2 * g + 1] = &nx[g]->low_avg;
            x[2 * g] = {reinterpret_cast<const char*>(high + g), 1, sizeof(float)};
            x[2 * g + 1] = {reinterpret_cast<const char*>(low + g), 1, sizeof(float)};
            out[2 * g] = highma + g, out[2 * g + 1] = lowma + g;
        }
        return tema3_.run<2 * G>(from, to, x, out);
    }

    // Blocks from this length on run tema3 of high and low in the batch's
    // vector pair (one lane each).
    static constexpr std::int64_t kPairBlock = 16;

    // Whether a block that starts its series may go to the whole-row kernel.
    bool whole_applies(const HalftrendInputs& in) const {
        const std::int64_t k = in.high.len;
        return k >= kPairBlock && k >= amplitude_ && k <= INT32_MAX;
    }
    ht::FusedInputs fused_inputs(const HalftrendInputs& in) const {
        return {in.high, in.low, in.close, in.tr, in.high.len, amplitude_, tema3_.w, cd_};
    }
    static ht::FusedOutputs fused_outputs(const HalftrendOutputs& out) {
        return {out.halftrend, out.atr_high, out.atr_low, out.arrow_up, out.arrow_down, out.buy, out.sell};
    }

    template <class Fused>
    bool whole_by(const HalftrendInputs& in, void* next, const HalftrendOutputs& out) const {
        RollingExtreme<true> high_max(amplitude_);
        RollingExtreme<false> low_min(amplitude_);
        Fused fused(fused_inputs(in), fused_outputs(out), high_max, low_min);
        while (!fused.done()) {
            if (!fused.prepare() || fused.needs_numpy()) return false;
            fused.finish();
        }
        return leave(fused, in, next, out);
    }

    // After the kernel ran the whole block: false for a series with a NaN
    // among its samples (see whole()), else buy[0] as the steps give it and
    // the state of the block's end into `next`.
    template <class Fused>
    bool leave(const Fused& fused, const HalftrendInputs& in, void* next, const HalftrendOutputs& out) const {
        ht::Tema3Pair::v2d e1, e1_last, e2, e3_prev;
        if constexpr (std::is_same_v<Fused, ht::FusedHalftrend>) fused.tema3s().before_last_two(e1, e1_last, e2, e3_prev);
        else fused.before_last_two(e1, e1_last, e2, e3_prev);
        if (std::isnan(e1_last[0]) || std::isnan(e1_last[1])) return false;
        out.buy[0] = 0;
        auto* n = static_cast<HalftrendState*>(next);
        n->carry = fused.carry();
        Tema3State* const to[2] = {&n->high_avg, &n->low_avg};
        const double w = tema3_.w, keep = tema3_.keep;
        for (int q = 0; q < 2; ++q) {
            const double e3 = ewma_step(e3_prev[q], e2[q], keep, w);
            const double e2_last = ewma_step(e2[q], e1_last[q], keep, w);
            const double e3_last = ewma_step(e3, e2_last, keep, w);
            to[q]->e1 = float(e1_last[q]), to[q]->e2 = float(e2_last), to[q]->e3 = float(e3_last);
            to[q]->started = 1;
        }
        keep_last(0, nullptr, in.high, highs(next));
        keep_last(0, nullptr, in.low, lows(next));
        return true;
    }

    // A NaN or an infinity in the block or the averages: the block runs the
    // sums in written order instead (Tema3Block).
    static bool special(const HalftrendState* st, const HalftrendInputs& in) {
        return tema3_special(st->high_avg, in.high) || tema3_special(st->low_avg, in.low);
    }

    // tema3 of high and low in the batch's pair, one lane each.
    bool averages_pair(const HalftrendState* st, HalftrendState* nx, const HalftrendInputs& in, float* highma,
                       float* lowma) const {
        const Tema3State* const from[2] = {&st->high_avg, &st->low_avg};
        Tema3State* const to[2] = {&nx->high_avg, &nx->low_avg};
        const Strided<const float> x[2] = {in.high, in.low};
        float* const out[2] = {highma, lowma};
        return tema3_pair_block(from, to, x, out, tema3_.w, tema3_.keep);
    }

    // The extremes of history + block through the batch's RollingExtreme:
    // short windows are reduced statelessly from the history on, long ones
    // (kept per series from bar 0 in the batch) from the start of the
    // history, their first outputs dropped.
    template <bool IsMax>
    bool side(std::int64_t seen, const float* hist, Strided<const float> x, float* dst, bool* ambiguous,
              ExtremeWork& w, RollingExtreme<IsMax>& direct) const {
        const std::int64_t k = x.len;
        const std::int64_t h = seen < kept() ? seen : kept();
        const bool direct_window = amplitude_ <= RollingExtreme<IsMax>::kDirectWindow;
        // From bar 0 the block is the whole series so far.
        if (h == 0 && direct_window) return direct.fill(x, 0, k, dst, ambiguous);
        if (w.window.size() < std::size_t(h + k)) w.window.resize(std::size_t(h + k));
        float* const window = w.window.data();
        for (std::int64_t q = 0; q < h; ++q) window[q] = hist[q];
        for (std::int64_t j = 0; j < k; ++j) window[h + j] = x[j];
        const Strided<const float> all{reinterpret_cast<const char*>(window), h + k, sizeof(float)};
        if (direct_window) return direct.fill(all, h, h + k, dst, ambiguous);
        if (w.out.size() < std::size_t(h + k)) w.out.resize(std::size_t(h + k)), w.ambiguous.resize(std::size_t(h + k));
        RollingExtreme<IsMax> segments(amplitude_, 1);
        bool* const amb_all = reinterpret_cast<bool*>(w.ambiguous.data());
        const bool any_all = segments.fill(all, 0, h + k, w.out.data(), amb_all);
        bool any = false;
        for (std::int64_t j = 0; j < k; ++j) {
            dst[j] = w.out[std::size_t(h + j)];
            ambiguous[j] = amb_all[h + j];
            any |= ambiguous[j];
        }
        return any_all && any;
    }

    void keep_last(std::int64_t seen, const float* hist, Strided<const float> x, float* dst) const {
        const std::int64_t k = x.len;
        const std::int64_t h = seen < kept() ? seen : kept();
        const std::int64_t total = h + k;
        const std::int64_t nh = total < kept() ? total : kept();
        // dst may not alias hist (double-buffered state).
        for (std::int64_t q = 0; q < nh; ++q) {
            const std::int64_t at = total - nh + q;
            dst[q] = at < h ? hist[at] : x[at - h];
        }
    }

    std::int64_t amplitude_;
    float cd_;
    Tema3Block tema3_;
};

}  // namespace kr::live
