"""Rows in lock-step: kestrun_many's recurrences against the plain loop of
kestrun calls and numba loops, HalfTrend against fused numba peers, and
threads over long series.

    taskset -c 2-7 python -m pytest benchmarks/bench_interleave.py --benchmark-only -p no:xdist

Pin the run to a fixed set of cores (six here): "all threads" means every core
of the process's affinity, for kestrun_many and numba alike. Every output is
fresh (np.empty on both sides, or kestrun_many's own blocks). The "bound"
contenders are numba copies of the input, the memory traffic of one average
(read 4 bytes, write 4 bytes per bar): into fresh memory on all threads
("bound fresh"), and into memory already written, on one thread ("bound
warm", the rate one core moves data here); their ratio to kestrun_many is the
fraction of that bandwidth kestrun_many reaches.
"""
import os

import numpy as np
import pytest

import kestrun
import kestrun_many

numba = pytest.importorskip("numba")
from numba import njit, prange  # noqa: E402

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
F32 = np.float32
CORES = len(os.sched_getaffinity(0))

# the universe: symbols x bars
M, N = (40, 2000) if QUICK else (400, 5000)
# long series for the thread scaling
LONG_M, LONG_N = (12, 20_000) if QUICK else (100, 100_000)
SINGLE = [20_000] if QUICK else [100_000, 1_000_000]


def bars(m, n, seed=0):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.standard_normal((m, n)), axis=1)
    high = close + np.abs(rng.standard_normal((m, n)))
    low = close - np.abs(rng.standard_normal((m, n)))
    return [a.astype(F32) for a in (high, low, close, high - low)]


# numba peers: kestrun's rounding step by step, numba's defaults (no fastmath),
# the project's own (benchmarks/numba_peers.py, benchmarks/numba_halftrend.py)
from numba_halftrend import _pass as _peer_pass  # noqa: E402
from numba_peers import _ewma_into, _tema3_into, ema2_weight  # noqa: E402

_jit = dict(nogil=True, cache=True)


@njit(parallel=True, cache=True)
def _ewma_rows(x, alpha, out):
    for i in prange(x.shape[0]):
        _ewma_into(x[i], alpha, out[i])


@njit(parallel=True, cache=True)
def _tema3_rows(x, w, out):
    for i in prange(x.shape[0]):
        _tema3_into(x[i], w, out[i])


@njit(parallel=True, cache=True)
def _copy_rows(x, out):
    for i in prange(x.shape[0]):
        for j in range(x.shape[1]):
            out[i, j] = x[i, j]


def numba_ewma_rows(x, alpha):
    out = np.empty_like(x)
    _ewma_rows(x, alpha, out)
    return out


def numba_tema3_rows(x, length):
    out = np.empty_like(x)
    _tema3_rows(x, ema2_weight(length), out)
    return out


@njit(**_jit)
def _copy_into(x, out):
    for i in range(x.shape[0]):
        for j in range(x.shape[1]):
            out[i, j] = x[i, j]


def numba_copy_rows(x):
    out = np.empty_like(x)
    _copy_rows(x, out)
    return out


_warm = {}


def numba_copy_warm(x):
    out = _warm.setdefault(x.shape, np.empty_like(x))
    _copy_into(x, out)
    return out


# The fastest fused loop written here from docs/halftrend.md: the previous
# bar in locals (its high and low too), the window's NaN rule folded into one
# flag instead of a branch per sample, and the outputs zeroed by np.zeros.
@njit(**_jit)
def _fused_pass(high, low, close, tr, amplitude, cd, w, line, atr_high, atr_low, arrow_up, arrow_down,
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


KEYS = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown")


def _halftrend_with(pass_fn):
    def run(high, low, close, tr, amplitude=2, channel_deviation=2.0):
        n = high.shape[0]
        out = {k: np.zeros(n, F32) for k in KEYS}
        out["buy"] = np.zeros(n, np.intp)
        out["sell"] = np.zeros(n, np.intp)
        pass_fn(high, low, close, tr, int(amplitude), F32(channel_deviation), ema2_weight(2.0 * amplitude),
                *out.values())
        return out
    return run


numba_halftrend_peer = _halftrend_with(_peer_pass)
numba_halftrend_fused = _halftrend_with(_fused_pass)


# ---- the data, made once

_universe = {}


def universe(m, n):
    if (m, n) not in _universe:
        _universe[(m, n)] = bars(m, n)
    return _universe[(m, n)]


def _case(benchmark, group, contender, fn, *, baseline=False, target=None, rounds=None):
    benchmark.group = f"interleave: {group}"
    benchmark.extra_info["contender"] = contender
    if baseline:
        benchmark.extra_info["baseline"] = True
    if target is not None:
        benchmark.extra_info["target"] = float(target)
    fn()  # compile, warm the caches and the allocator
    if rounds:
        benchmark.pedantic(fn, rounds=rounds, iterations=1, warmup_rounds=1)
    else:
        benchmark(fn)


ALPHA = 0.2
LENGTH = 10.0

# ---- item: one core, the universe ----------------------------------------------

RECURRENCES = {
    "ewma": (lambda a: kestrun.ewma(a, ALPHA), lambda a, t: kestrun_many.ewma(a, ALPHA, threads=t),
             lambda a: numba_ewma_rows(a, ALPHA)),
    "tema3": (lambda a: kestrun.tema3(a, LENGTH), lambda a, t: kestrun_many.tema3(a, LENGTH, threads=t),
              lambda a: numba_tema3_rows(a, LENGTH)),
}


@pytest.mark.parametrize("contender", ["loop", "kestrun_many"])
@pytest.mark.parametrize("name", list(RECURRENCES))
def test_one_core(benchmark, name, contender):
    close = universe(M, N)[2]
    one, many, _ = RECURRENCES[name]
    group = f"{name} {M}x{N} threads=1"
    if contender == "loop":
        _case(benchmark, group, "baseline", lambda: [one(close[i]) for i in range(M)], baseline=True)
    else:
        _case(benchmark, group, "kestrun", lambda: many(close, 1), target=3.0)


@pytest.mark.parametrize("contender", ["numba", "kestrun_many", "bound_fresh", "bound_warm"])
@pytest.mark.parametrize("name", list(RECURRENCES))
def test_all_threads(benchmark, name, contender):
    close = universe(M, N)[2]
    _, many, rows = RECURRENCES[name]
    numba.set_num_threads(min(CORES, numba.config.NUMBA_NUM_THREADS))
    group = f"{name} {M}x{N} all {CORES} threads"
    if contender == "numba":
        _case(benchmark, group, "numba", lambda: rows(close), baseline=True)
    elif contender == "kestrun_many":
        _case(benchmark, group, "kestrun", lambda: many(close, None), target=2.0)
    elif contender == "bound_fresh":
        _case(benchmark, group, "bound", lambda: numba_copy_rows(close))
    else:
        _case(benchmark, group, "bound", lambda: numba_copy_warm(close))


# ---- HalfTrend over the universe on one core ------------------------------------


@pytest.mark.parametrize("contender", ["loop", "kestrun_many"])
def test_halftrend_one_core(benchmark, contender):
    high, low, close, tr = universe(M, N)
    group = f"halftrend {M}x{N} threads=1"
    if contender == "loop":
        _case(benchmark, group, "baseline",
              lambda: [kestrun.halftrend(high[i], low[i], close[i], tr[i]) for i in range(M)], baseline=True)
    else:
        # Twice the engine's per-core figure before the lock-step work, which
        # was 3.1 times the loop (kestrun_many 11.0 against 34.2 ns per bar,
        # measured apart from this suite).
        _case(benchmark, group, "kestrun", lambda: kestrun_many.halftrend(high, low, close, tr, threads=1),
              target=6.2)


# ---- HalfTrend on one series against fused numba loops ----------------------------


@pytest.mark.parametrize("contender", ["numba_fused", "numba_peer", "kestrun"])
@pytest.mark.parametrize("n", SINGLE)
def test_halftrend_single(benchmark, n, contender):
    high, low, close, tr = (a[0] for a in universe(1, n))
    group = f"halftrend n={n}"
    if contender == "numba_fused":
        _case(benchmark, group, "numba", lambda: numba_halftrend_fused(high, low, close, tr), baseline=True)
    elif contender == "numba_peer":
        _case(benchmark, group, "numba", lambda: numba_halftrend_peer(high, low, close, tr))
    else:
        _case(benchmark, group, "kestrun", lambda: kestrun.halftrend(high, low, close, tr), target=1.5)


# ---- threads over long series --------------------------------------------------------

LONG = {
    "tema3": lambda a, t: kestrun_many.tema3(a[2], LENGTH, threads=t),
    "halftrend": lambda a, t: kestrun_many.halftrend(*a, threads=t),
}


@pytest.mark.parametrize("threads", [1, 6])
@pytest.mark.parametrize("name", list(LONG))
def test_long_series(benchmark, name, threads):
    arrays = universe(LONG_M, LONG_N)
    group = f"{name} {LONG_M}x{LONG_N} threads"
    fn = LONG[name]
    if threads == 1:
        _case(benchmark, group, "baseline", lambda: fn(arrays, 1), baseline=True, rounds=5)
    else:
        _case(benchmark, group, "kestrun", lambda: fn(arrays, threads), target=4.0, rounds=10)
