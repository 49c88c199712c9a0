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

#include "kernels/strided.hpp"

namespace kr {

inline void ewma_kernel(Strided<const float> in, Strided<float> out, double alpha) {
    const std::int64_t n = in.len;
    if (n < 1) return;
    const double keep = 1.0 - alpha;
    float prev = in[0];
    out.store(0, prev);
    if (in.contiguous() && out.contiguous()) {
        const float* src = reinterpret_cast<const float*>(in.base);
        float* dst = reinterpret_cast<float*>(out.base);
        for (std::int64_t i = 1; i < n; ++i) {
            double p = double(prev) * keep;
            double x = double(src[i]) * alpha;
            prev = static_cast<float>(p + x);
            dst[i] = prev;
        }
        return;
    }
    for (std::int64_t i = 1; i < n; ++i) {
        double p = double(prev) * keep;
        double x = double(in[i]) * alpha;
        prev = static_cast<float>(p + x);
        out.store(i, prev);
    }
}

// Weight of the average described by a period: 2 / (length + 1) for periods
// above one sample, otherwise 1 (a copy). A NaN length gives 1.
inline double ema2_weight(double length) { return length > 1.0 ? 2.0 / (length + 1.0) : 1.0; }

}  // namespace kr
