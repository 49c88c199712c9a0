// Recurrences of several rows in lock-step on one core.
//
// ewma, tema3 and HalfTrend are chains of dependent float32-rounded steps:
// one row alone keeps the core waiting on each step's latency. Independent
// rows fill that wait: a group of rows runs step by step side by side, one
// row per SIMD lane, and every lane performs exactly the operations, in the
// same order and with the same roundings, that the single-row kernels
// (ewma_kernel.hpp, tema3_kernel.hpp, halftrend_kernel.hpp) perform on its
// row. Lanes only add width, never change a rounding, so each row's result
// is bit-identical to its own single-row call.
//
// The rows of a group are walked in time blocks: each block is copied into
// lane-major tiles (bar by bar, one lane per row), run, and copied back to
// the rows, so that the working set stays in L1 whatever the rows' strides
// and however far apart they lie. Rows of one group may differ in length;
// a lane past its row's end computes on zeros and stores nothing.
//
// The kernels exist once per instruction set (lanes_sse2.cpp, lanes_avx2.cpp,
// lanes_avx512.cpp), each compiled for its own target from the same source
// (lanes_impl.inc); `lanes_for` hands out the table of the widest set the
// processor runs, or of a named one. No FMA in any of them, and the same
// floating-point flags as everything else.
#pragma once

#include <cstdint>

namespace kr::lanes {

// One input row: a byte address, a length and a byte stride (any stride,
// any alignment).
struct InRow {
    const char* base;
    std::int64_t len;
    std::int64_t stride;
};

// The seven HalfTrend results of one row, contiguous, `len` elements each.
struct HalftrendOut {
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;
    std::int64_t *buy, *sell;
};

// HalfTrend's rows: high, low, close and tr of each row (tr and low exactly
// high.len long, close at least as long).
struct HalftrendIn {
    InRow high, low, close, tr;
};

// One more bar of HalfTrend for n series whose state is held by column
// (kestrun_live's record, one column per 32-bit word: the carry's trend,
// next_trend, max_low_price, min_high_price, up, down, high, low,
// high_price and low_price; tema3's e1, e2, e3 and started of high, then of
// low; the last amplitude - 1 highs, then lows, oldest first).
struct HalftrendTick {
    const float *high, *low, *close, *tr;  // n contiguous samples each
    const float* const* state;             // the columns before the bar
    float* const* next;                    // the columns after it
    float *halftrend, *atr_high, *atr_low, *arrow_up, *arrow_down;  // n each
    std::int64_t *buy, *sell;
    std::int64_t n;
    int amplitude;  // 1 .. kMaxLaneWindow
    int history;    // bars of history in the windows: min(bars seen, amplitude - 1), >= 0
    double weight;  // tema3's ewma weight
    float channel_deviation;
};

// Words of HalfTrend's live record before its histories.
inline constexpr int kHalftrendTickWords = 18;

// The instruction sets with a kernel table, narrowest first.
enum class Isa : int { sse2, avx2, avx512, count };

struct Table {
    const char* name;
    // Rows a group may hold; a call may pass any count from 1 to this.
    int max_rows;
    // Rows of one vector: a group costs about as much as its count rounded
    // up to a multiple of this.
    int vector_rows;

    // ewma of every row with weight `alpha`: out[r] has in[r].len elements.
    void (*ewma)(const InRow* in, float* const* out, int count, double alpha);

    // tema3 of every row for the ewma weight `w` (in [0, 1], as ema2 makes
    // it). event[r] is set to 1 when
    // row r holds an element for which NumPy's combination could raise a
    // floating-point condition (tema3_fused declines those rows), else 0.
    void (*tema3)(const InRow* in, float* const* out, int count, double w, unsigned char* event);

    // HalfTrend of every row with 1 <= amplitude <= kMaxLaneWindow (and
    // <= each row's length >= 1), `weight` the ewma weight of its tema3 and
    // `channel_deviation` already cast to float32. declined[r] is set to 1
    // for a row this kernel does not settle (a NaN or zero in its high or
    // low, whose windows follow NumPy's own rules; or an element near a
    // floating-point condition); its outputs are then to be recomputed by
    // the single-row kernel. Else 0, and the row's outputs are final. Its
    // rules run on vectors of 2 * vector_rows rows.
    void (*halftrend)(const HalftrendIn* in, const HalftrendOut* out, int count, int amplitude,
                      double weight, float channel_deviation, unsigned char* declined);

    // Ticks: one more bar of each of n series that have seen at least one,
    // a vector of series at a time, their state held by column. Inputs and
    // columns are contiguous float32 arrays of n elements. declined[i] is
    // set to 1 for a series whose bar the caller must run itself (a NaN or
    // an infinity among its operands, or a value whose NumPy evaluation
    // could raise a floating-point condition), and its outputs and next
    // state written here are to be overwritten; else 0, and they are final.
    // alpha, w and keep are finite (the caller runs every series itself
    // otherwise).

    // ewma: out[i] = next[i] = fl32(double(prev[i]) * (1 - alpha) + double(x[i]) * alpha).
    void (*ewma_tick)(const float* x, const float* prev, float* out, float* next, std::int64_t n, double alpha,
                      unsigned char* declined);
    // tema3: e[0..2] the columns of e1, e2, e3 before the bar, next_e after.
    void (*tema3_tick)(const float* x, const float* const* e, float* out, float* const* next_e, std::int64_t n,
                       double w, unsigned char* declined);
    // HalfTrend: declined also for a NaN or a zero in a window, whose
    // extreme follows NumPy's own rules.
    void (*halftrend_tick)(const HalftrendTick& t, unsigned char* declined);

    // tema3 of rows of equal length continuing from a state: e1, e2, e3
    // after the bar before each row's first are from[r][0..2] (finite; a
    // null `from`: the rows start at their bar 0, as tema3's do), and after
    // its last bar go to to[r][0..2]. out and event as tema3's.
    void (*tema3_from)(const InRow* in, float* const* out, int count, double w, const float* const* from,
                       float* const* to, unsigned char* event);
};

// The longest rolling window the HalfTrend lanes reduce themselves.
inline constexpr int kMaxLaneWindow = 32;

// Whether this processor (and its operating system) runs `isa`.
bool supported(Isa isa);

// The table of `isa`, which must be supported.
const Table& table(Isa isa);

// The instruction set used when none is asked for: the widest supported,
// up to AVX2 (see lanes.cpp).
Isa widest();

// Whether the table `t` (null: no lock-step kernels) is for AVX2 or wider:
// where it is, the batch and live engines run halftrend's rows through the
// single-row kernel's AVX2 build (halftrend_avx2.hpp) instead of in pairs,
// and the batch engine runs a universe within the caches through `halftrend`.
inline bool avx2_or_wider(const Table* t) { return t && t != &table(Isa::sse2); }

// The set named `name` ("sse2", "avx2", "avx512"); false for another name.
bool parse(const char* name, Isa* isa);

}  // namespace kr::lanes
