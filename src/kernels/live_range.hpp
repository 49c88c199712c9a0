// Bar-by-bar state of the range filter family for one series.
//
// range_size: d[t] = |arr[t] - arr[t-1]| (d[0] = 0.0, abs_change); the first
//   average at bar t is the window of d ending at t (period p), the second the
//   window of first averages ending at t (period 2p - 1), each with NumPy's dot
//   routine (EmaWindows); the result is second * range_multiplier from bar
//   3p - 3 on and np.nan before (the batch's NaN lead). State: the last
//   sample, the last p - 1 changes and the last 2p - 2 first averages.
// range_filter: row 0 is [0.0, 0.0, x[0]] (the batch's zeros and seed); row t
//   is range_filter_row_step from the previous filter value as the main pass
//   stored it, and a NaN filter takes the previous output row whole (the
//   forward repair pass, which only looks back). State: the main pass's
//   last filter value and the last output row.
// dalvorex_swing: range_size's state followed by range_filter's, the range
//   of each bar handed straight to the filter.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/live_averages.hpp"
#include "kernels/range_filter_kernel.hpp"
#include "kernels/strided.hpp"

namespace kr::live {

// ---- range_filter -----------------------------------------------------------------

struct RangeFilterState {
    double main;          // f[t-1] as the main pass stored it
    double hi, lo, filt;  // output row t-1
};

// Rows for bars x[0 .. k) with ranges r[0 .. k) into out[3 j + 0/1/2]
// (upper band, lower band, filter); `seen` bars came before.
template <class R>
inline void range_filter_block(std::int64_t seen, const RangeFilterState& s, RangeFilterState& next,
                               Strided<const double> x, R r, double* out) {
    const std::int64_t k = x.len;
    RangeFilterState c = s;
    for (std::int64_t j = 0; j < k; ++j) {
        const double xj = x[j];
        if (seen + j == 0) {
            c = {xj, 0.0, 0.0, xj};
        } else {
            const FilterRow row = range_filter_row_step(c.main, xj, r[j]);
            c.main = row.filt;
            if (row.filt == row.filt) c.hi = row.hi, c.lo = row.lo, c.filt = row.filt;
        }
        out[3 * j] = c.hi;
        out[3 * j + 1] = c.lo;
        out[3 * j + 2] = c.filt;
    }
    next = c;
}

// ---- range_size -------------------------------------------------------------------

struct RangeSizeLayout {
    std::int64_t p;  // range_period >= 1
    std::int64_t kept_changes() const { return p - 1; }
    std::int64_t kept_first() const { return 2 * p - 2; }
    std::size_t bytes() const { return sizeof(double) * std::size_t(1 + kept_changes() + kept_first()); }
};

// What the windows of one block flagged, for NumPy to report: positions in
// the block of the first and of the second averages' windows, and whether
// the scaling did.
template <class Hits>
struct RangeSizeFlags {
    Hits first, second;
    bool scaled = false;
};

class RangeSizeSeries {
    // The last sample of the previous block followed by the block, and the
    // changes of the block's bars (position 0 is that last sample).
    struct AfterLast {
        double last;
        Strided<const double> x;
        double operator[](std::int64_t i) const { return i == 0 ? last : x[i - 1]; }
    };
    struct BlockOut {
        double* p;
        void store(std::int64_t i, double v) const { p[i - 1] = v; }
    };

public:
    RangeSizeSeries(std::int64_t range_period, double range_multiplier, const double* weights1,
                    const double* weights2, DotFn dot, double nan, dotmodel::WindowsFn model1 = nullptr,
                    dotmodel::WindowsFn model2 = nullptr)
        : layout_{range_period}, multiplier_(range_multiplier), nan_(nan),
          first_{range_period, weights1, dot, model1}, second_{2 * range_period - 1, weights2, dot, model2} {}

    const RangeSizeLayout& layout() const { return layout_; }
    std::int64_t lead() const { return 3 * layout_.p - 3; }

    // Working room for a block of k bars (doubles): the block's changes,
    // first averages and unscaled second averages, then a window buffer.
    std::int64_t scratch(std::int64_t k) const { return 4 * k + 3 * layout_.p + 8; }

    // out[0 .. k) for bars arr[0 .. k) after `seen` bars; state `s` -> `next`
    // (layout().bytes() each); `work` has scratch(k) doubles.
    template <class Hits>
    int run(std::int64_t seen, const double* s, double* next, Strided<const double> arr, double* out, double* work,
            RangeSizeFlags<Hits>& flags) const {
        const std::int64_t k = arr.len, p = layout_.p;
        const double* hist_changes = s + 1;
        const double* hist_first = s + 1 + layout_.kept_changes();
        double* changes = work;             // k
        double* first_out = work + k;       // k
        double* unscaled = work + 2 * k;    // k
        double* window = work + 3 * k;      // up to k + 2p - 2
        // Changes of the block: abs_change over the last sample and the
        // block, or over the block alone from bar 0.
        if (seen == 0) abs_change(arr, Dense<double>{changes}, 0, k);
        else abs_change(AfterLast{s[0], arr}, BlockOut{changes}, 1, k + 1);
        next[0] = k > 0 ? arr[k - 1] : s[0];
        // First averages: bars from p - 1 on have one.
        const Strided<const double> ch{reinterpret_cast<const char*>(changes), k, sizeof(double)};
        int fl = first_.run(seen, hist_changes, next + 1, ch, first_out, nan_, window, flags.first);
        // Second averages over the first ones, which start at bar p - 1.
        const std::int64_t first_seen = seen - (p - 1) > 0 ? seen - (p - 1) : 0;
        const std::int64_t skip = p - 1 - seen > 0 ? (p - 1 - seen < k ? p - 1 - seen : k) : 0;
        const Strided<const double> fo{reinterpret_cast<const char*>(first_out + skip), k - skip, sizeof(double)};
        double* second_out = out + skip;
        fl |= second_.run(first_seen, hist_first, next + 1 + layout_.kept_changes(), fo, second_out, nan_, window,
                          flags.second);
        for (std::int64_t j = 0; j < skip; ++j) out[j] = nan_;
        // Scaled from the lead on; second_.run left NaN before its windows.
        const std::int64_t from = lead() - seen > 0 ? (lead() - seen < k ? lead() - seen : k) : 0;
        for (std::int64_t j = 0; j < k; ++j) unscaled[j] = out[j];
        std::feclearexcept(kDotReportedFlags);
        for (std::int64_t j = from; j < k; ++j) {
            const double v = out[j];
            out[j] = v * multiplier_;
        }
        flags.scaled = std::fetestexcept(kDotReportedFlags) != 0;
        for (std::int64_t j = 0; j < from; ++j) out[j] = nan_;
        // Positions of the second windows in the block, not in its tail.
        for (auto& h : flags.second) h += skip;
        return fl | (flags.scaled ? 1 : 0);
    }

    double multiplier() const { return multiplier_; }

private:
    RangeSizeLayout layout_;
    double multiplier_;
    double nan_;
    EmaWindows first_, second_;
};

}  // namespace kr::live
