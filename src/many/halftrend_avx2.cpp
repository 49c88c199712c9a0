// halftrend_avx2.hpp. The halftrend kernel is compiled here a second time,
// for AVX2 and under a namespace of its own (kr::ht_avx2), so that none of
// its inline functions is merged with the baseline build's. Everything it
// includes comes first, compiled for the baseline: the standard library and
// the kernels it builds on (their inline functions and templates are the
// baseline's own, whichever build calls them). A header that
// halftrend_kernel.hpp comes to include must be included above as well, or
// its inline functions would be compiled for AVX2 and could replace the
// baseline's copies in the whole module.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/ewma_kernel.hpp"
#include "kernels/rolling_extreme.hpp"
#include "kernels/strided.hpp"
#include "kernels/tema3_kernel.hpp"
#include "many/halftrend_avx2.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

#define ht ht_avx2
#include "kernels/halftrend_kernel.hpp"
#undef ht

namespace kr::many::avx2 {

bool halftrend_row(Strided<const float> high, Strided<const float> low, Strided<const float> close,
                   Strided<const float> tr, int amplitude, double channel_deviation, const HalftrendRow& out) {
    struct NeedsNumpy {};
    const std::int64_t n = high.len;
    const ht_avx2::FusedInputs in = ht_avx2::fused_inputs(high, low, close, tr, n, amplitude, channel_deviation);
    ht_avx2::FusedOutputs o{out.halftrend, out.atr_high, out.atr_low, out.arrow_up, out.arrow_down, out.buy, out.sell};
    RollingExtreme<true> high_max(amplitude);
    RollingExtreme<false> low_min(amplitude);
    try {
        return ht_avx2::halftrend_fused(in, o, high_max, low_min,
                                        [](bool, std::int64_t) -> float { throw NeedsNumpy{}; });
    } catch (const NeedsNumpy&) {
        return false;
    }
}

}  // namespace kr::many::avx2

#pragma GCC pop_options
