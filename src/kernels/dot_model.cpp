#include "kernels/dot_model.hpp"

#include <cmath>
#include <cstring>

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

// strided_dot with equal weights, for one window.
[[gnu::always_inline]] inline double strided_window(const double* x, std::int64_t stride, std::int64_t period,
                                                    double w) {
    const std::int64_t n1 = period & ~std::int64_t(3);
    double t1 = 0.0, t2 = 0.0;
    for (std::int64_t b = 0; b < n1; b += 4) {
        t1 = t1 + (x[b * stride] * w + x[(b + 2) * stride] * w);
        t2 = t2 + (x[(b + 1) * stride] * w + x[(b + 3) * stride] * w);
    }
    for (std::int64_t i = n1; i < period; ++i) t1 = t1 + x[i * stride] * w;
    return 0.0 + (t1 + t2);
}

// Four doubles, for the strided model's groups of windows: each operation
// on it is the IEEE operation on each of its four elements (one AVX2
// instruction where compiled for AVX2, two SSE2 ones otherwise).
using Four = double __attribute__((vector_size(32)));

// acc + the four doubles at p (by reference: a vector argument or result
// would change the calling convention between the AVX2 and SSE2 builds).
[[gnu::always_inline]] inline void add4(Four& acc, const double* p) {
    Four v;
    std::memcpy(&v, p, sizeof v);
    acc = acc + v;
}

// Windows per group of the strided model's sums.
constexpr std::int64_t kLanes = 16;

// The sums of windows i … i + kLanes − 1 of a block, from its products p and
// pair sums s, into out[i …], the sums held in registers for the whole
// window: t1 over s[i + b], then the tail's products, t2 over s[i + b + 1].
[[gnu::always_inline]] inline void strided_group(const double* p, const double* s, std::int64_t n1,
                                                 std::int64_t period, std::int64_t i, double* out) {
    Four a[4] = {}, c[4] = {};
    for (std::int64_t b = 0; b < n1; b += 4) {
        const double* const sb = s + i + b;
        for (int q = 0; q < 4; ++q) add4(a[q], sb + 4 * q);
        for (int q = 0; q < 4; ++q) add4(c[q], sb + 4 * q + 1);
    }
    for (std::int64_t k = n1; k < period; ++k) {
        const double* const pk = p + i + k;
        for (int q = 0; q < 4; ++q) add4(a[q], pk + 4 * q);
    }
    const Four zero = {};
    for (int q = 0; q < 4; ++q) {
        const Four r = zero + (a[q] + c[q]);
        std::memcpy(out + i + 4 * q, &r, sizeof r);
    }
}

// The same for one window.
[[gnu::always_inline]] inline double strided_single(const double* p, const double* s, std::int64_t n1,
                                                    std::int64_t period, std::int64_t i) {
    double t1 = 0.0, t2 = 0.0;
    for (std::int64_t b = 0; b < n1; b += 4) {
        t1 = t1 + s[i + b];
        t2 = t2 + s[i + b + 1];
    }
    for (std::int64_t k = n1; k < period; ++k) t1 = t1 + p[i + k];
    return 0.0 + (t1 + t2);
}

// The strided model over the windows [begin, end), in blocks of
// kStridedBlock windows. With equal weights, pair e of block b of window i
// is p[i + b + e] + p[i + b + e + 2], p[j] = x[j] * w: one array of pair sums
// s serves every window, and so does p for the tails. Each window's two sums
// then run in their own order, t1 over s[i], s[i + 4], … and its tail, t2
// over s[i + 1], s[i + 5], …, several windows per instruction. With three
// windows or more in a block every pair computed is one some window adds;
// fewer go one window at a time, so that no operation runs that the windows
// one by one would not run.
[[gnu::always_inline]] inline void strided_windows_shared(const double* x, std::int64_t stride, std::int64_t period,
                                                         double w, double* out, std::int64_t begin,
                                                         std::int64_t end, double* scratch) {
    const std::int64_t n1 = period & ~std::int64_t(3);
    double* const p = scratch;
    double* const s = scratch + kStridedBlock + period;
    for (std::int64_t i0 = begin; i0 < end; i0 += kStridedBlock) {
        const std::int64_t m = end - i0 < kStridedBlock ? end - i0 : kStridedBlock;
        const double* const xb = x + i0 * stride;
        if (m < 3) {
            for (std::int64_t i = 0; i < m; ++i) out[i0 + i] = strided_window(xb + i * stride, stride, period, w);
            continue;
        }
        for (std::int64_t j = 0; j < m + period - 1; ++j) p[j] = xb[j * stride] * w;
        if (n1)
            for (std::int64_t j = 0; j < m + n1 - 3; ++j) s[j] = p[j] + p[j + 2];
        // kLanes windows at a time, the block's last ones one by one.
        std::int64_t i = 0;
        for (; i + kLanes <= m; i += kLanes) strided_group(p, s, n1, period, i, out + i0);
        for (; i < m; ++i) out[i0 + i] = strided_single(p, s, n1, period, i);
    }
}

}  // namespace

void windows_scalar(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                    std::int64_t end) {
    windows_shared(x, period, w, out, begin, end);
}

void strided_windows_scalar(const double* x, std::int64_t stride, std::int64_t period, double w, double* out,
                            std::int64_t begin, std::int64_t end, double* scratch) {
    strided_windows_shared(x, stride, period, w, out, begin, end, scratch);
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

// The strided model with AVX2 alone: it has no fused operation to stand for.
__attribute__((target("avx2"))) void strided_windows_avx2(const double* x, std::int64_t stride, std::int64_t period,
                                                          double w, double* out, std::int64_t begin,
                                                          std::int64_t end, double* scratch) {
    strided_windows_shared(x, stride, period, w, out, begin, end, scratch);
}

StridedWindowsFn strided_windows_fn() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return strided_windows_avx2;
    return strided_windows_scalar;
}

#else

void windows_avx2(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                  std::int64_t end) {
    windows_scalar(x, period, w, out, begin, end);
}

WindowsFn windows_fn() { return windows_scalar; }

void strided_windows_avx2(const double* x, std::int64_t stride, std::int64_t period, double w, double* out,
                          std::int64_t begin, std::int64_t end, double* scratch) {
    strided_windows_scalar(x, stride, period, w, out, begin, end, scratch);
}

StridedWindowsFn strided_windows_fn() { return strided_windows_scalar; }

#endif

}  // namespace kr::dotmodel
