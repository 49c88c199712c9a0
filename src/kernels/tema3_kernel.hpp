// Triple exponential moving average of a float32 series, fused.
//
//   e1 = E(s), e2 = E(e1), e3 = E(e2)          E: the ewma recurrence, weight w
//   out[i] = fl32( fl32(3 * fl32(e1[i] - e2[i])) + e3[i] )
//
// E seeds with a copy of element 0 and then stores, for every i >= 1,
// fl32( double(prev) * (1 - w) + double(x) * w ) with both products and the
// sum as separate double operations (the same arithmetic as ewma_kernel).
// The three recurrences run in one loop, skewed so that no step waits for
// another step of the same iteration (see Tema3Streams); their latencies
// overlap and the loop costs about one ewma pass.
// The combination is float32 arithmetic exactly as NumPy does it on three
// float32 arrays (subtract, multiply by the int 3, add), each rounded alone;
// distributing the 3 would round differently.
//
// NaN flows through IEEE arithmetic. NumPy's element-wise operations report
// invalid/overflow conditions (infinite or signalling-NaN operands, results
// that overflow) as warnings, which the fused loop cannot reproduce; it only
// detects them (`CombineEvents`) so that its caller can hand the call to the
// NumPy evaluation instead.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernels/ordered_add.hpp"
#include "kernels/strided.hpp"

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

// Whether v is NaN or infinite: the values after which two NaNs of different
// bits can meet in a sum (an infinity can make a NaN of its own).
inline bool not_finite(float v) { return (float_bits(v) & 0x7f800000u) == 0x7f800000u; }

// fl32(fl32(3 * fl32(e1 - e2)) + e3). InOrder: a sum of two NaNs keeps the
// left one's bits whatever the compiler does (see ordered_add.hpp).
template <bool InOrder = false>
inline float tema3_combine(float e1, float e2, float e3) {
    float d = e1 - e2;
    float m = 3.0f * d;
    float r;
    if constexpr (InOrder) r = add_in_order(m, e3);
    else r = m + e3;
    return r;
}

// Whether NumPy's combination of the averages of `x` could raise a
// floating-point condition, judged from the samples and the results alone.
// The weight lies in [0, 1], so an average of finite samples stays finite
// and only infinite or signalling-NaN samples make an average infinite or
// signalling. With finite averages, an overflow in any of the three
// operations leaves the result infinite.
struct CombineEvents {
    std::uint32_t any = 0;
    void sample(float x) { any |= inf_or_snan(x); }
    // Over `len` results; written so that it vectorises.
    void results(const float* r, std::int64_t len) {
        std::uint32_t acc = 0;
        for (std::int64_t k = 0; k < len; ++k) acc |= (float_bits(r[k]) & 0x7fffffffu) == 0x7f800000u;
        any |= acc;
    }
};

// One ewma step on widened values: returns fl32(prev * keep + x * w) widened
// again, where prev and x are float32 values held as doubles. GCC's block
// vectoriser would drop the rounding of two such steps it pairs; it is off
// for every build (tools/exact-numerics.flags, explained in CMakeLists.txt).
template <bool InOrder = false>
inline double ewma_step(double prev, double x, double keep, double w) {
    const double p = prev * keep;
    const double q = x * w;
    double sum;
    if constexpr (InOrder) sum = add_in_order(p, q);
    else sum = p + q;
    const float e = static_cast<float>(sum);
    const double ed = e;
    return ed;
}

// tema3 of K series of equal length in lockstep, one output index per step.
//
// The step that yields output j computes e1[j + 2], e2[j + 1] and e3[j]:
// each from values finished in an earlier step, so the three recurrences
// (3K chains) advance side by side instead of each waiting for the one it
// reads, and the processor keeps only one step's operations in flight.
// Averages are held widened to double (exact), which is what the next
// step multiplies; samples past the end are read as 0 and only feed values
// that are never output. Special: also notes whether a sample was NaN or
// infinite (special()), for callers that then sum in written order.
template <int K, bool Special = false>
class Tema3Streams {
public:
    // in[k].len == n for every k, n >= 1; w in [0, 1].
    Tema3Streams(const Strided<const float>* in, double w) : w_(w), keep_(1.0 - w) {
        n_ = in[0].len;
        for (int k = 0; k < K; ++k) {
            in_[k] = in[k];
            const float x0 = in[k][0];
            events_.sample(x0);
            if constexpr (Special) special_ |= not_finite(x0);
            const float x1 = sample(k, 1), x2 = sample(k, 2);
            const double s0 = x0;
            seed_[k] = x0;
            e1_prev_[k] = ewma_step(s0, double(x1), keep_, w_);          // e1[1]
            e1_next_[k] = ewma_step(e1_prev_[k], double(x2), keep_, w_);  // e1[2]
            e2_[k] = ewma_step(s0, e1_prev_[k], keep_, w_);              // e2[1]
            e3_[k] = s0;  // e3[0]
        }
    }

    // Continues K series from the bar before in[k][0], whose averages are
    // e1[k], e2[k] and e3[k] (float32 values, widened): output 0 is then an
    // ordinary step, not the seed. in[k].len == n >= 2 for every k.
    Tema3Streams(const Strided<const float>* in, double w, const double* e1, const double* e2, const double* e3)
        : w_(w), keep_(1.0 - w), continued_(true) {
        n_ = in[0].len;
        for (int k = 0; k < K; ++k) {
            in_[k] = in[k];
            const float x0 = sample(k, 0), x1 = sample(k, 1);
            e1_prev_[k] = ewma_step(e1[k], double(x0), keep_, w_);        // e1[0]
            e1_next_[k] = ewma_step(e1_prev_[k], double(x1), keep_, w_);  // e1[1]
            e2_[k] = ewma_step(e2[k], e1_prev_[k], keep_, w_);            // e2[0]
            e3_[k] = e3[k];                                                // e3[-1]
        }
    }

    // Writes outputs j0 .. j1 - 1 of every series to out[k][j - j0]; the
    // ranges must follow one another from 0. Kept out of line: inlined into
    // a caller's block loop, GCC may spill the recurrences' state to the
    // stack inside the loop, which puts a store-to-load round trip on every
    // step of the dependent chain (1.7 times slower).
    [[gnu::noinline]] void produce(float* const* out, std::int64_t j0, std::int64_t j1) {
        std::int64_t j = j0;
        if (j == 0 && j < j1 && !continued_) {
            for (int k = 0; k < K; ++k) out[k][0] = tema3_combine(seed_[k], seed_[k], seed_[k]);
            ++j;
        }
        // The state in locals, so that it stays in registers across the
        // stores into `out`.
        double e1_prev[K], e1_next[K], e2[K], e3[K];
        Strided<const float> in[K];
        for (int k = 0; k < K; ++k) {
            e1_prev[k] = e1_prev_[k], e1_next[k] = e1_next_[k], e2[k] = e2_[k], e3[k] = e3_[k];
            in[k] = in_[k];
        }
        const double keep = keep_, w = w_;
        std::uint32_t sampled = 0, special = 0;
        auto step = [&](std::int64_t at, int k, float x) {
            // In: e1[at + 1], e1[at], e2[at], e3[at - 1].
            const double e1_j = e1_prev[k], e1_j1 = e1_next[k], e2_j = e2[k];
            e1_prev[k] = e1_j1;
            e1_next[k] = ewma_step(e1_j1, double(x), keep, w);  // e1[at + 2]
            e2[k] = ewma_step(e2_j, e1_j1, keep, w);            // e2[at + 1]
            const double e3_j = ewma_step(e3[k], e2_j, keep, w);  // e3[at]
            e3[k] = e3_j;
            out[k][at - j0] = tema3_combine(float(e1_j), float(e2_j), float(e3_j));
        };
        const std::int64_t full = j1 < n_ - 2 ? j1 : (n_ - 2 > j ? n_ - 2 : j);
        for (; j < full; ++j) {
            for (int k = 0; k < K; ++k) {
                const float x = in[k][j + 2];
                sampled |= inf_or_snan(x);
                if constexpr (Special) special |= not_finite(x);
                step(j, k, x);
            }
        }
        for (; j < j1; ++j)
            for (int k = 0; k < K; ++k) step(j, k, 0.0f);  // no sample left: e1 is never output again
        for (int k = 0; k < K; ++k) {
            e1_prev_[k] = e1_prev[k], e1_next_[k] = e1_next[k], e2_[k] = e2[k], e3_[k] = e3[k];
            events_.results(out[k], j1 - j0);
        }
        events_.any |= sampled;
        special_ |= special;
    }

    // Whether an input or output so far could make NumPy's combination
    // raise a floating-point condition.
    bool event() const { return events_.any != 0; }

    // Whether a sample read so far is NaN or infinite (Special only).
    bool special() const {
        static_assert(Special);
        return special_ != 0;
    }

    // The state before output j (the next one produce() writes) of series
    // k: e1[j], e1[j + 1], e2[j] and e3[j - 1].
    void skewed(int k, double& e1_now, double& e1_next, double& e2_now, double& e3_prev) const {
        e1_now = e1_prev_[k], e1_next = e1_next_[k], e2_now = e2_[k], e3_prev = e3_[k];
    }

private:
    float sample(int k, std::int64_t i) {
        if (i >= n_) return 0.0f;
        const float x = in_[k][i];
        events_.sample(x);
        if constexpr (Special) special_ |= not_finite(x);
        return x;
    }

    Strided<const float> in_[K];
    std::int64_t n_ = 0;
    double w_, keep_;
    CombineEvents events_;
    std::uint32_t special_ = 0;
    bool continued_ = false;
    float seed_[K] = {};
    double e1_prev_[K] = {}, e1_next_[K] = {}, e2_[K] = {}, e3_[K] = {};
};

// Fills `out` (contiguous, in.len elements) with tema3 of `in` for weight
// `w` (0 <= w <= 1, as ema2 makes it). Returns false, leaving `out` partly
// written, as soon as a block holds an element for which NumPy's
// combination could raise a floating-point condition.
// Outputs between two looks at the floating-point events.
inline constexpr std::int64_t kTema3EventBlock = 2048;

inline bool tema3_fused(Strided<const float> in, float* out, double w) {
    const std::int64_t n = in.len;
    if (n < 1) return true;
    Tema3Streams<1> t(&in, w);
    constexpr std::int64_t kBlock = kTema3EventBlock;
    for (std::int64_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::int64_t b1 = b0 + kBlock < n ? b0 + kBlock : n;
        float* dst = out + b0;
        t.produce(&dst, b0, b1);
        if (t.event()) return false;
    }
    return true;
}

}  // namespace kr
