"""Many symbols: one function over a universe of short series, against the
plain loop of kestrun calls (the baseline): a ThreadPoolExecutor mapping the
same calls, the batch engine kestrun_many in one call, and numba prange loops
we wrote (for dalvorex_swing also one with kestrun's per-window dot products,
the same work as kestrun's); np.sort on the same thread pools is NumPy's own
lock-releasing loop on calls as short. "lock release" groups: where a thread
pool over many series of one length starts to pay. The targets are set for
8 threads and apply only where 8 cores are usable."""
import os
from concurrent.futures import ThreadPoolExecutor

import kestrun
import kestrun_many
import numpy as np
import pytest

import numba_halftrend
import numba_peers as nb
from helpers import walk
from sample_calls import bars

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
TOP = min(8, len(os.sched_getaffinity(0)))
THREADS = [TOP] if QUICK else sorted({t for t in (1, 2, 4, TOP) if t <= TOP})
UNIVERSES = [(400, 5000)] if QUICK else [(400, 5000), (3000, 5000)]
LONG = [] if QUICK else [(100, 10**5)]  # the plain loop against thread pools only
FUNCTIONS = ["halftrend", "tema3", "dalvorex_swing", "range_filter"]
LOCK_LENGTHS = [1000, 100000] if QUICK else [1000, 3000, 10000, 30000, 100000]
POOLS = {}


def pool(threads):
    if threads not in POOLS:
        POOLS[threads] = ThreadPoolExecutor(threads)
    return POOLS[threads]


def universe(fn, m, n):
    """(arrays, each (m, n); scalar arguments)."""
    if fn == "halftrend":
        return tuple(np.stack(a) for a in zip(*(bars(n, 11 + i) for i in range(m)))), (2, 2.0)
    x = walk(n, 3, columns=m).T.copy()
    if fn == "tema3":
        return (x.astype(np.float32),), (19.0,)
    if fn == "dalvorex_swing":
        return (x,), (20, 3.5)
    return (x, np.stack([kestrun.range_size(row, 20, 3.5) for row in x])), ()


def calls(fn, m, n, threads):
    arrays, scalars = universe(fn, m, n)
    f, rows = getattr(kestrun, fn), list(zip(*arrays))
    out = {"plain loop": lambda: [f(*row, *scalars) for row in rows],
           f"pool {threads}": lambda: list(pool(threads).map(lambda row: f(*row, *scalars), rows)),
           f"kestrun_many {threads}": lambda: getattr(kestrun_many, fn)(*arrays, *scalars, threads=threads)}
    peer = numba_halftrend.halftrend_rows if fn == "halftrend" else getattr(nb, fn)
    out[f"numba {threads}"] = nb.on_threads(lambda: peer(*arrays, *scalars), threads)
    if fn == "dalvorex_swing":
        out[f"numba dot {threads}"] = nb.on_threads(lambda: nb.dalvorex_swing(*arrays, *scalars, dot=True), threads)
    return out


KIND = {"plain": "baseline", "pool": "pool", "kestrun_many": "kestrun", "numba": "numba"}
CASES = [(fn, m, n, t, label) for m, n in UNIVERSES for fn in FUNCTIONS for t in THREADS
         for label in calls(fn, 8, 300, t)]
CASES += [(fn, m, n, t, label) for m, n in LONG for fn in FUNCTIONS for t in THREADS
          for label in ("plain loop", f"pool {t}")]


@pytest.mark.parametrize("fn, m, n, threads, label", CASES, ids=[f"{c[0]}-{c[1]}x{c[2]}-{c[4]}" for c in CASES])
def test_universe(benchmark, fn, m, n, threads, label):
    benchmark.group = f"many: {fn} {m}x{n} threads={threads}"
    benchmark.extra_info.update(contender=KIND[label.split()[0]], label=label, baseline=label == "plain loop")
    if threads == 8 and fn != "range_filter":  # the targets are set for 8 threads
        if label.startswith("kestrun_many"):
            benchmark.extra_info["target"] = 5.0
        elif label.startswith("pool") and n >= 10**5:
            benchmark.extra_info["target"] = 4.0
    benchmark(calls(fn, m, n, threads)[label])


@pytest.mark.parametrize("size", ["large", "small"])
@pytest.mark.parametrize("label", ["plain loop", "kestrun_many 1"])
def test_halftrend_one_thread(benchmark, label, size):
    # One thread over a universe whose results stay within a few MB: the batch
    # call against the loop of kestrun calls it stands for, the same kernel
    # per row, so it should be at least as fast. A small universe (within
    # the caches) runs in lock-step groups where the processor has AVX2,
    # eight rows' rules per vector: there it should be at least twice as fast.
    #
    # Both contenders get the same number of rounds, after a call outside the
    # timing. Left to pytest-benchmark, the rounds are its time budget over
    # the first call, and kestrun_many's first call on a new shape pays for
    # first touching its fresh result blocks (about four times a later call;
    # the loop's first call about twice): it got about a quarter of the
    # loop's rounds, and on a loaded machine the minimum of fewer rounds is
    # a worse one.
    m, n = ((100, 2000) if QUICK else (100, 5000)) if size == "large" else (100, 500)
    benchmark.group = f"many: halftrend {m}x{n} threads=1"
    benchmark.extra_info.update(contender=KIND[label.split()[0]], label=label, baseline=label == "plain loop")
    if label != "plain loop":
        benchmark.extra_info["target"] = 1.0 if size == "large" else 2.0
    fn = calls("halftrend", m, n, 1)[label]
    fn()
    benchmark.pedantic(fn, rounds=3 if QUICK else 80 if size == "large" else 400, iterations=1, warmup_rounds=1)


@pytest.mark.parametrize("fn", ["halftrend", "tema3", "dalvorex_swing"])
@pytest.mark.parametrize("who", ["numba", "kestrun_many"])
def test_against_numba(benchmark, who, fn):
    m, n = UNIVERSES[0]
    benchmark.group = f"many: {fn} {m}x{n} threads={TOP} against numba"
    benchmark.extra_info.update(contender=who, baseline=who == "numba")
    if who == "kestrun_many":
        benchmark.extra_info["target"] = 1.0
    benchmark(calls(fn, m, n, TOP)[f"{who} {TOP}"])


@pytest.mark.parametrize("label", ["plain loop"] + [f"pool {t}" for t in THREADS])
def test_sort(benchmark, label):
    rows = list(walk(5000, 13, columns=400).T.copy())
    benchmark.group = "many: np.sort 400x5000"
    benchmark.extra_info.update(contender="numpy" if label == "plain loop" else "pool", label=label,
                                baseline=label == "plain loop")
    threads = int(label.split()[-1]) if label != "plain loop" else 1
    benchmark(lambda: [np.sort(r) for r in rows] if label == "plain loop" else list(pool(threads).map(np.sort, rows)))


@pytest.mark.parametrize("fn", ["tema3", "range_filter"])
@pytest.mark.parametrize("length", LOCK_LENGTHS)
@pytest.mark.parametrize("label", ["plain loop", f"pool {TOP}"])
def test_lock_release(benchmark, label, length, fn):
    count = max(32, (10**6 if QUICK else 4 * 10**6) // length)
    rng = np.random.default_rng(0)
    f32 = [rng.random(length).astype(np.float32) for _ in range(count)]
    data = f32 if fn == "tema3" else [(d, d * 0.01) for d in (s.astype(np.float64) for s in f32)]
    call = (lambda s: kestrun.tema3(s, 9.0)) if fn == "tema3" else (lambda a: kestrun.range_filter(*a))
    benchmark.group = f"many: lock release {fn} length={length} series={count}"
    benchmark.extra_info.update(contender="baseline" if label == "plain loop" else "pool", label=label,
                                baseline=label == "plain loop")
    benchmark(lambda: [call(s) for s in data] if label == "plain loop" else list(pool(TOP).map(call, data)))
