"""The fused numba HalfTrend loops the benchmarks compare kestrun with give
kestrun's results bit for bit on price series (benchmarks/bench_interleave.py)."""
import importlib.util
import os
import sys

import numpy as np
import pytest

import kestrun
from conftest import bits_equal

pytest.importorskip("numba")

BENCHMARKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "benchmarks")
BENCH = os.path.join(BENCHMARKS, "bench_interleave.py")


@pytest.fixture(scope="module")
def bench():
    if BENCHMARKS not in sys.path:
        sys.path.insert(0, BENCHMARKS)  # the project's own numba peers it imports
    spec = importlib.util.spec_from_file_location("bench_interleave", BENCH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # numba's cache finds its functions by module name
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("peer", ["numba_halftrend_fused", "numba_halftrend_peer"])
@pytest.mark.parametrize("amplitude, channel_deviation", [(2, 2.0), (1, 0.5), (5, 3.0)])
def test_peer_equals_kestrun(bench, peer, amplitude, channel_deviation):
    high, low, close, tr = (a[0] for a in bench.bars(1, 3000, seed=amplitude))
    close = close.copy()
    close[[10, 700]] = np.nan  # a NaN close blocks a turn
    want = kestrun.halftrend(high, low, close, tr, amplitude, channel_deviation)
    got = getattr(bench, peer)(high, low, close, tr, amplitude, channel_deviation)
    assert list(got) == list(want)
    for k in want:
        assert bits_equal(got[k], want[k]), k
