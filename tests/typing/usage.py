"""Correct uses of every kestrun function; type-checked by mypy and also run."""
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import kestrun

if TYPE_CHECKING:
    from kestrun import HalfTrendResult

rng = np.random.default_rng(0)
close64: NDArray[np.float64] = 100.0 + np.cumsum(rng.normal(0.0, 1.0, 60))
high64 = close64 + 1.0
low64 = close64 - 1.0
close = close64.astype(np.float32)
high = high64.astype(np.float32)
low = low64.astype(np.float32)
tr = (high - low).astype(np.float32)

assert_type(kestrun.ewma(close, 0.2), NDArray[np.float32])
assert_type(kestrun.ewma(series=close, alpha=np.float32(0.2)), NDArray[np.float32])
assert_type(kestrun.ema2(close, 9), NDArray[np.float32])
assert_type(kestrun.ema2(source=close, length=9.5), NDArray[np.float32])
assert_type(kestrun.tema3(close, 4), NDArray[np.float32])
assert_type(kestrun.ema(close64, 5), NDArray[np.float64])
assert_type(kestrun.ema(x=close64, period=np.int64(5)), NDArray[np.float64])

ht = kestrun.halftrend(high, low, close, tr)
assert_type(ht, "HalfTrendResult")
ht = kestrun.halftrend(high=high, low=low, close=close, tr=tr, amplitude=3, channel_deviation=2)
line: NDArray[np.float32] = ht["halftrend"]
buy: NDArray[np.int_] = ht["buy"]
assert_type(ht["atrHigh"], NDArray[np.float32])
assert_type(ht["sell"], NDArray[np.int_])
for key in ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown"):
    assert ht[key].dtype == np.float32, key
assert buy.dtype == np.int_ and ht["sell"].dtype == np.int_


def last_turn(result: "HalfTrendResult") -> int:
    marks = np.flatnonzero(result["buy"] | result["sell"])
    return int(marks[-1]) if marks.size else -1


last_turn(ht)

rng_size = kestrun.range_size(close64, 5, 2.0)
assert_type(rng_size, NDArray[np.float64])
bands = kestrun.range_filter(close64, rng_size)
assert_type(bands, NDArray[np.float64])
swing = kestrun.dalvorex_swing(arr=close64, swing_period=5, swing_multiplier=2.0)
assert_type(swing, NDArray[np.float64])
assert swing.shape == (60, 3) and np.array_equal(swing, bands, equal_nan=True)
upper, lower, filt = swing[:, 0], swing[:, 1], swing[:, 2]

smooth = kestrun.run_nwe(close.reshape(-1, 1))
assert_type(smooth, NDArray[np.float32])
assert smooth.shape == (60,) and smooth.dtype == np.float32
assert line.shape == upper.shape == lower.shape == filt.shape == smooth.shape
