// The fused HalfTrend kernel's inputs, outputs and carry (halftrend_kernel.hpp), in
// a header of their own so that its baseline build and its AVX2 build
// (halftrend_avx2.hpp) take the same types.
#pragma once

#include <cstdint>

#include "kernels/strided.hpp"

namespace kr {

struct FusedHalftrendInputs {
    Strided<const float> high, low, close, tr;  // low and tr exactly n long
    std::int64_t n;                             // >= 1
    std::int64_t amplitude;                     // 1 <= amplitude <= n
    double weight;                              // ewma weight of tema3's length
    float channel_deviation;                    // already cast to float32
};

// Contiguous, n elements each.
struct FusedHalftrendOutputs {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

// What the fused kernel carries from one bar to the next.
struct FusedHalftrendCarry {
    std::int32_t trend = 0, next_trend = 0;
    float max_low_price = 0.0f, min_high_price = 0.0f, up = 0.0f, down = 0.0f;
    float high = 0.0f, low = 0.0f, high_price = 0.0f, low_price = 0.0f;
};

}  // namespace kr
