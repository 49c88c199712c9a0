#include "kernels/dot_model.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KR_DOT_MODEL_AVX2 1
#endif

namespace kr::dotmodel {

void windows_scalar(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                    std::int64_t end) {
    const std::int64_t n1 = period & ~std::int64_t(15);
    for (std::int64_t i = begin; i < end; ++i) {
        // dot() with the weights all w, without an array of them.
        const double* const win = x + i;
        double result = 0.0;
        if (n1) {
            double acc[16] = {};
            for (std::int64_t b = 0; b < n1; b += 16)
                for (int k = 0; k < 16; ++k) acc[k] = std::fma(win[b + k], w, acc[k]);
            double u[2];
            for (int l = 0; l < 2; ++l) {
                const double p0 = acc[2 + l] + acc[l];
                const double p1 = acc[6 + l] + acc[4 + l];
                const double p2 = acc[10 + l] + acc[8 + l];
                const double p3 = acc[14 + l] + acc[12 + l];
                const double low = p1 + p0;
                const double high = p3 + p2;
                u[l] = high + low;
            }
            result = u[0] + u[1];
        }
        for (std::int64_t k = n1; k < period; ++k) {
            const double p = w * win[k];
            result = p + result;
        }
        out[i] = 0.0 + result;
    }
}

#if KR_DOT_MODEL_AVX2

// Lane j of every vector belongs to window i + j: the model's steps run on
// four windows at once, each lane rounding exactly as the scalar form.
__attribute__((target("avx2,fma"))) void windows_avx2(const double* x, std::int64_t period, double w, double* out,
                                                      std::int64_t begin, std::int64_t end) {
    const std::int64_t n1 = period & ~std::int64_t(15);
    const __m256d wv = _mm256_set1_pd(w);
    const __m256d zero = _mm256_setzero_pd();
    std::int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        const double* const win = x + i;
        __m256d result = zero;
        if (n1) {
            __m256d acc[16];
            for (int k = 0; k < 16; ++k) acc[k] = zero;
            for (std::int64_t b = 0; b < n1; b += 16)
                for (int k = 0; k < 16; ++k) acc[k] = _mm256_fmadd_pd(_mm256_loadu_pd(win + b + k), wv, acc[k]);
            __m256d u[2];
            for (int l = 0; l < 2; ++l) {
                const __m256d p0 = _mm256_add_pd(acc[2 + l], acc[l]);
                const __m256d p1 = _mm256_add_pd(acc[6 + l], acc[4 + l]);
                const __m256d p2 = _mm256_add_pd(acc[10 + l], acc[8 + l]);
                const __m256d p3 = _mm256_add_pd(acc[14 + l], acc[12 + l]);
                const __m256d low = _mm256_add_pd(p1, p0);
                const __m256d high = _mm256_add_pd(p3, p2);
                u[l] = _mm256_add_pd(high, low);
            }
            result = _mm256_add_pd(u[0], u[1]);
        }
        for (std::int64_t k = n1; k < period; ++k) {
            const __m256d p = _mm256_mul_pd(wv, _mm256_loadu_pd(win + k));
            result = _mm256_add_pd(p, result);
        }
        _mm256_storeu_pd(out + i, _mm256_add_pd(zero, result));
    }
    windows_scalar(x, period, w, out, i, end);
}

WindowsFn windows_fn() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return windows_avx2;
    return windows_scalar;
}

#else

void windows_avx2(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                  std::int64_t end) {
    windows_scalar(x, period, w, out, begin, end);
}

WindowsFn windows_fn() { return windows_scalar; }

#endif

}  // namespace kr::dotmodel
