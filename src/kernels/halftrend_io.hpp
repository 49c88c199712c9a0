// The fused HalfTrend kernel's inputs and outputs (halftrend_kernel.hpp), in
// a header of their own so that its baseline build and its AVX2 build
// (halftrend_avx2.hpp) take the same types.
#pragma once

#include <cstdint>

#include "kernels/strided.hpp"

namespace kr {

struct HalftrendInputs {
    Strided<const float> high, low, close, tr;  // low and tr exactly n long
    std::int64_t n;                             // >= 1
    std::int64_t amplitude;                     // 1 <= amplitude <= n
    double weight;                              // ewma weight of tema3's length
    float channel_deviation;                    // already cast to float32
};

// Contiguous, n elements each.
struct HalftrendOutputs {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

}  // namespace kr
