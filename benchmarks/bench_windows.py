"""ema's per-window dot product (kestrun, the baseline) against the running
sums a numba user, TA-Lib or pandas writes, over window lengths: constant
work per element against work proportional to the window. Why kestrun keeps
the dot product's rounding: tests/test_ema.py, docs/benchmarks.md."""
import os

import kestrun
import pytest

import numba_peers as nb
import peers
from helpers import walk

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
N = 10**5 if QUICK else 10**6
PERIODS = [5, 500] if QUICK else [5, 20, 100, 500]
LABELS = {"kestrun": "kestrun", "numba running sum": "numba", "np.convolve": "numpy", "TA-Lib SMA": "talib"}


@pytest.mark.parametrize("period", PERIODS)
@pytest.mark.parametrize("label", LABELS)
def test_window(benchmark, label, period):
    x = walk(N, 7)
    calls = dict(peers.window_mean(x, period), kestrun=lambda: kestrun.ema(x, period))
    calls["numba running sum"] = lambda: nb.ema_running(x, period)
    benchmark.group = f"windows: ema period={period} n={N}"
    benchmark.extra_info.update(contender=LABELS[label], label=label, baseline=label == "kestrun")
    benchmark(calls[label])
