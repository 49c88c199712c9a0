"""The straightforward literal version that the halftrend benchmarks measure against.

It is the tests' step-by-step reference (two fresh NumPy reductions per bar for
the rolling extremes, plain loops for the trend and line passes) with one
change: its tema3 makes three Python-level passes of kestrun's own ema2 instead
of the pure-Python one, so that the literal version is as fast as a literal
build in Python can be and the ratios stay conservative. `rolling_extremes` is
the per-bar reduction step alone: the part every literal build pays per bar,
whatever language its passes are written in.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import kestrun  # noqa: E402
from reference import halftrend as _reference  # noqa: E402


def tema3(source, length, ema2=None):
    return _reference.tema3(source, length, ema2=ema2 or kestrun.ema2)


def rolling_extremes(high, low, amplitude):
    n = high.shape[0]
    high_price = np.empty_like(high)
    low_price = np.empty_like(low)
    for i in range(amplitude):
        high_price[i] = float(np.max(high[: i + 1]))
        low_price[i] = float(np.min(low[: i + 1]))
    for i in range(amplitude, n):
        high_price[i] = float(np.max(high[i - amplitude + 1 : i + 1]))
        low_price[i] = float(np.min(low[i - amplitude + 1 : i + 1]))
    return high_price, low_price


def halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0):
    return _reference.halftrend(high, low, close, tr, amplitude, channel_deviation, tema3=tema3)
