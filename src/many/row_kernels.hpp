// Every kernel call of the batch engine, one function per kernel, for one
// row at a time. Each computes exactly what kestrun's fast path computes for
// that row (the same kernel entry point with the same arguments) into
// contiguous result rows, touches no Python object and may run without the
// interpreter lock. A `false` return means the row left the fused path
// (kestrun would have handed it to its generic path) and must be computed
// through kestrun instead.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/ema_kernel.hpp"
#include "kernels/ewma_kernel.hpp"
#include "kernels/halftrend_kernel.hpp"
#include "kernels/range_filter_kernel.hpp"
#include "kernels/rolling_extreme.hpp"
#include "kernels/strided.hpp"
#include "kernels/tema3_kernel.hpp"

namespace kr::many {

// Per-thread working memory, grown on demand and reused across rows.
struct Scratch {
    std::vector<double> a, b, c, d, e;
};

inline void ensure(std::vector<double>& v, std::int64_t n) {
    if (v.size() < std::size_t(n)) v.resize(std::size_t(n));
}

// ewma and ema2 (ema2 passes its weight from ema2_weight).
inline void ewma_row(Strided<const float> in, float* out, double alpha) {
    ewma_kernel(in, Strided<float>{reinterpret_cast<char*>(out), in.len, sizeof(float)}, alpha);
}

// tema3; false when NumPy's combination would have raised a condition.
inline bool tema3_row(Strided<const float> in, float* out, double length) {
    return tema3_fused(in, out, ema2_weight(length));
}

// The seven halftrend results of one row (contiguous, n elements each).
struct HalftrendRow {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

// halftrend; n >= amplitude >= 1, low and tr exactly n long, close at least
// n. False when a floating-point condition would have been raised, or when
// a rolling window needs NumPy's own reduction to settle which NaN or zero
// it returns.
inline bool halftrend_row(Strided<const float> high, Strided<const float> low, Strided<const float> close,
                          Strided<const float> tr, int amplitude, double channel_deviation,
                          const HalftrendRow& out) {
    struct NeedsNumpy {};
    const std::int64_t n = high.len;
    ht::FusedInputs in{high, low, close, tr, n, amplitude, ema2_weight(double(2 * amplitude)),
                       static_cast<float>(channel_deviation)};
    ht::FusedOutputs o{out.halftrend, out.atr_high, out.atr_low, out.arrow_up, out.arrow_down, out.buy, out.sell};
    RollingExtreme<true> high_max(amplitude);
    RollingExtreme<false> low_min(amplitude);
    try {
        return ht::halftrend_fused(in, o, high_max, low_min,
                                   [](bool, std::int64_t) -> float { throw NeedsNumpy{}; });
    } catch (const NeedsNumpy&) {
        return false;
    }
}

// ema over one row: out has len - period + 1 elements (>= 0), period >= 0.
inline void ema_row(Strided<const double> x, int period, DotFn dot, double* out, Scratch& s) {
    ensure(s.a, period);
    ensure(s.b, period);
    for (int k = 0; k < period; ++k) s.a[std::size_t(k)] = 1.0 / double(period);
    ema_windows(x, period, s.a.data(), s.b.data(), dot, out);
}

// range_size over one row: range_period >= 1 and len >= 3 * range_period - 3;
// out has len elements. The averages run over the changes in place, as
// kestrun's native smoothing does.
inline void range_size_row(Strided<const double> arr, int range_period, double range_multiplier, double nan,
                           DotFn dot, double* out, Scratch& s) {
    const std::int64_t n = arr.len;
    const std::int64_t p = range_period;
    const std::int64_t window2 = 2 * p - 1;
    const std::int64_t count1 = n - p + 1;
    const std::int64_t pad_length = n - (count1 - window2 + 1);
    ensure(s.a, n);
    ensure(s.b, p);
    ensure(s.c, window2);
    ensure(s.d, window2);
    double* changes = s.a.data();
    abs_change_pass(arr, Strided<double>{reinterpret_cast<char*>(changes), n, sizeof(double)}, n);
    for (std::int64_t k = 0; k < p; ++k) s.b[std::size_t(k)] = 1.0 / double(p);
    for (std::int64_t k = 0; k < window2; ++k) s.c[std::size_t(k)] = 1.0 / double(window2);
    const char* base = reinterpret_cast<const char*>(changes);
    ema_windows({base, n, sizeof(double)}, p, s.b.data(), s.d.data(), dot, changes);
    ema_windows({base, count1, sizeof(double)}, window2, s.c.data(), s.d.data(), dot, out + pad_length);
    for (std::int64_t i = 0; i < pad_length; ++i) out[i] = nan;
    for (std::int64_t i = pad_length; i < n; ++i) {
        double v = out[i];
        out[i] = v * range_multiplier;
    }
}

// range_filter over one row into its (3, n) block: upper band, lower band,
// filter; r at least n long.
inline void range_filter_row(Strided<const double> x, Strided<const double> r, std::int64_t n, double* out) {
    if (n < 1) return;
    char* base = reinterpret_cast<char*>(out);
    const std::int64_t col = sizeof(double);
    Strided<double> hi_band{base, n, col}, lo_band{base + n * col, n, col}, range_filt{base + 2 * n * col, n, col};
    // Rows of np.zeros: what neither pass writes stays 0.0.
    range_filt.store(0, x[0]);
    hi_band.store(0, 0.0);
    lo_band.store(0, 0.0);
    if (n < 2) return;
    range_filter_main_pass(x, r, range_filt, hi_band, lo_band, n);
    range_filter_repair_pass(range_filt, hi_band, lo_band, n);
}

}  // namespace kr::many
