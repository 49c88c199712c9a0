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

#include "kernels/tema3_kernel.hpp"
#include "kernels/strided.hpp"
#include "kernels/rolling_extreme.hpp"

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

// Runs the whole of HalfTrend for the case where tema3, ema2, ewma and the
// NumPy functions are the start-up objects, block by block: the six averages
// (interleaved so that their latencies overlap), the rolling extremes, then
// the trend and line steps with the previous bar kept in registers.
// Returns false, with the outputs partly written, when an element would make
// one of NumPy's element-wise operations (tr * 0.5, channel_deviation *
// atr2, tema3's combination) raise a floating-point condition; the caller
// then takes the generic path.
template <class Resolve>
bool halftrend_fused(const FusedInputs& in, const FusedOutputs& out, RollingExtreme<true>& high_max,
                     RollingExtreme<false>& low_min, Resolve&& resolve) {
    // Locals, so that the stores into the results cannot be taken to change them.
    const Strided<const float> high = in.high, low = in.low, close = in.close, tr = in.tr;
    float* const o_halftrend = out.halftrend;
    float* const o_atr_high = out.atr_high;
    float* const o_atr_low = out.atr_low;
    float* const o_arrow_up = out.arrow_up;
    float* const o_arrow_down = out.arrow_down;
    std::int64_t* const o_buy = out.buy;
    std::int64_t* const o_sell = out.sell;
    const std::int64_t n = in.n;
    const float cd = in.channel_deviation;

    const Strided<const float> smoothed[2] = {high, low};
    Tema3Streams<2> tema3s(smoothed, in.weight);

    // State of the previous bar.
    std::int32_t trend_p = 0, next_p = 0;
    float mlp_p = low[0], mhp_p = high[0];
    float up_p = mlp_p, down_p = mhp_p;
    float hp_p = 0.0f, lp_p = 0.0f;
    float high_p = high[0], low_p = low[0];

    constexpr std::int64_t kBlock = 1024;
    float highma[kBlock], lowma[kBlock], high_price[kBlock], low_price[kBlock];
    bool ambiguous[kBlock];

    for (std::int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::int64_t b1 = b0 + kBlock < n ? b0 + kBlock : n;

        float* const averages[2] = {highma, lowma};
        tema3s.produce(averages, b0, b1);
        if (tema3s.event()) return false;

        bool tr_event = false;
        rolling_block(high, low, b0, b1, high_max, low_min, high_price, low_price, ambiguous,
                      resolve);

        for (std::int64_t i = b0; i < b1; ++i) {
            const std::int64_t k = i - b0;
            const float high_i = high[i], low_i = low[i], tr_i = tr[i];
            const float hp = high_price[k], lp = low_price[k];

            const float atr2 = tr_i * 0.5f;
            const float dev = cd * atr2;
            tr_event |= mul_event(tr_i, 0.5f, atr2) | mul_event(cd, atr2, dev);

            if (i == 0) {
                o_halftrend[0] = up_p;
                o_atr_high[0] = tr_i;
                o_atr_low[0] = tr_i;
                o_arrow_up[0] = 0.0f;
                o_arrow_down[0] = 0.0f;
                o_sell[0] = 0;
                hp_p = hp;
                lp_p = lp;
                continue;
            }

            // The same rules as trend_pass and line_pass, written as
            // selects: the turn tests depend on the data and would mispredict.
            // trend and next_trend are 0 or 1 here, so "not 0" is 1 and a
            // turn is a change of trend.
            const bool watching_down = next_p == 1;
            const float mlp_rise = rise_to(mlp_p, lp_p);
            const float mhp_fall = fall_to(mhp_p, hp_p);
            const bool to_down = watching_down & turns_down(highma[k], mlp_rise, close[i], low_p);
            const bool to_up = !watching_down & turns_up(lowma[k], mhp_fall, close[i], high_p);
            const std::int32_t trend = to_down ? 1 : to_up ? 0 : trend_p;
            const std::int32_t next = to_down ? 0 : to_up ? 1 : next_p;
            const float mlp = watching_down ? mlp_rise : to_up ? lp : mlp_p;
            const float mhp = watching_down ? (to_down ? hp : mhp_p) : mhp_fall;

            // The line that is not drawn in this bar keeps the 0.0 it was
            // created with; so do the arrows away from turns.
            const bool is_up = trend == 0;
            const bool turn = trend != trend_p;
            const float up_line = turn ? down_p : rise_to(up_p, mlp_p);
            const float down_line = turn ? up_p : fall_to(down_p, mhp_p);
            const float line = is_up ? up_line : down_line;
            const float up = is_up ? up_line : 0.0f;
            const float down = is_up ? 0.0f : down_line;
            const float arrow_up_at = up_line - atr2;
            const float arrow_down_at = down_line + atr2;
            const float arrow_up = is_up & turn ? arrow_up_at : 0.0f;
            const float arrow_down = !is_up & turn ? arrow_down_at : 0.0f;
            const float atr_high = line + dev;
            const float atr_low = line - dev;
            o_halftrend[i] = line;
            o_atr_high[i] = atr_high;
            o_atr_low[i] = atr_low;
            o_arrow_up[i] = arrow_up;
            o_arrow_down[i] = arrow_down;
            o_buy[i] = trend == 0 && trend_p == 1;
            o_sell[i] = trend == 1 && trend_p == 0;

            trend_p = trend, next_p = next;
            mlp_p = mlp, mhp_p = mhp;
            up_p = up, down_p = down;
            hp_p = hp, lp_p = lp;
            high_p = high_i, low_p = low_i;
        }
        if (tr_event) return false;
    }
    // np.roll wraps around: bar 0 is compared with the last bar.
    o_buy[0] = trend_p == 1;
    return true;
}

}  // namespace kr::ht
