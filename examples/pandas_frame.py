"""kestrun on a pandas DataFrame of OHLC columns, results joined back by index.

    python examples/pandas_frame.py

kestrun takes NumPy arrays, not Series. ``Series.to_numpy()`` hands over the
column's own memory when the column already has the element type the function
needs (float32 for the HalfTrend path and run_nwe, float64 for the range
filter family), so keep float32 copies of the columns you pass to the float32
functions and convert once, not on every call. kestrun never writes into its
inputs, so the read-only views pandas gives under copy-on-write are fine.

This is the exact module by hand; the companion layer kestrun_ta does the
conversions and the alignment for you (``kestrun_ta.sma(df["Close"], 20)``,
``df.kestrun.halftrend(append=True)``; see docs/companion.md).
"""
from pathlib import Path

import numpy as np
import pandas as pd

import kestrun

DATA = Path(__file__).resolve().parent / "data" / "GOOG.csv"


def column(frame, name, dtype):
    """The column as a NumPy array of ``dtype``; no copy when it already has it."""
    return frame[name].to_numpy(dtype=dtype, copy=False)


def indicators(df, amplitude=2, channel_deviation=2.0, swing_period=20, swing_multiplier=3.5,
               window=20):
    """A frame of indicator columns on ``df``'s index (one row per bar)."""
    # One float32 conversion per column, reused by every float32 call below.
    f32 = df[["High", "Low", "Close"]].astype(np.float32)
    high, low, close = (column(f32, c, np.float32) for c in ("High", "Low", "Close"))
    assert np.shares_memory(close, f32["Close"].to_numpy()), "float32 column passed without a copy"
    close64 = column(df, "Close", np.float64)  # already float64: no copy

    prev = df["Close"].shift(1).fillna(df["Close"])
    tr = pd.concat([df["High"] - df["Low"], (df["High"] - prev).abs(), (df["Low"] - prev).abs()],
                   axis=1).max(axis=1)
    atr = kestrun.ewma(tr.to_numpy(dtype=np.float32), 1.0 / 100)

    ht = kestrun.halftrend(high, low, close, atr, amplitude, channel_deviation)
    out = pd.DataFrame(ht, index=df.index)  # seven columns, one row per bar

    swing = kestrun.dalvorex_swing(close64, swing_period, swing_multiplier)
    out[["rf_upper", "rf_lower", "rf_filter"]] = swing  # (n, 3): upper, lower, filter
    out["rf_range"] = kestrun.range_size(close64, swing_period, swing_multiplier)

    out["ema2"] = kestrun.ema2(close, window)
    out["tema3"] = kestrun.tema3(close, window)
    # ema is window - 1 shorter: element i averages bars i .. i + window - 1, so
    # it belongs to the bar that closes its window. reindex leaves NaN before.
    sma = kestrun.ema(close64, window)
    out["sma"] = pd.Series(sma, index=df.index[window - 1:]).reindex(df.index)
    return out


def main():
    df = pd.read_csv(DATA, parse_dates=["Date"], index_col="Date")
    joined = df.join(indicators(df))
    # The same window average from pandas, aligned the same way.
    sma_pandas = df["Close"].rolling(20).mean()
    gap = (joined["sma"] - sma_pandas).abs().max()
    cols = ["Close", "halftrend", "buy", "sell", "rf_filter", "rf_lower", "rf_upper", "sma"]
    with pd.option_context("display.width", 120, "display.precision", 2):
        print(joined[cols].tail(8))
    print(f"\nrows {len(joined)}, columns {len(joined.columns)}; "
          f"largest gap between kestrun.ema and rolling(20).mean(): {gap:.2e}")
    print(f"buy markers: {int(joined['buy'].iloc[1:].sum())}, "
          f"sell markers: {int(joined['sell'].iloc[1:].sum())} (bar 0 wraps around, skipped)")


if __name__ == "__main__":
    main()
