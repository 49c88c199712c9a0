// HalfTrend: rolling extremes, the trend state machine and the trailing line.
//
// Per bar i (i >= 1), from the previous bar's state:
//   watching for a turn to down (next_trend[i-1] == 1):
//     max_low_price = max_low_price[i-1] > low_price[i-1] ? max_low_price[i-1] : low_price[i-1]
//     turn when highma[i] < max_low_price and close[i] < low[i-1]
//       -> trend 1, next_trend 0, min_high_price = high_price[i]
//   watching for a turn to up (any other next_trend):
//     min_high_price = min_high_price[i-1] < high_price[i-1] ? min_high_price[i-1] : high_price[i-1]
//     turn when lowma[i] > min_high_price and close[i] > high[i-1]
//       -> trend 0, next_trend 1, max_low_price = low_price[i]
//   otherwise trend, next_trend and the other running extreme carry over.
// Line: in the up state up[i] continues from down[i-1] at a turn (arrow_up =
// up - atr2) and otherwise rises to max_low_price[i-1]; the down state
// mirrors it. atr_high/atr_low are the line +/- dev. Bar 0 seeds the running
// extremes from the raw high/low, the lines from them and the channel from
// tr[0] itself.
//
// Rounding: every value is float32; sums and differences are float32
// operations. Comparisons are IEEE: strict, and false with a NaN, so on a tie
// or a NaN the ternaries take their second operand. Written as ternaries on
// purpose: std::max/std::min pick differently on NaN.
//
// The rules above are written once (`trend_seed`, `trend_step`,
// `line_seed`, `line_step`) and run by two forms: the array passes
// (`trend_pass`, `line_pass`), which read the previous bar from whatever
// arrays the caller made, and the fused kernel (`FusedHalftrend`), which
// keeps the previous bar in locals, computes tema3 of high and low itself
// and writes only the seven result arrays.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/tema3_kernel.hpp"
#include "kernels/strided.hpp"
#include "kernels/ewma_kernel.hpp"
#include "kernels/halftrend_io.hpp"
#include "kernels/rolling_extreme.hpp"

namespace kr::ht {

// ---- step rules --------------------------------------------------------------

inline float rise_to(float running, float candidate) { return running > candidate ? running : candidate; }
inline float fall_to(float running, float candidate) { return running < candidate ? running : candidate; }

// Both comparisons are made, and joined without a branch: each alone holds
// on many bars in no pattern, while both together (a turn) are rare enough
// for the one branch on the result to predict well. GCC splits `a & b` of
// two comparisons back into two branches unless one of them is opaque.
inline bool both(bool a, bool b) {
    unsigned x = a;
#if defined(__GNUC__)
    __asm__("" : "+r"(x));
#endif
    return (x & unsigned(b)) != 0;
}

inline bool turns_down(float highma, float max_low_price, float close, float low_prev) {
    return both(highma < max_low_price, close < low_prev);
}
inline bool turns_up(float lowma, float min_high_price, float close, float high_prev) {
    return both(lowma > min_high_price, close > high_prev);
}

// ---- floating-point conditions of NumPy's element-wise operations -------------

inline bool is_inf(float v) { return (float_bits(v) & 0x7fffffffu) == 0x7f800000u; }
inline bool is_finite(float v) { return (float_bits(v) & 0x7f800000u) != 0x7f800000u; }
inline bool is_snan(float v) { return is_signalling_nan_bits(float_bits(v)); }
inline bool is_tiny(float v) { return (float_bits(v) & 0x7f800000u) == 0; }  // zero or subnormal

// Whether NumPy's float32 multiply r = a * b may raise invalid, overflow or
// underflow (reported or not depends on np.errstate, so any of them counts).
// Conservative for underflow: every tiny product of finite nonzero operands.
// Bit tests only, so that it costs no branch.
inline bool mul_event(float a, float b, float r) {
    const std::uint32_t ma = float_bits(a) & 0x7fffffffu, mb = float_bits(b) & 0x7fffffffu;
    const std::uint32_t mr = float_bits(r) & 0x7fffffffu;
    const std::uint32_t inf = 0x7f800000u;
    const bool snan = ((ma > inf) & !(ma & 0x00400000u)) | ((mb > inf) & !(mb & 0x00400000u));
    const bool zero_times_inf = ((ma == inf) & (mb == 0)) | ((mb == inf) & (ma == 0));
    const bool finite = (ma < inf) & (mb < inf);
    const bool overflow = finite & (mr == inf);
    const bool underflow = finite & (mr < 0x00800000u) & (ma != 0) & (mb != 0);
    return snan | zero_times_inf | overflow | underflow;
}

// Whether casting the Python float `cd` to float32 (how NumPy applies it to
// a float32 array) may raise a condition. NaN counts, whatever its kind.
inline bool cast_event(double cd, float cdf) {
    if (std::isnan(cd)) return true;
    if (!std::isfinite(cd)) return false;
    return is_inf(cdf) || (is_tiny(cdf) && cd != 0.0);
}

// ---- the rules of one bar --------------------------------------------------------

// Both forms of HalfTrend run these four functions; only the way a bar's
// values are reached differs (`Bar`). The array passes reach them in the
// working arrays at i and i - 1 (`TrendArrayBar`, `LineArrayBar`); the fused
// kernel keeps the previous bar in locals and takes this bar's inputs from
// its block buffers (`FusedBar`). `Bar` provides, as needed:
//   this bar's inputs:     high(), low(), tr(), close(), highma(), lowma(),
//                          high_price(), low_price(), atr2(), dev()
//   the previous bar's:    high_prev(), low_prev(), low_price_prev(),
//                          high_price_prev(), trend_prev(), next_trend_prev(),
//                          max_low_price_prev(), min_high_price_prev(),
//                          up_prev(), down_prev()
//   this bar's state:      trend() once stored, and set_trend, set_next_trend,
//                          set_max_low_price, set_min_high_price, set_up,
//                          set_down, set_arrow_up, set_arrow_down,
//                          set_atr_high, set_atr_low.
// The array form reads and stores in exactly the order written here, which
// matters when a rebound np hands out arrays that share memory.

template <class Bar>
inline void trend_seed(Bar& b) {
    b.set_max_low_price(b.low());
    b.set_min_high_price(b.high());
}

// The trend state machine at a bar i >= 1.
template <class Bar>
inline void trend_step(Bar& b) {
    if (b.next_trend_prev() == 1) {
        const float mlp = rise_to(b.max_low_price_prev(), b.low_price_prev());
        b.set_max_low_price(mlp);
        if (turns_down(b.highma(), mlp, b.close(), b.low_prev())) [[unlikely]] {
            b.set_trend(1);
            b.set_next_trend(0);
            b.set_min_high_price(b.high_price());
        } else {
            b.set_trend(b.trend_prev());
            b.set_next_trend(b.next_trend_prev());
            b.set_min_high_price(b.min_high_price_prev());
        }
    } else {
        const float mhp = fall_to(b.min_high_price_prev(), b.high_price_prev());
        b.set_min_high_price(mhp);
        if (turns_up(b.lowma(), mhp, b.close(), b.high_prev())) [[unlikely]] {
            b.set_trend(0);
            b.set_next_trend(1);
            b.set_max_low_price(b.low_price());
        } else {
            b.set_trend(b.trend_prev());
            b.set_next_trend(b.next_trend_prev());
            b.set_max_low_price(b.max_low_price_prev());
        }
    }
}

// Bar 0 of the line: the lines start at the running extremes, the channel
// is the raw range value itself.
template <class Bar>
inline void line_seed(Bar& b) {
    b.set_up(b.max_low_price());
    b.set_down(b.min_high_price());
    const float tr = b.tr();
    b.set_atr_high(tr);
    b.set_atr_low(tr);
}

// The trailing line at a bar i >= 1, once its trend is known.
template <class Bar>
inline void line_step(Bar& b) {
    if (b.trend() == 0) {
        float up;
        if (b.trend_prev() != 0) [[unlikely]] {
            up = b.down_prev();
            b.set_up(up);
            const float arrow = up - b.atr2();
            b.set_arrow_up(arrow);
        } else {
            up = rise_to(b.up_prev(), b.max_low_price_prev());
            b.set_up(up);
        }
        const float dev = b.dev();
        const float hi = up + dev;
        const float lo = up - dev;
        b.set_atr_high(hi);
        b.set_atr_low(lo);
    } else {
        float down;
        if (b.trend_prev() != 1) [[unlikely]] {
            down = b.up_prev();
            b.set_down(down);
            const float arrow = down + b.atr2();
            b.set_arrow_down(arrow);
        } else {
            down = fall_to(b.down_prev(), b.min_high_price_prev());
            b.set_down(down);
        }
        const float dev = b.dev();
        const float hi = down + dev;
        const float lo = down - dev;
        b.set_atr_high(hi);
        b.set_atr_low(lo);
    }
}

// ---- array passes ----------------------------------------------------------------

struct TrendArrays {
    Strided<const float> high, low, close, high_price, low_price, highma, lowma;
    Strided<std::int32_t> trend, next_trend;
    Strided<float> max_low_price, min_high_price;
};

struct TrendArrayBar {
    const TrendArrays& a;
    std::int64_t i;
    float high() const { return a.high[i]; }
    float low() const { return a.low[i]; }
    float close() const { return a.close[i]; }
    float highma() const { return a.highma[i]; }
    float lowma() const { return a.lowma[i]; }
    float high_price() const { return a.high_price[i]; }
    float low_price() const { return a.low_price[i]; }
    float high_prev() const { return a.high[i - 1]; }
    float low_prev() const { return a.low[i - 1]; }
    float high_price_prev() const { return a.high_price[i - 1]; }
    float low_price_prev() const { return a.low_price[i - 1]; }
    std::int32_t trend_prev() const { return a.trend[i - 1]; }
    std::int32_t next_trend_prev() const { return a.next_trend[i - 1]; }
    float max_low_price_prev() const { return a.max_low_price[i - 1]; }
    float min_high_price_prev() const { return a.min_high_price[i - 1]; }
    void set_trend(std::int32_t v) const { a.trend.store(i, v); }
    void set_next_trend(std::int32_t v) const { a.next_trend.store(i, v); }
    void set_max_low_price(float v) const { a.max_low_price.store(i, v); }
    void set_min_high_price(float v) const { a.min_high_price.store(i, v); }
};

inline void trend_pass(const TrendArrays& a, std::int64_t n) {
    if (n < 1) return;
    TrendArrayBar seed{a, 0};
    trend_seed(seed);
    for (std::int64_t i = 1; i < n; ++i) {
        TrendArrayBar b{a, i};
        trend_step(b);
    }
}

struct LineArrays {
    Strided<const float> tr, atr2, dev, max_low_price, min_high_price;
    Strided<const std::int32_t> trend;
    Strided<float> up, down, atr_high, atr_low, arrow_up, arrow_down;
};

struct LineArrayBar {
    const LineArrays& a;
    std::int64_t i;
    float tr() const { return a.tr[i]; }
    float atr2() const { return a.atr2[i]; }
    float dev() const { return a.dev[i]; }
    float max_low_price() const { return a.max_low_price[i]; }
    float min_high_price() const { return a.min_high_price[i]; }
    std::int32_t trend() const { return a.trend[i]; }
    std::int32_t trend_prev() const { return a.trend[i - 1]; }
    float max_low_price_prev() const { return a.max_low_price[i - 1]; }
    float min_high_price_prev() const { return a.min_high_price[i - 1]; }
    float up_prev() const { return a.up[i - 1]; }
    float down_prev() const { return a.down[i - 1]; }
    void set_up(float v) const { a.up.store(i, v); }
    void set_down(float v) const { a.down.store(i, v); }
    void set_arrow_up(float v) const { a.arrow_up.store(i, v); }
    void set_arrow_down(float v) const { a.arrow_down.store(i, v); }
    void set_atr_high(float v) const { a.atr_high.store(i, v); }
    void set_atr_low(float v) const { a.atr_low.store(i, v); }
};

inline void line_pass(const LineArrays& a, std::int64_t n) {
    if (n < 1) return;
    LineArrayBar seed{a, 0};
    line_seed(seed);
    for (std::int64_t i = 1; i < n; ++i) {
        LineArrayBar b{a, i};
        line_step(b);
    }
}

// ---- fused kernel ----------------------------------------------------------------

using FusedInputs = FusedHalftrendInputs;
using FusedOutputs = FusedHalftrendOutputs;

// Rolling extremes of high and low for bars b0 .. b1 - 1 into high_price /
// low_price, asking `resolve(is_max, bar)` (NumPy; it may throw) for the
// windows the rolling extremes cannot settle alone.
template <class Resolve>
void rolling_block(Strided<const float> high, Strided<const float> low, std::int64_t b0,
                   std::int64_t b1, RollingExtreme<true>& high_max, RollingExtreme<false>& low_min,
                   float* high_price, float* low_price, bool* ambiguous, Resolve&& resolve) {
    if (high_max.fill(high, b0, b1, high_price, ambiguous))
        for (std::int64_t i = b0; i < b1; ++i)
            if (ambiguous[i - b0]) high_price[i - b0] = resolve(true, i);
    if (low_min.fill(low, b0, b1, low_price, ambiguous))
        for (std::int64_t i = b0; i < b1; ++i)
            if (ambiguous[i - b0]) low_price[i - b0] = resolve(false, i);
}

// tema3 of high and low side by side, the two series in the two lanes of
// one vector: the same steps, skew and results as Tema3Streams<2> (see
// tema3_kernel.hpp), each lane rounded exactly as the scalar code rounds,
// in half the instructions.
class Tema3Pair {
public:
    using v2d = double __attribute__((vector_size(16)));
    using v4f = float __attribute__((vector_size(16)));

    // a.len == b.len == n >= 1; w in [0, 1].
    Tema3Pair(Strided<const float> a, Strided<const float> b, double w)
        : a_(a), b_(b), n_(a.len), w_(v2d{w, w}), keep_(v2d{1.0 - w, 1.0 - w}) {
        const v2d s0 = v2d{double(sample(a_, 0)), double(sample(b_, 0))};
        const v2d x1 = v2d{double(sample(a_, 1)), double(sample(b_, 1))};
        const v2d x2 = v2d{double(sample(a_, 2)), double(sample(b_, 2))};
        seed_ = s0;
        e1_prev_ = step(s0, x1);         // e1[1]
        e1_next_ = step(e1_prev_, x2);   // e1[2]
        e2_ = step(s0, e1_prev_);        // e2[1]
        e3_ = s0;                        // e3[0]
    }

    // Continues two series from the bar before a[0] / b[0], whose averages
    // are e1, e2 and e3 (one series per lane; a.len == b.len >= 2): output 0
    // is then an ordinary step, not the seed.
    Tema3Pair(Strided<const float> a, Strided<const float> b, double w, v2d e1, v2d e2, v2d e3)
        : a_(a), b_(b), n_(a.len), w_(v2d{w, w}), keep_(v2d{1.0 - w, 1.0 - w}), continued_(true) {
        const v2d x0 = v2d{double(sample(a_, 0)), double(sample(b_, 0))};
        const v2d x1 = v2d{double(sample(a_, 1)), double(sample(b_, 1))};
        e1_prev_ = step(e1, x0);         // e1[0]
        e1_next_ = step(e1_prev_, x1);   // e1[1]
        e2_ = step(e2, e1_prev_);        // e2[0]
        e3_ = e3;                        // e3[-1]
    }

    // The state before output j (the next one produce() writes): e1[j],
    // e1[j + 1], e2[j] and e3[j - 1] of both lanes.
    void skewed(v2d& e1_now, v2d& e1_next, v2d& e2_now, v2d& e3_prev) const {
        e1_now = e1_prev_, e1_next = e1_next_, e2_now = e2_, e3_prev = e3_;
    }

    // Outputs j0 .. j1 - 1 into out_a / out_b[j - j0]; the ranges follow
    // one another from 0.
    void produce(float* out_a, float* out_b, std::int64_t j0, std::int64_t j1) {
        std::int64_t j = j0;
        if (j == 0 && j < j1 && !continued_) {
            const v4f s = combine(seed_, seed_, seed_);
            out_a[0] = s[0];
            out_b[0] = s[1];
            ++j;
        }
        v2d e1_prev = e1_prev_, e1_next = e1_next_, e2 = e2_, e3 = e3_;
        const v2d keep = keep_, w = w_;
        const Strided<const float> a = a_, b = b_;
        std::uint32_t sampled = 0;
        auto advance = [&](std::int64_t at, v2d x) {
            const v2d e1_j = e1_prev, e1_j1 = e1_next, e2_j = e2;
            e1_prev = e1_j1;
            e1_next = step(e1_j1, x, keep, w);  // e1[at + 2]
            e2 = step(e2_j, e1_j1, keep, w);    // e2[at + 1]
            e3 = step(e3, e2_j, keep, w);       // e3[at]
            const v4f r = combine(e1_j, e2_j, e3);
            out_a[at - j0] = r[0];
            out_b[at - j0] = r[1];
        };
        const std::int64_t full = j1 < n_ - 2 ? j1 : (n_ - 2 > j ? n_ - 2 : j);
        for (; j < full; ++j) {
            const float xa = a[j + 2], xb = b[j + 2];
            sampled |= inf_or_snan(xa);
            sampled |= inf_or_snan(xb);
            advance(j, v2d{double(xa), double(xb)});
        }
        if (j < j1 && j == n_ - 2) last_two_ = {e1_prev, e1_next, e2, e3};
        for (; j < j1; ++j) advance(j, v2d{0.0, 0.0});  // no sample left: e1 is never output again
        e1_prev_ = e1_prev, e1_next_ = e1_next, e2_ = e2, e3_ = e3;
        events_.results(out_a, j1 - j0);
        events_.results(out_b, j1 - j0);
        events_.any |= sampled;
    }

    // Outputs j0 .. j1 - 1 of two pairs (x into xa / xb, y into ya / yb,
    // [j - j0] as produce() writes them), the bars both have samples for in
    // one loop: the two pairs' chains are independent, so each fills the
    // other's latency. Every lane takes exactly produce()'s steps and
    // roundings; the seed and the bars past either series' last sample go
    // through produce() itself.
    static void produce_two(Tema3Pair& x, float* xa, float* xb, Tema3Pair& y, float* ya, float* yb,
                            std::int64_t j0, std::int64_t j1) {
        std::int64_t j = j0;
        if (j == 0 && j < j1) {
            x.produce(xa, xb, 0, 1);
            y.produce(ya, yb, 0, 1);
            j = 1;
        }
        std::int64_t full = j1;
        if (x.n_ - 2 < full) full = x.n_ - 2;
        if (y.n_ - 2 < full) full = y.n_ - 2;
        if (full > j) {
            v2d x1p = x.e1_prev_, x1n = x.e1_next_, x2 = x.e2_, x3 = x.e3_;
            v2d y1p = y.e1_prev_, y1n = y.e1_next_, y2 = y.e2_, y3 = y.e3_;
            const v2d x_keep = x.keep_, x_w = x.w_, y_keep = y.keep_, y_w = y.w_;
            const Strided<const float> a = x.a_, b = x.b_, c = y.a_, d = y.b_;
            std::uint32_t sampled_x = 0, sampled_y = 0;
            for (std::int64_t at = j; at < full; ++at) {
                const float xa_s = a[at + 2], xb_s = b[at + 2], ya_s = c[at + 2], yb_s = d[at + 2];
                sampled_x |= inf_or_snan(xa_s);
                sampled_x |= inf_or_snan(xb_s);
                sampled_y |= inf_or_snan(ya_s);
                sampled_y |= inf_or_snan(yb_s);
                const v2d x1j = x1p, x1j1 = x1n, x2j = x2;
                const v2d y1j = y1p, y1j1 = y1n, y2j = y2;
                x1p = x1j1;
                y1p = y1j1;
                x1n = step(x1j1, v2d{double(xa_s), double(xb_s)}, x_keep, x_w);
                y1n = step(y1j1, v2d{double(ya_s), double(yb_s)}, y_keep, y_w);
                x2 = step(x2j, x1j1, x_keep, x_w);
                y2 = step(y2j, y1j1, y_keep, y_w);
                x3 = step(x3, x2j, x_keep, x_w);
                y3 = step(y3, y2j, y_keep, y_w);
                const v4f rx = combine(x1j, x2j, x3);
                const v4f ry = combine(y1j, y2j, y3);
                xa[at - j0] = rx[0];
                xb[at - j0] = rx[1];
                ya[at - j0] = ry[0];
                yb[at - j0] = ry[1];
            }
            x.e1_prev_ = x1p, x.e1_next_ = x1n, x.e2_ = x2, x.e3_ = x3;
            y.e1_prev_ = y1p, y.e1_next_ = y1n, y.e2_ = y2, y.e3_ = y3;
            x.events_.results(xa + (j - j0), full - j);
            x.events_.results(xb + (j - j0), full - j);
            y.events_.results(ya + (j - j0), full - j);
            y.events_.results(yb + (j - j0), full - j);
            x.events_.any |= sampled_x;
            y.events_.any |= sampled_y;
            j = full;
        }
        if (j < j1) {
            x.produce(xa + (j - j0), xb + (j - j0), j, j1);
            y.produce(ya + (j - j0), yb + (j - j0), j, j1);
        }
    }

    // produce()'s loop taken apart, for a caller that issues its steps one
    // by one among other work (the chain of steps is latency-bound, so
    // independent work between them costs little): `Chain c = open()`, then
    // c.step(xa, xb, keep(), w()) for the outputs j0 .. j1 - 1 in order,
    // xa / xb the samples at j + 2, each output into out_a / out_b[j - j0];
    // then close(c, out_a, out_b, j0, j1). The same steps, roundings and
    // events as produce(out_a, out_b, j0, j1), for ranges past the seed whose
    // samples all exist (steppable(j0, j1)).
    struct Chain {
        v2d e1_prev, e1_next, e2, e3;

        // The next output of both lanes, from the samples two bars on.
        v4f step(float xa, float xb, v2d keep, v2d w) {
            const v2d e1_j = e1_prev, e1_j1 = e1_next, e2_j = e2;
            e1_prev = e1_j1;
            e1_next = Tema3Pair::step(e1_j1, v2d{double(xa), double(xb)}, keep, w);  // e1[j + 2]
            e2 = Tema3Pair::step(e2_j, e1_j1, keep, w);                              // e2[j + 1]
            e3 = Tema3Pair::step(e3, e2_j, keep, w);                                 // e3[j]
            return combine(e1_j, e2_j, e3);
        }
    };

    bool steppable(std::int64_t j0, std::int64_t j1) const { return (j0 > 0 || continued_) && j1 <= n_ - 2; }
    Chain open() const { return Chain{e1_prev_, e1_next_, e2_, e3_}; }
    v2d keep() const { return keep_; }
    v2d w() const { return w_; }

    void close(const Chain& c, const float* out_a, const float* out_b, std::int64_t j0, std::int64_t j1) {
        e1_prev_ = c.e1_prev, e1_next_ = c.e1_next, e2_ = c.e2, e3_ = c.e3;
        events_.results(out_a, j1 - j0);
        events_.results(out_b, j1 - j0);
        events_.any |= special_samples(a_, j0 + 2, j1 + 2) | special_samples(b_, j0 + 2, j1 + 2);
    }

    // Whether an input or output so far could make NumPy's combination
    // raise a floating-point condition.
    bool event() const { return events_.any != 0; }

    // Once produce() has passed output n - 2 (n >= 3): the state before it,
    // as skewed() gave it then (e1[n - 2], e1[n - 1], e2[n - 2], e3[n - 3]),
    // from which the averages of the last bar follow.
    void before_last_two(v2d& e1_now, v2d& e1_next, v2d& e2_now, v2d& e3_prev) const {
        e1_now = last_two_.e1_now, e1_next = last_two_.e1_next, e2_now = last_two_.e2_now,
        e3_prev = last_two_.e3_prev;
    }

private:
    // Whether any of x[i0 .. i1) is infinite or a signalling NaN.
    static std::uint32_t special_samples(Strided<const float> x, std::int64_t i0, std::int64_t i1) {
        std::uint32_t acc = 0;
        if (x.contiguous()) {
            const float* const p = reinterpret_cast<const float*>(x.base);
            for (std::int64_t i = i0; i < i1; ++i) acc |= inf_or_snan(p[i]);
        } else {
            for (std::int64_t i = i0; i < i1; ++i) acc |= inf_or_snan(x[i]);
        }
        return acc;
    }

    float sample(Strided<const float> x, std::int64_t i) {
        if (i >= n_) return 0.0f;
        const float v = x[i];
        events_.sample(v);
        return v;
    }

public:
    // The lane arithmetic, also for one step of each lane on its own (the
    // live form's ticks).
    // ewma_step in each lane: fl32(prev * keep + x * w), widened again.
    static v2d step(v2d prev, v2d x, v2d keep, v2d w) {
        const v2d p = prev * keep;
        const v2d q = x * w;
        return widen(narrow(p + q));
    }

    // The two conversions of a step, on a 4 x float32 vector whose last two
    // lanes are unused: SSE2's own instructions where there are (a 2 x
    // float32 type would cost the chain an extra move per step).
#if defined(__SSE2__)
    static v4f narrow(v2d v) { return v4f(_mm_cvtpd_ps(__m128d(v))); }
    static v2d widen(v4f v) { return v2d(_mm_cvtps_pd(__m128(v))); }
#else
    static v4f narrow(v2d v) { return v4f{float(v[0]), float(v[1]), 0.0f, 0.0f}; }
    static v2d widen(v4f v) { return v2d{double(v[0]), double(v[1])}; }
#endif
    v2d step(v2d prev, v2d x) const { return step(prev, x, keep_, w_); }

    // tema3_combine in each lane.
    static v4f combine(v2d e1, v2d e2, v2d e3) {
        const v4f f1 = narrow(e1), f2 = narrow(e2), f3 = narrow(e3);
        const v4f d = f1 - f2;
        const v4f m = v4f{3.0f, 3.0f, 3.0f, 3.0f} * d;
        const v4f r = m + f3;
        return r;
    }

private:
    Strided<const float> a_, b_;
    std::int64_t n_;
    v2d w_, keep_;
    CombineEvents events_;
    v2d seed_{}, e1_prev_{}, e1_next_{}, e2_{}, e3_{};
    struct {
        v2d e1_now, e1_next, e2_now, e3_prev;
    } last_two_{};
    bool continued_ = false;
};

// atr2 = tr * 0.5 and dev = channel_deviation * atr2 for bars b0 .. b0 + m - 1
// of `tr`, into atr2 / dev[0 .. m). False when an element would make one of
// NumPy's two multiplications raise a floating-point condition. Only an
// operand or product that is infinite, NaN, zero or subnormal can go with a
// condition of either multiply, so the block is checked for those first, and
// only a block that holds one is tested element by element.
inline bool half_range_block(Strided<const float> tr, std::int64_t b0, std::int64_t m, float cd, float* atr2,
                             float* dev) {
    std::uint32_t suspect = 0;
    auto one = [&](std::int64_t k, float t) {
        const float a = t * 0.5f;
        const float d = cd * a;
        atr2[k] = a;
        dev[k] = d;
        const std::uint32_t et = (float_bits(t) >> 23) & 0xffu, ea = (float_bits(a) >> 23) & 0xffu;
        const std::uint32_t ed = (float_bits(d) >> 23) & 0xffu;
        suspect |= (((et + 1u) & 0xffu) <= 1u) | (ea == 0u) | (((ed + 1u) & 0xffu) <= 1u);
    };
    if (tr.contiguous()) {
        const float* const t = reinterpret_cast<const float*>(tr.base + b0 * tr.stride);
        for (std::int64_t k = 0; k < m; ++k) one(k, t[k]);
    } else {
        for (std::int64_t k = 0; k < m; ++k) one(k, tr[b0 + k]);
    }
    if (!suspect) return true;
    bool event = false;
    for (std::int64_t k = 0; k < m; ++k) {
        event |= mul_event(tr[b0 + k], 0.5f, atr2[k]);
        event |= mul_event(cd, atr2[k], dev[k]);
    }
    return !event;
}

// What the fused kernel carries from one bar to the next.
using Carry = FusedHalftrendCarry;

// One bar of the fused kernel: the previous bar from `p`, this bar's inputs
// as values, the arrows and markers (zero away from turns) stored straight
// into the results. The line not drawn at a bar is 0.0, as the zeros the
// array form's lines are created with.
//
// `Trend` and `Next` >= 0 state that the previous bar's trend and next_trend
// are known to be those values: the rules then compile to the code of that
// state alone, whose only branch is whether the bar turns. -1: read from `p`.
template <int Trend = -1, int Next = -1>
struct FusedBar {
    const Carry& p;
    const FusedOutputs& out;
    std::int64_t i;
    float high_, low_, tr_, close_, highma_, lowma_, high_price_, low_price_, atr2_, dev_;
    Carry c{};
    float atr_high = 0.0f, atr_low = 0.0f;

    float high() const { return high_; }
    float low() const { return low_; }
    float tr() const { return tr_; }
    float close() const { return close_; }
    float highma() const { return highma_; }
    float lowma() const { return lowma_; }
    float high_price() const { return high_price_; }
    float low_price() const { return low_price_; }
    float atr2() const { return atr2_; }
    float dev() const { return dev_; }
    float high_prev() const { return p.high; }
    float low_prev() const { return p.low; }
    float high_price_prev() const { return p.high_price; }
    float low_price_prev() const { return p.low_price; }
    std::int32_t trend_prev() const {
        if constexpr (Trend >= 0) return Trend;
        else return p.trend;
    }
    std::int32_t next_trend_prev() const {
        if constexpr (Next >= 0) return Next;
        else return p.next_trend;
    }
    float max_low_price_prev() const { return p.max_low_price; }
    float min_high_price_prev() const { return p.min_high_price; }
    float up_prev() const { return p.up; }
    float down_prev() const { return p.down; }
    std::int32_t trend() const { return c.trend; }
    float max_low_price() const { return c.max_low_price; }
    float min_high_price() const { return c.min_high_price; }
    void set_trend(std::int32_t v) { c.trend = v; }
    void set_next_trend(std::int32_t v) { c.next_trend = v; }
    void set_max_low_price(float v) { c.max_low_price = v; }
    void set_min_high_price(float v) { c.min_high_price = v; }
    void set_up(float v) { c.up = v; }
    void set_down(float v) { c.down = v; }
    // halftrend is np.where(trend == 0, up, down).
    float line() const { return c.trend == 0 ? c.up : c.down; }
    // A turn: trend is 0 or 1, so a turn to up is exactly a buy marker.
    void set_arrow_up(float v) const {
        out.arrow_up[i] = v;
        out.buy[i] = 1;
    }
    void set_arrow_down(float v) const {
        out.arrow_down[i] = v;
        out.sell[i] = 1;
    }
    void set_atr_high(float v) { atr_high = v; }
    void set_atr_low(float v) { atr_low = v; }

    // The carry for the next bar.
    Carry next() {
        c.high = high_, c.low = low_, c.high_price = high_price_, c.low_price = low_price_;
        return c;
    }
};

// What a bar of the fused kernel reads inside a block: the three series
// (whole, by bar i) and the block's buffers (by k = i - b0; high_price and
// low_price also at k = -1, the bar before the block).
template <class Series>
struct BlockArrays {
    Series high, low, close;
    const float *highma, *lowma, *high_price, *low_price, *atr2, *dev;
    std::int64_t b0;
};

// FusedBar for the bars i >= 1 of a block: the same rules, but this bar's
// inputs and the previous bar's are read from the arrays where the rules
// use them, so that the loop carries only the running state (trend,
// next_trend, the extremes and the lines), each field a scalar of its own:
// the previous bar's by value, this bar's set by the rules and read back by
// the loop one by one. A whole `Carry` copied from bar to bar is not always
// split into registers by the compiler, and then the loop would store it
// field by field and reload it as vectors every bar.
template <int Trend, int Next, class Series>
struct BlockBar {
    const FusedOutputs& out;
    const BlockArrays<Series>& a;
    std::int64_t i;
    std::int32_t trend_p, next_trend_p;
    float max_low_price_p, min_high_price_p, up_p, down_p;
    // This bar's state; the line not drawn stays 0.0, as in FusedBar.
    std::int32_t trend_ = 0, next_trend_ = 0;
    float max_low_price_ = 0.0f, min_high_price_ = 0.0f, up_ = 0.0f, down_ = 0.0f;
    float atr_high = 0.0f, atr_low = 0.0f;

    std::int64_t k() const { return i - a.b0; }
    float close() const { return a.close[i]; }
    float highma() const { return a.highma[k()]; }
    float lowma() const { return a.lowma[k()]; }
    float high_price() const { return a.high_price[k()]; }
    float low_price() const { return a.low_price[k()]; }
    float atr2() const { return a.atr2[k()]; }
    float dev() const { return a.dev[k()]; }
    float high_prev() const { return a.high[i - 1]; }
    float low_prev() const { return a.low[i - 1]; }
    float high_price_prev() const { return a.high_price[k() - 1]; }
    float low_price_prev() const { return a.low_price[k() - 1]; }
    std::int32_t trend_prev() const {
        if constexpr (Trend >= 0) return Trend;
        else return trend_p;
    }
    std::int32_t next_trend_prev() const {
        if constexpr (Next >= 0) return Next;
        else return next_trend_p;
    }
    float max_low_price_prev() const { return max_low_price_p; }
    float min_high_price_prev() const { return min_high_price_p; }
    float up_prev() const { return up_p; }
    float down_prev() const { return down_p; }
    std::int32_t trend() const { return trend_; }
    void set_trend(std::int32_t v) { trend_ = v; }
    void set_next_trend(std::int32_t v) { next_trend_ = v; }
    void set_max_low_price(float v) { max_low_price_ = v; }
    void set_min_high_price(float v) { min_high_price_ = v; }
    void set_up(float v) { up_ = v; }
    void set_down(float v) { down_ = v; }
    float line() const { return trend_ == 0 ? up_ : down_; }
    void set_arrow_up(float v) const {
        out.arrow_up[i] = v;
        out.buy[i] = 1;
    }
    void set_arrow_down(float v) const {
        out.arrow_down[i] = v;
        out.sell[i] = 1;
    }
    void set_atr_high(float v) { atr_high = v; }
    void set_atr_low(float v) { atr_low = v; }
};

// The whole of HalfTrend for the case where tema3, ema2, ewma and the NumPy
// functions are the start-up objects, block by block, writing only the
// seven results. Each block is prepared in short passes (the six averages,
// interleaved so that their latencies overlap; the rolling extremes; atr2
// and dev with a block-wide check for floating-point conditions), then its
// bars run the rules above with the running state in locals. Driven one
// block at a time by prepare(), the loop of a block's rules also steps the
// next block's averages, which that block's prepare() then checks and takes.
//
// The caller drives it: `prepare` the next block; if `needs_numpy`, settle
// the ambiguous windows with `resolve` (NumPy, under the interpreter lock);
// then `finish` it. Touches no Python object, so everything but `resolve`
// may run without the lock. Working memory is taken by the constructor.
class FusedHalftrend {
public:
    static constexpr std::int64_t kBlock = 512;

    FusedHalftrend(const FusedInputs& in, const FusedOutputs& out, RollingExtreme<true>& high_max,
                   RollingExtreme<false>& low_min)
        : in_(in), out_(out), high_max_(high_max), low_min_(low_min),
          tema3s_(in.high, in.low, in.weight), scratch_(std::size_t(kBuffers * (kLead + kBlock))),
          ambiguous_(new bool[2 * kBlock]) {}

    bool done() const { return b0_ >= in_.n; }

    // The next block's averages, rolling extremes, atr2 and dev. False when
    // an element would make one of NumPy's element-wise operations (tr * 0.5,
    // channel_deviation * atr2, tema3's combination) raise a floating-point
    // condition: the fused path cannot give its warnings, and the results
    // written so far are to be dropped.
    bool prepare() {
        b1_ = b0_ + kBlock < in_.n ? b0_ + kBlock : in_.n;
        if (ahead_) {
            // finish() of the block before made these averages already.
            std::swap(highma_, highma_ahead_);
            std::swap(lowma_, lowma_ahead_);
            ahead_ = false;
        } else {
            tema3s_.produce(highma_, lowma_, b0_, b1_);
        }
        overlap_ = true;
        return prepare_after_averages();
    }

    // prepare() of two kernels at the same block (x.b0_ == y.b0_, both of n
    // bars), their averages in one loop (Tema3Pair::produce_two): the same
    // values, the same declines.
    static void prepare_two(FusedHalftrend& x, FusedHalftrend& y, bool& x_ok, bool& y_ok) {
        if (x.ahead_ || y.ahead_) {
            x_ok = x.prepare();
            y_ok = y.prepare();
            return;
        }
        x.b1_ = x.b0_ + kBlock < x.in_.n ? x.b0_ + kBlock : x.in_.n;
        y.b1_ = x.b1_;
        // The pair's next averages come from the next prepare_two, not from finish().
        x.overlap_ = y.overlap_ = false;
        Tema3Pair::produce_two(x.tema3s_, x.highma_, x.lowma_, y.tema3s_, y.highma_, y.lowma_, x.b0_, x.b1_);
        x_ok = x.prepare_after_averages();
        y_ok = y.prepare_after_averages();
    }

    bool needs_numpy() const { return needs_numpy_; }

    // Once done(): the last bar's carry, and tema3's state before its last
    // two outputs (Tema3Pair::before_last_two; n >= 3).
    const Carry& carry() const { return carry_; }
    const Tema3Pair& tema3s() const { return tema3s_; }

    // Settles the prepared block's ambiguous windows with resolve(is_max, bar).
    template <class Resolve>
    void resolve(Resolve&& r) {
        for (int side = 0; side < 2; ++side) {
            const bool* const amb = ambiguous_.get() + side * kBlock;
            float* const dst = buf(side == 0 ? kHighPrice : kLowPrice);
            for (std::int64_t i = b0_; i < b1_; ++i)
                if (amb[i - b0_]) dst[i - b0_] = r(side == 0, i);
        }
        needs_numpy_ = false;
    }

    // The prepared block's bars. After a prepare(), while the next block is
    // a whole one with all its samples, its averages are made here as well,
    // one step per bar of this block: the averages are a chain of dependent
    // steps whose latency the rules' independent work fills (two separate
    // loops would each wait on their own). prepare() then takes them.
    void finish() {
        const std::int64_t b1 = b1_;
        const bool plain = in_.high.contiguous() && in_.low.contiguous() && in_.close.contiguous();
        if (overlap_ && b1 - b0_ == kBlock && tema3s_.steppable(b1, b1 + kBlock)) {
            if (plain) rules<true>(dense_view(in_.high), dense_view(in_.low), dense_view(in_.close));
            else rules<true>(in_.high, in_.low, in_.close);
            ahead_ = true;
        } else {
            if (plain) rules<false>(dense_view(in_.high), dense_view(in_.low), dense_view(in_.close));
            else rules<false>(in_.high, in_.low, in_.close);
        }
        b0_ = b1;
        // np.roll wraps around: bar 0 is compared with the last bar.
        if (done()) out_.buy[0] = carry_.trend == 1;
    }

private:
    // The rules over the prepared block's bars; with Ahead, one step of the
    // next block's averages (into highma_ahead_ / lowma_ahead_) with each bar.
    template <bool Ahead, class Series>
    void rules(const Series high, const Series low, const Series close) {
        const std::int64_t b0 = b0_, b1 = b1_, m = b1 - b0;
        Tema3Pair::Chain chain = tema3s_.open();
        const Tema3Pair::v2d keep = tema3s_.keep(), w = tema3s_.w();
        float* const ha = highma_ahead_;
        float* const la = lowma_ahead_;
        // The next block's average k, from the samples of high and low
        // (which tema3s_ smooths) two bars on. This lambda and `run` below
        // are inlined by force: the compiler's own choice depends on the
        // rest of the translation unit, and a call to either keeps the
        // averages' chain or the running state in memory across every bar.
        auto side = [&](std::int64_t k) __attribute__((always_inline)) {
            if constexpr (Ahead) {
                const Tema3Pair::v4f r = chain.step(high[b1 + k + 2], low[b1 + k + 2], keep, w);
                ha[k] = r[0];
                la[k] = r[1];
            }
        };
        const FusedOutputs out = out_;
        float *const high_price = buf(kHighPrice), *const low_price = buf(kLowPrice);
        high_price[-1] = carry_.high_price;
        low_price[-1] = carry_.low_price;
        const BlockArrays<Series> arrays{high, low, close, highma_, lowma_, high_price, low_price,
                                         buf(kAtr2), buf(kDev), b0};
        // Arrows and markers are zero away from turns: each bar stores its
        // zeros before its rules, which store over them at a turn (as
        // stores of a bar's loop they cost less than a pass of their own).
        auto clear = [&out](std::int64_t i) {
            out.arrow_up[i] = 0.0f;
            out.arrow_down[i] = 0.0f;
            out.buy[i] = 0;
            out.sell[i] = 0;
        };

        // The running state, in scalars of their own (see BlockBar).
        std::int32_t trend = carry_.trend, next_trend = carry_.next_trend;
        float max_low_price = carry_.max_low_price, min_high_price = carry_.min_high_price;
        float up = carry_.up, down = carry_.down;
        std::int64_t i = b0;
        if (i == 0) {
            const Carry p = carry_;
            FusedBar<> b{p, out, 0, high[0], low[0], in_.tr[0], close[0], highma_[0], lowma_[0],
                       high_price[0], low_price[0], arrays.atr2[0], arrays.dev[0]};
            side(0);
            clear(0);
            trend_seed(b);
            line_seed(b);
            out.halftrend[0] = b.line();
            out.atr_high[0] = b.atr_high;
            out.atr_low[0] = b.atr_low;
            trend = b.c.trend, next_trend = b.c.next_trend;
            max_low_price = b.c.max_low_price, min_high_price = b.c.min_high_price;
            up = b.c.up, down = b.c.down;
            ++i;
        }
        // The bars of one state, up to and including the bar that leaves it.
        auto run = [&]<int Trend, int Next>() __attribute__((always_inline)) {
            while (i < b1) {
                BlockBar<Trend, Next, Series> b{out, arrays, i, trend, next_trend, max_low_price,
                                                min_high_price, up, down};
                side(i - b0);
                clear(i);
                trend_step(b);
                line_step(b);
                out.halftrend[i] = b.line();
                out.atr_high[i] = b.atr_high;
                out.atr_low[i] = b.atr_low;
                trend = b.trend_, next_trend = b.next_trend_;
                max_low_price = b.max_low_price_, min_high_price = b.min_high_price_;
                up = b.up_, down = b.down_;
                ++i;
                if (Trend < 0 || trend != Trend || next_trend != Next) return;
            }
        };
        while (i < b1) {
            // (0, 1) up and (1, 0) down are the states of all bars but the
            // first few; (0, 0) is the start.
            if (trend == 0 && next_trend == 1) run.template operator()<0, 1>();
            else if (trend == 1 && next_trend == 0) run.template operator()<1, 0>();
            else run.template operator()<-1, -1>();
        }
        // The last bar's state and inputs, for the next block's first bar.
        carry_.trend = trend, carry_.next_trend = next_trend;
        carry_.max_low_price = max_low_price, carry_.min_high_price = min_high_price;
        carry_.up = up, carry_.down = down;
        carry_.high = high[b1 - 1], carry_.low = low[b1 - 1];
        carry_.high_price = high_price[m - 1], carry_.low_price = low_price[m - 1];
        if constexpr (Ahead) tema3s_.close(chain, ha, la, b1, b1 + kBlock);
    }

    // The rest of prepare(), once the block's averages are in their buffers.
    bool prepare_after_averages() {
        if (tema3s_.event()) return false;
        if (!half_range()) return false;
        needs_numpy_ = high_max_.fill(in_.high, b0_, b1_, buf(kHighPrice), ambiguous_.get());
        needs_numpy_ |= low_min_.fill(in_.low, b0_, b1_, buf(kLowPrice), ambiguous_.get() + kBlock);
        return true;
    }

    // The averages have two pairs of buffers (this block's and the next's,
    // highma_ / lowma_ and highma_ahead_ / lowma_ahead_), swapped as blocks go.
    // Each buffer has kLead elements before it (rules() keeps the bar
    // before the block at [-1] of high_price and low_price).
    enum Buffer { kHighma, kLowma, kHighPrice, kLowPrice, kAtr2, kDev, kHighmaAhead, kLowmaAhead, kBuffers };
    static constexpr std::int64_t kLead = 16;
    float* buf(Buffer b) { return scratch_.data() + b * (kLead + kBlock) + kLead; }

    bool half_range() {
        return half_range_block(in_.tr, b0_, b1_ - b0_, in_.channel_deviation, buf(kAtr2), buf(kDev));
    }

    const FusedInputs in_;
    const FusedOutputs out_;
    RollingExtreme<true>& high_max_;
    RollingExtreme<false>& low_min_;
    Tema3Pair tema3s_;
    std::vector<float> scratch_;
    std::unique_ptr<bool[]> ambiguous_;
    Carry carry_;
    float *highma_ = buf(kHighma), *lowma_ = buf(kLowma);
    float *highma_ahead_ = buf(kHighmaAhead), *lowma_ahead_ = buf(kLowmaAhead);
    std::int64_t b0_ = 0, b1_ = 0;
    bool needs_numpy_ = false;
    // overlap_: finish() may make the next block's averages (the block was
    // prepared alone); ahead_: it has, into highma_ahead_ / lowma_ahead_.
    bool overlap_ = false, ahead_ = false;
};

// The fused kernel from start to end, settling ambiguous windows with
// `resolve(is_max, bar)` as they come. Returns false, with the outputs
// partly written, when FusedHalftrend::prepare declines a block.
// `Fused` is FusedHalftrend or a build of it with the same interface
// (halftrend_avx2.hpp).
template <class Fused = FusedHalftrend, class Resolve>
bool halftrend_fused(const FusedInputs& in, const FusedOutputs& out, RollingExtreme<true>& high_max,
                     RollingExtreme<false>& low_min, Resolve&& resolve) {
    Fused fused(in, out, high_max, low_min);
    while (!fused.done()) {
        if (!fused.prepare()) return false;
        if (fused.needs_numpy()) fused.resolve(resolve);
        fused.finish();
    }
    return true;
}

// halftrend_fused over two rows of the same length at once, block by
// block, the averages of both in one loop (FusedHalftrend::prepare_two);
// once a row declines (a block declined, or a window `needs_numpy`), the
// other runs on alone. ok[k]: whether row k ran to its end, with every
// result halftrend_fused would give it; a row that declined is left partly
// written, as halftrend_fused leaves it.
//
// fused_two runs two kernels made for such rows (and settles no window: a
// row with one declines), for callers that read the kernels' ends.
inline void fused_two(FusedHalftrend& x, FusedHalftrend& y, bool ok[2]) {
    FusedHalftrend* const k[2] = {&x, &y};
    ok[0] = ok[1] = true;
    while ((ok[0] && !x.done()) || (ok[1] && !y.done())) {
        if (ok[0] && ok[1]) {
            FusedHalftrend::prepare_two(x, y, ok[0], ok[1]);
        } else {
            const int r = ok[0] ? 0 : 1;
            ok[r] = k[r]->prepare();
        }
        for (int r = 0; r < 2; ++r) {
            if (ok[r] && k[r]->needs_numpy()) ok[r] = false;
            if (ok[r]) k[r]->finish();
        }
    }
}

inline void halftrend_fused_two(const FusedInputs* in, const FusedOutputs* out, RollingExtreme<true>* high_max,
                                RollingExtreme<false>* low_min, bool ok[2]) {
    FusedHalftrend x(in[0], out[0], high_max[0], low_min[0]);
    FusedHalftrend y(in[1], out[1], high_max[1], low_min[1]);
    fused_two(x, y, ok);
}

}  // namespace kr::ht

namespace kr::ht {

// The inputs halftrend computes at all (kestrun refuses the others with a
// ValueError or OverflowError): n a 32-bit length, 1 <= amplitude <= n,
// 2 * amplitude a 32-bit int, and low, close and tr at least n long.
constexpr bool within_limits(std::int64_t n, int amplitude, std::int64_t low_len, std::int64_t close_len,
                             std::int64_t tr_len) {
    return n <= INT32_MAX && amplitude >= 1 && amplitude <= n && 2 * std::int64_t(amplitude) <= INT32_MAX &&
           low_len >= n && close_len >= n && tr_len >= n;
}

// Within the limits, whether the fused kernel stands for the generic passes:
// NumPy computes tr * 0.5 and tema3(low) over the whole of tr and low, so any
// floating-point condition beyond bar n − 1 would count as well (low and tr
// must be n long), and channel_deviation must round to float32 without one.
inline bool fused_applies(std::int64_t n, std::int64_t low_len, std::int64_t tr_len, double channel_deviation) {
    return low_len == n && tr_len == n && !cast_event(channel_deviation, static_cast<float>(channel_deviation));
}

}  // namespace kr::ht

namespace kr::ht {

// The ewma weight of halftrend's tema3, whose length is 2 * amplitude
// (computed wide: any int amplitude).
inline double tema3_weight(std::int64_t amplitude) { return ema2_weight(double(2 * amplitude)); }

// The fused kernel's inputs for a call: tema3's weight, and
// channel_deviation rounded to float32.
inline FusedInputs fused_inputs(Strided<const float> high, Strided<const float> low, Strided<const float> close,
                                Strided<const float> tr, std::int64_t n, int amplitude, double channel_deviation) {
    return FusedInputs{high, low, close, tr, n, amplitude, tema3_weight(amplitude), static_cast<float>(channel_deviation)};
}

}  // namespace kr::ht
