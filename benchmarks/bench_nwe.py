"""run_nwe: the whole call (its alpha search natively where the choice is
certain) against its literal version (tests/reference/nwe.py, the baseline)
and scikit-learn's GridSearchCV fit over the same grid alone, on every core
and with the process pinned to one core; and the kernel estimate alone (the
search replaced by a fixed alpha) against the literal estimate and two bare
C++ loops on one thread. BLAS is held to one thread: a BLAS pool of every
core on a busy machine makes a fit's time vary by several times."""
import contextlib
import os

import kestrun
import numpy as np
import pytest
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV
from threadpoolctl import threadpool_limits

import peers
from helpers import walk
from sample_calls import FixedSearch

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
SIZES = [200] if QUICK else [200, 400, 1000, 2000]
ESTIMATE_SIZES = [200] if QUICK else [200, 400, 800, 1600]
TARGETS = {400: 20.0, 2000: 5.0}
GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]


def indata(n):
    return np.stack([walk(n, 2024, start=0.0, step=0.1), np.arange(n) / n], axis=1).astype(np.float32)


@contextlib.contextmanager
def one_core():
    """Every thread of this process (and those it starts) on its first usable core."""
    cpu = min(os.sched_getaffinity(0))
    saved = {int(t): os.sched_getaffinity(int(t)) for t in os.listdir("/proc/self/task")}
    for t in saved:
        os.sched_setaffinity(t, {cpu})
    try:
        yield
    finally:
        for t, cpus in saved.items():
            with contextlib.suppress(OSError):
                os.sched_setaffinity(t, cpus)


def whole_call(who, x):
    if who == "literal":
        return lambda: peers.literal("nwe", "run_nwe")(x)
    if who == "search alone":
        return lambda: GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": GRID}).fit(x, x[:, 0])
    return lambda: kestrun.run_nwe(x)


CASES = [(n, who, False) for n in SIZES for who in ("literal", "kestrun", "search alone")]
CASES += [(SIZES[-1] if QUICK else 400, who, True) for who in ("literal", "kestrun")]


@pytest.mark.parametrize("n, who, pinned", CASES, ids=[f"{n}-{w}{'-one core' * p}" for n, w, p in CASES])
def test_run_nwe(benchmark, n, who, pinned):
    benchmark.group = f"nwe: run_nwe n={n}" + (" one core" if pinned else "")
    benchmark.extra_info.update(contender={"search alone": "sklearn"}.get(who, who), label=who,
                                baseline=who == "literal")
    if who == "kestrun" and (pinned or n in TARGETS):
        benchmark.extra_info["target"] = 3.0 if pinned else TARGETS[n]
    with threadpool_limits(limits=1, user_api="blas"), one_core() if pinned else contextlib.nullcontext():
        call = whole_call(who, indata(n))
        if who == "kestrun":
            benchmark(call)
        else:
            benchmark.pedantic(call, rounds=1 if who == "literal" and (QUICK or n >= 1000) else 3)


def estimate_call(who, x):
    trailing_mean = peers.literal("nwe", "trailing_mean")
    if who.startswith("bare"):
        fn = getattr(peers.bare(), "nwe_plain" if who == "bare loop" else "nwe_packed")
        # The bare loops return the estimate before the trailing mean, which is
        # O(n) beside the O(n^2) estimate; it is added here, outside their C++.
        return lambda: trailing_mean(np.frombuffer(fn(x, FixedSearch.alpha), dtype=np.float32))
    if who == "literal":
        return lambda: peers.literal("nwe", "run_nwe")(x, alpha=FixedSearch.alpha)

    def call():
        saved, kestrun.GridSearchCV = kestrun.GridSearchCV, FixedSearch
        try:
            return kestrun.run_nwe(x)
        finally:
            kestrun.GridSearchCV = saved
    return call


@pytest.mark.parametrize("n", ESTIMATE_SIZES)
@pytest.mark.parametrize("who", ["literal", "kestrun", "bare loop", "bare kernel"])
def test_estimate(benchmark, who, n):
    benchmark.group = f"nwe: estimate n={n}"
    benchmark.extra_info.update(contender="bound" if who.startswith("bare") else who,
                                label=who + (", 1 thread" if who.startswith("bare") else ""),
                                baseline=who == "literal")
    call = estimate_call(who, indata(n))
    if who == "literal":
        benchmark.pedantic(call, rounds=1 if QUICK or n >= 800 else 3)
    else:
        benchmark(call)
