// Rough costs of the kernels, in nanoseconds of one core, written once for
// both native modules. They size work, never results: kestrun compares a
// call's cost with kReleaseMinWork (frame/gil.hpp) to decide whether to
// release the interpreter lock, and kestrun_many spreads a batch over as
// many pool participants as its cost is worth (participants_for).
#pragma once

namespace kr::work {

// ewma and ema2: one dependent chain of double operations per element.
inline constexpr double kEwmaPerElement = 1.5;

// tema3, one series through kestrun: three skewed recurrences and the
// combination.
inline constexpr double kTema3PerElement = 2.0;
// The same per bar of a batch row, with its result written to the block.
inline constexpr double kTema3BatchPerBar = 2.5;

// halftrend, per bar of a batch row: both tema3 streams, the rolling
// extremes and the trend and line passes.
inline constexpr double kHalftrendBatchPerBar = 8.0;

// ema: about half a nanosecond per multiply-add of NumPy's dot routine, plus
// a few tens of nanoseconds per call of it (per window).
inline constexpr double kDotPerMultiplyAdd = 0.5;
inline constexpr double kDotPerCall = 20.0;
// ema per bar of a batch row: a fixed part and a part per element of the window.
inline constexpr double kEmaBatchPerBar = 3.0;
inline constexpr double kEmaBatchPerBarAndPeriod = 0.3;

// range_size per bar of a batch row: the changes and both averages.
inline constexpr double kRangeSizeBatchPerBar = 5.0;
inline constexpr double kRangeSizeBatchPerBarAndPeriod = 0.75;

// range_filter: one dependent chain through the filter per row of a series.
inline constexpr double kRangeFilterPerRow = 2.0;
// The same per bar of a batch row, with the bands written to the block.
inline constexpr double kRangeFilterBatchPerBar = 3.0;

// The cost of the windows of one dot-product average.
constexpr double dot_windows(double count, double period) {
    return count * (kDotPerMultiplyAdd * period + kDotPerCall);
}

// run_starts: a scan of a key column at about memory speed, per byte read.
inline constexpr double kRunScanPerByte = 0.1;

}  // namespace kr::work
