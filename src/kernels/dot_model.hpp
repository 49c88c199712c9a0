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

// Whether every NaN of x[0 … n) has the same bits. A sum of two NaNs keeps
// one of them, the one the operand order of the instruction favours, and
// that order is the compiler's; with one kind of NaN (or none) every NaN a
// window gives has those bits, whatever the order. (A NaN made inside a sum,
// from inf − inf, raises the invalid operation: such rows go to kestrun.)
inline bool one_kind_of_nan(const double* x, std::int64_t n) {
    std::uint64_t first = 0;
    bool seen = false;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (v == v) [[likely]] continue;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (!seen) first = bits, seen = true;
        else if (bits != first) return false;
    }
    return true;
}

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

// Whether the model is the routine for one length: decided once per length,
// by comparing bits on probe inputs, and remembered for as long as the
// routine is the one at `identity` (its address). `Routine` is
// double(const double* x, const double* y, std::int64_t n), the routine
// itself. Not thread-safe: callers decide before they start their workers.
class DotModelGate {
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
    // with a zero and signed zeros among the values.
    template <class Routine>
    static bool agrees(std::int64_t n, Routine& routine) {
        if (n == 0) return true;
        constexpr int kProbes = 8;
        std::vector<double> xs(static_cast<std::size_t>(n)), ys(static_cast<std::size_t>(n));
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
                x[i] = value(probe % 2 ? 30 : 3);
                y[i] = equal_weights ? w : value(2);
            }
            if (equal_weights && n > 2) x[0] = 0.0, x[n / 2] = -0.0;
            const double want = routine(x, y, n);
            const double got = dot(x, y, n);
            same = std::memcmp(&want, &got, sizeof want) == 0;
        }
        // The window form itself, over a series of a few windows.
        if (same && n >= 2) {
            constexpr int kWindows = 9;
            std::vector<double> series(static_cast<std::size_t>(n + kWindows - 1)), out(kWindows);
            for (double& v : series) v = value(20);
            const double w = 1.0 / double(n);
            for (std::int64_t i = 0; i < n; ++i) y[i] = w;
            windows_scalar(series.data(), n, w, out.data(), 0, kWindows);
            for (int i = 0; i < kWindows && same; ++i) {
                const double want = routine(series.data() + i, y, n);
                same = std::memcmp(&want, &out[std::size_t(i)], sizeof want) == 0;
            }
        }
        return same;
    }

    const void* identity_ = nullptr;
    unsigned char verdict_[kMaxLength + 1] = {};
};

}  // namespace kr::dotmodel
