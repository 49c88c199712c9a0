// A model of the float64 dot routine NumPy ends in, so that equal-weight
// window averages can be computed many windows at a time instead of one
// library call per window.
//
// numpy.dot of two float64 vectors runs the dtype's dot function, which for
// unit strides returns `0.0 + cblas_ddot(n, x, 1, y, 1)`. The OpenBLAS that
// NumPy's wheels bundle picks its ddot kernel for the processor at run time;
// for AVX2 processors with FMA (its "Haswell" core, also chosen for AMD Zen)
// the kernel is, for n <= 10000 (beyond, it may split the sum over threads):
//
//   n1 = n rounded down to a multiple of 16
//   acc[k] = 0, k = 0 … 15   (four 4-lane accumulators a = k / 4, lane l = k % 4)
//   for each block b of 16:  acc[k] = fma(x[b + k], y[b + k], acc[k])
//   pair[a] = (acc[4a + 2] + acc[4a], acc[4a + 3] + acc[4a + 1])
//   u = (pair[3] + pair[2]) + (pair[1] + pair[0])       lane by lane
//   dot = n1 ? u.lane0 + u.lane1 : 0.0
//   for i = n1 … n − 1:  dot = y[i] * x[i] + dot       (product rounded, then sum)
//   result = 0.0 + dot
//
// Rounding: every step above is one IEEE double operation, the products of
// the blocks fused into their sums (one rounding per fma) as the library
// does, the tail's products rounded on their own. This is the one place
// where a fused multiply-add is right: it is what the routine being stood
// for computes. NaN and infinities follow IEEE arithmetic; which of two NaN
// payloads survives is not modelled.
//
// A model is only a claim about one library on one processor. It is used
// only for lengths where `DotModelGate` has compared it with the routine
// itself on inputs chosen so that any other order of summation, or products
// rounded apart from their sums, gives other bits; everywhere else callers
// keep calling the routine.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kr::dotmodel {

// Lengths the model covers at all (the library threads longer sums).
inline constexpr std::int64_t kMaxLength = 10000;

// The model of dot(x, y) over n elements with unit strides, one window.
inline double dot(const double* x, const double* y, std::int64_t n) {
    double result = 0.0;
    const std::int64_t n1 = n & ~std::int64_t(15);
    if (n1) {
        double acc[16] = {};
        for (std::int64_t b = 0; b < n1; b += 16)
            for (int k = 0; k < 16; ++k) acc[k] = std::fma(x[b + k], y[b + k], acc[k]);
        double pair[4][2];
        for (int a = 0; a < 4; ++a) {
            pair[a][0] = acc[4 * a + 2] + acc[4 * a];
            pair[a][1] = acc[4 * a + 3] + acc[4 * a + 1];
        }
        double u[2];
        for (int l = 0; l < 2; ++l) {
            const double low = pair[1][l] + pair[0][l];
            const double high = pair[3][l] + pair[2][l];
            u[l] = high + low;
        }
        result = u[0] + u[1];
    }
    for (std::int64_t i = n1; i < n; ++i) {
        const double p = y[i] * x[i];
        result = p + result;
    }
    return 0.0 + result;
}

// For a window with a positive stride other than one element (a multiple of
// 8 bytes on an aligned base: any other layout numpy.dot first copies into a
// contiguous array), the dtype's dot function returns
// `0.0 + cblas_ddot(n, x, incx, y, 1)` with incx != 1, and the library's ddot
// then runs its loop for non-unit strides. Probed on this library (inputs
// whose roundings give away the order: tools/probe_strided_dot.py), that loop
// is, for n <= 10000:
//
//   n1 = n rounded down to a multiple of 4
//   t1 = t2 = 0
//   for each block b of 4:  t1 = t1 + (x[b] * y[b] + x[b + 2] * y[b + 2])
//                           t2 = t2 + (x[b + 1] * y[b + 1] + x[b + 3] * y[b + 3])
//   for i = n1 … n − 1:     t1 = t1 + x[i] * y[i]
//   result = 0.0 + (t1 + t2)
//
// every product rounded on its own (no fused multiply-add: weights with full
// mantissas give other bits when a product is fused into its sum) and every
// sum one IEEE double addition. `stride` is in elements.
inline double strided_dot(const double* x, std::int64_t stride, const double* y, std::int64_t n) {
    const std::int64_t n1 = n & ~std::int64_t(3);
    double t1 = 0.0, t2 = 0.0;
    for (std::int64_t b = 0; b < n1; b += 4) {
        const double m0 = x[b * stride] * y[b], m1 = x[(b + 1) * stride] * y[b + 1];
        const double m2 = x[(b + 2) * stride] * y[b + 2], m3 = x[(b + 3) * stride] * y[b + 3];
        t1 = t1 + (m0 + m2);
        t2 = t2 + (m1 + m3);
    }
    for (std::int64_t i = n1; i < n; ++i) {
        const double p = x[i * stride] * y[i];
        t1 = t1 + p;
    }
    return 0.0 + (t1 + t2);
}

// Whether every NaN of x[0 … n) (elements `stride` apart) has the same
// bits. A sum of two NaNs keeps one of them, the one the operand order of
// the instruction favours, and that order is the compiler's; with one kind
// of NaN (or none) every NaN a window gives has those bits, whatever the
// order. (A NaN made inside a sum,
// from inf − inf, raises the invalid operation: such rows go to kestrun.)
inline bool one_kind_of_nan(const double* x, std::int64_t n, std::int64_t stride = 1) {
    std::uint64_t first = 0;
    bool seen = false;
    std::int64_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Eight elements at a time, looked at one by one only when one of
        // them is a NaN.
        if (n - i >= 8) {
            const double* const p = x + i * stride;
            __m128d a, b, c, d;
            if (stride == 1) {
                a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2), c = _mm_loadu_pd(p + 4), d = _mm_loadu_pd(p + 6);
            } else {
                a = _mm_loadh_pd(_mm_load_sd(p), p + stride);
                b = _mm_loadh_pd(_mm_load_sd(p + 2 * stride), p + 3 * stride);
                c = _mm_loadh_pd(_mm_load_sd(p + 4 * stride), p + 5 * stride);
                d = _mm_loadh_pd(_mm_load_sd(p + 6 * stride), p + 7 * stride);
            }
            const __m128d m = _mm_or_pd(_mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)),
                                        _mm_or_pd(_mm_cmpunord_pd(c, c), _mm_cmpunord_pd(d, d)));
            if (_mm_movemask_pd(m) == 0) [[likely]] {
                i += 8;
                continue;
            }
        }
#endif
        const std::int64_t end = n - i < 8 ? n : i + 8;
        for (; i < end; ++i) {
            const double v = x[i * stride];
            if (v == v) [[likely]] continue;
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            if (!seen) first = bits, seen = true;
            else if (bits != first) return false;
        }
    }
    return true;
}

// Windows per stretch that callers check with one_kind_of_nan and then hand
// to a model: their elements (a few tens of KiB) stay in the first-level
// cache between the two.
inline constexpr std::int64_t kModelChunk = 2048;

// The model of the windows [begin, end) of contiguous `x`, each dotted with
// `period` copies of `w`, into out[begin … end − 1]: the operations of dot()
// with y all w, those that windows share computed once. `out` may be `x`
// itself (every window reads only elements at or after its own index, and
// a block of windows reads all it needs before it stores its results).
void windows_scalar(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                    std::int64_t end);

// The same, compiled for AVX2 and FMA (several indices per instruction);
// only on a processor with both (windows_fn picks).
void windows_avx2(const double* x, std::int64_t period, double w, double* out, std::int64_t begin,
                  std::int64_t end);

using WindowsFn = void (*)(const double*, std::int64_t, double, double*, std::int64_t, std::int64_t);

// The fastest of the two forms this processor runs (both give the same bits).
WindowsFn windows_fn();

// The model of strided_dot for the windows [begin, end) of `x` with a
// stride of `stride` elements (any stride >= 1; the routine takes this loop
// only for strides other than 1), each dotted with `period` copies of `w`,
// into out[begin … end − 1] (contiguous, not overlapping `x`). What windows
// share is computed once per index: the products x[j] * w and the blocks'
// pair sums p[j] + p[j + 2]; each window then adds its own pairs and tail
// in order, with the operations strided_dot names. `scratch` has room for
// strided_scratch_size(period) doubles.
inline constexpr std::int64_t kStridedBlock = 512;
inline constexpr std::int64_t strided_scratch_size(std::int64_t period) { return 2 * (kStridedBlock + period); }

void strided_windows_scalar(const double* x, std::int64_t stride, std::int64_t period, double w, double* out,
                            std::int64_t begin, std::int64_t end, double* scratch);

// The same, compiled for AVX2 (several windows per instruction, no fused
// multiply-add); only on a processor with AVX2 (strided_windows_fn picks).
void strided_windows_avx2(const double* x, std::int64_t stride, std::int64_t period, double w, double* out,
                          std::int64_t begin, std::int64_t end, double* scratch);

using StridedWindowsFn = void (*)(const double*, std::int64_t, std::int64_t, double, double*, std::int64_t,
                                  std::int64_t, double*);

// The fastest of the two forms this processor runs (both give the same bits).
StridedWindowsFn strided_windows_fn();

// The unit-stride model and the strided one, as the gate below checks them:
// one window (`one`), the window form (`windows`), and the element strides
// the probes lay their inputs out with.
struct UnitStrideForm {
    static constexpr std::int64_t kProbeStride = 1, kWindowProbeStride = 1;
    static constexpr int kWindows = 9;
    static constexpr std::int64_t scratch_size(std::int64_t) { return 0; }
    static double one(const double* x, std::int64_t, const double* y, std::int64_t n) { return dot(x, y, n); }
    static void windows(const double* x, std::int64_t, std::int64_t period, double w, double* out, double*,
                        std::int64_t count) {
        windows_scalar(x, period, w, out, 0, count);
    }
};

struct StridedForm {
    static constexpr std::int64_t kProbeStride = 2, kWindowProbeStride = 3;
    static constexpr int kWindows = 21;  // a group of 16 windows and some one by one
    static constexpr std::int64_t scratch_size(std::int64_t n) { return strided_scratch_size(n); }
    static double one(const double* x, std::int64_t stride, const double* y, std::int64_t n) {
        return strided_dot(x, stride, y, n);
    }
    static void windows(const double* x, std::int64_t stride, std::int64_t period, double w, double* out,
                        double* scratch, std::int64_t count) {
        strided_windows_scalar(x, stride, period, w, out, 0, count, scratch);
    }
};

// Whether a model is the routine for one length: decided once per length,
// by comparing bits on probe inputs, and remembered for as long as the
// routine is the one at `identity` (its address). `Routine` is
// double(const double* x, std::int64_t stride, const double* y, std::int64_t n)
// (stride of x in elements, y contiguous), the routine itself. `Form` is one
// of the two above. Not thread-safe: callers decide before they start their
// workers.
template <class Form>
class Gate {
public:
    template <class Routine>
    bool covers(const void* identity, std::int64_t n, Routine&& routine) {
        if (n < 0 || n > kMaxLength) return false;
        if (identity != identity_) {
            std::memset(verdict_, 0, sizeof verdict_);
            identity_ = identity;
        }
        unsigned char& v = verdict_[n];
        if (v == 0) v = agrees(n, routine) ? 1 : 2;
        return v == 1;
    }

private:
    // Probe inputs: random signs, mantissas and exponents over a wide range,
    // so that the partial sums carry different roundings in each order, and
    // weights with full mantissas, so that a product rounded on its own
    // differs from a fused one; then the equal weights the averages use,
    // with a zero and signed zeros among the values. With a stride, the
    // elements between a window's own are huge, so that a routine reading
    // any of them gives other bits.
    template <class Routine>
    static bool agrees(std::int64_t n, Routine& routine) {
        if (n == 0) return true;
        constexpr int kProbes = 8;
        constexpr std::int64_t s = Form::kProbeStride;
        std::vector<double> xs(static_cast<std::size_t>(n * s), 0x1p900), ys(static_cast<std::size_t>(n));
        double* const x = xs.data();
        double* const y = ys.data();
        std::uint64_t state = 0x9e3779b97f4a7c15ull ^ std::uint64_t(n);
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        auto value = [&](int spread) {
            const std::uint64_t r = next();
            const double mantissa = 1.0 + double(r >> 12) * 0x1p-52;
            const int e = int((r >> 4) % std::uint64_t(2 * spread + 1)) - spread;
            return (r & 1 ? -1.0 : 1.0) * std::ldexp(mantissa, e);
        };
        bool same = true;
        for (int probe = 0; probe < kProbes && same; ++probe) {
            const bool equal_weights = probe >= kProbes - 2;
            const double w = 1.0 / double(n);
            for (std::int64_t i = 0; i < n; ++i) {
                x[i * s] = value(probe % 2 ? 30 : 3);
                y[i] = equal_weights ? w : value(2);
            }
            if (equal_weights && n > 2) x[0] = 0.0, x[n / 2 * s] = -0.0;
            const double want = routine(x, s, y, n);
            const double got = Form::one(x, s, y, n);
            same = std::memcmp(&want, &got, sizeof want) == 0;
        }
        // The window form itself, over a series of a few windows.
        if (same && n >= 2) {
            constexpr int kWindows = Form::kWindows;
            constexpr std::int64_t ws = Form::kWindowProbeStride;
            std::vector<double> series(static_cast<std::size_t>((n + kWindows - 1) * ws), 0x1p900), out(kWindows);
            std::vector<double> scratch(static_cast<std::size_t>(Form::scratch_size(n)));
            for (std::int64_t j = 0; j < n + kWindows - 1; ++j) series[std::size_t(j * ws)] = value(20);
            const double w = 1.0 / double(n);
            for (std::int64_t i = 0; i < n; ++i) y[i] = w;
            Form::windows(series.data(), ws, n, w, out.data(), scratch.data(), kWindows);
            for (int i = 0; i < kWindows && same; ++i) {
                const double want = routine(series.data() + i * ws, ws, y, n);
                same = std::memcmp(&want, &out[std::size_t(i)], sizeof want) == 0;
            }
        }
        return same;
    }

    const void* identity_ = nullptr;
    unsigned char verdict_[kMaxLength + 1] = {};
};

using DotModelGate = Gate<UnitStrideForm>;
using StridedDotModelGate = Gate<StridedForm>;

}  // namespace kr::dotmodel
