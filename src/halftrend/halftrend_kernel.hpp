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
// Two forms share the step rules below: the array passes (`trend_pass`,
// `line_pass`), which read the previous bar from whatever arrays the caller
// made, and the fused kernel (`halftrend_fused`), which keeps the previous
// bar in registers, computes tema3 of high and low itself and writes only
// the seven result arrays.
#pragma once

#include <cmath>
#include <cstdint>

#include "averages/tema3_kernel.hpp"
#include "call_frame/strided.hpp"
#include "halftrend/rolling_extreme.hpp"

namespace kr::ht {

// ---- step rules --------------------------------------------------------------

inline float rise_to(float running, float candidate) { return running > candidate ? running : candidate; }
inline float fall_to(float running, float candidate) { return running < candidate ? running : candidate; }

inline bool turns_down(float highma, float max_low_price, float close, float low_prev) {
    return highma < max_low_price && close < low_prev;
}
inline bool turns_up(float lowma, float min_high_price, float close, float high_prev) {
    return lowma > min_high_price && close > high_prev;
}

// ---- floating-point conditions of NumPy's element-wise operations -------------

inline bool is_inf(float v) { return (float_bits(v) & 0x7fffffffu) == 0x7f800000u; }
inline bool is_finite(float v) { return (float_bits(v) & 0x7f800000u) != 0x7f800000u; }
inline bool is_snan(float v) { return is_signalling_nan_bits(float_bits(v)); }
inline bool is_tiny(float v) { return (float_bits(v) & 0x7f800000u) == 0; }  // zero or subnormal

// Whether NumPy's float32 multiply r = a * b may raise invalid, overflow or
// underflow (reported or not depends on np.errstate, so any of them counts).
// Conservative for underflow: every tiny product of finite nonzero operands.
inline bool mul_event(float a, float b, float r) {
    if (is_snan(a) || is_snan(b)) return true;
    if ((is_inf(a) && b == 0.0f) || (is_inf(b) && a == 0.0f)) return true;
    if (!is_finite(a) || !is_finite(b)) return false;
    if (is_inf(r)) return true;
    return is_tiny(r) && a != 0.0f && b != 0.0f;
}

// Whether casting the Python float `cd` to float32 (how NumPy applies it to
// a float32 array) may raise a condition. NaN counts, whatever its kind.
inline bool cast_event(double cd, float cdf) {
    if (std::isnan(cd)) return true;
    if (!std::isfinite(cd)) return false;
    return is_inf(cdf) || (is_tiny(cdf) && cd != 0.0);
}

// ---- array passes --------------------------------------------------------------

struct TrendArrays {
    Strided<const float> high, low, close, high_price, low_price, highma, lowma;
    Strided<std::int32_t> trend, next_trend;
    Strided<float> max_low_price, min_high_price;
};

inline void trend_pass(const TrendArrays& a, std::int64_t n) {
    if (n < 1) return;
    a.max_low_price.store(0, a.low[0]);
    a.min_high_price.store(0, a.high[0]);
    for (std::int64_t i = 1; i < n; ++i) {
        if (a.next_trend[i - 1] == 1) {
            const float mlp = rise_to(a.max_low_price[i - 1], a.low_price[i - 1]);
            a.max_low_price.store(i, mlp);
            if (turns_down(a.highma[i], mlp, a.close[i], a.low[i - 1])) {
                a.trend.store(i, 1);
                a.next_trend.store(i, 0);
                a.min_high_price.store(i, a.high_price[i]);
            } else {
                a.trend.store(i, a.trend[i - 1]);
                a.next_trend.store(i, a.next_trend[i - 1]);
                a.min_high_price.store(i, a.min_high_price[i - 1]);
            }
        } else {
            const float mhp = fall_to(a.min_high_price[i - 1], a.high_price[i - 1]);
            a.min_high_price.store(i, mhp);
            if (turns_up(a.lowma[i], mhp, a.close[i], a.high[i - 1])) {
                a.trend.store(i, 0);
                a.next_trend.store(i, 1);
                a.max_low_price.store(i, a.low_price[i]);
            } else {
                a.trend.store(i, a.trend[i - 1]);
                a.next_trend.store(i, a.next_trend[i - 1]);
                a.max_low_price.store(i, a.max_low_price[i - 1]);
            }
        }
    }
}

struct LineArrays {
    Strided<const float> tr, atr2, dev, max_low_price, min_high_price;
    Strided<const std::int32_t> trend;
    Strided<float> up, down, atr_high, atr_low, arrow_up, arrow_down;
};

inline void line_pass(const LineArrays& a, std::int64_t n) {
    if (n < 1) return;
    a.up.store(0, a.max_low_price[0]);
    a.down.store(0, a.min_high_price[0]);
    a.atr_high.store(0, a.tr[0]);
    a.atr_low.store(0, a.tr[0]);
    for (std::int64_t i = 1; i < n; ++i) {
        if (a.trend[i] == 0) {
            float up;
            if (a.trend[i - 1] != 0) {
                up = a.down[i - 1];
                a.up.store(i, up);
                const float arrow = up - a.atr2[i];
                a.arrow_up.store(i, arrow);
            } else {
                up = rise_to(a.up[i - 1], a.max_low_price[i - 1]);
                a.up.store(i, up);
            }
            const float hi = up + a.dev[i];
            const float lo = up - a.dev[i];
            a.atr_high.store(i, hi);
            a.atr_low.store(i, lo);
        } else {
            float down;
            if (a.trend[i - 1] != 1) {
                down = a.up[i - 1];
                a.down.store(i, down);
                const float arrow = down + a.atr2[i];
                a.arrow_down.store(i, arrow);
            } else {
                down = fall_to(a.down[i - 1], a.min_high_price[i - 1]);
                a.down.store(i, down);
            }
            const float hi = down + a.dev[i];
            const float lo = down - a.dev[i];
            a.atr_high.store(i, hi);
            a.atr_low.store(i, lo);
        }
    }
}

// ---- fused kernel ---------------------------------------------------------------

struct FusedInputs {
    Strided<const float> high, low, close, tr;  // low and tr exactly n long
    std::int64_t n;                             // >= 1
    std::int64_t amplitude;                     // 1 <= amplitude <= n
    double weight;                              // ewma weight of tema3's length
    float channel_deviation;                    // already cast to float32
};

// Contiguous, n elements each.
struct FusedOutputs {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

// Runs the whole of HalfTrend for the case where tema3, ema2, ewma and the
// NumPy functions are the start-up objects. `resolve(is_max, i)` gives the
// rolling extreme at bar i for the windows the deques call ambiguous (it asks
// NumPy; it may throw). Returns false, with the outputs partly written, when
// an element would make one of NumPy's element-wise operations (tr * 0.5,
// channel_deviation * atr2, tema3's combination) raise a floating-point
// condition; the caller then takes the generic path.
template <class Resolve>
bool halftrend_fused(const FusedInputs& in, const FusedOutputs& out, RollingExtreme<true>& high_max,
                     RollingExtreme<false>& low_min, Resolve&& resolve) {
    const std::int64_t n = in.n;
    const double w = in.weight;
    const double keep = 1.0 - w;
    const float cd = in.channel_deviation;

    Tema3Chain ch, cl;
    ch.seed(in.high[0]);
    cl.seed(in.low[0]);
    bool event = false;

    // State of the previous bar.
    std::int32_t trend_p = 0, next_p = 0;
    float mlp_p = in.low[0], mhp_p = in.high[0];
    float up_p = mlp_p, down_p = mhp_p;
    float hp_p = 0.0f, lp_p = 0.0f;
    float high_p = in.high[0], low_p = in.low[0];

    constexpr std::int64_t kBlock = 1024;
    float highma[kBlock], lowma[kBlock];

    for (std::int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::int64_t b1 = b0 + kBlock < n ? b0 + kBlock : n;

        // The six averages, interleaved so that their latencies overlap.
        std::int64_t i = b0;
        if (i == 0) {
            highma[0] = tema3_combine(ch.e1, ch.e2, ch.e3, event);
            lowma[0] = tema3_combine(cl.e1, cl.e2, cl.e3, event);
            ++i;
        }
        for (; i < b1; ++i) {
            ch.step(in.high[i], keep, w);
            cl.step(in.low[i], keep, w);
            highma[i - b0] = tema3_combine(ch.e1, ch.e2, ch.e3, event);
            lowma[i - b0] = tema3_combine(cl.e1, cl.e2, cl.e3, event);
        }
        if (event) return false;

        for (i = b0; i < b1; ++i) {
            const float high_i = in.high[i], low_i = in.low[i], tr_i = in.tr[i];
            Extreme hx = high_max.push(i, high_i);
            const float hp = hx.ambiguous ? resolve(true, i) : hx.value;
            Extreme lx = low_min.push(i, low_i);
            const float lp = lx.ambiguous ? resolve(false, i) : lx.value;

            const float atr2 = tr_i * 0.5f;
            const float dev = cd * atr2;
            if (mul_event(tr_i, 0.5f, atr2) || mul_event(cd, atr2, dev)) return false;

            if (i == 0) {
                out.halftrend[0] = up_p;
                out.atr_high[0] = tr_i;
                out.atr_low[0] = tr_i;
                out.arrow_up[0] = 0.0f;
                out.arrow_down[0] = 0.0f;
                out.sell[0] = 0;
                hp_p = hp;
                lp_p = lp;
                continue;
            }

            std::int32_t trend, next;
            float mlp, mhp;
            if (next_p == 1) {
                mlp = rise_to(mlp_p, lp_p);
                if (turns_down(highma[i - b0], mlp, in.close[i], low_p)) {
                    trend = 1, next = 0, mhp = hp;
                } else {
                    trend = trend_p, next = next_p, mhp = mhp_p;
                }
            } else {
                mhp = fall_to(mhp_p, hp_p);
                if (turns_up(lowma[i - b0], mhp, in.close[i], high_p)) {
                    trend = 0, next = 1, mlp = lp;
                } else {
                    trend = trend_p, next = next_p, mlp = mlp_p;
                }
            }

            // The line that is not drawn in this bar keeps the 0.0 it was
            // created with.
            float up = 0.0f, down = 0.0f, arrow_up = 0.0f, arrow_down = 0.0f, line;
            if (trend == 0) {
                if (trend_p != 0) {
                    up = down_p;
                    arrow_up = up - atr2;
                } else {
                    up = rise_to(up_p, mlp_p);
                }
                line = up;
            } else {
                if (trend_p != 1) {
                    down = up_p;
                    arrow_down = down + atr2;
                } else {
                    down = fall_to(down_p, mhp_p);
                }
                line = down;
            }
            const float atr_high = line + dev;
            const float atr_low = line - dev;
            out.halftrend[i] = line;
            out.atr_high[i] = atr_high;
            out.atr_low[i] = atr_low;
            out.arrow_up[i] = arrow_up;
            out.arrow_down[i] = arrow_down;
            out.buy[i] = trend == 0 && trend_p == 1;
            out.sell[i] = trend == 1 && trend_p == 0;

            trend_p = trend, next_p = next;
            mlp_p = mlp, mhp_p = mhp;
            up_p = up, down_p = down;
            hp_p = hp, lp_p = lp;
            high_p = high_i, low_p = low_i;
        }
    }
    // np.roll wraps around: bar 0 is compared with the last bar.
    out.buy[0] = trend_p == 1;
    return true;
}

}  // namespace kr::ht
