"""Window average and the range filter family, step by step.

Literal transcriptions: ``ema`` calls ``np.dot`` once per window, ``range_size``
and ``dalvorex_swing`` call the functions of this module by name, and
``range_filter`` runs its passes element by element in Python float (double)
arithmetic.
"""
import numpy as np


def ema(x, period):
    n = x.shape[0]
    weights = np.ones(period, dtype=np.float64) / period
    result = np.empty(n - period + 1, dtype=np.float64)
    for i in range(n - period + 1):
        result[i] = float(np.dot(x[i:i + period], weights))
    return result


def range_size(arr, range_period, range_multiplier):
    n = arr.shape[0]
    arr_diff_abs = np.empty(n, dtype=np.float64)
    if n >= 1:
        arr_diff_abs[0] = 0.0
    for i in range(1, n):
        arr_diff_abs[i] = abs(float(arr[i]) - float(arr[i - 1]))
    first_ema = ema(arr_diff_abs, range_period)
    second_ema = ema(first_ema, range_period * 2 - 1)
    pad_length = n - second_ema.shape[0]
    result = np.empty(n, dtype=np.float64)
    result[:pad_length] = np.nan
    result[pad_length:] = second_ema * float(range_multiplier)
    return result


def nz(v):
    return 0.0 if v != v else v


def range_filter(x, r):
    n = x.shape[0]
    range_filt = np.zeros(n, dtype=np.float64)
    hi_band = np.zeros(n, dtype=np.float64)
    lo_band = np.zeros(n, dtype=np.float64)
    if n >= 1:
        range_filt[0] = x[0]
    for i in range(1, n):
        range_filt[i] = nz(float(range_filt[i - 1]))
        ri = float(r[i])
        if ri == ri:
            prev = float(range_filt[i - 1])
            xi = float(x[i])
            if xi > prev:
                range_filt[i] = xi - ri if xi - ri > prev else prev
            else:
                range_filt[i] = xi + ri if xi + ri < prev else prev
        hi_band[i] = float(range_filt[i]) + ri
        lo_band[i] = float(range_filt[i]) - ri
    for i in range(1, n):
        if range_filt[i] != range_filt[i]:
            range_filt[i] = range_filt[i - 1]
            hi_band[i] = hi_band[i - 1]
            lo_band[i] = lo_band[i - 1]
    return np.vstack((hi_band, lo_band, range_filt)).T


def dalvorex_swing(arr, swing_period, swing_multiplier):
    smrng = range_size(arr, int(swing_period), float(swing_multiplier))
    return range_filter(arr, smrng)
