// range_size's native smoothing: the double-smoothed absolute change, scaled.
//
//   changes  = |arr[i] − arr[i−1]|                     (range_filter_kernel.hpp)
//   first    = ema(changes, p)                         count1 = n − p + 1 windows
//   second   = ema(first, 2p − 1)                      count2 = count1 − (2p − 1) + 1
//   out[i]   = NaN for i < pad = n − count2,  second[i − pad] * range_multiplier after
//
// Each window is NumPy's float64 dot routine over the window and weights of
// 1.0 / period (one rounding per dot, as numpy.dot); the scaling is one
// float64 multiply. It stands for the namespace path only when both windows
// fit (range_size_fits); otherwise NumPy decides what happens.
#pragma once

#include <cfenv>
#include <cstdint>

#include "kernels/ema_kernel.hpp"
#include "kernels/strided.hpp"

namespace kr {

// Whether both averages have windows: range_period >= 1 and
// n >= 3 * range_period − 3, n a 32-bit length.
constexpr bool range_size_fits(std::int64_t n, int range_period) {
    return n <= INT32_MAX && range_period >= 1 && n - 3 * std::int64_t(range_period) + 3 >= 0;
}

struct RangeSizeShape {
    std::int64_t n, period, window2, count1, count2, pad_length;
};

constexpr RangeSizeShape range_size_shape(std::int64_t n, int range_period) {
    const std::int64_t p = range_period;
    const std::int64_t window2 = 2 * p - 1;
    const std::int64_t count1 = n - p + 1;
    const std::int64_t count2 = count1 - window2 + 1;
    return {n, p, window2, count1, count2, n - count2};
}

// The floating-point conditions NumPy reports for `second_ema * range_multiplier`.
inline constexpr int kRangeSizeReportedFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// The smoothing of `changes` (n contiguous doubles, overwritten by the first
// average in place: each window is read in full before its element is
// stored, and later windows start further on) into out[0 … n) (contiguous).
// `weights1` and `weights2` have room for p and 2p − 1 doubles.
// windows(x, period, weights, dst, count) writes the `count` window averages
// of x to dst and returns false to stop. Returns −1 when it stopped, else
// the conditions of kRangeSizeReportedFlags the scaling raised.
template <class Windows>
int range_size_smooth(const RangeSizeShape& s, double* changes, double range_multiplier, double nan,
                      double* weights1, double* weights2, double* out, Windows&& windows) {
    for (std::int64_t k = 0; k < s.period; ++k) weights1[k] = 1.0 / double(s.period);
    for (std::int64_t k = 0; k < s.window2; ++k) weights2[k] = 1.0 / double(s.window2);
    const char* base = reinterpret_cast<const char*>(changes);
    double* tail = out + s.pad_length;
    if (!windows(Strided<const double>{base, s.n, sizeof(double)}, s.period, weights1, changes, s.count1))
        return -1;
    if (!windows(Strided<const double>{base, s.count1, sizeof(double)}, s.window2, weights2, tail, s.count2))
        return -1;
    for (std::int64_t i = 0; i < s.pad_length; ++i) out[i] = nan;
    std::feclearexcept(kRangeSizeReportedFlags);
    for (std::int64_t i = 0; i < s.count2; ++i) {
        double v = tail[i];
        tail[i] = v * range_multiplier;
    }
    return std::fetestexcept(kRangeSizeReportedFlags);
}

}  // namespace kr
