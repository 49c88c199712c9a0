// Triple exponential moving average of a float32 series, fused.
//
//   e1 = E(s), e2 = E(e1), e3 = E(e2)          E: the ewma recurrence, weight w
//   out[i] = fl32( fl32(3 * fl32(e1[i] - e2[i])) + e3[i] )
//
// E seeds with a copy of element 0 and then stores, for every i >= 1,
// fl32( double(prev) * (1 - w) + double(x) * w ) with both products and the
// sum as separate double operations (the same arithmetic as ewma_kernel).
// The three recurrences run in one loop: e2[i] needs only e1[i] and e2[i-1],
// so the chains overlap in the pipeline and the loop costs about one ewma.
// The combination is float32 arithmetic exactly as NumPy does it on three
// float32 arrays (subtract, multiply by the int 3, add), each rounded alone;
// distributing the 3 would round differently.
//
// NaN flows through IEEE arithmetic. NumPy's element-wise operations report
// invalid/overflow conditions (infinite or signalling-NaN operands, results
// that overflow) as warnings, which the fused loop cannot reproduce; it only
// detects them (`arith_event`) so that its caller can hand the call to the
// NumPy evaluation instead.
#pragma once

#include <cstdint>
#include <cstring>

#include "call_frame/strided.hpp"

namespace kr {

inline std::uint32_t float_bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// ±infinity or a signalling NaN: the values for which a float32 add,
// subtract or multiply can raise a floating-point condition even when its
// result is not itself out of range. A finite result that overflowed is
// infinite, so testing operands and results with this covers every invalid
// and overflow condition of the combination.
inline bool inf_or_snan(float v) {
    return ((float_bits(v) & 0x7fffffffu) - 0x7f800000u) < 0x00400000u;
}

// One step of the ewma recurrence; `keep` is 1 - w.
inline float ewma_step(float prev, float x, double keep, double w) {
    double p = double(prev) * keep;
    double xw = double(x) * w;
    double sum = p + xw;
    return static_cast<float>(sum);
}

// fl32(fl32(3 * fl32(e1 - e2)) + e3); `event` collects whether NumPy would
// have reported a floating-point condition for any of the three operations.
inline float tema3_combine(float e1, float e2, float e3, bool& event) {
    float d = e1 - e2;
    float m = 3.0f * d;
    float r = m + e3;
    event |= inf_or_snan(e1) | inf_or_snan(e2) | inf_or_snan(e3) | inf_or_snan(d) |
             inf_or_snan(m) | inf_or_snan(r);
    return r;
}

// The three chained averages of one series.
struct Tema3Chain {
    float e1 = 0.0f, e2 = 0.0f, e3 = 0.0f;

    // Element 0: every average copies the sample.
    void seed(float x) { e1 = e2 = e3 = x; }

    void step(float x, double keep, double w) {
        e1 = ewma_step(e1, x, keep, w);
        e2 = ewma_step(e2, e1, keep, w);
        e3 = ewma_step(e3, e2, keep, w);
    }
};

// Fills `out` (contiguous, in.len elements) with tema3 of `in` for weight
// `w`. Returns false, leaving `out` partly written, as soon as an element
// would make NumPy's combination report a floating-point condition.
inline bool tema3_fused(Strided<const float> in, float* out, double w) {
    const std::int64_t n = in.len;
    if (n < 1) return true;
    const double keep = 1.0 - w;
    Tema3Chain c;
    c.seed(in[0]);
    bool event = false;
    out[0] = tema3_combine(c.e1, c.e2, c.e3, event);
    // Checked once per block, so the common case carries no branch per element.
    constexpr std::int64_t kBlock = 4096;
    for (std::int64_t b0 = 1; b0 < n; b0 += kBlock) {
        const std::int64_t b1 = b0 + kBlock < n ? b0 + kBlock : n;
        for (std::int64_t i = b0; i < b1; ++i) {
            c.step(in[i], keep, w);
            out[i] = tema3_combine(c.e1, c.e2, c.e3, event);
        }
        if (event) return false;
    }
    return !event;
}

}  // namespace kr
