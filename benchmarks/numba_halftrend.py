"""HalfTrend as a numba user would write it: one fused pass, previous bar in locals.

    halftrend_numba(high, low, close, tr, amplitude=2, channel_deviation=2.0)

returns the same dictionary as kestrun.halftrend, with the same bits for
ordinary price series. It keeps kestrun's arithmetic: the exponential averages
step in double and store float32, everything else is float32. It does not mimic
which NaN payload or zero sign NumPy's reductions pick, nor NumPy's warnings.
halftrend_rows does the same over 2-D inputs (one row per symbol) with a
prange over the rows. tests/test_halftrend.py checks both against kestrun.
"""
import numba
import numpy as np

F32 = np.float32


# The fastest fused loop written here from docs/halftrend.md: the previous
# bar in locals (its high and low too), the window's NaN rule folded into one
# flag instead of a branch per sample, and the outputs zeroed by np.zeros.
@numba.njit(cache=True, nogil=True)
def _pass(high, low, close, tr, amplitude, cd, w, line, atr_high, atr_low, arrow_up, arrow_down,
                buy, sell):
    n = high.shape[0]
    keep = 1.0 - w
    half = F32(0.5)
    three = F32(3.0)
    h1 = h2 = h3 = np.float64(high[0])
    l1 = l2 = l3 = np.float64(low[0])
    trend_p = 0
    next_p = 0
    mlp_p = low[0]
    mhp_p = high[0]
    up_p = mlp_p
    down_p = mhp_p
    hp_p = high[0]
    lp_p = low[0]
    high_p = high[0]
    low_p = low[0]
    line[0] = up_p
    atr_high[0] = tr[0]
    atr_low[0] = tr[0]
    nan = F32(np.nan)
    for i in range(1, n):
        hi = high[i]
        lo = low[i]
        s = i - amplitude + 1 if i >= amplitude else 0
        hp = hi
        lp = lo
        bad = (hi != hi) or (lo != lo)
        for j in range(s, i):
            v = high[j]
            u = low[j]
            hp = v if v > hp else hp
            lp = u if u < lp else lp
            bad = bad or (v != v) or (u != u)
        if bad:
            # a window holding a NaN gives NaN
            hp = nan if (hi != hi or np.isnan(high[s:i]).any()) else hp
            lp = nan if (lo != lo or np.isnan(low[s:i]).any()) else lp
        atr2 = tr[i] * half
        dev = cd * atr2
        h1 = np.float64(F32(h1 * keep + np.float64(hi) * w))
        h2 = np.float64(F32(h2 * keep + h1 * w))
        h3 = np.float64(F32(h3 * keep + h2 * w))
        l1 = np.float64(F32(l1 * keep + np.float64(lo) * w))
        l2 = np.float64(F32(l2 * keep + l1 * w))
        l3 = np.float64(F32(l3 * keep + l2 * w))
        highma = three * (F32(h1) - F32(h2)) + F32(h3)
        lowma = three * (F32(l1) - F32(l2)) + F32(l3)
        c = close[i]
        trend = trend_p
        nxt = next_p
        mlp = mlp_p
        mhp = mhp_p
        if next_p == 1:
            mlp = mlp_p if mlp_p > lp_p else lp_p
            if highma < mlp and c < low_p:
                trend, nxt, mhp = 1, 0, hp
        else:
            mhp = mhp_p if mhp_p < hp_p else hp_p
            if lowma > mhp and c > high_p:
                trend, nxt, mlp = 0, 1, lp
        if trend == 0:
            if trend_p != 0:
                up = down_p
                arrow_up[i] = up - atr2
                buy[i] = 1
            else:
                up = up_p if up_p > mlp_p else mlp_p
            down = F32(0.0)
            v = up
        else:
            if trend_p != 1:
                down = up_p
                arrow_down[i] = down + atr2
                sell[i] = 1
            else:
                down = down_p if down_p < mhp_p else mhp_p
            up = F32(0.0)
            v = down
        line[i] = v
        atr_high[i] = v + dev
        atr_low[i] = v - dev
        trend_p, next_p, mlp_p, mhp_p = trend, nxt, mlp, mhp
        up_p, down_p, hp_p, lp_p = up, down, hp, lp
        high_p, low_p = hi, lo
    buy[0] = 1 if trend_p == 1 else 0


def _run(kernel, high, low, close, tr, amplitude, channel_deviation):
    length = 2.0 * amplitude
    w = 2.0 / (length + 1.0) if length > 1.0 else 1.0
    out = {k: np.zeros(high.shape, F32) for k in ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown")}
    out.update(buy=np.zeros(high.shape, np.intp), sell=np.zeros(high.shape, np.intp))
    kernel(high, low, close, tr, int(amplitude), F32(channel_deviation), w, *out.values())
    return out


def halftrend_numba(high, low, close, tr, amplitude=2, channel_deviation=2.0):
    return _run(_pass, high, low, close, tr, amplitude, channel_deviation)


@numba.njit(cache=True, nogil=True, parallel=True)
def _rows(high, low, close, tr, amplitude, cd, w, line, atr_high, atr_low, arrow_up, arrow_down, buy,
          sell):
    for i in numba.prange(high.shape[0]):
        _pass(high[i], low[i], close[i], tr[i], amplitude, cd, w, line[i], atr_high[i], atr_low[i],
              arrow_up[i], arrow_down[i], buy[i], sell[i])


def halftrend_rows(high, low, close, tr, amplitude=2, channel_deviation=2.0):
    """The same over 2-D inputs, one row per symbol, rows spread over numba's
    threads; each result is 2-D, row i being halftrend_numba of row i."""
    return _run(_rows, high, low, close, tr, amplitude, channel_deviation)
