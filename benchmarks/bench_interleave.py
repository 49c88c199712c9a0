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
from numba_halftrend import halftrend_numba  # noqa: E402
from numba_peers import _ewma_rows, _jit, _tema3_rows, ema2_weight  # noqa: E402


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


@njit(**_jit)
def _halftrend_traffic(high, low, close, tr, line, atr_high, atr_low, up, down, buy, sell):
    for i in range(high.shape[0]):
        for j in range(high.shape[1]):
            h, lo = high[i, j], low[i, j]
            line[i, j] = close[i, j]
            atr_high[i, j] = h
            atr_low[i, j] = lo
            up[i, j] = tr[i, j]
            down[i, j] = h - lo
            buy[i, j] = 0
            sell[i, j] = 0


def numba_halftrend_traffic(high, low, close, tr):
    """HalfTrend's memory traffic alone on one thread: its four float32 inputs
    read, its five float32 and two int64 results written, into memory already
    written."""
    key = ("halftrend", high.shape)
    if key not in _warm:
        _warm[key] = [np.empty(high.shape, F32) for _ in range(5)] + [np.empty(high.shape, np.int64)
                                                                      for _ in range(2)]
    outs = _warm[key]
    _halftrend_traffic(high, low, close, tr, *outs)
    return outs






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


@pytest.mark.parametrize("contender", ["loop", "kestrun_many", "bound_warm"])
def test_halftrend_one_core(benchmark, contender):
    high, low, close, tr = universe(M, N)
    group = f"halftrend {M}x{N} threads=1"
    if contender == "loop":
        _case(benchmark, group, "baseline",
              lambda: [kestrun.halftrend(high[i], low[i], close[i], tr[i]) for i in range(M)], baseline=True)
    elif contender == "bound_warm":
        _case(benchmark, group, "bound", lambda: numba_halftrend_traffic(high, low, close, tr))
    else:
        # Twice the engine's per-core figure before the lock-step work, which
        # was 11.0 ns per bar (3.1 times a loop that then took 34.2 ns per bar,
        # measured apart from this suite): 5.5 ns per bar. The loop has since
        # become faster (12.8 ns per bar in the full runs of this suite), so
        # that is 2.34 times today's loop; 6.2 times it would be above the
        # memory traffic alone ("bound").
        _case(benchmark, group, "kestrun", lambda: kestrun_many.halftrend(high, low, close, tr, threads=1),
              target=2.34)


# ---- HalfTrend on one series against fused numba loops ----------------------------


@pytest.mark.parametrize("contender", ["numba", "kestrun"])
@pytest.mark.parametrize("n", SINGLE)
def test_halftrend_single(benchmark, n, contender):
    high, low, close, tr = (a[0] for a in universe(1, n))
    group = f"halftrend n={n}"
    if contender == "numba":
        _case(benchmark, group, "numba", lambda: halftrend_numba(high, low, close, tr), baseline=True)
    else:
        _case(benchmark, group, "kestrun", lambda: kestrun.halftrend(high, low, close, tr), target=1.5)


# ---- threads over long series --------------------------------------------------------

LONG = {
    "tema3": lambda a, t: kestrun_many.tema3(a[2], LENGTH, threads=t),
    "halftrend": lambda a, t: kestrun_many.halftrend(*a, threads=t),
}


# Both sides get the same rounds: on the machine measured a single thread ran
# in two speeds for seconds at a time (a threads=1 call of tema3 over
# 100 x 10^5 bars about 11.5 or 17.5 ms, a plain Python loop moving with it),
# and the fewer rounds of one side, the likelier its minimum fell in the slow
# one (docs/many_symbols.md, "Threads over long series and large universes").
LONG_ROUNDS = 3 if QUICK else 15


@pytest.mark.parametrize("threads", [1, 6])
@pytest.mark.parametrize("name", list(LONG))
def test_long_series(benchmark, name, threads):
    arrays = universe(LONG_M, LONG_N)
    group = f"{name} {LONG_M}x{LONG_N} threads"
    fn = LONG[name]
    if threads == 1:
        _case(benchmark, group, "baseline", lambda: fn(arrays, 1), baseline=True, rounds=LONG_ROUNDS)
    else:
        # The target is for six threads on six cores; with fewer cores the
        # threads share them and the group carries none.
        _case(benchmark, group, "kestrun", lambda: fn(arrays, threads),
              target=4.0 if CORES >= threads else None, rounds=LONG_ROUNDS)
