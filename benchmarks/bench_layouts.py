"""Every fast path on a strided view (every other element of an array twice
as long) and on a reversed view (negative stride), against a contiguous
array of the same values (the baseline); run_nwe's estimate (its search
replaced by a fixed alpha) on a column-major matrix and on reversed rows.
Target: each layout within 1.2x of contiguous."""
import os

import kestrun
import numpy as np
import pytest

from helpers import walk
from sample_calls import FixedSearch, bars

QUICK = os.environ.get("KESTRUN_BENCH_QUICK") == "1"
N = 10**5 if QUICK else 10**6
NWE_N = 400 if QUICK else 1500
CASES = {"ewma": lambda v: kestrun.ewma(v, 0.2), "ema2": lambda v: kestrun.ema2(v, 9.0),
         "tema3": lambda v: kestrun.tema3(v, 9.0), "halftrend": lambda *v: kestrun.halftrend(*v, 2, 2.0),
         "ema p=5": lambda v: kestrun.ema(v, 5), "ema p=50": lambda v: kestrun.ema(v, 50),
         "range_size p=20": lambda v: kestrun.range_size(v, 20, 2.0), "range_filter": kestrun.range_filter,
         "dalvorex_swing p=20": lambda v: kestrun.dalvorex_swing(v, 20, 2.0)}


def layout(a, how):
    if how == "strided":
        doubled = np.repeat(a, 2)
        return doubled[::2]
    return np.ascontiguousarray(a[::-1])[::-1] if how == "reversed" else a


def arrays(name):
    x = walk(N, 0)
    if name in ("ewma", "ema2", "tema3"):
        return (x.astype(np.float32),)
    if name == "halftrend":
        return tuple(bars(N, 0))
    return (x, np.abs(x) * 0.01) if name == "range_filter" else (x,)


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("how", ["contiguous", "strided", "reversed"])
def test_layout(benchmark, how, name):
    args = tuple(layout(a, how) for a in arrays(name))
    benchmark.group = f"layouts: {name} n={N}"
    benchmark.extra_info.update(contender="kestrun", label=how, baseline=how == "contiguous")
    if how != "contiguous":
        benchmark.extra_info["target"] = round(1 / 1.2, 3)
    benchmark(CASES[name], *args)


@pytest.mark.parametrize("how", ["contiguous", "column-major", "reversed rows"])
def test_nwe_estimate_layout(benchmark, how):
    indata = np.stack([walk(NWE_N, 0), np.arange(NWE_N) / NWE_N], axis=1).astype(np.float32)
    indata = {"contiguous": indata, "column-major": np.asfortranarray(indata),
              "reversed rows": np.ascontiguousarray(indata[::-1])[::-1]}[how]
    benchmark.group = f"layouts: run_nwe estimate n={NWE_N}"
    benchmark.extra_info.update(contender="kestrun", label=how, baseline=how == "contiguous")
    if how != "contiguous":
        benchmark.extra_info["target"] = round(1 / 1.2, 3)
    saved, kestrun.GridSearchCV = kestrun.GridSearchCV, FixedSearch
    try:
        benchmark(kestrun.run_nwe, indata)
    finally:
        kestrun.GridSearchCV = saved
