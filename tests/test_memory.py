"""What a call allocates: the peak traced during one call (NumPy reports
every array to tracemalloc) grows by at most twice the bytes of the result,
plus a constant; and run_nwe's native search needs no more memory than
scikit-learn's search it replaces, each measured in a fresh process."""
import json
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

from helpers import walk
from sample_calls import FixedSearch, bars

SLACK = 0.02  # the few bytes of Python objects that grow with n in a traced call


def call(kestrun, name, n):
    x = walk(n, 7)
    args = {"ewma": (x.astype(np.float32), 0.1), "ema2": (x.astype(np.float32), 19.0),
            "tema3": (x.astype(np.float32), 19.0), "halftrend": (*bars(n, 11), 2, 2.0), "ema": (x, 20),
            "range_size": (x, 20, 3.5), "range_filter": (x, np.abs(x) * 0.01), "dalvorex_swing": (x, 20, 3.5),
            "run_nwe": (np.stack([x, np.arange(n) / n], axis=1).astype(np.float32),)}[name]
    return lambda: getattr(kestrun, name)(*args)


def traced(fn):
    """(peak bytes traced during one call above those traced before, result bytes)."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        out = fn()
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    values = out.values() if isinstance(out, dict) else [out]
    return peak, sum(v.nbytes for v in values)


@pytest.mark.parametrize("name, sizes", [
    *[(f, (50_000, 100_000)) for f in ("ewma", "ema2", "tema3", "halftrend", "ema", "range_size",
                                        "range_filter", "dalvorex_swing")],
    # run_nwe's estimate keeps two scratch arrays of n float32 (weights and
    # y_pred) beside its result: 3x the result.
    pytest.param("run_nwe", (400, 800), marks=pytest.mark.xfail(strict=True, reason="3x the result")),
])
def test_peak_grows_at_most_twice_the_result(kestrun_fresh, name, sizes):
    kestrun_fresh.GridSearchCV = FixedSearch
    (p1, r1), (p2, r2) = (traced(call(kestrun_fresh, name, n)) for n in sizes)
    assert (p2 - p1) / (r2 - r1) <= 2.0 + SLACK


CHILD = r"""
import json, sys, tracemalloc
import numpy as np
def hwm():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
n = int(sys.argv[1])
rng = np.random.default_rng(2024)
x = np.stack([np.cumsum(rng.standard_normal(n)) * 0.1, np.arange(n) / n], axis=1).astype(np.float32)
if sys.argv[2] == "kestrun":
    import kestrun
    from sklearn.model_selection import GridSearchCV
    fits = []
    fit = GridSearchCV.fit
    GridSearchCV.fit = lambda *a, **k: fits.append(1) or fit(*a, **k)
    before = hwm()
    kestrun.run_nwe(x)
    print(json.dumps(dict(resident=hwm() - before, native=not fits)))
else:
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV
    before = hwm()
    tracemalloc.start()
    GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]}).fit(x, x[:, 0])
    print(json.dumps(dict(resident=hwm() - before, traced=tracemalloc.get_traced_memory()[1])))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's shadow memory")
@pytest.mark.parametrize("n", [400, 1000])
def test_native_search_needs_no_more_memory_than_the_library_search(n):
    def child(who):
        done = subprocess.run([sys.executable, "-c", CHILD, str(n), who], capture_output=True, text=True,
                              check=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
                              cwd=Path(__file__).parent)
        return json.loads(done.stdout.splitlines()[-1])

    ours, search = child("kestrun"), child("search")
    if not ours["native"]:
        pytest.skip("this scikit-learn takes the library path")
    assert ours["resident"] <= max(search["traced"], search["resident"])
