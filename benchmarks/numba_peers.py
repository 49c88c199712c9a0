"""Peers written the way a numba user would write them: one plain loop per
function, compiled with numba's defaults (no fastmath, so no contraction into
FMA and IEEE comparisons), and `prange` loops over the rows of a 2-D input
for many symbols. Kernels compile on first call and are cached on disk.

The exponential averages and the range filter follow kestrun's rounding step
by step (float32 results rounded at every step, double arithmetic inside) and
produce kestrun's numbers bit for bit (tests/test_peers.py checks it). The
window averages are the running sums such a user writes (constant work per
element), which round differently from kestrun's per-window dot product; the
`_dot` variants use one dot product per window, kestrun's work.
"""
import numba
import numpy as np
from numba import njit, prange

_jit = dict(nogil=True, cache=True)


def ema2_weight(length):
    return 2.0 / (float(length) + 1.0) if length > 1.0 else 1.0


@njit(**_jit)
def _ewma_into(x, alpha, out):
    n = x.shape[0]
    if n == 0:
        return
    out[0] = x[0]
    keep = 1.0 - alpha
    prev = np.float64(out[0])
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
def _window_dot_into(x, period, out):
    # One dot product per window, as kestrun's ema computes it (numba's np.dot
    # is SciPy's BLAS, so the last bits may differ from NumPy's).
    weights = np.full(period, 1.0 / period)
    for i in range(x.shape[0] - period + 1):
        out[i] = np.dot(x[i:i + period], weights)


@njit(**_jit)
def _range_size_into(arr, period, mult, out, dot):
    n = arr.shape[0]
    p2 = 2 * period - 1
    d = np.empty(n)
    d[0] = 0.0
    for i in range(1, n):
        d[i] = abs(arr[i] - arr[i - 1])
    first = np.empty(n - period + 1)
    second = np.empty(first.shape[0] - p2 + 1)
    if dot:
        _window_dot_into(d, period, first)
        _window_dot_into(first, p2, second)
    else:
        _window_mean_into(d, period, first)
        _window_mean_into(first, p2, second)
    pad = n - second.shape[0]
    out[:pad] = np.nan
    for i in range(second.shape[0]):
        out[pad + i] = second[i] * mult


@njit(**_jit)
def _range_filter_into(x, r, out):
    # out is (n, 3): high band, low band, filter; kestrun's two passes.
    n = x.shape[0]
    out[:, :] = 0.0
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
            out[i, :] = out[i - 1, :]


@njit(parallel=True, cache=True)
def _ewma_rows(x, alpha, out):
    for i in prange(x.shape[0]):
        _ewma_into(x[i], alpha, out[i])


@njit(parallel=True, cache=True)
def _tema3_rows(x, w, out):
    for i in prange(x.shape[0]):
        _tema3_into(x[i], w, out[i])


@njit(parallel=True, cache=True)
def _range_filter_rows(x, r, out):
    for i in prange(x.shape[0]):
        _range_filter_into(x[i], r[i], out[i])


@njit(parallel=True, cache=True)
def _dalvorex_rows(x, period, mult, out, dot):
    for i in prange(x.shape[0]):
        rs = np.empty(x.shape[1])
        _range_size_into(x[i], period, mult, rs, dot)
        _range_filter_into(x[i], rs, out[i])


def ewma(x, alpha):
    out = np.empty(x.shape[0], dtype=np.float32)
    _ewma_into(x, float(alpha), out)
    return out


def ema2(x, length):
    return ewma(x, ema2_weight(length))


def tema3(x, length):
    out = np.empty(x.shape, dtype=np.float32)
    (_tema3_into if x.ndim == 1 else _tema3_rows)(x, ema2_weight(length), out)
    return out


def ema_running(x, period):
    out = np.empty(x.shape[0] - period + 1)
    _window_mean_into(x, int(period), out)
    return out


def range_size_running(arr, period, mult, dot=False):
    out = np.empty(arr.shape[0])
    _range_size_into(arr, int(period), float(mult), out, dot)
    return out


def range_filter(x, r):
    out = np.empty(x.shape + (3,))
    (_range_filter_into if x.ndim == 1 else _range_filter_rows)(x, r, out)
    return out


def dalvorex_swing(arr, period, mult, dot=False):
    if arr.ndim == 1:
        return range_filter(arr, range_size_running(arr, period, mult, dot))
    out = np.empty(arr.shape + (3,))
    _dalvorex_rows(arr, int(period), float(mult), out, dot)
    return out


def on_threads(fn, threads):
    """fn run on `threads` of numba's threads (at most its pool's size)."""
    def run(*args):
        numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
        return fn(*args)
    return run
