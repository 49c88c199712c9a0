// Every kernel call of the batch engine, one function per kernel, for one
// row at a time. Each computes exactly what kestrun's fast path computes for
// that row (the same kernel entry point with the same arguments) into
// contiguous result rows, touches no Python object and may run without the
// interpreter lock. A `false` return means the row left the fused path
// (kestrun would have handed it to its generic path) and must be computed
// through kestrun instead.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/dot_model.hpp"
#include "kernels/ema_kernel.hpp"
#include "kernels/ewma_kernel.hpp"
#include "kernels/halftrend_kernel.hpp"
#include "kernels/lanes.hpp"
#include "kernels/range_filter_kernel.hpp"
#include "kernels/range_size_kernel.hpp"
#include "kernels/rolling_extreme.hpp"
#include "kernels/strided.hpp"
#include "kernels/tema3_kernel.hpp"
#include "kernels/halftrend_avx2.hpp"

namespace kr::many {

// The lock-step kernels (lanes.hpp) the recurrences run on, chosen when the
// module starts: the widest instruction set the processor runs, or the one
// KESTRUN_MANY_SIMD names ("sse2", "avx2", "avx512"; "none" runs every row
// alone). Null: one row at a time.
inline const lanes::Table* lane_table = nullptr;

// Rows one group may hold, whatever the table.
inline constexpr int kMaxLaneRows = 64;

inline lanes::InRow lane_row(Strided<const float> s) { return {s.base, s.len, s.stride}; }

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

// The seven halftrend results of one row (contiguous, n elements each), as
// the lock-step kernels take them.
using HalftrendRow = lanes::HalftrendOut;

// halftrend; n >= amplitude >= 1, low and tr exactly n long, close at least
// n. False when a floating-point condition would have been raised, or when
// a rolling window needs NumPy's own reduction to settle which NaN or zero
// it returns. `Fused` is the kernel's baseline build or its AVX2 build
// (halftrend_avx2::FusedHalftrend, where the processor runs it): the same
// results.
template <class Fused = ht::FusedHalftrend>
inline bool halftrend_row(Strided<const float> high, Strided<const float> low, Strided<const float> close,
                          Strided<const float> tr, int amplitude, double channel_deviation,
                          const HalftrendRow& out) {
    struct NeedsNumpy {};
    const std::int64_t n = high.len;
    const ht::FusedInputs in = ht::fused_inputs(high, low, close, tr, n, amplitude, channel_deviation);
    ht::FusedOutputs o{out.halftrend, out.atr_high, out.atr_low, out.arrow_up, out.arrow_down, out.buy, out.sell};
    RollingExtreme<true> high_max(amplitude);
    RollingExtreme<false> low_min(amplitude);
    try {
        return ht::halftrend_fused<Fused>(in, o, high_max, low_min,
                                          [](bool, std::int64_t) -> float { throw NeedsNumpy{}; });
    } catch (const NeedsNumpy&) {
        return false;
    }
}

// halftrend_row of two rows of the same length at once
// (ht::halftrend_fused_two): ok[k] is what halftrend_row returns for row k.
inline void halftrend_rows_two(const Strided<const float> (*in)[4], int amplitude, double channel_deviation,
                               const HalftrendRow* out, bool ok[2]) {
    ht::FusedInputs fin[2];
    ht::FusedOutputs fout[2];
    for (int k = 0; k < 2; ++k) {
        fin[k] = ht::fused_inputs(in[k][0], in[k][1], in[k][2], in[k][3], in[k][0].len, amplitude, channel_deviation);
        fout[k] = {out[k].halftrend, out[k].atr_high, out[k].atr_low, out[k].arrow_up, out[k].arrow_down,
                   out[k].buy, out[k].sell};
    }
    RollingExtreme<true> high_max[2] = {RollingExtreme<true>(amplitude), RollingExtreme<true>(amplitude)};
    RollingExtreme<false> low_min[2] = {RollingExtreme<false>(amplitude), RollingExtreme<false>(amplitude)};
    ht::halftrend_fused_two(fin, fout, high_max, low_min, ok);
}

// The routine of one call's window averages: NumPy's dot function, and for
// the window lengths where the gate found the model to be that routine
// (dot_model.hpp), the model, many windows at a time; `strided`, for rows
// with a stride of several elements, the model of the routine's strided loop
// for window length `strided_period`.
struct WindowDots {
    DotFn dot = nullptr;
    dotmodel::WindowsFn model = nullptr;
    std::int64_t modelled[2] = {-1, -1};
    dotmodel::StridedWindowsFn strided = nullptr;
    std::int64_t strided_period = -1;

    bool covers(std::int64_t period) const {
        return model && period >= 2 && (period == modelled[0] || period == modelled[1]);
    }
    bool covers_strided(std::int64_t period) const { return strided && period >= 2 && period == strided_period; }
};

using dotmodel::one_kind_of_nan;

// ema_windows (ema_kernel.hpp), through a model where it covers the window
// length and the row's layout (contiguous, or a stride numpy.dot hands to the
// routine in place; `strided_scratch`, strided_scratch_size(period) doubles,
// given), and the NaNs, if any, are of one kind.
inline void window_averages(const WindowDots& d, Strided<const double> x, std::int64_t period,
                            const double* weights, double* scratch, double* out, double* strided_scratch = nullptr) {
    const std::int64_t count = x.len - period + 1;
    const double* const base = reinterpret_cast<const double*>(x.base);
    if (count > 0 && d.covers(period) && x.contiguous() && one_kind_of_nan(base, x.len)) {
        d.model(base, period, weights[0], out, 0, count);
        return;
    }
    if (count > 0 && strided_scratch && d.covers_strided(period)) {
        const std::int64_t s = strided_model_stride(x.base, x.stride, period);
        if (s && one_kind_of_nan(base, x.len, s)) {
            d.strided(base, s, period, weights[0], out, 0, count, strided_scratch);
            return;
        }
    }
    ema_windows(x, period, weights, scratch, d.dot, out);
}

// ema over one row: out has len - period + 1 elements (>= 0), period >= 0.
// False when a window raised a floating-point condition numpy.dot reports:
// kestrun reports it, through numpy.dot.
inline bool ema_row(Strided<const double> x, int period, const WindowDots& dots, double* out, Scratch& s) {
    ensure(s.a, period);
    ensure(s.b, period);
    if (dots.covers_strided(period)) ensure(s.c, dotmodel::strided_scratch_size(period));
    for (int k = 0; k < period; ++k) s.a[std::size_t(k)] = 1.0 / double(period);
    std::feclearexcept(kDotReportedFlags);
    window_averages(dots, x, period, s.a.data(), s.b.data(), out, dots.covers_strided(period) ? s.c.data() : nullptr);
    return std::fetestexcept(kDotReportedFlags) == 0;
}

// range_size over one row: range_period >= 1 and len >= 3 * range_period - 3;
// out has len elements. The averages run over the changes in place, as
// kestrun's native smoothing does. False when the averages' windows or the
// scaling raised a floating-point condition NumPy reports (the changes, a
// loop of kestrun's own, report none): kestrun then takes its generic path,
// which reports them.
inline bool range_size_row(Strided<const double> arr, int range_period, double range_multiplier, double nan,
                           const WindowDots& dots, double* out, Scratch& s) {
    const RangeSizeShape shape = range_size_shape(arr.len, range_period);
    ensure(s.a, shape.n);
    ensure(s.b, shape.period);
    ensure(s.c, shape.window2);
    ensure(s.d, shape.window2);
    double* changes = s.a.data();
    abs_change_pass(arr, Strided<double>{reinterpret_cast<char*>(changes), shape.n, sizeof(double)}, shape.n);
    // A window pass that raised a condition stops the row, before the
    // scaling's own flags are read.
    return range_size_smooth(shape, changes, range_multiplier, nan, s.b.data(), s.c.data(), out,
                             [&](Strided<const double> x, std::int64_t period, const double* w, double* dst,
                                 std::int64_t) {
                                 std::feclearexcept(kDotReportedFlags);
                                 window_averages(dots, x, period, w, s.d.data(), dst);
                                 return std::fetestexcept(kDotReportedFlags) == 0;
                             }) == 0;
}

// range_filter over one row into its three series, each n contiguous values
// `step` elements after the one before: upper band, lower band, filter; r at
// least n long.
inline void range_filter_row(Strided<const double> x, Strided<const double> r, std::int64_t n, double* out,
                             std::int64_t step) {
    char* base = reinterpret_cast<char*>(out);
    const std::int64_t col = sizeof(double);
    Strided<double> hi_band{base, n, col}, lo_band{base + step * col, n, col}, range_filt{base + 2 * step * col, n, col};
    range_filter_series(x, r, range_filt, hi_band, lo_band, n);
}

}  // namespace kr::many
