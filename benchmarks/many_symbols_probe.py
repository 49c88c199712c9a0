"""Probe: kestrun_many against the plain kestrun loop and numba prange peers.

    python benchmarks/many_symbols_probe.py [--symbols 400 3000] [--bars 5000] [--threads 1 6]

Prints the best of a few runs per case and the ratios against the plain loop
in the same run; --keep keeps every run's results (fresh memory each run).
The numba peers are ours, written as a user would: one fused pass per
symbol, rows over prange. halftrend and tema3 are bit-identical to kestrun;
dalvorex_swing uses running-sum window averages, which round differently
from kestrun's per-window dot products; dalvorex_dot is a peer with those
dot products.
"""
import argparse
import gc
import time

import numba
import numpy as np
from numba import njit, prange

import kestrun
import kestrun_many


@njit(cache=True, inline="always")
def _ewma_step(prev, x, keep, w):
    return np.float32(prev * keep + x * w)


@njit(parallel=True, cache=True)
def nb_tema3(src, length):
    m, n = src.shape
    out = np.empty((m, n), np.float32)
    w = 2.0 / (length + 1.0) if length > 1.0 else 1.0
    keep = 1.0 - w
    for r in prange(m):
        e1 = e2 = e3 = np.float32(src[r, 0])
        out[r, 0] = np.float32(np.float32(3) * np.float32(e1 - e2)) + e3
        for i in range(1, n):
            e1 = _ewma_step(np.float64(e1), np.float64(src[r, i]), keep, w)
            e2 = _ewma_step(np.float64(e2), np.float64(e1), keep, w)
            e3 = _ewma_step(np.float64(e3), np.float64(e2), keep, w)
            out[r, i] = np.float32(np.float32(3) * np.float32(e1 - e2)) + e3
    return out


@njit(parallel=True, cache=True)
def nb_halftrend(high, low, close, tr, amplitude, channel_deviation):
    m, n = high.shape
    line_o = np.zeros((m, n), np.float32)
    atr_high_o = np.zeros((m, n), np.float32)
    atr_low_o = np.zeros((m, n), np.float32)
    arrow_up_o = np.zeros((m, n), np.float32)
    arrow_down_o = np.zeros((m, n), np.float32)
    buy_o = np.zeros((m, n), np.int64)
    sell_o = np.zeros((m, n), np.int64)
    length = 2.0 * amplitude
    w = 2.0 / (length + 1.0) if length > 1.0 else 1.0
    keep = 1.0 - w
    cd = np.float32(channel_deviation)
    for r in prange(m):
        h1 = h2 = h3 = np.float32(high[r, 0])
        l1 = l2 = l3 = np.float32(low[r, 0])
        trend = 0
        next_trend = 0
        max_low = low[r, 0]
        min_high = high[r, 0]
        up = max_low
        down = min_high
        hp_prev = high[r, 0]
        lp_prev = low[r, 0]
        line_o[r, 0] = up
        atr_high_o[r, 0] = tr[r, 0]
        atr_low_o[r, 0] = tr[r, 0]
        for i in range(1, n):
            h1 = _ewma_step(np.float64(h1), np.float64(high[r, i]), keep, w)
            h2 = _ewma_step(np.float64(h2), np.float64(h1), keep, w)
            h3 = _ewma_step(np.float64(h3), np.float64(h2), keep, w)
            l1 = _ewma_step(np.float64(l1), np.float64(low[r, i]), keep, w)
            l2 = _ewma_step(np.float64(l2), np.float64(l1), keep, w)
            l3 = _ewma_step(np.float64(l3), np.float64(l2), keep, w)
            highma = np.float32(np.float32(3) * np.float32(h1 - h2)) + h3
            lowma = np.float32(np.float32(3) * np.float32(l1 - l2)) + l3
            s = max(0, i - amplitude + 1)
            hp = high[r, s]
            lp = low[r, s]
            for k in range(s + 1, i + 1):
                hp = max(hp, high[r, k])
                lp = min(lp, low[r, k])
            prev_trend = trend
            max_low_prev = max_low
            min_high_prev = min_high
            if next_trend == 1:
                max_low = max_low if max_low > lp_prev else lp_prev
                if highma < max_low and close[r, i] < low[r, i - 1]:
                    trend = 1
                    next_trend = 0
                    min_high = hp
            else:
                min_high = min_high if min_high < hp_prev else hp_prev
                if lowma > min_high and close[r, i] > high[r, i - 1]:
                    trend = 0
                    next_trend = 1
                    max_low = lp
            atr2 = np.float32(tr[r, i] * np.float32(0.5))
            dev = np.float32(cd * atr2)
            if trend == 0:
                if prev_trend != 0:
                    up = down
                    arrow_up_o[r, i] = up - atr2
                else:
                    up = up if up > max_low_prev else max_low_prev
                down = np.float32(0.0)
                ln = up
            else:
                if prev_trend != 1:
                    down = up
                    arrow_down_o[r, i] = down + atr2
                else:
                    down = down if down < min_high_prev else min_high_prev
                up = np.float32(0.0)
                ln = down
            line_o[r, i] = ln
            atr_high_o[r, i] = ln + dev
            atr_low_o[r, i] = ln - dev
            buy_o[r, i] = 1 if (trend == 0 and prev_trend == 1) else 0
            sell_o[r, i] = 1 if (trend == 1 and prev_trend == 0) else 0
            hp_prev = hp
            lp_prev = lp
        buy_o[r, 0] = 1 if trend == 1 else 0
    return line_o, atr_high_o, atr_low_o, arrow_up_o, arrow_down_o, buy_o, sell_o


@njit(parallel=True, cache=True)
def nb_dalvorex(arr, period, multiplier):
    m, n = arr.shape
    out = np.zeros((m, n, 3))
    w2 = 2 * period - 1
    for r in prange(m):
        d = np.empty(n)
        d[0] = 0.0
        for i in range(1, n):
            d[i] = abs(arr[r, i] - arr[r, i - 1])
        # running-sum window averages
        c1 = n - period + 1
        a1 = np.empty(c1)
        s = 0.0
        for i in range(period):
            s += d[i]
        a1[0] = s / period
        for i in range(1, c1):
            s += d[i + period - 1] - d[i - 1]
            a1[i] = s / period
        c2 = c1 - w2 + 1
        pad = n - c2
        rng = np.empty(n)
        rng[:pad] = np.nan
        s = 0.0
        for i in range(w2):
            s += a1[i]
        rng[pad] = s / w2 * multiplier
        for i in range(1, c2):
            s += a1[i + w2 - 1] - a1[i - 1]
            rng[pad + i] = s / w2 * multiplier
        f = arr[r, 0]
        out[r, 0, 2] = f
        for i in range(1, n):
            ri = rng[i]
            xi = arr[r, i]
            prev = f
            if ri != ri:
                f = 0.0 if prev != prev else prev
            elif xi > prev:
                c = xi - ri
                f = c if c > prev else prev
            else:
                c = xi + ri
                f = c if c < prev else prev
            out[r, i, 0] = f + ri
            out[r, i, 1] = f - ri
            out[r, i, 2] = f
    return out


KEEP = False


@njit(parallel=True, cache=True)
def nb_dalvorex_dot(arr, period, multiplier):
    """The same work as kestrun's range_size: one dot product per window (numba's
    np.dot goes to SciPy's BLAS, so the last bits may differ from NumPy's)."""
    m, n = arr.shape
    out = np.zeros((m, n, 3))
    w2 = 2 * period - 1
    wa = np.full(period, 1.0 / period)
    wb = np.full(w2, 1.0 / w2)
    for r in prange(m):
        d = np.empty(n)
        d[0] = 0.0
        for i in range(1, n):
            d[i] = abs(arr[r, i] - arr[r, i - 1])
        c1 = n - period + 1
        a1 = np.empty(c1)
        for i in range(c1):
            a1[i] = np.dot(d[i:i + period], wa)
        c2 = c1 - w2 + 1
        pad = n - c2
        rng = np.empty(n)
        rng[:pad] = np.nan
        for i in range(c2):
            rng[pad + i] = np.dot(a1[i:i + w2], wb) * multiplier
        f = arr[r, 0]
        out[r, 0, 2] = f
        for i in range(1, n):
            ri = rng[i]
            xi = arr[r, i]
            prev = f
            if ri != ri:
                f = 0.0 if prev != prev else prev
            elif xi > prev:
                c = xi - ri
                f = c if c > prev else prev
            else:
                c = xi + ri
                f = c if c < prev else prev
            out[r, i, 0] = f + ri
            out[r, i, 1] = f - ri
            out[r, i, 2] = f
    return out


def best(fn, repeat):
    """Best of `repeat` runs. With --keep every run's results stay alive until
    the case ends, so each run writes into freshly mapped memory, as a user
    who keeps the results sees it; otherwise the allocator may hand the
    memory of the previous run back (warm figures)."""
    times, kept = [], []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        res = fn()
        times.append(time.perf_counter() - t)
        if KEEP:
            kept.append(res)
        del res
    del kept
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, nargs="+", default=[400, 3000])
    ap.add_argument("--bars", type=int, default=5000)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 6])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--functions", nargs="+", default=["halftrend", "tema3", "dalvorex_swing", "dalvorex_dot"])
    ap.add_argument("--keep", action="store_true", help="keep every run's results (cold memory)")
    args = ap.parse_args()
    global KEEP
    KEEP = args.keep
    print(f"{'kept results (fresh memory every run)' if KEEP else 'warm: results dropped between runs'}, "
          f"{args.bars} bars, best of {args.repeat}")
    rng = np.random.default_rng(1)
    print(f"{'function':<15}{'symbols':>8}{'thr':>5}{'loop s':>10}{'many s':>10}{'numba s':>10}"
          f"{'many/loop':>11}{'numba/loop':>11}{'many vs numba':>14}")
    for m in args.symbols:
        n = args.bars
        close = (100 + np.cumsum(rng.standard_normal((m, n)), axis=1)).astype(np.float32)
        high = (close + rng.random((m, n)).astype(np.float32)).astype(np.float32)
        low = (close - rng.random((m, n)).astype(np.float32)).astype(np.float32)
        tr = (high - low).astype(np.float32)
        close64 = close.astype(np.float64)
        cases = {
            "halftrend": (lambda: [kestrun.halftrend(high[i], low[i], close[i], tr[i]) for i in range(m)],
                          lambda t: kestrun_many.halftrend(high, low, close, tr, threads=t),
                          lambda: nb_halftrend(high, low, close, tr, 2, 2.0)),
            "tema3": (lambda: [kestrun.tema3(close[i], 10.0) for i in range(m)],
                      lambda t: kestrun_many.tema3(close, 10.0, threads=t),
                      lambda: nb_tema3(close, 10.0)),
            "dalvorex_swing": (lambda: [kestrun.dalvorex_swing(close64[i], 20, 3.5) for i in range(m)],
                               lambda t: kestrun_many.dalvorex_swing(close64, 20, 3.5, threads=t),
                               lambda: nb_dalvorex(close64, 20, 3.5)),
            # the same, against a numba peer bound to the same per-window dot products
            "dalvorex_dot": (lambda: [kestrun.dalvorex_swing(close64[i], 20, 3.5) for i in range(m)],
                             lambda t: kestrun_many.dalvorex_swing(close64, 20, 3.5, threads=t),
                             lambda: nb_dalvorex_dot(close64, 20, 3.5)),
        }
        for name, (loop, many, peer) in cases.items():
            if name not in args.functions:
                continue
            peer()  # compile / load the cache
            gc.collect()
            t_loop = best(loop, args.repeat)
            for t in args.threads:
                numba.set_num_threads(t)
                t_many = best(lambda: many(t), args.repeat)
                t_peer = best(peer, args.repeat)
                print(f"{name:<15}{m:>8}{t:>5}{t_loop:>10.4f}{t_many:>10.4f}{t_peer:>10.4f}"
                      f"{t_loop / t_many:>10.2f}x{t_loop / t_peer:>10.2f}x{t_peer / t_many:>13.2f}x",
                      flush=True)


if __name__ == "__main__":
    main()
