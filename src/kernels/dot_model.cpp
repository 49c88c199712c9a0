#include "kernels/dot_model.hpp"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#define KR_DOT_MODEL_AVX2 1
#endif

namespace kr::dotmodel {

namespace {

// Windows per block of the shared form.
constexpr std::int64_t kBlock = 512;

// The model over the windows [begin, end), sharing what windows have in
// common. With equal weights, accumulator k of window i after block b is
// fma(x[i + 16b + k], w, the same accumulator after block b − 1): the value
// at index i + k of one array, whichever window asks. So are the reduction's
// pairs (acc[k + 2] + acc[k], then + 4, then + 8 positions on) and the
// tail's products. Each of these is computed once per index, with the very
// operands and operation the model names, and each window then adds its own
// pair of the last array and its own tail in order. The same bits as one
// window at a time; all of a block's reads come before its stores, so `out`
// may be `x`. Only the indices some window of the block uses are computed,
// so no operation runs that the windows one by one would not run.
[[gnu::always_inline]] inline void windows_shared(const double* x, std::int64_t period, double w, double* out,
                                                 std::int64_t begin, std::int64_t end) {
    const std::int64_t n1 = period & ~std::int64_t(15);
    const std::int64_t tail = period - n1;  // 0 … 15
    double acc[kBlock + 15], s2[kBlock + 13], s4[kBlock + 9], s8[kBlock + 1], r[kBlock], t[kBlock + 15];
    for (std::int64_t i0 = begin; i0 < end; i0 += kBlock) {
        const std::int64_t m = end - i0 < kBlock ? end - i0 : kBlock;
        const double* const xb = x + i0;
        if (n1) {
            for (std::int64_t j = 0; j < m + 15; ++j) acc[j] = std::fma(xb[j], w, 0.0);
            for (std::int64_t b = 16; b < n1; b += 16)
                for (std::int64_t j = 0; j < m + 15; ++j) acc[j] = std::fma(xb[j + b], w, acc[j]);
            for (std::int64_t j = 0; j < m + 13; ++j) s2[j] = acc[j + 2] + acc[j];
            for (std::int64_t j = 0; j < m + 9; ++j) s4[j] = s2[j + 4] + s2[j];
            for (std::int64_t j = 0; j < m + 1; ++j) s8[j] = s4[j + 8] + s4[j];
            for (std::int64_t i = 0; i < m; ++i) r[i] = s8[i] + s8[i + 1];
        } else {
            for (std::int64_t i = 0; i < m; ++i) r[i] = 0.0;
        }
        if (tail) {
            const double* const xt = xb + n1;
            for (std::int64_t j = 0; j < m + tail - 1; ++j) t[j] = w * xt[j];
            for (std::int64_t k = 0; k < tail; ++k)
                for (std::int64_t i = 0; i < m; ++i) r[i] = t[i + k] + r[i];
        }
        for (std::int64_t i = 0; i < m; ++i) out[i0 + i] = 0.0 + r[i];
    }
}

}  // namespace

void windows_scalar(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                    std::int64_t end) {
    windows_shared(x, period, w, out, begin, end);
}

#if KR_DOT_MODEL_AVX2

// The same code with AVX2 and FMA: the loops above run four or more indices
// per instruction, each lane rounding exactly as the scalar code.
__attribute__((target("avx2,fma"))) void windows_avx2(const double* x, std::int64_t period, double w, double* out,
                                                      std::int64_t begin, std::int64_t end) {
    windows_shared(x, period, w, out, begin, end);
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
