// Gaussian Nadaraya-Watson estimate and its trailing 5-sample mean.
//
//   diff(i, j)  = sum_k double( fl32( fl32(X[j,k] - X[i,k]) ^ 2 ) )   k in column order
//   w(i, j)     = fl32( exp( double(fl32(-alpha)) * diff(i, j) ) )     C library double exp
//   y_pred[i]   = fl32( sum_j double(fl32(w(i,j) * y[j])) / sum_j double(w(i,j)) )
//
// Differences, squares and the products
// with y are float32; the distance and both sums accumulate in double, over j
// in increasing order, with no term skipped. diff(i, i) is 0, so the own term
// contributes a weight of exactly 1 and the denominator is at least 1 unless a
// NaN enters; a NaN in a row makes every weight involving that row NaN.
//
// The trailing mean keeps a running double sum of the last five y_pred
// values (add the new one, then drop the one five back) and divides by
// min(i + 1, 5) in double, rounding to float32 on store.
//
// Layout for speed: the estimate reads a column-major float32 copy of X, so
// that for one output row the distances to all rows are computed in a loop
// over j that the compiler vectorises across j. That changes nothing in the
// rounding: every lane does the same float32 subtract and square and the same
// double add, in column order. The exponential and both sums stay scalar and
// sequential.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/strided.hpp"

namespace kr {

// Below this exponent exp() is under 2^-151, which rounds to +0 in float32,
// so the call is skipped. A NaN compares false and still goes through exp().
inline constexpr double kNweZeroWeightBelow = -105.0;

struct NweData {
    const float* cols = nullptr;  // column k of X at cols + k * n, contiguous
    const float* y = nullptr;     // y, contiguous
    std::int64_t n = 0;           // rows
    std::int64_t m = 0;           // columns
    float alpha = 0.0f;
};

// Copies X (any strides) column by column into `cols` (m * n floats) and y
// into `y_out` (n floats).
inline void nwe_pack(const char* x_base, std::int64_t n, std::int64_t m, std::int64_t row_stride,
                     std::int64_t col_stride, Strided<const float> y, float* cols, float* y_out) {
    for (std::int64_t k = 0; k < m; ++k) {
        Strided<const float> col{x_base + k * col_stride, n, row_stride};
        float* dst = cols + k * n;
        for (std::int64_t j = 0; j < n; ++j) dst[j] = col[j];
    }
    for (std::int64_t j = 0; j < n; ++j) y_out[j] = y[j];
}

// y_pred[i] for one output row. `expo` is scratch for n doubles. When
// `weights` is not null, the row's weights are stored there as well.
inline float nwe_row(const NweData& d, std::int64_t i, double* expo, Strided<float>* weights) {
    const std::int64_t n = d.n;
    for (std::int64_t j = 0; j < n; ++j) expo[j] = 0.0;
    for (std::int64_t k = 0; k < d.m; ++k) {
        const float* col = d.cols + k * n;
        const float xi = col[i];
        for (std::int64_t j = 0; j < n; ++j) {
            float dk = col[j] - xi;
            float d2 = dk * dk;
            expo[j] += double(d2);
        }
    }
    const float neg_alpha = -d.alpha;
    const double scale = double(neg_alpha);
    for (std::int64_t j = 0; j < n; ++j) expo[j] = scale * expo[j];

    double sum_weights = 0.0;
    double sum_weighted_y = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double e = expo[j];
        const float w = e <= kNweZeroWeightBelow ? 0.0f : static_cast<float>(std::exp(e));
        if (weights) weights->store(j, w);
        sum_weights += double(w);
        const float wy = w * d.y[j];
        sum_weighted_y += double(wy);
    }
    const double q = sum_weighted_y / sum_weights;
    return static_cast<float>(q);
}

// Rows [begin, end) of the estimate into y_pred.
inline void nwe_rows(const NweData& d, std::int64_t begin, std::int64_t end, double* expo,
                     Strided<float> y_pred, Strided<float>* last_row_weights) {
    for (std::int64_t i = begin; i < end; ++i) {
        Strided<float>* w = i == d.n - 1 ? last_row_weights : nullptr;
        y_pred.store(i, nwe_row(d, i, expo, w));
    }
}

inline constexpr int kNweWindow = 5;

inline void trailing_mean(Strided<const float> y_pred, Strided<float> rolling_mean) {
    const std::int64_t n = y_pred.len;
    double window_sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        window_sum += double(y_pred[i]);
        if (i >= kNweWindow) window_sum -= double(y_pred[i - kNweWindow]);
        const std::int64_t count = i + 1 < kNweWindow ? i + 1 : kNweWindow;
        const double mean = window_sum / double(count);
        rolling_mean.store(i, static_cast<float>(mean));
    }
}

}  // namespace kr
