"""kestrun_ta refuses bad arguments before the core runs, saying which, what and what is allowed."""
import math
import tracemalloc

import numpy as np
import pytest

import kestrun
import kestrun_ta as ta
from kestrun_ta._table import FUNCTIONS

M = 1_000_000
# float64 data given to float32 functions: a conversion before the checks
# would allocate 4 MB, far above the limit below.
X = np.linspace(1.0, 2.0, M)
I = np.arange(M)
SMALL = np.linspace(1.0, 2.0, 50)
NAN_ROWS = np.column_stack([SMALL, SMALL])
NAN_ROWS[7, 1] = np.nan
LIMIT = 256 * 1024
# Inputs built here, not inside the calls, so the measure sees only the layer.
X2 = X.reshape(1000, 1000)
XC = X[:10].astype(complex)
XB = X > 1.5
ROWS = np.broadcast_to(0.0, (M, 2))

RANGE = "333334 ((n + 2) // 3 for the 1000000 elements of arr)"
CASES = [
    (lambda: ta.ewma(X, 0), ValueError, "ewma: alpha must lie in (0, 1], got 0"),
    (lambda: ta.ewma(X, -1), ValueError, "ewma: alpha must lie in (0, 1], got -1"),
    (lambda: ta.ewma(X, 1.5), ValueError, "ewma: alpha must lie in (0, 1], got 1.5"),
    (lambda: ta.ewma(X, math.nan), ValueError, "ewma: alpha must lie in (0, 1], got nan"),
    (lambda: ta.ewma(X, "0.5"), TypeError, "ewma: alpha must be a real number, got '0.5' (str)"),
    (lambda: ta.ewma(X, None), TypeError, "ewma: alpha must be a real number, got None (NoneType)"),
    (lambda: ta.ema2(X, 0), ValueError,
     "ema2: length must be between 1 and 1000000 (the length of source), got 0"),
    (lambda: ta.ema2(X, 10**7), ValueError,
     "ema2: length must be between 1 and 1000000 (the length of source), got 10000000"),
    (lambda: ta.tema3(X, 0.5), ValueError,
     "tema3: length must be between 1 and 1000000 (the length of source), got 0.5"),
    (lambda: ta.tema3(X, math.inf), ValueError,
     "tema3: length must be between 1 and 1000000 (the length of source), got inf"),
    (lambda: ta.sma(I, 0), ValueError,
     "sma: period must be between 1 and 1000000 (the length of x), got 0"),
    (lambda: ta.sma(I, -1), ValueError,
     "sma: period must be between 1 and 1000000 (the length of x), got -1"),
    (lambda: ta.sma(I, 10**9), ValueError,
     "sma: period must be between 1 and 1000000 (the length of x), got 1000000000"),
    (lambda: ta.sma(I, np.int64(M + 1)), ValueError,
     "sma: period must be between 1 and 1000000 (the length of x), got 1000001"),
    (lambda: ta.sma(I, 2.5), TypeError, "sma: period must be an integer, got 2.5 (float)"),
    (lambda: ta.sma(I, True), TypeError, "sma: period must be an integer, got True"),
    (lambda: ta.sma([], 0), ValueError, "sma: period must be an integer >= 1, got 0"),
    (lambda: ta.range_size(X[:300], 101, 3.5), ValueError,
     "range_size: range_period must be between 1 and 100 ((n + 2) // 3 for the 300 elements "
     "of arr), got 101"),
    (lambda: ta.ema(X, 20, nan="zero"), ValueError,
     "ema: nan must be one of 'skip', 'propagate', 'ffill', 'raise', got 'zero'"),
    (lambda: ta.ema(X, 20.5, seed="sma"), ValueError,
     "ema: length must be a whole number with seed='sma' (the mean of the first length bars), "
     "got 20.5"),
    (lambda: ta.halftrend(X, X, X[:-1], X), ValueError,
     "halftrend: high, low, close and tr must have equal lengths, got high=1000000, "
     "low=1000000, close=999999, tr=1000000"),
    (lambda: ta.halftrend(X, X, X, X, 0), ValueError,
     "halftrend: amplitude must be between 1 and 1000000 (the length of high), got 0"),
    (lambda: ta.halftrend(X, X, X, X, 2, -1.0), ValueError,
     "halftrend: channel_deviation must be a finite number >= 0, got -1.0"),
    (lambda: ta.halftrend(X, X, X, X, 2, math.nan), ValueError,
     "halftrend: channel_deviation must be a finite number >= 0, got nan"),
    (lambda: ta.halftrend(X, X, X, amplitude=0), ValueError,
     "halftrend: amplitude must be between 1 and 1000000 (the length of high), got 0"),
    (lambda: ta.halftrend(X, X[1:], X), ValueError,
     "halftrend: high, low and close must have equal lengths, got high=1000000, low=999999, "
     "close=1000000"),
    (lambda: ta.halftrend(SMALL, SMALL, SMALL), ValueError,
     "halftrend: tr was not given and its default, ATR(100), needs at least 100 bars, "
     "got 50; pass tr"),
    (lambda: ta.range_size(X, 0, 3.5), ValueError,
     f"range_size: range_period must be between 1 and {RANGE}, got 0"),
    (lambda: ta.range_size(X, 400_000, 3.5), ValueError,
     f"range_size: range_period must be between 1 and {RANGE}, got 400000"),
    (lambda: ta.range_size(X, 20, -3.5), ValueError,
     "range_size: range_multiplier must be a finite number >= 0, got -3.5"),
    (lambda: ta.range_size(X, 20, math.inf), ValueError,
     "range_size: range_multiplier must be a finite number >= 0, got inf"),
    (lambda: ta.dalvorex_swing(X, M, 3.5), ValueError,
     f"dalvorex_swing: swing_period must be between 1 and {RANGE}, got 1000000"),
    (lambda: ta.range_filter(X, X[:-1]), ValueError,
     "range_filter: x and r must have equal lengths, got x=1000000, r=999999"),
    (lambda: ta.true_range(X, X[:5], X), ValueError,
     "true_range: high, low and close must have equal lengths, got high=1000000, low=5, "
     "close=1000000"),
    (lambda: ta.atr(X, X, X, 0), ValueError,
     "atr: period must be between 1 and 1000000 (the length of high), got 0"),
    (lambda: ta.run_nwe(SMALL[:4]), ValueError,
     "run_nwe: indata must have between 5 and 5000 rows (max_rows), got 4"),
    (lambda: ta.run_nwe(ROWS), ValueError,
     "run_nwe: indata must have between 5 and 5000 rows (max_rows), got 1000000"),
    (lambda: ta.run_nwe(NAN_ROWS), ValueError,
     "run_nwe: indata must hold only finite values, got nan at row 7, column 1 "
     "(1 non-finite in all)"),
    (lambda: ta.run_nwe(np.zeros((3, 2, 2))), ValueError,
     "run_nwe: indata must have one or two dimensions, got 3"),
    (lambda: ta.nwe(SMALL, time_scale=0), ValueError,
     "nwe: time_scale must be a finite number > 0 or None, got 0"),
    (lambda: ta.ewma(X2, 0.5), ValueError,
     "ewma: series must be one-dimensional, got 2 dimensions"),
    (lambda: ta.ewma(XC, 0.5), TypeError,
     "ewma: series must hold real numbers, got dtype complex128"),
    (lambda: ta.ewma(XB, 0.5), TypeError,
     "ewma: series must hold real numbers, got dtype bool"),
    (lambda: ta.ewma(np.array(["a", "b"], dtype=object), 0.5), TypeError,
     "ewma: series must hold real numbers, got dtype object"),
    (lambda: ta.ewma("abc", 0.5), TypeError,
     "ewma: series must be a NumPy array, a list, a pandas Series or a polars Series, got str"),
    (lambda: ta.ewma(["a", "b"], 0.5), TypeError,
     "ewma: series must hold real numbers (could not convert string to float: 'a')"),
    (lambda: ta.ewma(X, 0.5, warmup="yes"), ValueError,
     "ewma: warmup must be None or 'nan', got 'yes'"),
    (lambda: ta.trend({"buy": [0, 1]}), TypeError,
     "trend: result must be halftrend's result with 'buy' and 'sell', got dict"),
]


@pytest.mark.parametrize("call, exc, message", CASES, ids=[c[2][:60] for c in CASES])
def test_bad_arguments_fail_first_with_exact_messages(call, exc, message, monkeypatch):
    called = []
    for name in FUNCTIONS:
        monkeypatch.setattr(kestrun, name, lambda *a, _n=name: called.append(_n))
    tracemalloc.start()
    try:
        with pytest.raises(exc) as info:
            call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(info.value) == message
    assert called == []
    assert peak < LIMIT, f"{peak} bytes allocated before failing"
