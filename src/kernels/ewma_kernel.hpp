// Exponentially weighted moving average of a float32 series.
//
//   out[0] = in[0]
//   out[i] = fl32( double(out[i-1]) * (1 - alpha) + double(in[i]) * alpha )
//
// Both products and the sum are separate double operations (no fused
// multiply-add); the previous value enters each step as the float32 it was
// stored as. Nothing is tested: NaN and infinities follow IEEE arithmetic, so
// a NaN sample poisons every later element. No warm-up: element 0 is the seed.
#pragma once

#include "kernels/ordered_add.hpp"
#include "kernels/strided.hpp"

namespace kr {

// One step of the recurrence: the next stored value from the previous one.
// InOrder: a sum of two NaNs keeps the left one's bits whatever the compiler
// does (see ordered_add.hpp).
template <bool InOrder = false>
inline float ewma_next(float prev, float x, double keep, double alpha) {
    const double p = double(prev) * keep;
    const double q = double(x) * alpha;
    double sum;
    if constexpr (InOrder) sum = add_in_order(p, q);
    else sum = p + q;
    return static_cast<float>(sum);
}

// Elements [begin, end) of the average; those before `begin` must already be
// in `out` (the recurrence reads back out[begin - 1] as stored). Running it
// block by block gives exactly the single pass.
inline void ewma_range(Strided<const float> in, Strided<float> out, double alpha,
                       std::int64_t begin, std::int64_t end) {
    if (begin >= end) return;
    if (begin == 0) {
        out.store(0, in[0]);
        begin = 1;
    }
    const double keep = 1.0 - alpha;
    float prev = out[begin - 1];
    if (in.contiguous() && out.contiguous()) {
        const float* src = reinterpret_cast<const float*>(in.base);
        float* dst = reinterpret_cast<float*>(out.base);
        for (std::int64_t i = begin; i < end; ++i) {
            prev = ewma_next(prev, src[i], keep, alpha);
            dst[i] = prev;
        }
        return;
    }
    for (std::int64_t i = begin; i < end; ++i) {
        prev = ewma_next(prev, in[i], keep, alpha);
        out.store(i, prev);
    }
}

inline void ewma_kernel(Strided<const float> in, Strided<float> out, double alpha) {
    ewma_range(in, out, alpha, 0, in.len);
}

// Weight of the average described by a period: 2 / (length + 1) for periods
// above one sample, otherwise 1 (a copy). A NaN length gives 1.
inline double ema2_weight(double length) { return length > 1.0 ? 2.0 / (length + 1.0) : 1.0; }

}  // namespace kr
