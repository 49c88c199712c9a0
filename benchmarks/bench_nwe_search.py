"""run_nwe against scikit-learn's own alpha search alone.

The baseline is GridSearchCV(KernelRidge(kernel="rbf"), grid).fit(X, y), the
search run_nwe stands in for; the subject is the whole kestrun.run_nwe call
(native search, kernel estimate and trailing mean). The input is a random
walk beside a time column, which the native search decides.

The core count is the process's CPU affinity: run the file under taskset to
measure 1, 4 or 8 cores (scikit-learn's OpenBLAS sizes its threads to the
affinity when it loads), e.g.
    taskset -c 0-7 python -m pytest benchmarks/bench_nwe_search.py --benchmark-only -p no:xdist
Targets: at least 3x on one core at every size; on 8 cores at least 20x at
n = 400 and 10x at n = 2000.
"""
import os

import numpy as np
import pytest

import kestrun
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
SIZES = [200, 400] if QUICK else [200, 400, 1000, 2000, 3000]
GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]
CORES = len(os.sched_getaffinity(0))


def walk_and_time(n):
    rng = np.random.default_rng(2024)
    walk = np.cumsum(rng.standard_normal(n)) * 0.1
    return np.stack([walk, np.arange(n) / n], axis=1).astype(np.float32)


def target(n):
    if CORES == 1:
        return 3.0
    if CORES >= 8:
        return {400: 20.0, 2000: 10.0}.get(n)
    return None


def rounds(n):
    return 1 if QUICK else 3 if n <= 1000 else 2


@pytest.mark.parametrize("n", SIZES)
def test_sklearn_search(benchmark, n):
    x = walk_and_time(n)
    benchmark.group = f"nwe_search: n={n}, {CORES} cores"
    benchmark.extra_info["contender"] = "baseline"
    benchmark.extra_info["baseline"] = True
    benchmark.pedantic(lambda: GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)}).fit(x, x[:, 0]),
                       rounds=rounds(n), iterations=1, warmup_rounds=0 if n > 1000 else 1)


@pytest.mark.parametrize("n", SIZES)
def test_kestrun_run_nwe(benchmark, n):
    x = walk_and_time(n)
    benchmark.group = f"nwe_search: n={n}, {CORES} cores"
    benchmark.extra_info["contender"] = "kestrun"
    t = target(n)
    if t is not None:
        benchmark.extra_info["target"] = t
    benchmark.pedantic(lambda: kestrun.run_nwe(x), rounds=rounds(n) * 2, iterations=1, warmup_rounds=1)
