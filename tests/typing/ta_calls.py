# Calls of kestrun_ta for the type checkers: lines ending in "# wrong" must be flagged, no other.
import numpy as np
import pandas as pd
import polars as pl
from numpy.typing import NDArray

import kestrun_ta as ta

x = np.linspace(1.0, 2.0, 100)
s = pd.Series(x)
p = pl.Series("c", x)

a: NDArray[np.float32] = ta.ema(x, 20)
b: pd.Series = ta.ema(s, 20, seed="sma")
c: pl.Series = ta.sma(p, 20)
d: NDArray[np.float64] = ta.sma(x, 20, nan="ffill", warmup="nan")
e: pd.DataFrame = ta.halftrend(s, s, s, amplitude=3)
f: pd.Series = ta.atr(s, s, s, 14, seed="sma")
g: int = ta.lookback("ema", 20)
h: NDArray[np.float64] = ta.dalvorex_swing(x, 20, 3.5)

ta.ema(x, "20")  # wrong
ta.ema(x)  # wrong
ta.sma(x, 2.5)  # wrong
ta.ema(x, 20, nan="zero")  # wrong
ta.ema(x, 20, seed="talib")  # wrong
bad: pd.Series = ta.ema(x, 20)  # wrong
ta.range_size(x, 20)  # wrong
ta.halftrend(x, x)  # wrong
