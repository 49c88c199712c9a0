"""Memory of the batch engine's results: what keeping freed result blocks mapped
between calls buys, now that kept blocks are given back to the system once
the engine has been idle for a second.

Per universe, against the plain loop of kestrun calls (the baseline):
- "kestrun": kestrun_many back to back, each result dropped as soon as the
  call returns, so every call writes into the blocks the previous one freed;
- "fresh": the same call after the engine has been idle long enough to give
  its kept blocks back, so every page of the result faults afresh (the
  kernel zeroes it), as every call did before blocks were kept;
- "numpy": np.empty of the same bytes, filled once, the cost of fresh pages
  on their own.
"""
import os
import time

import numpy as np
import pytest

import kestrun
import kestrun_many

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
UNIVERSES = [(300, 5000)] if QUICK else [(3000, 5000), (400, 5000)]
IDLE = 1.2  # longer than the engine's idle release
FRESH_ROUNDS = 2 if QUICK else 5


def bars(m, n):
    rng = np.random.default_rng(7)
    close = (100 + np.cumsum(rng.standard_normal((m, n)), axis=1)).astype(np.float32)
    high, low = close + np.float32(0.5), close - np.float32(0.5)
    return high, low, close, high - low


def result_bytes(m, n):
    return m * n * (5 * 4 + 2 * 8)


@pytest.mark.parametrize("m, n", UNIVERSES, ids=[f"{m}x{n}" for m, n in UNIVERSES])
def test_plain_loop(benchmark, m, n):
    benchmark.group = f"many_memory: halftrend {m}x{n}"
    benchmark.extra_info.update(contender="baseline", baseline=True)
    rows = list(zip(*bars(m, n)))
    def run():
        [kestrun.halftrend(*row) for row in rows]

    benchmark(run)


@pytest.mark.parametrize("m, n", UNIVERSES, ids=[f"{m}x{n}" for m, n in UNIVERSES])
def test_kept_blocks(benchmark, m, n):
    benchmark.group = f"many_memory: halftrend {m}x{n}"
    benchmark.extra_info.update(contender="kestrun", target=4.0)
    arrays = bars(m, n)
    def run():
        kestrun_many.halftrend(*arrays)   # dropped before the next round

    run()
    benchmark(run)


@pytest.mark.parametrize("m, n", UNIVERSES, ids=[f"{m}x{n}" for m, n in UNIVERSES])
def test_fresh_blocks(benchmark, m, n):
    benchmark.group = f"many_memory: halftrend {m}x{n}"
    benchmark.extra_info.update(contender="kestrun", label="after the idle release")
    arrays = bars(m, n)
    def run():
        kestrun_many.halftrend(*arrays)

    benchmark.pedantic(run, setup=lambda: time.sleep(IDLE), rounds=FRESH_ROUNDS, iterations=1)


@pytest.mark.parametrize("m, n", UNIVERSES, ids=[f"{m}x{n}" for m, n in UNIVERSES])
def test_fresh_pages_alone(benchmark, m, n):
    benchmark.group = f"many_memory: halftrend {m}x{n}"
    benchmark.extra_info.update(contender="numpy", label="np.empty of the result's bytes, filled")
    size = result_bytes(m, n)

    def fill():
        np.empty(size, np.uint8).fill(1)

    benchmark(fill)
