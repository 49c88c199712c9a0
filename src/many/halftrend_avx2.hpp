// halftrend's single-row kernel compiled for AVX2 (halftrend_avx2.cpp): the
// same source and the same bits as row_kernels.hpp's halftrend_row, with
// that target's three-operand encodings and wider loops. Called only where
// the lock-step kernels run AVX2 or wider (lane_table).
#pragma once

#include <cstdint>

#include "kernels/strided.hpp"

namespace kr::many {

// The seven halftrend results of one row (contiguous, n elements each).
struct HalftrendRow {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

namespace avx2 {

// halftrend_row (row_kernels.hpp), the same results.
bool halftrend_row(Strided<const float> high, Strided<const float> low, Strided<const float> close,
                   Strided<const float> tr, int amplitude, double channel_deviation, const HalftrendRow& out);

}  // namespace avx2
}  // namespace kr::many
