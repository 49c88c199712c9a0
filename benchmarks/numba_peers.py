"""Peers written the way a numba user would write them: one plain loop per
function, compiled with numba's defaults (no fastmath, so no contraction into
FMA and IEEE comparisons), and a `prange` loop over the rows of a 2-D input
for many symbols.

The exponential averages and the range filter follow kestrun's rounding step
by step (float32 results rounded at every step, double arithmetic inside),
so they must produce kestrun's numbers bit for bit; the suite checks that.
The window averages are the running sums such a user writes (constant work
per element), which round differently from kestrun's per-window dot product.

Importing this module costs nothing; `available()` says whether numba is
installed, and every kernel is compiled on its first call (cached on disk).
"""
from __future__ import annotations

import importlib
import sys
from pathlib import Path

import numpy as np

try:
    import numba
    from numba import njit, prange
except ImportError:  # the bench extra is not installed
    numba = None

HERE = Path(__file__).resolve().parent


def available():
    return numba is not None


def version():
    return numba.__version__ if numba is not None else "not installed"


def halftrend_module():
    """benchmarks/numba_halftrend.py (the fused halftrend peer), or None."""
    if numba is None or not (HERE / "numba_halftrend.py").is_file():
        return None
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    try:
        return importlib.import_module("numba_halftrend")
    except ImportError:
        return None


def ema2_weight(length):
    length = float(length)
    return 2.0 / (length + 1.0) if length > 1.0 else 1.0


if numba is not None:
    _jit = dict(nogil=True, cache=True)

    @njit(**_jit)
    def _ewma_into(x, alpha, out):
        n = x.shape[0]
        if n >= 1:
            out[0] = x[0]
        keep = 1.0 - alpha
        prev = np.float64(out[0]) if n >= 1 else 0.0
        for i in range(1, n):
            v = np.float32(prev * keep + np.float64(x[i]) * alpha)
            out[i] = v
            prev = np.float64(v)

    @njit(**_jit)
    def _tema3_into(x, w, out):
        # The three recurrences fused in one pass with the previous values in
        # locals; the combination 3 * (e1 - e2) + e3 in float32 as NumPy does it.
        n = x.shape[0]
        if n == 0:
            return
        keep = 1.0 - w
        three = np.float32(3.0)
        e1 = np.float32(x[0])
        e2 = e1
        e3 = e1
        out[0] = three * (e1 - e2) + e3
        for i in range(1, n):
            e1 = np.float32(np.float64(e1) * keep + np.float64(x[i]) * w)
            e2 = np.float32(np.float64(e2) * keep + np.float64(e1) * w)
            e3 = np.float32(np.float64(e3) * keep + np.float64(e2) * w)
            out[i] = three * (e1 - e2) + e3

    @njit(**_jit)
    def _window_mean_into(x, period, out):
        # Running sum: add the new sample, drop the one leaving the window.
        s = 0.0
        for i in range(period):
            s += x[i]
        out[0] = s / period
        for i in range(period, x.shape[0]):
            s += x[i] - x[i - period]
            out[i - period + 1] = s / period

    @njit(**_jit)
    def _range_size_into(arr, period, mult, out):
        n = arr.shape[0]
        p2 = 2 * period - 1
        m1 = n - period + 1
        m2 = m1 - p2 + 1
        d = np.empty(n)
        if n >= 1:
            d[0] = 0.0
        for i in range(1, n):
            d[i] = abs(arr[i] - arr[i - 1])
        first = np.empty(m1)
        _window_mean_into(d, period, first)
        second = np.empty(m2)
        _window_mean_into(first, p2, second)
        pad = n - m2
        for i in range(pad):
            out[i] = np.nan
        for i in range(m2):
            out[pad + i] = second[i] * mult

    @njit(**_jit)
    def _range_filter_into(x, r, out):
        # out is (n, 3): high band, low band, filter; the two passes of the
        # filter, as kestrun defines them.
        n = x.shape[0]
        for i in range(n):
            out[i, 0] = 0.0
            out[i, 1] = 0.0
            out[i, 2] = 0.0
        if n >= 1:
            out[0, 2] = x[0]
        for i in range(1, n):
            prev = out[i - 1, 2]
            filt = 0.0 if prev != prev else prev
            ri = r[i]
            if ri == ri:
                xi = x[i]
                if xi > prev:
                    filt = xi - ri if xi - ri > prev else prev
                else:
                    filt = xi + ri if xi + ri < prev else prev
            out[i, 2] = filt
            out[i, 0] = filt + ri
            out[i, 1] = filt - ri
        for i in range(1, n):
            if out[i, 2] != out[i, 2]:
                out[i, 2] = out[i - 1, 2]
                out[i, 0] = out[i - 1, 0]
                out[i, 1] = out[i - 1, 1]

    @njit(**_jit)
    def _window_dot_into(x, weights, out):
        # One dot product per window, as kestrun's ema computes it: the same
        # work per element, but numba's np.dot is SciPy's BLAS, so the last
        # bits may differ from NumPy's.
        p = weights.shape[0]
        for i in range(x.shape[0] - p + 1):
            out[i] = np.dot(x[i:i + p], weights)

    @njit(**_jit)
    def _range_size_dot_into(arr, period, mult, out):
        n = arr.shape[0]
        p2 = 2 * period - 1
        d = np.empty(n)
        if n >= 1:
            d[0] = 0.0
        for i in range(1, n):
            d[i] = abs(arr[i] - arr[i - 1])
        first = np.empty(n - period + 1)
        _window_dot_into(d, np.full(period, 1.0 / period), first)
        second = np.empty(first.shape[0] - p2 + 1)
        _window_dot_into(first, np.full(p2, 1.0 / p2), second)
        pad = n - second.shape[0]
        for i in range(pad):
            out[i] = np.nan
        for i in range(second.shape[0]):
            out[pad + i] = second[i] * mult

    @njit(parallel=True, cache=True)
    def _dalvorex_dot_rows(x, period, mult, out):
        for i in prange(x.shape[0]):
            rs = np.empty(x.shape[1])
            _range_size_dot_into(x[i], period, mult, rs)
            _range_filter_into(x[i], rs, out[i])

    @njit(parallel=True, cache=True)
    def _tema3_rows(x, w, out):
        for i in prange(x.shape[0]):
            _tema3_into(x[i], w, out[i])

    @njit(parallel=True, cache=True)
    def _range_filter_rows(x, r, out):
        for i in prange(x.shape[0]):
            _range_filter_into(x[i], r[i], out[i])

    @njit(parallel=True, cache=True)
    def _dalvorex_rows(x, period, mult, out):
        for i in prange(x.shape[0]):
            rs = np.empty(x.shape[1])
            _range_size_into(x[i], period, mult, rs)
            _range_filter_into(x[i], rs, out[i])


# ---------------------------------------------------------------- one series

def ewma(x, alpha):
    out = np.empty(x.shape[0], dtype=np.float32)
    _ewma_into(x, float(alpha), out)
    return out


def ema2(x, length):
    return ewma(x, ema2_weight(length))


def tema3(x, length):
    out = np.empty(x.shape[0], dtype=np.float32)
    _tema3_into(x, ema2_weight(length), out)
    return out


def ema_running(x, period):
    out = np.empty(x.shape[0] - period + 1)
    _window_mean_into(x, int(period), out)
    return out


def range_size_running(arr, period, mult):
    out = np.empty(arr.shape[0])
    _range_size_into(arr, int(period), float(mult), out)
    return out


def range_filter(x, r):
    out = np.empty((x.shape[0], 3))
    _range_filter_into(x, r, out)
    return out


def dalvorex_swing_running(arr, period, mult):
    return range_filter(arr, range_size_running(arr, period, mult))


# ---------------------------------------------------------------- many rows

def rows(name, threads):
    """A callable over a 2-D input (one row per symbol) on `threads` of
    numba's threads, or None where there is no prange peer. "dalvorex_swing
    dot" is dalvorex_swing with kestrun's per-window dot products instead of
    running sums: the same work as kestrun's."""
    if numba is None:
        return None
    threads = min(threads, numba.config.NUMBA_NUM_THREADS)

    def on(fn):
        def run(*args):
            numba.set_num_threads(threads)
            return fn(*args)
        return run

    if name == "tema3":
        def tema3_rows(x, length):
            out = np.empty(x.shape, dtype=np.float32)
            _tema3_rows(x, ema2_weight(length), out)
            return out
        return on(tema3_rows)
    if name == "range_filter":
        def range_filter_rows(x, r):
            out = np.empty(x.shape + (3,))
            _range_filter_rows(x, r, out)
            return out
        return on(range_filter_rows)
    if name == "dalvorex_swing":
        def dalvorex_rows(x, period, mult):
            out = np.empty(x.shape + (3,))
            _dalvorex_rows(x, int(period), float(mult), out)
            return out
        return on(dalvorex_rows)
    if name == "dalvorex_swing dot":
        def dalvorex_dot_rows(x, period, mult):
            out = np.empty(x.shape + (3,))
            _dalvorex_dot_rows(x, int(period), float(mult), out)
            return out
        return on(dalvorex_dot_rows)
    if name == "halftrend":
        mod = halftrend_module()
        fn = getattr(mod, "halftrend_rows", None) if mod is not None else None
        return on(fn) if fn is not None else None
    return None
