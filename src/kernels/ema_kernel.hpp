// Equal-weight window average of a float64 series, one dot product per window.
//
//   out[i] = dot(x[i : i + period], w),  w[k] = 1.0 / period,  i = 0 … n − period
//
// Rounding: each element is exactly what `numpy.dot(x[i:i+period], w)` returns
// for that window, because it is computed by the very routine numpy.dot ends
// in (the float64 dtype's dot function, which hands contiguous or positively
// strided data to the BLAS `ddot`), called with the pointers and strides that
// numpy.dot would pass. It is neither a running sum nor a window sum divided
// afterwards; both round differently. numpy.dot, for one-dimensional operands:
//   - length 0: the summation is skipped and the result is +0.0;
//   - length 1: both operands count as scalars and the result is the single
//     product x[i] * w[0] (no `0.0 +`, so −0.0 stays −0.0);
//   - length 2 and more: an operand whose data is not 8-byte aligned, or whose
//     stride is negative, not a multiple of 8, or zero, is first copied into a
//     new contiguous array; the dot function then runs over the (possibly
//     copied) window with its stride and the contiguous weights.
// NaN and infinities follow IEEE arithmetic inside the dot routine. No warm-up:
// a result element exists only for a full window.
#pragma once

#include <cfenv>
#include <cstdint>

#include "kernels/strided.hpp"

namespace kr {

// The signature of a NumPy dtype's dot function (PyArray_DotFunc).
using DotFn = void (*)(void* ip1, std::intptr_t is1, void* ip2, std::intptr_t is2, void* op,
                       std::intptr_t n, void* ignore);

// True when numpy.dot would copy a window of `len` elements at `data` with
// byte stride `stride` into a contiguous array before the dot product.
inline bool dot_copies_window(const char* data, std::int64_t stride, std::int64_t len) {
    constexpr std::int64_t item = sizeof(double);
    if (reinterpret_cast<std::uintptr_t>(data) % item != 0) return true;
    if (stride < 0 || stride % item != 0) return true;
    return stride == 0 && len > 1;
}

// The element stride of windows at `base` for the model of the routine's
// strided loop (dot_model.hpp), or 0 where that model is not for them: unit
// stride, a layout numpy.dot copies, or a stride beyond 32 bits (beyond the
// library's stride argument, where NumPy may not call it at all).
inline std::int64_t strided_model_stride(const char* base, std::int64_t byte_stride, std::int64_t period) {
    constexpr std::int64_t item = sizeof(double);
    if (period < 2 || dot_copies_window(base, byte_stride, period) || byte_stride == item) return 0;
    const std::int64_t s = byte_stride / item;
    return s >= 2 && s <= INT32_MAX ? s : 0;
}

// Windows [begin, end) of `x` into out[begin … end − 1] (contiguous), each
// with the dot routine on the window in place. For period >= 2 the window must
// be one numpy.dot would not copy (see dot_copies_window; the caller makes a
// contiguous copy of the whole series otherwise, which holds the same values
// numpy's per-window copy would).
inline void ema_window_range(Strided<const double> x, std::int64_t period, const double* weights,
                             DotFn dot, double* out, std::int64_t begin, std::int64_t end) {
    if (period == 0) {
        for (std::int64_t i = begin; i < end; ++i) out[i] = 0.0;
        return;
    }
    if (period == 1) {
        const double w = weights[0];
        for (std::int64_t i = begin; i < end; ++i) {
            double xi = x[i];
            out[i] = xi * w;
        }
        return;
    }
    void* w = const_cast<double*>(weights);
    const std::intptr_t ws = sizeof(double);
    for (std::int64_t i = begin; i < end; ++i) {
        char* window = const_cast<char*>(x.base + i * x.stride);
        dot(window, x.stride, w, ws, &out[i], period, nullptr);
    }
}

// Fills out[0 … n − period] (contiguous) with the window averages of `x`.
// `weights` holds `period` contiguous copies of 1.0 / period; `scratch` has
// room for `period` doubles and is used only for windows numpy.dot would copy.
inline void ema_windows(Strided<const double> x, std::int64_t period, const double* weights,
                        double* scratch, DotFn dot, double* out) {
    const std::int64_t count = x.len - period + 1;
    if (count <= 0) return;
    if (period < 2 || !dot_copies_window(x.base, x.stride, period)) {
        ema_window_range(x, period, weights, dot, out, 0, count);
        return;
    }
    void* w = const_cast<double*>(weights);
    const std::intptr_t ws = sizeof(double);
    for (std::int64_t i = 0; i < count; ++i) {
        for (std::int64_t k = 0; k < period; ++k) scratch[k] = x[i + k];
        dot(scratch, ws, w, ws, &out[i], period, nullptr);
    }
}

// The floating-point conditions numpy.dot reports after each call (as
// "... encountered in dot" warnings or errors, per np.errstate); inexact
// results are not among them.
inline constexpr int kDotReportedFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// ema_window_range, returning the conditions raised by any of the windows.
// The routine is the one numpy.dot runs, on the same operands, so a window
// raises here exactly what numpy.dot would raise for it.
inline int ema_window_range_flags(Strided<const double> x, std::int64_t period,
                                  const double* weights, DotFn dot, double* out,
                                  std::int64_t begin, std::int64_t end) {
    std::feclearexcept(kDotReportedFlags);
    ema_window_range(x, period, weights, dot, out, begin, end);
    return std::fetestexcept(kDotReportedFlags);
}

}  // namespace kr

namespace kr {

// Whether ema's n − period + 1 windows have a length NumPy would make:
// n a 32-bit length, period >= 0 and the count between 0 and INT32_MAX.
// Other lengths go the namespace way, where NumPy raises its own error.
constexpr bool ema_windows_fit(std::int64_t n, std::int64_t period) {
    const std::int64_t count = n - period + 1;
    return n <= INT32_MAX && period >= 0 && count >= 0 && count <= INT32_MAX;
}

}  // namespace kr
