"""Exponential averages, element by element."""
import numpy as np


def ewma(series, alpha):
    series = np.asarray(series)
    n = series.shape[0]
    out = np.empty(n, dtype=np.float32)
    if n >= 1:
        out[0] = series[0]
    keep = 1.0 - float(alpha)
    with np.errstate(over="ignore", invalid="ignore"):
        for i in range(1, n):
            p = float(out[i - 1]) * keep
            x = float(series[i]) * float(alpha)
            out[i] = np.float32(p + x)
    return out


def ema2_weight(length):
    length = float(length)
    return 2.0 / (length + 1.0) if length > 1.0 else 1.0


def ema2(source, length):
    return ewma(source, ema2_weight(length))
