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

#include <cstdint>

#include "kernels/strided.hpp"

namespace kr {

// The signature of a NumPy dtype's dot function (PyArray_DotFunc).
using DotFn = void (*)(void* ip1, std::intptr_t is1, void* ip2, std::intptr_t is2, void* op,
                       std::intptr_t n, void* ignore);

// NumPy's own float64 dot routine, the one numpy.dot calls for two vectors
// (defined beside `ema`; needs the NumPy C API to be imported).
DotFn float64_dot();

// True when numpy.dot would copy a window of `len` elements at `data` with
// byte stride `stride` into a contiguous array before the dot product.
inline bool dot_copies_window(const char* data, std::int64_t stride, std::int64_t len) {
    constexpr std::int64_t item = sizeof(double);
    if (reinterpret_cast<std::uintptr_t>(data) % item != 0) return true;
    if (stride < 0 || stride % item != 0) return true;
    return stride == 0 && len > 1;
}

// Fills out[0 … n − period] (contiguous) with the window averages of `x`.
// `weights` holds `period` contiguous copies of 1.0 / period; `scratch` has
// room for `period` doubles and is used only for windows numpy.dot would copy.
inline void ema_windows(Strided<const double> x, std::int64_t period, const double* weights,
                        double* scratch, DotFn dot, double* out) {
    const std::int64_t count = x.len - period + 1;
    if (count <= 0) return;
    if (period == 0) {
        for (std::int64_t i = 0; i < count; ++i) out[i] = 0.0;
        return;
    }
    if (period == 1) {
        const double w = weights[0];
        for (std::int64_t i = 0; i < count; ++i) {
            double xi = x[i];
            out[i] = xi * w;
        }
        return;
    }
    void* w = const_cast<double*>(weights);
    const std::intptr_t ws = sizeof(double);
    if (!dot_copies_window(x.base, x.stride, period)) {
        for (std::int64_t i = 0; i < count; ++i) {
            char* window = const_cast<char*>(x.base + i * x.stride);
            dot(window, x.stride, w, ws, &out[i], period, nullptr);
        }
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        for (std::int64_t k = 0; k < period; ++k) scratch[k] = x[i + k];
        dot(scratch, ws, w, ws, &out[i], period, nullptr);
    }
}

}  // namespace kr
