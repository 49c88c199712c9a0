// Kernels of the range filter family, over strided float64 views.
//
// Absolute change (range_size):
//   d[0] = 0.0,  d[i] = |arr[i] − arr[i−1]|
// one float64 subtraction, then the sign bit cleared (also on NaN).
//
// Range filter, main pass, for i = 1 … n−1 (f[0] = x[0] is seeded by the caller):
//   prev = f[i−1]
//   r[i] NaN:            f[i] = nz(prev)            (nz: NaN → +0.0)
//   x[i] > prev:         c = x[i] − r[i];  f[i] = c > prev ? c : prev
//   otherwise:           c = x[i] + r[i];  f[i] = c < prev ? c : prev
//   hi[i] = f[i] + r[i],  lo[i] = f[i] − r[i]
// Comparisons with NaN are false, so a NaN x[i] or candidate keeps prev, and a
// NaN prev (only from a NaN x[0]) stays NaN until the first NaN in r. Ties keep
// prev. Every value is one float64 operation on the inputs; the selections
// pick one of the computed values, so no rounding other than these happens.
//
// Repair pass, for i = 1 … n−1 in order: a NaN f[i] takes row i−1 of all three
// series, so a NaN run gets the values of the row just before it.
//
// The kernels touch no Python object, so the callers may run them with the
// interpreter lock released (the difference loop and the main pass do).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/strided.hpp"

namespace kr {

inline double nz(double v) { return v != v ? 0.0 : v; }

// Elements [begin, end) of the changes, any block of them on its own.
template <class In, class Out>
void abs_change(In arr, Out d, std::int64_t begin, std::int64_t end) {
    if (begin >= end) return;
    if (begin == 0) {
        d.store(0, 0.0);
        begin = 1;
    }
    if (begin >= end) return;
    double before = arr[begin - 1];
    for (std::int64_t i = begin; i < end; ++i) {
        double now = arr[i];
        double diff = now - before;
        d.store(i, std::fabs(diff));
        before = now;
    }
}

template <class In, class Out>
void abs_change(In arr, Out d, std::int64_t n) {
    abs_change(arr, d, 0, n);
}

// One step of the main pass: the filter value at i from prev = f[i−1],
// written as the rule reads.
inline double range_filter_step_plain(double prev, double xi, double ri) {
    if (ri != ri) return nz(prev);
    if (xi > prev) {
        const double c = xi - ri;
        return c > prev ? c : prev;
    }
    const double c = xi + ri;
    return c < prev ? c : prev;
}

// The same step without branches, since whether x moves up or down follows
// the data: with SSE2, `c > prev ? c : prev` is exactly MAXSD(c, prev) and
// `c < prev ? c : prev` exactly MINSD(c, prev) (both give the second operand
// on a tie or a NaN), and the other choices are bit masks. A NaN r makes both
// candidates NaN, so both selections give prev; only nz(prev) remains, which
// clears a NaN prev to +0.0.
inline double range_filter_step(double prev, double xi, double ri) {
#if defined(__SSE2__)
    const __m128d p = _mm_set_sd(prev), x = _mm_set_sd(xi), r = _mm_set_sd(ri);
    const __m128d up = _mm_max_sd(_mm_sub_sd(x, r), p);    // x − r > prev ? x − r : prev
    const __m128d down = _mm_min_sd(_mm_add_sd(x, r), p);  // x + r < prev ? x + r : prev
    const __m128d rising = _mm_cmpgt_sd(x, p);
    const __m128d moved = _mm_or_pd(_mm_and_pd(rising, up), _mm_andnot_pd(rising, down));
    const __m128d both_nan = _mm_and_pd(_mm_cmpunord_sd(r, r), _mm_cmpunord_sd(p, p));
    return _mm_cvtsd_f64(_mm_andnot_pd(both_nan, moved));
#else
    return range_filter_step_plain(prev, xi, ri);
#endif
}

// One row of the main pass: the filter from prev = f[i−1], then its bands.
struct FilterRow {
    double filt, hi, lo;
};
inline FilterRow range_filter_row_step(double prev, double xi, double ri) {
    const double cur = range_filter_step(prev, xi, ri);
    const double h = cur + ri;
    const double l = cur - ri;
    return {cur, h, l};
}

// Rows [begin, end) of the main pass, 1 <= begin; f[begin − 1] must hold the
// filter of the row before (x[0] for row 0).
template <class In, class Out>
void range_filter_main(In x, In r, Out f, Out hi, Out lo, std::int64_t begin, std::int64_t end) {
    if (begin >= end) return;
    double prev = f[begin - 1];
    for (std::int64_t i = begin; i < end; ++i) {
        const FilterRow row = range_filter_row_step(prev, x[i], r[i]);
        f.store(i, row.filt);
        hi.store(i, row.hi);
        lo.store(i, row.lo);
        prev = row.filt;
    }
}

// Rows 1 … n−1; f[0] must hold x[0].
template <class In, class Out>
void range_filter_main(In x, In r, Out f, Out hi, Out lo, std::int64_t n) {
    range_filter_main(x, r, f, hi, lo, 1, n);
}

template <class Out>
void range_filter_repair(Out f, Out hi, Out lo, std::int64_t n) {
    for (std::int64_t i = 1; i < n; ++i) {
        if (f[i] == f[i]) continue;
        f.store(i, f[i - 1]);
        hi.store(i, hi[i - 1]);
        lo.store(i, lo[i - 1]);
    }
}

// True when every view is contiguous() (packed and aligned), so plain double
// pointers may stand for it.
template <class... S>
bool dense(const S&... s) {
    return (s.contiguous() && ...);
}

// The passes over any views; the caller seeds f[0] = x[0], hi[0] = lo[0] = 0.0
// and decides where the interpreter lock is held.
inline void range_filter_main_rows(Strided<const double> x, Strided<const double> r,
                                   Strided<double> f, Strided<double> hi, Strided<double> lo,
                                   std::int64_t begin, std::int64_t end) {
    if (dense(x, r, f, hi, lo)) {
        range_filter_main(dense_view(x), dense_view(r), dense_view(f), dense_view(hi), dense_view(lo),
                          begin, end);
        return;
    }
    range_filter_main(x, r, f, hi, lo, begin, end);
}

inline void range_filter_main_pass(Strided<const double> x, Strided<const double> r,
                                   Strided<double> f, Strided<double> hi, Strided<double> lo,
                                   std::int64_t n) {
    range_filter_main_rows(x, r, f, hi, lo, 1, n);
}

inline void range_filter_repair_pass(Strided<double> f, Strided<double> hi, Strided<double> lo,
                                     std::int64_t n) {
    if (dense(f, hi, lo)) {
        range_filter_repair(dense_view(f), dense_view(hi), dense_view(lo), n);
        return;
    }
    range_filter_repair(f, hi, lo, n);
}

inline void abs_change_rows(Strided<const double> arr, Strided<double> d, std::int64_t begin,
                            std::int64_t end) {
    if (dense(arr, d)) {
        abs_change(dense_view(arr), dense_view(d), begin, end);
        return;
    }
    abs_change(arr, d, begin, end);
}

inline void abs_change_pass(Strided<const double> arr, Strided<double> d, std::int64_t n) {
    abs_change_rows(arr, d, 0, n);
}

}  // namespace kr

namespace kr {

// The whole filter of one series: row 0 seeded as np.zeros leaves it with
// the filter's start (f[0] = x[0], both bands 0.0), the main pass over rows
// [1, n) through main_pass() (which runs range_filter_main_rows over them
// and returns false to stop), then the repair pass. False when main_pass
// stopped.
template <class MainPass>
bool range_filter_series(Strided<const double> x, Strided<double> f, Strided<double> hi, Strided<double> lo,
                         std::int64_t n, MainPass&& main_pass) {
    if (n < 1) return true;
    f.store(0, x[0]);
    hi.store(0, 0.0);
    lo.store(0, 0.0);
    if (n < 2) return true;
    if (!main_pass()) return false;
    range_filter_repair_pass(f, hi, lo, n);
    return true;
}

// The same with the main pass in one go.
inline void range_filter_series(Strided<const double> x, Strided<const double> r, Strided<double> f,
                                Strided<double> hi, Strided<double> lo, std::int64_t n) {
    range_filter_series(x, f, hi, lo, n, [&] {
        range_filter_main_pass(x, r, f, hi, lo, n);
        return true;
    });
}

}  // namespace kr

namespace kr {

// The series range_filter computes: n a 32-bit length and r at least n long
// (kestrun refuses the others).
constexpr bool range_filter_fits(std::int64_t n, std::int64_t r_len) { return n <= INT32_MAX && r_len >= n; }

}  // namespace kr
